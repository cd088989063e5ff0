// The console window of a program on the simulated machine is the file
// `consoles/<pid>.txt` in the root: from AllocConsole on, the process's standard output and
// error are written there. The terminal a program was started from (that of `pivane-sim
// run`) is no console of its own, as a Windows-subsystem program started from a console
// window has none; a second AllocConsole in the process is refused.
#pragma once

#include <filesystem>

#include "platform/console.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

class SimConsole final : public Console {
 public:
  explicit SimConsole(SimRoot root) : root_(std::move(root)) {}
  [[nodiscard]] Result<> allocate() override;

 private:
  SimRoot root_;
};

// Where the console of process `pid` keeps its text.
std::filesystem::path console_file(const SimRoot& root, std::uint32_t pid);

}  // namespace pivane::platform::sim
