// The shell's verbs through ShellExecuteExW, each waiting until the shell has done its part so
// nothing of it is left running on a thread that may end.
#pragma once

#include <objbase.h>

#include "platform/shell.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

// Joins the calling thread to a single-threaded COM apartment for as long as it lives, as the
// shell's objects want; a thread already in the multithreaded one stays there.
class ComApartment {
 public:
  ComApartment()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

class Win32Shell final : public Shell {
 public:
  Win32Shell() = default;
  [[nodiscard]] Result<> open(std::string_view target) override;
  [[nodiscard]] Result<std::unique_ptr<ShellProcess>> run_as(std::string_view file,
                                                             std::string_view parameters,
                                                             std::uint32_t show) override;
};

}  // namespace pivane::platform::w32
