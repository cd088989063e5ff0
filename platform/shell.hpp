// The shell's verbs: opening an address or a file with the program the user chose for it, and
// running a program elevated ("runas") after the user agreed to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace pivane::platform {

inline constexpr std::uint32_t kErrorCancelled = 1223;  // the user declined the elevation prompt
inline constexpr std::uint32_t kShowHide = 0;           // the program's window stays hidden
inline constexpr std::uint32_t kShowNormal = 1;         // shown as the program places it
inline constexpr std::uint32_t kStillActive = 259;      // the exit code of a process that runs

// A process the shell started, held by its handle; letting go of it leaves the process be.
class ShellProcess {
 public:
  virtual ~ShellProcess() = default;
  // Waits up to `timeout` (zero: only looks): true once the process has ended, false while it
  // still runs.
  [[nodiscard]] virtual Result<bool> wait(std::chrono::milliseconds timeout) = 0;
  // Its exit code, 259 while it runs.
  [[nodiscard]] virtual Result<std::uint32_t> exit_code() = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // The "open" verb; an error when the shell could not start anything.
  [[nodiscard]] virtual Result<> open(std::string_view target) = 0;
  // The "runas" verb on a program file: the elevation prompt, then the program started with
  // `parameters` (the command-line text after its name) and its window shown as `show`. The
  // call returns once the program started, with its process; none when the shell started it
  // without handing a process over. Error 1223 when the user declined.
  [[nodiscard]] virtual Result<std::unique_ptr<ShellProcess>> run_as(std::string_view file,
                                                                     std::string_view parameters,
                                                                     std::uint32_t show) = 0;
};

}  // namespace pivane::platform
