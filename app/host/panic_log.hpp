// The app's record of fatal errors: each panic (an uncaught exception at the top of a thread,
// or the runtime's terminate) appends one record with a backtrace to "app-panic.log" in the
// data folder, then goes on to the default report on the standard error stream. The file is
// emptied first once it has grown past 1 MiB, so it never grows without bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/panic.hpp"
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

using core::describe_exception;
using core::Panic;
using core::panic;
using core::panicking_thread_name;
using core::report_panic;
using core::run_guarded;

// "2026-03-01 07:05:09" in UTC, or "unknown time" for a clock before 1970 or past 9999.
std::string panic_timestamp(FileTime now);

// "{timestamp} UTC - Pivane {version} (pid {pid}), thread '{thread}' {panic}\n{backtrace}\n\n"
std::string panic_record(std::string_view timestamp, std::uint32_t pid, std::string_view thread,
                         std::string_view panic, std::string_view backtrace);

// Appends one record when the data folder exists (it is never created); every failure on the
// way is silent. `thread` is the name the record shows.
void write_panic_log(const PanicLogPorts& ports, std::string_view thread, std::string_view panic);

// Makes the calling thread the one named "main", has every panic report add its record, and
// puts the record in front of the runtime's terminate handler, which still runs after it.
// Called once, early in the program's main.
void install_panic_hook(PanicLogPorts ports);

}  // namespace pivane::host
