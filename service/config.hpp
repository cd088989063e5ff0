// The service's view of settings.json, which the desktop app owns: whether to start with
// Windows, and the activity store's limits, through the shared strict reader. Reads never
// fail; a file caught half-written, or one that cannot be read (a pipe, a file over its
// bound), keeps the last values that read well.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane::service {

using settings::ActivityLimits;
using settings::clamp_activity_limits;
using settings::kDefaultActivityLimits;
using settings::parse_activity_limits;
using settings::parse_start_with_windows;

class SettingsReader {
 public:
  SettingsReader(platform::Files& files, const platform::Environment& env)
      : files_(files), env_(env) {}

  // A missing file gives the defaults. A file that cannot be read or parsed gives the last
  // value that read well, or the default when none ever did, so a half-written file never
  // flips the start type or shrinks the limits.
  bool read_start_with_windows();
  ActivityLimits read_activity_limits();  // clamped

 private:
  // The text, none for a missing file, an error for a file that cannot be read.
  Result<std::optional<std::string>> read_file();
  // Logs a read that failed for another reason than the last one; called under the mutex.
  void note_read(const Result<std::optional<std::string>>& text);

  platform::Files& files_;
  const platform::Environment& env_;
  std::mutex mutex_;
  std::optional<bool> last_start_with_windows_;
  std::optional<ActivityLimits> last_limits_;
  std::optional<std::string> unreadable_;  // the failure last logged
};

}  // namespace pivane::service
