// The shell on the simulated machine opens nothing: each request is appended as one JSON
// line ({"verb": "open", "target": ...}) to shell.log in the root, for tests and pivane-sim.
#pragma once

#include "platform/shell.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

class SimShell final : public Shell {
 public:
  explicit SimShell(SimRoot root) : root_(std::move(root)) {}
  [[nodiscard]] Result<> open(std::string_view target) override;
  std::filesystem::path log_file() const { return root_.path() / "shell.log"; }

 private:
  SimRoot root_;
};

}  // namespace pivane::platform::sim
