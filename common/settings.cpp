#include "common/settings.hpp"

namespace pivane::settings {

using namespace json::records;

Result<bool> parse_start_with_windows(std::string_view text) {
  static constexpr std::array<FieldSpec, 1> kFields{{{kStartWithWindowsKey, false, true}}};
  bool value = false;
  auto read = read_settings_document(text, kFields,
                                     [&](TextSource& s, std::size_t) { value = read_bool(s); });
  if (!read) return fail(std::move(read.error()));
  return value;
}

Result<ActivityLimits> parse_activity_limits(std::string_view text) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{kRetentionKey, false, true}, {kMaxRecordsKey, false, true}}};
  ActivityLimits limits = kDefaultActivityLimits;
  auto read = read_settings_document(text, kFields, [&](TextSource& s, std::size_t i) {
    (i == 0 ? limits.retention_secs : limits.max_records) = read_u64(s);
  });
  if (!read) return fail(std::move(read.error()));
  return limits;
}

ActivityLimits clamp_activity_limits(ActivityLimits l) {
  return {std::clamp(l.retention_secs, kMinRetentionSecs, kMaxRetentionSecs),
          std::clamp(l.max_records, kMinRecords, kMaxRecords)};
}

}  // namespace pivane::settings
