#include "app/core/service.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <vector>

#include "common/command_line.hpp"
#include "common/log.hpp"
#include "common/winpath.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kServiceTarget = "pivane::core::service";

// Accounts that may write program folders on a sound system.
constexpr std::array<std::string_view, 3> kTrustedWriters{
    security::kLocalSystem, security::kAdministrators,
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};  // TrustedInstaller

// Rights on a folder that let their holder plant or swap a program in it: add a file, delete
// one, delete the folder, rewrite its access list or owner, and the generic rights that
// include them.
constexpr std::uint32_t kPlantingRights =
    0x0002 /* add file */ | 0x0040 /* delete child */ | 0x00010000 /* delete */ |
    platform::kWriteDac | 0x00080000 /* write owner */ | 0x10000000 /* generic all */ |
    0x40000000 /* generic write */;

struct Opened {
  std::unique_ptr<platform::ScManager> manager;
  std::unique_ptr<platform::ScService> service;
};

Result<std::unique_ptr<platform::ScManager>> open_manager(const ServicePorts& ports) {
  auto manager = ports.scm.open_manager(platform::kScManagerConnect);
  if (!manager)
    return fail(std::move(manager.error()).context("Failed to open Service Control Manager"));
  return manager;
}

bool does_not_exist(const Error& e) { return e.os_code() == platform::kErrorServiceDoesNotExist; }

ServiceRunState run_state_of(std::uint32_t current_state) {
  switch (current_state) {
    case platform::kServiceStopped:
      return ServiceRunState::Stopped;
    case platform::kServiceStartPending:
      return ServiceRunState::Starting;
    case platform::kServiceStopPending:
      return ServiceRunState::Stopping;
    case platform::kServiceRunning:
      return ServiceRunState::Running;
    default:
      return ServiceRunState::Other;  // continue pending, pause pending, paused
  }
}

// "5 minutes", "30 s", "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 60'000 == 0) return fmt::format("{} minute{}", ms / 60'000, ms == 60'000 ? "" : "s");
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// The exit code of the program run elevated, or the failure to run it or to learn how it ended.
Result<std::uint32_t> run_elevated(const ServicePorts& ports, const std::string& program,
                                   std::string_view action) {
  const std::vector<std::string> arguments{std::string(action)};
  auto process =
      ports.shell.run_as(program, command_line::parameters_text(arguments), platform::kShowHide);
  const std::string failed = fmt::format("Failed to execute service {}", action);
  if (!process) {
    if (process.error().os_code() == platform::kErrorCancelled) {
      log::info(kServiceTarget, "User cancelled UAC prompt");
      return fail(std::move(process.error()).context("User cancelled UAC prompt"));
    }
    return fail(std::move(process.error()).context(failed));
  }
  if (!*process)
    return fail(Error("the shell started it without handing over its process").context(failed));
  const auto deadline = ports.clock.now() + ports.elevated_wait_limit;
  for (;;) {
    auto ended = (*process)->wait(std::chrono::milliseconds(0));
    if (!ended) return fail(std::move(ended.error()).context(failed));
    if (*ended) break;
    if (ports.clock.now() >= deadline)
      return fail(fmt::format("Service {} did not finish within {}", action,
                              duration_text(ports.elevated_wait_limit)));
    ports.clock.sleep_for(kStatusPollInterval);
  }
  auto code = (*process)->exit_code();
  if (!code) return fail(std::move(code.error()).context(failed));
  return *code;
}

// The folder's owner and access list must leave it to administrators.
Result<> require_trusted_folder(const ServicePorts& ports, std::string_view folder,
                                std::string_view program) {
  auto descriptor = [&]() -> Result<security::SecurityDescriptor> {
    auto opened = ports.security.open_folder(folder);
    if (!opened) return fail(std::move(opened.error()));
    return (*opened)->descriptor();
  }();
  if (!descriptor)
    return fail(std::move(descriptor.error())
                    .context(fmt::format(
                        "Refusing to run {} elevated: the access list of {} cannot be read",
                        program, folder)));
  if (standard_user_may_write(*descriptor))
    return fail(
        fmt::format("Refusing to run {} elevated: a standard user can write to its folder {}",
                    program, folder));
  return {};
}

}  // namespace

bool standard_user_may_write(const security::SecurityDescriptor& descriptor) {
  const auto trusted = [](const std::string& sid) {
    for (auto t : kTrustedWriters)
      if (sid == t) return true;
    return false;
  };
  if (!descriptor.owner || !trusted(*descriptor.owner)) return true;
  if (!descriptor.dacl || descriptor.null_dacl) return true;
  for (const auto& ace : descriptor.dacl->aces) {
    if (ace.type != security::AceType::Allow || (ace.flags & security::kInheritOnly)) continue;
    if (!trusted(ace.sid) && (ace.mask & kPlantingRights)) return true;
  }
  return false;
}

Result<ServiceRunState> query_service(const ServicePorts& ports) {
  auto manager = open_manager(ports);
  if (!manager) return fail(std::move(manager.error()));
  auto service = (*manager)->open_service(kServiceName, platform::kServiceQueryStatus);
  if (!service) {
    if (does_not_exist(service.error())) return ServiceRunState::NotInstalled;
    return fail(std::move(service.error()).context("Failed to open service for status query"));
  }
  auto status = (*service)->query_status();
  if (!status) return fail(std::move(status.error()).context("Failed to query service status"));
  return run_state_of(status->current_state);
}

Result<> start_service(const ServicePorts& ports) {
  auto manager = open_manager(ports);
  if (!manager) return fail(std::move(manager.error()));
  auto service = (*manager)->open_service(kServiceName,
                                          platform::kServiceStart | platform::kServiceQueryStatus);
  if (!service)
    return fail(
        std::move(service.error()).context("Failed to open service for start (is it installed?)"));
  auto status = (*service)->query_status();
  if (!status) return fail(std::move(status.error()));
  if (status->current_state == platform::kServiceRunning) {
    log::info(kServiceTarget, "Service already running");
    return {};
  }
  if (auto r = (*service)->start(); !r)
    return fail(std::move(r.error()).context("Failed to start service"));
  log::info(kServiceTarget, "Service start requested");
  return {};
}

Result<> stop_service(const ServicePorts& ports) {
  // 1. The manager, and the service with the rights a stop needs; one that does not exist has
  // nothing to stop.
  auto manager = open_manager(ports);
  if (!manager) return fail(std::move(manager.error()));
  auto service = (*manager)->open_service(kServiceName,
                                          platform::kServiceStop | platform::kServiceQueryStatus);
  if (!service) {
    if (does_not_exist(service.error())) return {};
    return fail(std::move(service.error()).context("Failed to open service for stop"));
  }
  // 2. A stopped service gets no control.
  auto status = (*service)->query_status();
  if (!status) return fail(std::move(status.error()));
  if (status->current_state == platform::kServiceStopped) return {};
  if (auto r = (*service)->control(platform::kControlStop); !r)
    return fail(std::move(r.error()).context("Failed to stop service"));
  // 3. Wait for it to stop, up to the deadline; a service still stopping then is no error.
  const auto deadline = ports.clock.now() + kStopWaitLimit;
  while (ports.clock.now() < deadline) {
    auto now = (*service)->query_status();
    if (!now) return fail(std::move(now.error()));
    if (now->current_state == platform::kServiceStopped) break;
    ports.clock.sleep_for(kStatusPollInterval);
  }
  log::info(kServiceTarget, "Service stop requested");
  return {};
}

Result<> run_service_exe_elevated(const ServicePorts& ports, std::string_view action) {
  // 1. The program beside the app, which must be there, in a folder only administrators write.
  if (!ports.program_path)
    return fail(Error("the running program's path is unknown")
                    .context("Failed to get current executable path"));
  const auto folder = winpath::parent(*ports.program_path);
  if (!folder) return fail("Failed to get app directory");
  const std::string program = winpath::join(*folder, kServiceExeName);
  if (auto info = ports.files.stat(program); !info)
    return fail(info.error().without_context().context(
        fmt::format("Service executable not found at: {}", program)));
  if (auto r = require_trusted_folder(ports, *folder, program); !r) return r;
  // 2. The elevation prompt, the program's run and its exit code.
  log::info(kServiceTarget, "Requesting UAC elevation to {} service...", action);
  auto code = run_elevated(ports, program, action);
  if (!code) return fail(std::move(code.error()));
  if (*code != 0)
    return fail(
        fmt::format("Service {} failed with code: {}", action, static_cast<std::int32_t>(*code)));
  log::info(kServiceTarget, "Service {} succeeded", action);
  return {};
}

}  // namespace pivane::core
