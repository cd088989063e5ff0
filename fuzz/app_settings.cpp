// settings.json as the app reads it: strict JSON read by the settings' own rules (derived
// here from a generic parse), the file form written back, and the defaults of missing keys.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/settings.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/json_facts.hpp"

namespace {

using namespace pivane;
using namespace pivane::core;
using Json = nlohmann::json;

constexpr std::array<std::string_view, 7> kKeys{
    "activity_retention_secs", "activity_max_records", "start_with_windows", "theme",
    "close_behavior",          "hide_system_rules",    "update_channel"};

template <class E>
std::optional<E> enum_of(const Json& v, std::optional<E> (*parse)(std::string_view)) {
  if (!v.is_string()) return std::nullopt;
  return parse(v.get_ref<const std::string&>());
}

// The settings a generic parse of the root object gives: a known key's value of the wrong
// type refuses the document, a missing key keeps the default, other keys do not matter.
std::optional<AppSettings> expected_settings(const Json& root) {
  if (!root.is_object()) return std::nullopt;
  AppSettings s;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const Json& v = it.value();
    const std::string& key = it.key();
    if (key == kKeys[0] || key == kKeys[1]) {
      if (!v.is_number_unsigned()) return std::nullopt;
      (key == kKeys[0] ? s.activity_retention_secs : s.activity_max_records) =
          v.get<std::uint64_t>();
    } else if (key == kKeys[2] || key == kKeys[5]) {
      if (!v.is_boolean()) return std::nullopt;
      (key == kKeys[2] ? s.start_with_windows : s.hide_system_rules) = v.get<bool>();
    } else if (key == kKeys[3]) {
      auto t = enum_of<ThemeWire>(v, parse_theme);
      if (!t) return std::nullopt;
      s.theme = *t;
    } else if (key == kKeys[4]) {
      auto b = enum_of<CloseBehavior>(v, parse_close_behavior);
      if (!b) return std::nullopt;
      s.close_behavior = *b;
    } else if (key == kKeys[6]) {
      auto c = enum_of<Channel>(v, parse_channel);
      if (!c) return std::nullopt;
      s.update_channel = *c;
    }
  }
  return s;
}

AppSettings clamped(AppSettings s) {
  const auto limits = clamp_activity_settings(s.activity_retention_secs, s.activity_max_records);
  s.activity_retention_secs = limits.retention_secs;
  s.activity_max_records = limits.max_records;
  return s;
}

// The file form reads back to the settings as saved (limits clamped) and writes the same text.
void require_round_trip(const AppSettings& settings) {
  const std::string text = settings_text(settings);
  auto again = parse_app_settings(text);
  if (!again) fuzz::broken("written settings read", again.error().chain() + "\n" + text);
  fuzz::require(*again == clamped(settings), "written settings read to the same settings", text);
  fuzz::require(settings_text(*again) == text, "settings write the same text twice", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto read = parse_app_settings(text);
  if (read)
    require_round_trip(*read);
  else
    fuzz::require_position(read.error());

  // The loader hands the reader only text it has checked as UTF-8.
  if (!text::is_valid_utf8(text)) return 0;
  const fuzz::JsonFacts facts = fuzz::json_facts(text);
  if (!facts.grammar) {
    fuzz::require(!read, "the settings reader accepts only JSON", text);
    return 0;
  }
  // The reader's nesting limit and a number beyond a double leave the generic parse unsure.
  if (!facts.in_range || facts.depth >= json::kMaxDepth) return 0;
  for (const std::string_view key : kKeys)
    if (std::count(facts.root_keys.begin(), facts.root_keys.end(), key) > 1) {
      fuzz::require(!read, "a known key given twice refuses the settings", text);
      return 0;
    }
  const std::optional<AppSettings> expected = expected_settings(Json::parse(text));
  fuzz::require(read.has_value() == expected.has_value(),
                expected ? "settings of the right types read" : "a wrong type refuses the settings",
                text);
  if (read)
    fuzz::require(*read == *expected, "settings read as written, missing keys as the defaults",
                  text);
  return 0;
}
