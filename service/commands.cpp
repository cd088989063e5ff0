/*
 * Turns one command word into an action on the installed service and an exit code. run_command
 * looks the word up in a table, prints that row's opening line, runs its action and, on failure,
 * puts the row's prefix before the error message. Install and uninstall are handed on with the
 * registration; start, stop and restart open the service here, read its state first, and return
 * early or skip a step when the state already fits. No handle is kept between commands.
 */
#include "service/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <thread>

namespace pivane::service {
namespace {

// Member order matters: members are destroyed in reverse, so the service handle goes before the
// manager it was opened from.
struct Opened {
  std::unique_ptr<platform::ScManager> manager;
  std::unique_ptr<platform::ScService> service;
};

// Connect right only, and the service with just the rights the command needs: those a
// signed-in user is granted, so the commands work without elevation.
Result<Opened> open_installed(platform::ServiceControl& scm, std::uint32_t access) {
  auto manager = scm.open_manager(platform::kScManagerConnect);
  if (!manager) return fail(service_control_error(manager.error()));
  auto service = (*manager)->open_service(kServiceName, access);
  if (!service) return fail(service_control_error(service.error()));
  return Opened{std::move(*manager), std::move(*service)};
}

Result<platform::ServiceStatusReport> status_of(platform::ScService& s) {
  auto status = s.query_status();
  if (!status) return fail(service_control_error(status.error()));
  return status;
}

}  // namespace

void print_usage(std::ostream& out) {
  // The array size is fixed at 12: a thirteenth line fails to compile until the number is raised,
  // while removing one without lowering it prints an extra blank line at the end.
  static constexpr std::array<std::string_view, 12> kLines = {
      "Pivane Service - Split tunnel management service",
      "",
      "Usage:",
      "  pivane-service.exe install    Install the service (requires admin)",
      "  pivane-service.exe uninstall  Uninstall the service (requires admin)",
      "  pivane-service.exe start      Start the installed service",
      "  pivane-service.exe stop       Stop the installed service",
      "  pivane-service.exe restart    Restart the installed service",
      "  pivane-service.exe help       Show this help message",
      "",
      "When run without arguments, the executable runs as a Windows Service",
      "(this is normally done by the Service Control Manager).",
  };
  for (auto line : kLines) out << line << "\n" << std::flush;
}

Result<> start_installed_service(platform::ServiceControl& scm, std::ostream& out) {
  auto opened = open_installed(scm, platform::kServiceStart | platform::kServiceQueryStatus);
  if (!opened) return fail(std::move(opened.error()));
  auto status = status_of(*opened->service);
  if (!status) return fail(std::move(status.error()));
  // Only the running state ends early; any other, a pending start included, goes on to start(),
  // whose outcome decides.
  if (status->current_state == platform::kServiceRunning) {
    out << fmt::format("Service '{}' is already running\n", kServiceName);
    return {};
  }
  if (auto r = opened->service->start(); !r) return fail(service_control_error(r.error()));
  // Printed once start() has succeeded; the state is not read again, so the service may still be
  // starting.
  out << fmt::format("Service '{}' started\n", kServiceName);
  return {};
}

Result<> stop_installed_service(platform::ServiceControl& scm, std::ostream& out) {
  auto opened = open_installed(scm, platform::kServiceStop | platform::kServiceQueryStatus);
  if (!opened) return fail(std::move(opened.error()));
  auto status = status_of(*opened->service);
  if (!status) return fail(std::move(status.error()));
  if (status->current_state == platform::kServiceStopped) {
    out << fmt::format("Service '{}' is already stopped\n", kServiceName);
    return {};
  }
  if (auto r = opened->service->control(platform::kControlStop); !r)
    return fail(service_control_error(r.error()));
  // Returns without waiting for the stopped state, hence the wording; restart_installed_service is
  // the one that waits.
  out << fmt::format("Service '{}' stop signal sent\n", kServiceName);
  return {};
}

Result<> restart_installed_service(platform::ServiceControl& scm, std::ostream& out) {
  // All three rights are asked for in one open, so a missing start right shows up before the
  // service has been stopped.
  auto opened = open_installed(
      scm, platform::kServiceStop | platform::kServiceStart | platform::kServiceQueryStatus);
  if (!opened) return fail(std::move(opened.error()));
  auto status = status_of(*opened->service);
  if (!status) return fail(std::move(status.error()));
  if (status->current_state != platform::kServiceStopped) {
    out << "Stopping service...\n";
    if (status->current_state != platform::kServiceStopPending) {
      if (auto r = opened->service->control(platform::kControlStop); !r)
        return fail(service_control_error(r.error()));
    }
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      // The state is read before the clock is checked, so a service found stopped on the last pass
      // still counts, however late.
      auto now = status_of(*opened->service);
      if (!now) return fail(std::move(now.error()));
      if (now->current_state == platform::kServiceStopped) break;
      // The cast drops fractions: 9.9 s counts as 9 and polls again, so the wait gives up on the
      // first check at 10 s or later.
      if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                           started)
              .count() > 9)
        return fail("Timed out waiting for service to stop");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  if (auto r = opened->service->start(); !r) return fail(service_control_error(r.error()));
  out << fmt::format("Service '{}' restarted\n", kServiceName);
  return {};
}

int run_command(std::string_view word, const CommandContext& c) {
  struct Command {
    std::string_view word;
    std::string_view first_line;
    std::string_view error_prefix;
    std::function<Result<>()> action;
  };
  auto& scm = c.registration.scm;
  auto& out = c.registration.out;
  // The actions capture by reference and run within this call, while c, scm and out are still
  // alive.
  const std::array<Command, 5> commands = {{
      {"install", "Installing Pivane service...", "Failed to install service: ",
       [&] { return install_service(c.registration, c.start_with_windows); }},
      {"uninstall", "Uninstalling Pivane service...",
       "Failed to uninstall service: ", [&] { return uninstall_service(c.registration); }},
      {"start", "Starting Pivane service...",
       "Failed to start service: ", [&] { return start_installed_service(scm, out); }},
      {"stop", "Stopping Pivane service...",
       "Failed to stop service: ", [&] { return stop_installed_service(scm, out); }},
      {"restart", "Restarting Pivane service...",
       "Failed to restart service: ", [&] { return restart_installed_service(scm, out); }},
  }};
  if (word == "help" || word == "-h" || word == "--help") {
    print_usage(out);
    return 0;
  }
  for (const auto& command : commands) {
    if (command.word != word) continue;
    // Flushed before the action, because a restart can block for about ten seconds and the user
    // should see what is going on.
    out << command.first_line << "\n" << std::flush;
    if (auto r = command.action(); !r) {
      c.err << command.error_prefix << r.error().message() << "\n" << std::flush;
      return 1;
    }
    return 0;
  }
  c.err << "Unknown command: " << word << "\n" << std::flush;
  print_usage(out);
  return 1;
}

}  // namespace pivane::service
