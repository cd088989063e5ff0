// Thread names through SetThreadDescription, COM apartments, and stacks walked by
// CaptureStackBackTrace with the names DbgHelp finds for each frame.
#pragma once

#include "platform/threads.hpp"

namespace pivane::platform::w32 {

class Win32Threads final : public Threads {
 public:
  void name_current(std::string_view name) override;
  std::string current_name() const override;
  std::uint32_t enter_apartment(Apartment apartment) override;
  void leave_apartment() override;
  // "<n>: <module>!<function>+0x<offset> [0x<address>]"; the function is left out where no
  // symbol is known and the offset is then from the module's base.
  std::string capture_backtrace() const override;
};

}  // namespace pivane::platform::w32
