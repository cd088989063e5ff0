// The desktop program's entry before any window: the command line, the logger and panic hook,
// and the one other mode it runs in, writing the feedback details for the uninstaller.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "app/feedback/details.hpp"
#include "app/host/panic_log.hpp"
#include "common/error.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"

namespace pivane::host {

inline constexpr std::string_view kStartupArgument = "--startup";
inline constexpr std::string_view kUninstallDetailsArgument = "--uninstall-feedback-details";

enum class EntryMode { App, UninstallFeedbackDetails };

struct CommandLine {
  EntryMode mode = EntryMode::App;
  // Start hidden in the notification area: "--startup" anywhere.
  bool startup = false;
  // Where the uninstaller wants the details.
  std::string details_path;
  bool operator==(const CommandLine&) const = default;
};

// The arguments after the program's name. Only exactly "--uninstall-feedback-details" and a
// path is the details mode; any other argument is ignored.
CommandLine parse_command_line(std::span<const std::string> arguments);

inline constexpr std::string_view kConsoleVariable = "PIVANE_CONSOLE";

// Whether the environment asks for a console: PIVANE_CONSOLE set to any valid Unicode text,
// the empty one too.
bool console_requested(const platform::Environment& environment);

// Opens a console when the environment asks for one; a failure (one is attached already) is
// of no consequence.
void open_console_if_asked(const platform::Environment& environment, platform::Console& console);

// The logger from the environment, on the standard error stream, then the panic hook.
void prepare_process(const PanicLogPorts& ports);

// The process's status for an outcome: 0, or 1 after "Error: " and the error with its causes
// and a line end on `err`.
int exit_status(const Result<>& outcome, std::ostream& err);

// What the program runs for a command line: the details written, or the app.
using RunApp = std::function<Result<>(const CommandLine&)>;
int run_command_line(const CommandLine& command_line, const feedback::DetailsSources& details,
                     const RunApp& run_app, std::ostream& err);

}  // namespace pivane::host
