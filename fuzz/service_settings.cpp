// settings.json as the service reads it: whether to start with Windows and the activity
// limits, each by the strict reader and through the file the service asks for every few
// seconds. The expected values come from a generic JSON parse of the same text.
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/settings.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/data_folder.hpp"
#include "fuzz/json_facts.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_root.hpp"
#include "service/config.hpp"

namespace {

using namespace pivane;
namespace fs = std::filesystem;

struct Machine {
  void put(std::string_view text) { data.put("settings.json", text); }
  fuzz::DataFolder data;
};

// What a strict reader of one member must give, from a generic parse: none when it must
// refuse the document.
struct Expected {
  std::optional<bool> start_with_windows;
  std::optional<settings::ActivityLimits> limits;
};

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // "-0" is zero to the strict reader.
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

// Only for a root object in UTF-8, in range, without a byte order mark and no deeper than
// the strict reader goes.
Expected expected_of(std::string_view text, const fuzz::JsonFacts& facts) {
  Expected e;
  const auto doc = nlohmann::json::parse(text);
  auto count = [&](std::string_view key) { return std::ranges::count(facts.root_keys, key); };
  if (auto n = count(settings::kStartWithWindowsKey); n == 0)
    e.start_with_windows = false;
  else if (n == 1 && doc.at(std::string(settings::kStartWithWindowsKey)).is_boolean())
    e.start_with_windows = doc.at(std::string(settings::kStartWithWindowsKey)).get<bool>();
  settings::ActivityLimits limits = settings::kDefaultActivityLimits;
  bool limits_read = true;
  for (auto [key, field] : {std::pair{settings::kRetentionKey, &limits.retention_secs},
                            std::pair{settings::kMaxRecordsKey, &limits.max_records}}) {
    const auto n = count(key);
    if (n == 0) continue;
    auto value = n == 1 ? unsigned_of(doc.at(std::string(key))) : std::nullopt;
    if (!value)
      limits_read = false;
    else
      *field = *value;
  }
  if (limits_read) e.limits = limits;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Machine machine;
  const std::string_view text = fuzz::text_of(data, size);
  const bool utf8 = text::is_valid_utf8(text);

  auto start = settings::parse_start_with_windows(text);
  auto limits = settings::parse_activity_limits(text);
  if (!start) fuzz::require_position(start.error());
  if (!limits) fuzz::require_position(limits.error());

  // The readers are handed text the service has checked as UTF-8.
  if (utf8) {
    const fuzz::JsonFacts facts = fuzz::json_facts(text);
    if (start || limits)
      fuzz::require(facts.grammar && facts.root_object,
                    "the settings readers accept only a JSON object", text);
    if (facts.grammar && facts.in_range && facts.root_object && !text.starts_with("\xEF\xBB\xBF") &&
        facts.depth <= json::kMaxDepth) {
      const Expected e = expected_of(text, facts);
      fuzz::require(start.has_value() == e.start_with_windows.has_value() &&
                        (!start || *start == *e.start_with_windows),
                    "start with Windows reads as a generic parse gives it", text);
      fuzz::require(limits.has_value() == e.limits.has_value() && (!limits || *limits == *e.limits),
                    "the activity limits read as a generic parse gives them", text);
    }
  }

  // A fresh reader has no last good values: a file that does not read gives the defaults.
  machine.put(text);
  service::SettingsReader reader(*machine.data.files, machine.data.environment);
  const bool start_read = reader.read_start_with_windows();
  fuzz::require(start_read == (utf8 && start && *start),
                "the service starts with Windows only when the file says so");
  const settings::ActivityLimits limits_read = reader.read_activity_limits();
  fuzz::require(limits_read == (utf8 && limits ? settings::clamp_activity_limits(*limits)
                                               : settings::kDefaultActivityLimits),
                "the service's activity limits are the file's, clamped, or the defaults");
  fuzz::require(limits_read.retention_secs >= settings::kMinRetentionSecs &&
                    limits_read.retention_secs <= settings::kMaxRetentionSecs &&
                    limits_read.max_records >= settings::kMinRecords &&
                    limits_read.max_records <= settings::kMaxRecords,
                "the activity limits are within their ranges");
  return 0;
}
