// Panics: the fatal error a thread raises, and the guard at the top of every thread the app
// starts, which reports an escaping exception as a panic of that thread and ends it alone.
// The program's entry installs the hooks that add the panic log's record and the thread's
// name; without them a report is only the line on the standard error stream.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace pivane::core {

// The fatal error a thread raises on purpose: it unwinds the thread and is reported with the
// place it was raised.
class Panic : public std::exception {
 public:
  Panic(std::string_view message, const std::source_location& where);
  const char* what() const noexcept override { return message_.c_str(); }
  // "panicked at app/host/workers.cpp:57: failed to spawn update thread"
  const std::string& description() const { return description_; }

 private:
  std::string message_;
  std::string description_;
};

[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

// The description of a caught exception, as the record and the report give it.
std::string describe_exception(const std::exception_ptr& exception);

struct PanicHooks {
  void (*record)(std::string_view panic) = nullptr;  // runs first, on the panicking thread
  std::string (*thread_name)() = nullptr;            // "unnamed" without it
};

// Set once, early in the program's main, before any thread that could panic starts.
void set_panic_hooks(PanicHooks hooks);

// The name a report gives the calling thread.
std::string panicking_thread_name();

// A panic caught at the top of a thread: the record, then the default report
// "thread '{thread}' {panic}" on the standard error stream.
void report_panic(std::string_view panic);

// Runs a thread's whole body; an exception that leaves it is reported as a panic and ends
// only this thread. False after a panic.
template <class Body>
bool run_guarded(Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    report_panic(describe_exception(std::current_exception()));
    return false;
  }
}

}  // namespace pivane::core
