// WMI through COM: the locator connects to a namespace, a WQL query runs semi-synchronously
// (forward only), and each instance becomes a row of the properties asked for.
//
// Values: texts as UTF-8; integers, booleans (0 or 1) and 64-bit integers (which WMI hands
// over as texts) as numbers; a negative integer or a real number as its decimal text. Arrays
// and embedded objects have no form in a row and are left out, like nulls.
#pragma once

#include <windows.h>

#include <chrono>

#include "platform/wmi.hpp"

namespace pivane::platform::w32 {

// Puts the calling thread in COM's multithreaded apartment unless it already is in one, and
// keeps it there for the rest of its life: objects handed out may be used from any call
// after, so no call may be the one that leaves. Shared by the adapters that use COM.
[[nodiscard]] Result<> join_com_apartment();

class Win32Wmi final : public Wmi {
 public:
  // `row_timeout` bounds the wait for each instance, so a provider that hangs fails the read.
  explicit Win32Wmi(std::chrono::milliseconds row_timeout = std::chrono::seconds(60))
      : row_timeout_(row_timeout) {}
  [[nodiscard]] Result<std::unique_ptr<WmiConnection>> connect(
      std::string_view name_space) override;

 private:
  std::chrono::milliseconds row_timeout_;
};

}  // namespace pivane::platform::w32
