/*
 * Turns the arguments into one of two modes, sets up the console, logger and panic hook, and runs
 * the chosen mode to an exit status. Both modes end in the same `exit_status`, so a failed details
 * file and a failed app start look alike to the caller: 1 and one "Error: " line.
 */
#include "app/host/entry.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::host {

CommandLine parse_command_line(std::span<const std::string> arguments) {
  // {"--uninstall-feedback-details", "C:\d.txt"} gives the details mode with that path. The flag
  // alone, or with a third argument, falls through to the app mode, where "--startup" counts at
  // any position.
  if (arguments.size() == 2 && arguments[0] == kUninstallDetailsArgument)
    return {.mode = EntryMode::UninstallFeedbackDetails, .details_path = arguments[1]};
  return {.startup = std::ranges::find(arguments, kStartupArgument) != arguments.end()};
}

bool console_requested(const platform::Environment& environment) {
  auto value = environment.get(kConsoleVariable);
  return value && text::is_valid_utf8(*value);
}

void open_console_if_asked(const platform::Environment& environment, platform::Console& console) {
  if (console_requested(environment)) (void)console.allocate();
}

void prepare_process(const PanicLogPorts& ports) {
  log::install_stderr_logger(ports.environment.get(log::kFilterVariable),
                             ports.environment.get(log::kColourVariable));
  install_panic_hook(ports);
}

int exit_status(const Result<>& outcome, std::ostream& err) {
  if (outcome) return 0;
  err << "Error: " << outcome.error().chain() << '\n';
  err.flush();
  return 1;
}

int run_command_line(const CommandLine& command_line, const feedback::DetailsSources& details,
                     const RunApp& run_app, std::ostream& err) {
  if (command_line.mode == EntryMode::UninstallFeedbackDetails)
    return exit_status(
        feedback::write_uninstall_feedback_details(details, command_line.details_path), err);
  return exit_status(run_app(command_line), err);
}

}  // namespace pivane::host
