// Processes through the Toolhelp snapshot, process handles and the calling process's own
// mitigation policies and heap.
#pragma once

#include "platform/processes.hpp"
// Brings windows.h ahead of the system headers the adapter includes after this one.
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

class Win32Processes final : public Processes {
 public:
  Win32Processes() = default;
  std::expected<std::vector<ProcessEntry>, std::uint32_t> snapshot() override;
  std::expected<std::uint32_t, std::uint32_t> session_of(std::uint32_t pid) override;
  std::uint32_t own_pid() override;
  std::expected<std::unique_ptr<ProcessHandle>, std::uint32_t> open_process(
      std::uint32_t pid, std::uint32_t access) override;
  // Every policy but DEP takes one flag word; DEP's structure adds a permanence byte, which
  // stays unset.
  std::uint32_t set_own_mitigation_policy(std::uint32_t policy, std::uint32_t flags) override;
  // Our allocations live in the C library's heap, the system's own in the process heap: both
  // are compacted.
  void trim_own_heap() override;
};

}  // namespace pivane::platform::w32
