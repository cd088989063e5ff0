/*
 * Installs, configures and removes the service's registration through the service control manager.
 * Installing creates the registration or opens the one already there, then runs the grant and the
 * configuration, whose failures become warnings in the output rather than errors. Those two open
 * their own handles, compare what is registered with what is wanted and write only on a
 * difference, so they can be repeated. Uninstalling asks for a stop, waits about ten seconds,
 * deletes the registration, and goes on to the driver's service only if the service was seen
 * stopped.
 */
#include "service/service_config.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "common/security_descriptor.hpp"
#include "common/text.hpp"
#include "service/driver_control.hpp"

namespace pivane::service {
namespace {

constexpr std::string_view kConfigLog = "pivane_service::service_config";
constexpr std::string_view kSecurityLog = "pivane_service::service_security";
// Serves both as the value compared with the registration and as the value written to it, so a
// registration that already equals it is left alone.
const platform::FailureActions kWantedFailureActions{86400, {{1, 2000}, {1, 10000}, {1, 60000}}};

// Passes a success through unchanged and wraps a failure with service_control_error, so call sites
// can test the result as usual and forward its error.
template <class T>
Result<T> scm(Result<T> r) {
  if (!r) return fail(service_control_error(r.error()));
  return r;
}

}  // namespace

// Works on a copy because the cause is const; the caller's error keeps its own text.
Error service_control_error(const Error& cause) {
  Error e = cause;
  return std::move(e.context("IO error in winapi call"));
}

// Brings the start type, the dependency and the crash recovery to the wanted values through one
// handle. The two steps are independent: recovery is still set when the start type could not be,
// and the errors are looked at only after both have run.
Result<> configure_service(platform::ServiceControl& control, bool start_with_windows) {
  auto manager = control.open_manager(platform::kScManagerConnect);
  if (!manager)
    return fail(std::move(manager.error()).context("could not connect to the service manager"));
  // Setting failure actions that restart the service needs the start right as well.
  auto service = (*manager)->open_service(kServiceName, platform::kServiceQueryConfig |
                                                            platform::kServiceChangeConfig |
                                                            platform::kServiceStart);
  if (!service)
    return fail(std::move(service.error()).context("could not open the service's registration"));

  // 3. The start type and the dependency on the Base Filtering Engine.
  Result<> start_step = [&]() -> Result<> {
    auto config = (*service)->query_config();
    if (!config)
      return fail(std::move(config.error()).context("could not read the service's registration"));
    // 2 starts the service with Windows, 3 only on demand.
    const std::uint32_t wanted = start_with_windows ? 2 : 3;
    // Exactly one dependency with exactly this spelling counts as right; an extra entry or an
    // empty list leads to a rewrite that puts the single entry back.
    const bool deps_ok = config->dependencies.size() == 1 && config->dependencies[0] == u"BFE";
    if (config->start_type == wanted && deps_ok) return {};
    if (auto r = (*service)->change_config(wanted, std::vector<std::string>{"BFE"}, std::nullopt);
        !r)
      return fail(std::move(r.error()).context("could not change the service's start type"));
    // A rewrite that only repaired the dependency is not logged, since the start behaviour the
    // message describes did not change.
    if (config->start_type != wanted)
      log::info(kConfigLog, "{}",
                start_with_windows ? "Pivane will start with Windows, so rules apply from boot"
                                   : "Pivane will start when the app opens, not with Windows");
    return {};
  }();
  // 4. Crash recovery.
  Result<> recovery_step = [&]() -> Result<> {
    auto actions = (*service)->query_failure_actions();
    if (!actions)
      return fail(
          std::move(actions.error()).context("could not read the service's crash recovery"));
    if (*actions == kWantedFailureActions) return {};
    if (auto r = (*service)->set_failure_actions(kWantedFailureActions); !r)
      return fail(
          std::move(r.error()).context("could not set the service to restart after a crash"));
    log::info(kConfigLog, "The service will restart itself if it crashes");
    return {};
  }();
  // When both steps failed, the start type's error is the one returned.
  if (!start_step) return start_step;
  return recovery_step;
}

// Reads the service's security descriptor, looks for an entry that already gives Authenticated
// Users the three rights, and otherwise appends one and writes the descriptor back. The existing
// entries are kept as they were parsed.
Result<> grant_user_service_control(platform::ServiceControl& control, std::string_view name) {
  auto manager = control.open_manager(platform::kScManagerConnect);
  if (!manager) return fail(std::move(manager.error()).context("OpenSCManagerW failed"));
  // READ_CONTROL is needed to query the descriptor and WRITE_DAC to replace its access list; the
  // handle asks for nothing more.
  auto service = (*manager)->open_service(name, platform::kReadControl | platform::kWriteDac);
  if (!service)
    return fail(
        std::move(service.error()).context("OpenServiceW (READ_CONTROL | WRITE_DAC) failed"));
  auto sddl = (*service)->query_security();
  if (!sddl) return fail(std::move(sddl.error()).context("QueryServiceObjectSecurity failed"));
  auto descriptor = security::parse_sddl(*sddl);
  if (!descriptor)
    return fail(std::move(descriptor.error())
                    .context("ConvertStringSecurityDescriptorToSecurityDescriptorW failed"));
  // Worked on the parsed list, so a NULL list, protected or inherited flags stay right.
  constexpr std::uint32_t kQueryStartStop = 0x4 | 0x10 | 0x20;  // LC RP WP
  // A NULL access list lets everyone in, so there is nothing to grant. Adding an entry would turn
  // it into a real list that admits only those it names. This check also guarantees that the list
  // exists for the loop and the append below.
  if (descriptor->null_dacl || !descriptor->dacl) {
    log::debug(kSecurityLog,
               "Service DACL already grants Authenticated Users start/stop; skipping");
    return {};
  }
  for (const auto& ace : descriptor->dacl->aces) {
    // One entry must hold all three bits, 0x34 together. A mask of 0x14 gives 0x14 after the AND,
    // so it does not count and a full entry is added. Inherit-only entries are passed over because
    // they do not apply to the service object itself.
    if (ace.type == security::AceType::Allow && ace.sid == security::kAuthenticatedUsers &&
        !(ace.flags & security::kInheritOnly) && (ace.mask & kQueryStartStop) == kQueryStartStop) {
      log::debug(kSecurityLog,
                 "Service DACL already grants Authenticated Users start/stop; skipping");
      return {};
    }
  }
  // Flags of 0 make the entry explicit and effective on the service itself.
  descriptor->dacl->aces.push_back(
      {security::AceType::Allow, 0, kQueryStartStop, std::string(security::kAuthenticatedUsers)});
  if (auto r = (*service)->set_security(security::to_sddl(*descriptor)); !r)
    return fail(std::move(r.error()).context("SetServiceObjectSecurity failed"));
  log::info(kSecurityLog, "Granted Authenticated Users start/stop/query on the service");
  return {};
}

// What the install's own handle is used for; the grant and the configuration open their own.
constexpr std::uint32_t kInstallAccess =
    platform::kServiceChangeConfig | platform::kServiceQueryStatus | platform::kServiceStart;

// Needs a caller who may create services. The registration is made with start type 3 first, and
// configure_service then moves it to the type the user's setting asks for. The program path is put
// in quotes so that spaces in it do not split the command line.
Result<> install_service(const Registration& r, bool start_with_windows) {
  auto manager =
      scm(r.scm.open_manager(platform::kScManagerConnect | platform::kScManagerCreateService));
  if (!manager) return fail(std::move(manager.error()));
  // 3. A registration that a failed install left behind is brought into shape, not refused.
  bool existed = false;
  auto created =
      (*manager)->create_service({.name = std::string(kServiceName),
                                  .display_name = std::string(kServiceDisplayName),
                                  .service_type = platform::kServiceWin32OwnProcess,
                                  .start_type = 3,
                                  .error_control = 1,
                                  .binary_path_name = fmt::format("\"{}\"", r.program_path),
                                  .dependencies = {"BFE"}},
                                 kInstallAccess);
  // Only "already exists" leads to opening the present registration; any other creation error
  // stays in the result and is returned by the check after this block.
  if (!created && created.error().os_code() == platform::kErrorServiceExists) {
    existed = true;
    created = (*manager)->open_service(kServiceName, kInstallAccess);
  }
  if (!created) return fail(service_control_error(created.error()));
  // 4.
  if (auto d = (*created)->set_description(kServiceDescription); !d)
    return fail(service_control_error(d.error()));
  // 5.
  if (auto g = grant_user_service_control(r.scm, kServiceName); !g)
    r.out << "Warning: failed to grant user service control (start/stop will require elevation): "
          << g.error().message() << "\n";
  // 6.
  if (auto c = configure_service(r.scm, start_with_windows); !c)
    r.out << "Warning: could not finish configuring the service (it retries at start): "
          << c.error().chain() << "\n";
  // 7.
  if (existed)
    r.out << fmt::format("Service '{}' was already installed; its registration is up to date\n",
                         kServiceName);
  else
    r.out << fmt::format("Service '{}' installed successfully (not started)\n", kServiceName);
  return {};
}

// The stop comes before the deletion, and the driver's service comes last because the running
// service may still use it. A failed status query, stop request or deletion ends the work with an
// error; a driver failure does not.
Result<> uninstall_service(const Registration& r) {
  auto manager = scm(r.scm.open_manager(platform::kScManagerConnect));
  if (!manager) return fail(std::move(manager.error()));
  auto service = (*manager)->open_service(
      kServiceName, platform::kDelete | platform::kServiceStop | platform::kServiceQueryStatus);
  // A failed open ends with success and its cause in the output, so running the uninstall a second
  // time is not an error.
  if (!service) {
    r.out << fmt::format("Service '{}' is not installed: {}\n", kServiceName,
                         service_control_error(service.error()).message());
    return {};
  }
  auto status = scm((*service)->query_status());
  if (!status) return fail(std::move(status.error()));
  bool stopped = status->current_state == platform::kServiceStopped;
  if (!stopped) {
    r.out << "Stopping service...\n";
    // A service that is already stopping takes no further stop control; sending one would fail and
    // end the uninstall, so it is only waited for.
    if (status->current_state != platform::kServiceStopPending) {
      if (auto c = scm((*service)->control(platform::kControlStop)); !c)
        return fail(std::move(c.error()));
    }
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      // The cast drops fractions: 9.9 s counts as 9 and the wait goes on, while 10.0 s counts as
      // 10 and ends it.
      if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                           started)
              .count() > 9)
        break;
      auto now = scm((*service)->query_status());
      if (!now) return fail(std::move(now.error()));
      if (now->current_state == platform::kServiceStopped) {
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  // Windows only marks a running service for deletion, so this call is also right after a wait
  // that timed out.
  if (auto d = scm((*service)->delete_service()); !d) return fail(std::move(d.error()));
  if (!stopped) {
    // Said, not silent: the registration goes once the service stops, and the driver stays
    // while the service may still use it.
    r.out << fmt::format(
        "Warning: the service did not stop within 10 s; it is removed once it stops, and the "
        "driver is left installed\n");
    return {};
  }
  r.out << fmt::format("Service '{}' uninstalled successfully\n", kServiceName);
  // 7. The driver's service goes with it; a failure only warns.
  if (auto d = uninstall_driver_service(DriverControl{r.scm, std::string(r.program_path)}); !d)
    r.out << "Warning: failed to uninstall driver: " << d.error().message() << "\n";
  return {};
}

}  // namespace pivane::service
