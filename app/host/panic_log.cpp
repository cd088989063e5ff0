#include "app/host/panic_log.hpp"

#include <cxxabi.h>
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

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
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

Panic::Panic(std::string_view message, const std::source_location& where)
    : message_(message),
      description_(fmt::format("panicked at {}:{}: {}", where.file_name(), where.line(), message)) {
}

void panic(std::string_view message, const std::source_location& where) {
  throw Panic(message, where);
}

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

std::string describe_exception(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const Panic& p) {
    return p.description();
  } catch (const std::exception& e) {
    return fmt::format("panicked: uncaught exception {}: {}", type_name(typeid(e)), e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? fmt::format("panicked: uncaught exception {}", type_name(*type))
                : std::string("panicked: uncaught exception");
  }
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
  });
}

std::string panicking_thread_name() {
  auto& state = hook_state();
  if (state.ports && std::this_thread::get_id() == state.main_thread) return "main";
  std::string name = state.ports ? state.ports->threads.current_name() : std::string();
  return name.empty() ? std::string("unnamed") : name;
}

void report_panic(std::string_view panic) {
  write_record(panic);
  const std::string report = fmt::format("thread '{}' {}\n", panicking_thread_name(), panic);
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace pivane::host
