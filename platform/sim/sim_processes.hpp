// Processes on machine.json: each open reads the file again, so edits are seen.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "platform/processes.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

class SimProcesses final : public Processes {
 public:
  explicit SimProcesses(SimRoot root) : root_(std::move(root)), machine_(root_.machine_file()) {}
  std::expected<std::unique_ptr<ProcessHandle>, std::uint32_t> open_process(
      std::uint32_t pid, std::uint32_t access) override;

 private:
  SimRoot root_;
  LiveMachine machine_;
};

// The SIDs of a process's token: its token_groups, then the service SIDs of the hosted
// services whose SID type is not none.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> token_sids_of(const SimRoot& root,
                                                                           const Process& process);

}  // namespace pivane::platform::sim
