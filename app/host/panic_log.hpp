// The app's record of fatal errors: each panic (an uncaught exception at the top of a thread,
// or the runtime's terminate) appends one record with a backtrace to "app-panic.log" in the
// data folder, then goes on to the default report on the standard error stream. The file is
// emptied first once it has grown past 1 MiB, so it never grows without bound.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/processes.hpp"
#include "platform/threads.hpp"

namespace pivane::host {

inline constexpr std::string_view kPanicLogName = "app-panic.log";
// A log strictly larger than this is truncated before the next record.
inline constexpr std::uint64_t kPanicLogLimit = 1'048'576;
// The status of a process whose main thread panicked, apart from an error's 1.
inline constexpr int kPanicExitStatus = 101;

// What the hook reaches; the program's ports, which live as long as the process.
struct PanicLogPorts {
  platform::Files& files;
  const platform::Environment& environment;
  const platform::Clock& clock;
  platform::Processes& processes;
  platform::Threads& threads;
};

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

// "2026-03-01 07:05:09" in UTC, or "unknown time" for a clock before 1970 or past 9999.
std::string panic_timestamp(FileTime now);

// "{timestamp} UTC - Pivane {version} (pid {pid}), thread '{thread}' {panic}\n{backtrace}\n\n"
std::string panic_record(std::string_view timestamp, std::uint32_t pid, std::string_view thread,
                         std::string_view panic, std::string_view backtrace);

// The description of a caught exception, as the record and the report give it.
std::string describe_exception(const std::exception_ptr& exception);

// Appends one record when the data folder exists (it is never created); every failure on the
// way is silent. `thread` is the name the record shows.
void write_panic_log(const PanicLogPorts& ports, std::string_view thread, std::string_view panic);

// Makes the calling thread the one named "main" and puts the record in front of the runtime's
// terminate handler, which still runs after it. Called once, early in the program's main.
void install_panic_hook(PanicLogPorts ports);

// The name a record gives the calling thread: "main", its own name, or "unnamed".
std::string panicking_thread_name();

// A panic caught at the top of a thread: the record (once the hook is installed), then the
// default report "thread '{thread}' {panic}" on the standard error stream.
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

}  // namespace pivane::host
