// What a program's own threads ask of the system: a name that debuggers and crash reports
// show (SetThreadDescription), and the COM apartment a thread that calls the shell or the
// Windows Runtime must enter first (CoInitializeEx) and leave again (CoUninitialize), and
// the stack of the calling thread for a crash report (CaptureStackBackTrace).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pivane::platform {

enum class Apartment { MultiThreaded, SingleThreaded };

class Threads {
 public:
  virtual ~Threads() = default;
  virtual void name_current(std::string_view name) = 0;
  // The name given to the calling thread, empty when none was.
  virtual std::string current_name() const = 0;
  // CoInitializeEx: 0 (S_OK), 1 (S_FALSE: already entered) or a failing HRESULT. Only an
  // initialisation that succeeded is to be undone.
  virtual std::uint32_t enter_apartment(Apartment apartment) = 0;
  virtual void leave_apartment() = 0;
  // The calling thread's stack, one frame a line, as the system can name them; for the
  // panic log, so it must work on a thread that is about to end.
  virtual std::string capture_backtrace() const = 0;
};

}  // namespace pivane::platform
