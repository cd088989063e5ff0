// The strict reader of settings.json, which the desktop app writes and both programs read:
// an object and nothing after it, each known key at most once, non-negative integers and
// true/false only, other keys skipped. The service reads only its two parts (the activity
// limits and start with Windows); the app reads the whole object with the same walk.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "common/json_records.hpp"

namespace pivane::settings {

struct ActivityLimits {
  std::uint64_t retention_secs = 600;
  std::uint64_t max_records = 5000;
  bool operator==(const ActivityLimits&) const = default;
};

inline constexpr ActivityLimits kDefaultActivityLimits{600, 5000};
inline constexpr std::uint64_t kMinRetentionSecs = 60, kMaxRetentionSecs = 86400;
inline constexpr std::uint64_t kMinRecords = 100, kMaxRecords = 200000;

inline constexpr std::string_view kRetentionKey = "activity_retention_secs";
inline constexpr std::string_view kMaxRecordsKey = "activity_max_records";
inline constexpr std::string_view kStartWithWindowsKey = "start_with_windows";

[[nodiscard]] Result<bool> parse_start_with_windows(std::string_view text);
[[nodiscard]] Result<ActivityLimits> parse_activity_limits(std::string_view text);
ActivityLimits clamp_activity_limits(ActivityLimits limits);

// Reads the settings document with `read_field(i)` called at the value of fields[i]; the
// document must be one object (the array form of records does not apply here).
template <std::size_t N, class F>
[[nodiscard]] Result<> read_settings_document(std::string_view text,
                                              const std::array<json::records::FieldSpec, N>& fields,
                                              F read_field) {
  using namespace json::records;
  auto read = read_document<bool>(text, [&](TextSource& s) {
    if (s.peek() != Kind::Object) throw s.invalid_type("a map");
    read_record(s, "struct Settings", fields, [&](std::size_t i) { read_field(s, i); });
    return true;
  });
  if (!read) return fail(std::move(read.error()));
  return {};
}

}  // namespace pivane::settings
