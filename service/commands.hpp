// The service program's command words: install, uninstall, start, stop, restart and help,
// acting on the installed service through the service control manager.
#pragma once

#include <ostream>
#include <string_view>

#include "common/error.hpp"
#include "platform/service_control.hpp"
#include "service/service_config.hpp"

namespace pivane::service {

void print_usage(std::ostream& out);
[[nodiscard]] Result<> start_installed_service(platform::ServiceControl& scm, std::ostream& out);
[[nodiscard]] Result<> stop_installed_service(platform::ServiceControl& scm, std::ostream& out);
// A service that is stopping already is waited for, not sent a second stop.
[[nodiscard]] Result<> restart_installed_service(platform::ServiceControl& scm, std::ostream& out);

struct CommandContext {
  Registration registration;
  std::ostream& err;
  bool start_with_windows = false;  // read from settings.json for "install"
};

// Runs one command word (the first argument after the program name) and returns the exit
// code: 0 on success and for "help", 1 for a failure or an unknown word.
int run_command(std::string_view word, const CommandContext& c);

}  // namespace pivane::service
