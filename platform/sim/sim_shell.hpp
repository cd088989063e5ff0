// The shell on the simulated machine. "open" opens nothing and succeeds, unless machine.json's
// `shell_faults` makes it answer an error code. "runas" is answered as
// machine.json's `elevation` says: the user cancels (1223), the system refuses (its error),
// or the user consents and the program really runs, as `pivane-sim run` starts it: elevated,
// with the machine's environment, the parameters split back into its arguments, and no
// window (its output goes nowhere). A Windows program image ("MZ" at its start, such as a
// downloaded installer) cannot run here: on consent it counts as started and ended at once
// with exit code 0. Each request is appended as one JSON line to shell.log in the root
// ({"verb": "open", "target": ..., "opened": true}; {"verb": "runas", "file": ...,
// "parameters": ..., "show": 0, "answer": "consent"}), for tests and pivane-sim.
#pragma once

#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

class SimShell final : public Shell {
 public:
  explicit SimShell(SimRoot root) : root_(std::move(root)), machine_(root_.machine_file()) {}
  [[nodiscard]] Result<> open(std::string_view target) override;
  [[nodiscard]] Result<std::unique_ptr<ShellProcess>> run_as(std::string_view file,
                                                             std::string_view parameters,
                                                             std::uint32_t show) override;
  std::filesystem::path log_file() const { return root_.path() / "shell.log"; }

 private:
  SimRoot root_;
  LiveMachine machine_;
};

// One "runas" request as shell.log keeps it.
struct RunAsLaunch {
  std::string file;
  std::string parameters;
  std::uint32_t show = 0;
  std::string answer;  // "consent", "cancel" or "refuse"
  bool operator==(const RunAsLaunch&) const = default;
};
// Every "runas" request so far, oldest first.
std::vector<RunAsLaunch> runas_launches(const SimRoot& root);

// One "open" request as shell.log keeps it.
struct OpenRequest {
  std::string target;
  bool opened = false;
  bool operator==(const OpenRequest&) const = default;
};
// Every "open" request so far, oldest first.
std::vector<OpenRequest> open_requests(const SimRoot& root);

// Sets how the elevation prompt is answered from now on, in machine.json (under its lock),
// as pivane-sim or a test decides for the user.
[[nodiscard]] Result<> set_elevation(const SimRoot& root, const Elevation& elevation);

}  // namespace pivane::platform::sim
