// The app's control of the service "PivaneService" through the service control manager: its
// run state, start, stop with a bounded wait, and the elevated run of the service program
// beside the app, which is how the app installs it. Nothing is kept between calls: each opens
// its own handles and closes them before it returns, so any thread may call at any time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/service_state.hpp"
#include "common/error.hpp"
#include "common/security_descriptor.hpp"
#include "platform/clock.hpp"
#include "platform/file_security.hpp"
#include "platform/files.hpp"
#include "platform/service_control.hpp"
#include "platform/shell.hpp"

namespace pivane::core {

inline constexpr std::string_view kServiceName = "PivaneService";
inline constexpr std::string_view kServiceExeName = "pivane-service.exe";

// A stop waits this long for the service to reach stopped, looking at this interval.
inline constexpr std::chrono::milliseconds kStopWaitLimit{10'000};
inline constexpr std::chrono::milliseconds kStatusPollInterval{250};
// An installer that runs longer than this is given up on (it is left to finish).
inline constexpr std::chrono::milliseconds kElevatedWaitLimit{5 * 60'000};

struct ServicePorts {
  platform::ServiceControl& scm;
  platform::SteadyClock& clock;
  platform::Shell& shell;
  platform::Files& files;
  platform::FileSecurity& security;
  std::optional<std::string> program_path;  // the running app, a Windows path
  std::chrono::milliseconds elevated_wait_limit = kElevatedWaitLimit;
};

// Only a service that does not exist reads as NotInstalled; a service the caller may not
// open is an error, so nobody installs over it.
[[nodiscard]] Result<ServiceRunState> query_service(const ServicePorts& ports);
// Asks for the start and returns without waiting for it; a running service is left alone.
[[nodiscard]] Result<> start_service(const ServicePorts& ports);
// Sends the stop and waits up to 10 s for it to take; a service still stopping then is no
// error. A service that does not exist has nothing to stop.
[[nodiscard]] Result<> stop_service(const ServicePorts& ports);
// Runs "pivane-service.exe" from the app's folder elevated with `action` as its one argument,
// and waits for its exit code (0 is success), for at most `elevated_wait_limit`. A program in
// a folder that a standard user can write is refused before anyone is asked to elevate it.
[[nodiscard]] Result<> run_service_exe_elevated(const ServicePorts& ports, std::string_view action);

// Whether a standard user could put another program in a folder with this descriptor: an
// owner other than SYSTEM, Administrators or TrustedInstaller (an owner may rewrite the access
// list), a null access list, or an allow entry that gives anyone else a right to add, delete
// or replace files or to change the list or the owner. Deny entries are not counted on.
bool standard_user_may_write(const security::SecurityDescriptor& descriptor);

}  // namespace pivane::core
