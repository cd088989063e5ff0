#include "app/host/panic_log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/updates/versions.hpp"
#include "common/data_paths.hpp"
#include "common/winpath.hpp"

namespace pivane::host {
namespace {

struct HookState {
  std::once_flag installed;
  std::optional<PanicLogPorts> ports;
  std::thread::id main_thread;
  std::terminate_handler previous = nullptr;
};

HookState& hook_state() {
  static HookState state;
  return state;
}

// "main" for the thread that installed the hook, else the thread's own name.
std::string thread_name() {
  auto& state = hook_state();
  if (!state.ports) return {};
  if (std::this_thread::get_id() == state.main_thread) return "main";
  return state.ports->threads.current_name();
}

void write_record(std::string_view panic) {
  auto& state = hook_state();
  if (state.ports) write_panic_log(*state.ports, panicking_thread_name(), panic);
}

// Records the exception that ended the program, then lets the runtime's own handler report
// it and abort.
void on_terminate() {
  const std::exception_ptr current = std::current_exception();
  write_record(current ? describe_exception(current)
                       : std::string("panicked: terminate called without an active exception"));
  auto previous = hook_state().previous;
  if (previous) previous();
  std::abort();
}

}  // namespace

std::string panic_timestamp(FileTime now) {
  if (now < kUnixEpochAs100ns) return "unknown time";
  const CivilTime t = to_utc_civil(now);
  if (t.year > 9999) return "unknown time";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string panic_record(std::string_view timestamp, std::uint32_t pid, std::string_view thread,
                         std::string_view panic, std::string_view backtrace) {
  return fmt::format("{} UTC - Pivane {} (pid {}), thread '{}' {}\n{}\n\n", timestamp,
                     updates::kAppVersion, pid, thread, panic, backtrace);
}

void write_panic_log(const PanicLogPorts& ports, std::string_view thread, std::string_view panic) {
  // 1. Only into a data folder that is there: the service creates it, never this hook.
  const std::string folder = data_folder_path(ports.environment);
  auto info = ports.files.stat(folder);
  if (!info || !info->is_directory) return;
  // 2. A log past the limit starts over; one whose size cannot be read is appended to.
  const std::string path = winpath::join(folder, kPanicLogName);
  auto size = ports.files.stat(path);
  auto file = size && size->size > kPanicLogLimit ? ports.files.create(path)
                                                  : ports.files.open_append(path);
  if (!file) return;
  // 3. and 4. The file port repeats interrupted writes; any other failure ends the writing.
  const std::string record =
      panic_record(panic_timestamp(ports.clock.now()), ports.processes.own_pid(), thread, panic,
                   ports.threads.capture_backtrace());
  (void)(*file)->write(record);
}

void install_panic_hook(PanicLogPorts ports) {
  auto& state = hook_state();
  std::call_once(state.installed, [&] {
    state.ports.emplace(ports);
    state.main_thread = std::this_thread::get_id();
    state.previous = std::set_terminate(on_terminate);
    core::set_panic_hooks({.record = write_record, .thread_name = thread_name});
  });
}

}  // namespace pivane::host
