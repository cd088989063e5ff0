// A console of its own for a program of the Windows subsystem, with the C and C++ standard
// streams sent to it.
#pragma once

#include "platform/console.hpp"

namespace pivane::platform::w32 {

class Win32Console final : public Console {
 public:
  [[nodiscard]] Result<> allocate() override;
};

}  // namespace pivane::platform::w32
