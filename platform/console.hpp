// The console of a program built for the Windows subsystem, which starts without one:
// AllocConsole gives it a console window of its own, where its standard output and error go
// from then on.
#pragma once

#include "common/error.hpp"

namespace pivane::platform {

class Console {
 public:
  virtual ~Console() = default;
  // AllocConsole: fails with the system's code (5) when the process has a console already.
  [[nodiscard]] virtual Result<> allocate() = 0;
};

}  // namespace pivane::platform
