// The service's own registration with the service control manager: install, uninstall, the
// configuration that follows the user's "start with Windows" setting, and the grant that lets
// signed-in users start and stop it.
#pragma once

#include <ostream>
#include <string_view>

#include "common/error.hpp"
#include "platform/service_control.hpp"

namespace pivane::service {

inline constexpr std::string_view kServiceName = "PivaneService";
inline constexpr std::string_view kServiceDisplayName = "Pivane Service";
inline constexpr std::string_view kServiceDescription = "Manages the Pivane driver";

// A failed call of the service control manager: "IO error in winapi call", the system error
// as its cause.
Error service_control_error(const Error& cause);

struct Registration {
  platform::ServiceControl& scm;
  std::string_view program_path;  // the running service program, as Windows names it
  std::ostream& out;
};

[[nodiscard]] Result<> install_service(const Registration& r, bool start_with_windows);
[[nodiscard]] Result<> uninstall_service(const Registration& r);
[[nodiscard]] Result<> configure_service(platform::ServiceControl& scm, bool start_with_windows);
[[nodiscard]] Result<> grant_user_service_control(platform::ServiceControl& scm,
                                                  std::string_view name);

}  // namespace pivane::service
