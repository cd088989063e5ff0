#include "service/config.hpp"

#include <algorithm>

#include "common/data_paths.hpp"
#include "common/json_records.hpp"
#include "common/text.hpp"

namespace pivane::service {
namespace {

using namespace json::records;

// The settings object with only the keys of one record read; the others are skipped.
template <class S, std::size_t N, class F>
void read_settings_object(S& s, const std::array<FieldSpec, N>& fields, F read_field) {
  // The document must be an object; the array form of records does not apply here.
  if (s.peek() != Kind::Object) throw s.invalid_type("a map");
  read_record(s, "struct Settings", fields, read_field);
}

}  // namespace

Result<bool> parse_start_with_windows(std::string_view text) {
  return read_document<bool>(text, [](TextSource& s) {
    static constexpr std::array<FieldSpec, 1> kFields{{{"start_with_windows", false, true}}};
    bool value = false;
    read_settings_object(s, kFields, [&](std::size_t) { value = read_bool(s); });
    return value;
  });
}

Result<ActivityLimits> parse_activity_limits(std::string_view text) {
  return read_document<ActivityLimits>(text, [](TextSource& s) {
    static constexpr std::array<FieldSpec, 2> kFields{
        {{"activity_retention_secs", false, true}, {"activity_max_records", false, true}}};
    ActivityLimits limits = kDefaultActivityLimits;
    read_settings_object(s, kFields, [&](std::size_t i) {
      (i == 0 ? limits.retention_secs : limits.max_records) = read_u64(s);
    });
    return limits;
  });
}

ActivityLimits clamp_activity_limits(ActivityLimits l) {
  return {std::clamp(l.retention_secs, kMinRetentionSecs, kMaxRetentionSecs),
          std::clamp(l.max_records, kMinRecords, kMaxRecords)};
}

Result<std::optional<std::string>> SettingsReader::read_file() {
  auto text = files_.read(settings_path(env_));
  if (!text) {
    if (text.error().is_not_found()) return std::optional<std::string>();
    return fail(std::move(text.error()));
  }
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

bool SettingsReader::read_start_with_windows() {
  auto text = read_file();
  std::lock_guard lock(mutex_);
  if (text && !*text) return false;  // no settings file: the default
  if (text) {
    if (auto value = parse_start_with_windows(**text)) {
      last_start_with_windows_ = *value;
      return *value;
    }
  }
  return last_start_with_windows_.value_or(false);
}

ActivityLimits SettingsReader::read_activity_limits() {
  auto text = read_file();
  std::lock_guard lock(mutex_);
  if (text && !*text) return kDefaultActivityLimits;
  if (text) {
    if (auto value = parse_activity_limits(**text)) {
      last_limits_ = clamp_activity_limits(*value);
      return *last_limits_;
    }
  }
  return last_limits_.value_or(kDefaultActivityLimits);
}

}  // namespace pivane::service
