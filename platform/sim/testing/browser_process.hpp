// The sim web view's browser process, found among this machine's processes by its command
// line, so a test can end it as a crash would.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace pivane::platform::sim::testing {

// The browser whose profile folder is `profile` or lies under it; 0 when none runs.
inline pid_t browser_pid(const std::filesystem::path& profile) {
  const std::string wanted = "--user-data-dir=" + profile.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its command line was read ("No such process")
    }
    if (cmdline.find("--remote-debugging-pipe") != std::string::npos &&
        cmdline.find(wanted) != std::string::npos)
      return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
  }
  return 0;
}

}  // namespace pivane::platform::sim::testing
