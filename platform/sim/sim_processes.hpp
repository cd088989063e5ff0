// Processes on machine.json: each snapshot and open reads the file again, so edits are seen.
// Beside the machine's processes live the real ones of ours that run against the root (a
// program inside the root, and every process below one), so a program sees itself. A
// mitigation policy set is appended as one JSON line ({"pid": ..., "policy": 8, "flags": 1})
// to mitigations.log in the root, or refused with machine.json's process_faults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "platform/processes.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

class SimProcesses final : public Processes {
 public:
  explicit SimProcesses(SimRoot root) : root_(std::move(root)), machine_(root_.machine_file()) {}
  // The machine's processes in file order, then the real ones of ours by pid.
  std::expected<std::vector<ProcessEntry>, std::uint32_t> snapshot() override;
  // A real process is in the user's session (1), or in session 0 when it runs as a service
  // of the sim service manager (or below one).
  std::expected<std::uint32_t, std::uint32_t> session_of(std::uint32_t pid) override;
  std::uint32_t own_pid() override;
  std::expected<std::unique_ptr<ProcessHandle>, std::uint32_t> open_process(
      std::uint32_t pid, std::uint32_t access) override;
  std::uint32_t set_own_mitigation_policy(std::uint32_t policy, std::uint32_t flags) override;
  // The host's C library heap, whose free pages go back to the system.
  void trim_own_heap() override;
  std::filesystem::path mitigations_file() const { return root_.path() / "mitigations.log"; }

 private:
  SimRoot root_;
  LiveMachine machine_;
};

// The SIDs of a process's token: its token_groups, then the service SIDs of the hosted
// services whose SID type is not none.
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> token_sids_of(const SimRoot& root,
                                                                           const Process& process);

}  // namespace pivane::platform::sim
