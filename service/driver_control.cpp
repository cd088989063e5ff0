/*
 * Registers, starts, stops, removes and reports on the driver's kernel service through the service
 * control manager. The calls that talk to the manager open their own handles with the rights that
 * step needs and drop them on return. Registration must come before a start, which fails when the
 * service cannot be opened; stop and uninstall treat that as nothing to do. Start, stop and
 * uninstall act on the state they read first, then share wait_for_service_state, since a start or
 * stop may still be pending when the request returns.
 */
#include "service/driver_control.hpp"

#include <fmt/format.h>

#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::service {
namespace {

constexpr std::string_view kDriverControlLog = "pivane_service::driver_control";
using namespace platform;

Result<std::unique_ptr<ScManager>> connect(const DriverControl& c, std::uint32_t access) {
  auto manager = c.scm.open_manager(access);
  if (!manager)
    return fail(std::move(manager.error()).context("Failed to open Service Control Manager"));
  return manager;
}

// The image path as the manager may hold it: quoted, or with the kernel's \??\ prefix.
std::string_view bare_image_path(std::string_view path) {
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
    path = path.substr(1, path.size() - 2);
  if (path.starts_with(R"(\??\)")) path = path.substr(4);
  return path;
}

// A registration left by an older install or another folder would start a stale or missing
// driver file, so it is pointed at the file beside this program.
Result<> correct_image_path(ScService& service, std::string_view path) {
  auto config = service.query_config();
  if (!config)
    return fail(std::move(config.error())
                    .context(fmt::format("Failed to read driver service '{}' configuration",
                                         kDriverServiceName)));
  // Held in a named string because bare_image_path returns a view into it, and the log line below
  // needs the old path after the change.
  const std::string registered = text::from_utf16_lossy(config->binary_path_name);
  // Compared without case, as Windows paths are, so a registration that differs only in quotes,
  // prefix or letter case is left untouched.
  if (winpath::iequals(bare_image_path(registered), path)) return {};
  if (auto changed = service.change_config(std::nullopt, std::nullopt, std::string(path)); !changed)
    return fail(std::move(changed.error())
                    .context(fmt::format("Failed to correct driver service '{}' image path",
                                         kDriverServiceName)));
  log::info(kDriverControlLog, "Driver image path corrected from {} to {}", registered, path);
  return {};
}

}  // namespace

// Fails when the program path is unset, empty or has no parent folder. With
// C:\Pivane\pivane-service.exe the result is C:\Pivane\pivane.sys.
Result<std::string> driver_file_path(const DriverControl& c) {
  if (!c.program_path || c.program_path->empty())
    return fail("Failed to get service executable path");
  auto folder = winpath::parent(*c.program_path);
  if (!folder) return fail("Failed to get service executable directory");
  return winpath::join(*folder, kDriverFileName);
}

Result<> register_driver_service(const DriverControl& c, Files& files, std::string_view path) {
  log::debug(kDriverControlLog, "Installing {} driver service from {}", kDriverServiceName, path);
  // Checked before the manager is touched, so a missing file neither creates a registration nor
  // redirects one that exists.
  if (!files.stat(path)) return fail(fmt::format("Driver file not found: {}", path));
  auto manager = connect(c, kScManagerConnect | kScManagerCreateService);
  if (!manager) return fail(std::move(manager.error()));
  // A failed open goes on to create the service, so an error from there is the one reported. The
  // change right is asked for because correct_image_path may rewrite the path.
  if (auto existing = (*manager)->open_service(
          kDriverServiceName, kServiceQueryStatus | kServiceQueryConfig | kServiceChangeConfig)) {
    log::debug(kDriverControlLog, "Driver already registered");
    return correct_image_path(**existing, path);
  }
  // Demand start means Windows does not load the driver at boot; it runs once start_driver_service
  // is called. The handle returned here is dropped on return, and the registration stays.
  auto created = (*manager)->create_service({.name = std::string(kDriverServiceName),
                                             .display_name = std::string(kDriverDisplayName),
                                             .service_type = kServiceKernelDriver,
                                             .start_type = kServiceDemandStart,
                                             .error_control = kServiceErrorNormal,
                                             .binary_path_name = std::string(path)},
                                            kServiceQueryStatus);
  if (!created)
    return fail(
        std::move(created.error())
            .context(fmt::format("Failed to create driver service '{}'", kDriverServiceName)));
  log::info(kDriverControlLog, "Driver registered");
  return {};
}

Result<> start_driver_service(const DriverControl& c) {
  log::debug(kDriverControlLog, "Starting {} driver service...", kDriverServiceName);
  auto manager = connect(c, kScManagerConnect);
  if (!manager) return fail(std::move(manager.error()));
  auto service = (*manager)->open_service(kDriverServiceName, kServiceStart | kServiceQueryStatus);
  if (!service)
    return fail(
        std::move(service.error())
            .context(fmt::format("Failed to open driver service '{}'", kDriverServiceName)));
  auto status = (*service)->query_status();
  if (!status) return fail(std::move(status.error()));
  // A start already under way is joined by waiting, with no second start() sent.
  if (status->current_state == kServiceStartPending) {
    log::debug(kDriverControlLog, "Driver service is already starting...");
    return wait_for_service_state(c, **service, kServiceRunning);
  }
  if (status->current_state == kServiceRunning) {
    log::info(kDriverControlLog, "Driver already running");
    return {};
  }
  if (auto started = (*service)->start(); !started)
    return fail(std::move(started.error()).context("Failed to start driver service"));
  log::debug(kDriverControlLog, "Driver service start command sent, waiting for startup...");
  if (auto waited = wait_for_service_state(c, **service, kServiceRunning); !waited) return waited;
  log::info(kDriverControlLog, "Driver running");
  return {};
}

Result<> stop_driver_service(const DriverControl& c) {
  log::debug(kDriverControlLog, "Stopping {} driver service...", kDriverServiceName);
  auto manager = connect(c, kScManagerConnect);
  std::optional<std::unique_ptr<ScService>> service;
  if (manager)
    if (auto opened =
            (*manager)->open_service(kDriverServiceName, kServiceStop | kServiceQueryStatus))
      service = std::move(*opened);
  if (!service) {
    log::debug(kDriverControlLog, "Driver not registered - nothing to stop");
    return {};
  }
  auto status = (*service)->query_status();
  if (!status) return fail(std::move(status.error()));
  if (status->current_state == kServiceStopped) {
    log::debug(kDriverControlLog, "Driver already stopped");
    return {};
  }
  // A refused stop is logged and reported as success, because the driver may have stopped after
  // the status was read. A stop that was accepted but does not finish in time is an error.
  if (auto stopped = (*service)->control(kControlStop); !stopped) {
    log::warn(kDriverControlLog, "Could not stop the driver (it may already be stopped): {}",
              stopped.error().message());
    return {};
  }
  log::debug(kDriverControlLog, "Driver service stop command sent, waiting...");
  if (auto waited = wait_for_service_state(c, **service, kServiceStopped); !waited) return waited;
  log::info(kDriverControlLog, "Driver stopped");
  return {};
}

Result<> uninstall_driver_service(const DriverControl& c) {
  log::debug(kDriverControlLog, "Uninstalling {} driver service...", kDriverServiceName);
  auto manager = connect(c, kScManagerConnect);
  std::optional<std::unique_ptr<ScService>> service;
  if (manager)
    if (auto opened = (*manager)->open_service(kDriverServiceName,
                                               kDelete | kServiceStop | kServiceQueryStatus))
      service = std::move(*opened);
  if (!service) {
    log::debug(kDriverControlLog, "Driver not registered - nothing to remove");
    return {};
  }
  auto status = (*service)->query_status();
  if (!status) return fail(std::move(status.error()));
  // Deleting a service that still runs merely marks it for removal, and the entry lingers until it
  // stops, so the stop is waited for first.
  if (status->current_state != kServiceStopped) {
    log::debug(kDriverControlLog, "Stopping driver service before uninstall...");
    (void)(*service)->control(kControlStop);
    // The result of the stop request is ignored and the state decides: a driver that was already
    // stopping still gets through, while one that stays up ends in a timeout and is not deleted.
    if (auto waited = wait_for_service_state(c, **service, kServiceStopped); !waited) return waited;
  }
  if (auto deleted = (*service)->delete_service(); !deleted)
    return fail(std::move(deleted.error()).context("Failed to delete driver service"));
  log::info(kDriverControlLog, "Driver removed");
  return {};
}

Result<DriverStatus> query_driver_status(const DriverControl& c) {
  auto manager = connect(c, kScManagerConnect);
  if (!manager) return fail(std::move(manager.error()));
  auto service = (*manager)->open_service(kDriverServiceName, kServiceQueryStatus);
  // Only a manager that says there is no such service answers "not installed"; any other
  // failure tells nothing of the driver.
  if (!service && service.error().os_code() == kErrorServiceDoesNotExist)
    return DriverStatus{.installed = false, .running = false};
  if (!service)
    return fail(
        std::move(service.error())
            .context(fmt::format("Failed to open driver service '{}'", kDriverServiceName)));
  auto status = (*service)->query_status();
  if (!status) return fail(std::move(status.error()));
  // A pending start or stop counts as installed but not running.
  return DriverStatus{.installed = true, .running = status->current_state == kServiceRunning};
}

Result<> wait_for_service_state(const DriverControl& c, ScService& service, std::uint32_t target) {
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    auto status = service.query_status();
    if (!status) return fail(std::move(status.error()).context("Failed to query service status"));
    // Checked before the limit, so even a zero wait_limit gets one query. No other state ends the
    // wait early.
    if (status->current_state == target) return {};
    // With the defaults, 10000 ms and 250 ms, that is roughly 40 polls. The sleep is not shortened
    // near the end, so the wait can overrun the limit by about one interval plus the time of a
    // query.
    if (std::chrono::steady_clock::now() - began > c.wait_limit)
      return fail("Timeout waiting for service to reach target state");
    std::this_thread::sleep_for(c.poll_interval);
  }
}

}  // namespace pivane::service
