/*
 * Loads and saves the app's settings as one JSON document. A load takes the bytes through a UTF-8
 * check, the parser and the activity limits, and gives the defaults if the read, the check or the
 * parse fails. A save first sets aside an existing file that would not load, then writes the
 * limited values. Reading and writing use the same enumeration tables, and a process-wide record
 * of logged faults keeps repeated loads of one damaged file from repeating the warning.
 */
#include "app/core/settings.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/data_paths.hpp"
#include "common/json.hpp"
#include "common/json_file.hpp"
#include "common/kept_copy.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kSettingsTarget = "pivane::core::settings";

using json::EnumName;
constexpr std::array<EnumName<ThemeWire>, 3> kThemes{
    {{ThemeWire::Light, "light"}, {ThemeWire::Dark, "dark"}, {ThemeWire::System, "system"}}};
constexpr std::array<EnumName<CloseBehavior>, 2> kCloseBehaviors{
    {{CloseBehavior::MinimizeToTray, "minimize_to_tray"},
     {CloseBehavior::StopServiceAndExit, "stop_service_and_exit"}}};
constexpr std::array<EnumName<Channel>, 2> kChannels{
    {{Channel::Beta, "beta"}, {Channel::Stable, "stable"}}};

template <class S, class E, std::size_t N>
E read_enum(S& s, const std::array<EnumName<E>, N>& table) {
  using namespace json::records;
  // Built once for each enumeration type and table size, from the first table passed. An
  // enumeration must therefore keep to one table, or a second of the same size would be read with
  // the first one's names.
  static const auto names = json::names_of(table);
  EnumRead e = begin_enum(s, names);
  // A one-key object names a variant with content; these enumerations have none.
  if (!e.bare) throw s.error("invalid type: map, expected a string");
  // The variant is a position in the names, which come from this table, so entries need not follow
  // the order of the enumerators.
  return table[e.variant].value;
}

// Applied both after parsing and before writing, so neither a hand-edited file nor a caller's
// value gets past the activity limits. The other fields pass through unchanged.
AppSettings clamped(AppSettings s) {
  auto limits = clamp_activity_settings(s.activity_retention_secs, s.activity_max_records);
  s.activity_retention_secs = limits.retention_secs;
  s.activity_max_records = limits.max_records;
  return s;
}

// The fault last logged for each settings file. The settings are read on every push, so a
// damaged file is logged once per state it is in, and again only after it changed.
class LoggedSettingsFaults {
 public:
  // True means the caller should log. States 7, 7, 9, 7 for one path give true, false, true, true,
  // because only the last state is kept.
  bool first_time(const std::string& path, std::size_t state) {
    std::lock_guard lock(mutex_);
    auto [it, added] = last_.try_emplace(path, state);
    if (added) return true;
    if (it->second == state) return false;
    it->second = state;
    return true;
  }
  // Called when the file is missing or loads well, so the same damage coming back later is logged
  // again.
  void forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    last_.erase(path);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> last_;
};

LoggedSettingsFaults& logged_settings_faults() {
  static LoggedSettingsFaults faults;
  return faults;
}

// The fault's text and the file's bytes name its state.
std::size_t settings_fault_state(std::string_view fault, std::string_view content) {
  // The shifts make the two hashes count differently, so swapping fault and content gives another
  // result. A collision would cost no more than one missed warning. For a file that could not be
  // read there are no bytes, and the error text alone tells the states apart.
  const std::size_t h = std::hash<std::string_view>{}(fault);
  return h ^ (std::hash<std::string_view>{}(content) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

std::string_view theme_name(ThemeWire theme) { return json::name_of(kThemes, theme); }
std::string_view close_behavior_name(CloseBehavior b) { return json::name_of(kCloseBehaviors, b); }
std::string_view channel_name(Channel c) { return json::name_of(kChannels, c); }
std::optional<ThemeWire> parse_theme(std::string_view text) {
  return json::value_of(kThemes, text);
}
std::optional<CloseBehavior> parse_close_behavior(std::string_view text) {
  return json::value_of(kCloseBehaviors, text);
}
std::optional<Channel> parse_channel(std::string_view text) {
  return json::value_of(kChannels, text);
}

settings::ActivityLimits clamp_activity_settings(std::uint64_t retention_secs,
                                                 std::uint64_t max_records) {
  return settings::clamp_activity_limits({retention_secs, max_records});
}

Result<AppSettings> parse_app_settings(std::string_view text) {
  using namespace json::records;
  // The position of each entry is the index the switch below gets, so the two must be changed
  // together.
  static constexpr std::array<FieldSpec, 7> kFields{{
      {settings::kRetentionKey, false, true},
      {settings::kMaxRecordsKey, false, true},
      {settings::kStartWithWindowsKey, false, true},
      {"theme", false, true},
      {"close_behavior", false, true},
      {"hide_system_rules", false, true},
      {"update_channel", false, true},
  }};
  // Starts with the defaults, and a field the reader does not report keeps its default. On a
  // failure the partly filled value is dropped.
  AppSettings out;
  auto read = settings::read_settings_document(text, kFields, [&](TextSource& s, std::size_t i) {
    switch (i) {
      case 0:
        out.activity_retention_secs = read_u64(s);
        break;
      case 1:
        out.activity_max_records = read_u64(s);
        break;
      case 2:
        out.start_with_windows = read_bool(s);
        break;
      case 3:
        out.theme = read_enum(s, kThemes);
        break;
      case 4:
        out.close_behavior = read_enum(s, kCloseBehaviors);
        break;
      case 5:
        out.hide_system_rules = read_bool(s);
        break;
      // Stands for index 6, the channel. A field added to the table needs its own case, or its
      // value would be read as a channel name.
      default:
        out.update_channel = read_enum(s, kChannels);
        break;
    }
  });
  if (!read) return fail(std::move(read.error()));
  // The numbers are returned as read; load_settings applies the limits afterwards.
  return out;
}

std::string settings_text(const AppSettings& settings) {
  const AppSettings s = clamped(settings);
  json::OrderedJson doc = json::OrderedJson::object();
  doc[std::string(settings::kRetentionKey)] = s.activity_retention_secs;
  doc[std::string(settings::kMaxRecordsKey)] = s.activity_max_records;
  doc[std::string(settings::kStartWithWindowsKey)] = s.start_with_windows;
  doc["theme"] = theme_name(s.theme);
  doc["close_behavior"] = close_behavior_name(s.close_behavior);
  doc["hide_system_rules"] = s.hide_system_rules;
  doc["update_channel"] = channel_name(s.update_channel);
  return doc.dump(2);  // only ASCII names and numbers: it cannot fail
}

AppSettings load_settings(platform::Files& files, const platform::Environment& env) {
  const std::string path = settings_path(env);
  auto& faults = logged_settings_faults();
  auto text = files.read(path, kMaxSettingsFileBytes);
  if (!text) {
    // A missing file is no fault: it gives the defaults without a warning.
    if (text.error().is_not_found())
      faults.forget(path);
    else if (faults.first_time(path, settings_fault_state(text.error().chain(), {})))
      log::warn(kSettingsTarget, "could not read {}, using the default settings: {}", path,
                text.error().chain());
    return AppSettings{};
  }
  if (!text::is_valid_utf8(*text)) {
    if (faults.first_time(path, settings_fault_state("not UTF-8", *text)))
      log::warn(kSettingsTarget, "{} is not UTF-8 text, using the default settings", path);
    return AppSettings{};
  }
  auto parsed = parse_app_settings(*text);
  if (!parsed) {
    if (faults.first_time(path, settings_fault_state(parsed.error().chain(), *text)))
      log::warn(kSettingsTarget, "{} is malformed, using the default settings: {}", path,
                parsed.error().chain());
    return AppSettings{};
  }
  faults.forget(path);
  return clamped(*parsed);
}

Result<> save_settings(platform::Files& files, const platform::Environment& env,
                       const platform::Clock& clock, const AppSettings& settings) {
  (void)ensure_data_dir(env, files);  // a failure shows in the write below
  const std::string path = settings_path(env);
  // The test asks for the same things as a load, valid UTF-8 and a successful parse, so a file
  // that load_settings would replace with defaults is kept before it is overwritten.
  auto kept = keep_unreadable(files, clock, path, kMaxSettingsFileBytes, [](std::string_view old) {
    return text::is_valid_utf8(old) && parse_app_settings(old).has_value();
  });
  // Stopping here means nothing is written over a file whose keeping failed.
  if (!kept) return fail(std::move(kept.error()));
  if (*kept)
    log::warn(kSettingsTarget,
              "{} did not read as settings; kept it as {} before writing new settings", path,
              **kept);
  return json::save_text_file(files, path, settings_text(settings));
}

}  // namespace pivane::core
