// The shell's verbs through ShellExecuteExW, each waiting until the shell has done its part so
// nothing of it is left running on a thread that may end.
#pragma once

#include "platform/shell.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

class Win32Shell final : public Shell {
 public:
  Win32Shell() = default;
  [[nodiscard]] Result<> open(std::string_view target) override;
  [[nodiscard]] Result<std::unique_ptr<ShellProcess>> run_as(std::string_view file,
                                                             std::string_view parameters,
                                                             std::uint32_t show) override;
};

}  // namespace pivane::platform::w32
