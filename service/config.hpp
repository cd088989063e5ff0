// The service's view of settings.json, which the desktop app owns: whether to start with
// Windows, and the activity store's limits. Reads never fail; a file caught half-written
// keeps the last values that read well.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane::service {

struct ActivityLimits {
  std::uint64_t retention_secs = 600;
  std::uint64_t max_records = 5000;
  bool operator==(const ActivityLimits&) const = default;
};

inline constexpr ActivityLimits kDefaultActivityLimits{600, 5000};
inline constexpr std::uint64_t kMinRetentionSecs = 60, kMaxRetentionSecs = 86400;
inline constexpr std::uint64_t kMinRecords = 100, kMaxRecords = 200000;

// Strict reads of the settings object's own keys: an object and nothing after it, each key
// once, non-negative integers and true/false only; every other key is skipped.
[[nodiscard]] Result<bool> parse_start_with_windows(std::string_view text);
[[nodiscard]] Result<ActivityLimits> parse_activity_limits(std::string_view text);
ActivityLimits clamp_activity_limits(ActivityLimits limits);

class SettingsReader {
 public:
  SettingsReader(platform::Files& files, const platform::Environment& env) : files_(files), env_(env) {}

  // A missing file gives the defaults. A file that cannot be read or parsed gives the last
  // value that read well, or the default when none ever did, so a half-written file never
  // flips the start type or shrinks the limits.
  bool read_start_with_windows();
  ActivityLimits read_activity_limits();  // clamped

 private:
  // The text, none for a missing file, an error for a file that cannot be read.
  Result<std::optional<std::string>> read_file();

  platform::Files& files_;
  const platform::Environment& env_;
  std::mutex mutex_;
  std::optional<bool> last_start_with_windows_;
  std::optional<ActivityLimits> last_limits_;
};

}  // namespace pivane::service
