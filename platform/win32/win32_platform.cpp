// The programs on Windows: every port on its Win32 adapter, the arguments as the system holds
// them (UTF-16, converted), HTTPS on WinHTTP.
#include "platform/program.hpp"

#include <shellapi.h>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_console.hpp"
#include "platform/win32/win32_event_log.hpp"
#include "platform/win32/win32_file_security.hpp"
#include "platform/win32/win32_files.hpp"
#include "platform/win32/win32_filtering.hpp"
#include "platform/win32/win32_https.hpp"
#include "platform/win32/win32_ip_helper.hpp"
#include "platform/win32/win32_named_objects.hpp"
#include "platform/win32/win32_os_version.hpp"
#include "platform/win32/win32_packages.hpp"
#include "platform/win32/win32_pipes.hpp"
#include "platform/win32/win32_processes.hpp"
#include "platform/win32/win32_registry.hpp"
#include "platform/win32/win32_service_control.hpp"
#include "platform/win32/win32_shell.hpp"
#include "platform/win32/win32_shell_images.hpp"
#include "platform/win32/win32_signatures.hpp"
#include "platform/win32/win32_system.hpp"
#include "platform/win32/win32_system_libraries.hpp"
#include "platform/win32/win32_threads.hpp"
#include "platform/win32/win32_tracing.hpp"
#include "platform/win32/win32_user_interface.hpp"
#include "platform/win32/win32_version_resources.hpp"
#include "platform/win32/win32_webview.hpp"
#include "platform/win32/win32_window_queries.hpp"
#include "platform/win32/win32_wmi.hpp"

namespace pivane::platform {

// Builds one adapter after another and hands them over together in a single Platform. No path here
// returns the error side of Result: a failed lookup of the program's own path is passed over. A
// port added to Platform needs its line here too, or the field stays as Platform's own
// initialisation leaves it.
Result<Platform> open_program_platform() {
  Platform p;
  p.environment = std::make_unique<w32::Win32Environment>();
  p.files = std::make_unique<w32::Win32Files>();
  p.clock = std::make_unique<w32::Win32Clock>();
  p.steady_clock = std::make_unique<w32::Win32SteadyClock>();
  p.registry = std::make_unique<w32::Win32Registry>();
  p.ip_helper = std::make_unique<w32::Win32IpHelper>();
  p.libraries = std::make_unique<w32::Win32SystemLibraries>();
  p.wmi = std::make_unique<w32::Win32Wmi>();
  p.processes = std::make_unique<w32::Win32Processes>();
  p.pipes = std::make_unique<w32::Win32Pipes>();
  p.services = std::make_unique<w32::Win32ServiceControl>();
  p.accounts = std::make_unique<w32::Win32Accounts>();
  p.dispatcher = std::make_unique<w32::Win32ServiceDispatcher>();
  p.security = std::make_unique<w32::Win32FileSecurity>();
  p.filtering = std::make_unique<w32::Win32FilteringPlatform>();
  p.shell = std::make_unique<w32::Win32Shell>();
  p.webview = std::make_unique<w32::Win32WebViewRuntime>();
  p.tracing = std::make_unique<w32::Win32Tracing>();
  p.event_log = std::make_unique<w32::Win32EventLog>();
  p.windows = std::make_unique<w32::Win32WindowQueries>();
  p.versions = std::make_unique<w32::Win32VersionResources>();
  p.signatures = std::make_unique<w32::Win32Signatures>();
  p.shell_images = std::make_unique<w32::Win32ShellImages>();
  // Constructed without an argument, so the default bound of 30 seconds applies to its
  // asynchronous reads.
  p.packages = std::make_unique<w32::Win32PackageManager>();
  p.os_version = std::make_unique<w32::Win32OsVersion>();
  p.threads = std::make_unique<w32::Win32Threads>();
  p.ui = std::make_unique<w32::Win32UserInterface>();
  p.named_objects = std::make_unique<w32::Win32NamedObjects>();
  p.console = std::make_unique<w32::Win32Console>();
  // When program_file() gives nothing, program_path keeps its initial value and start-up goes on,
  // so code that reads it has to cope with that.
  if (auto self = w32::program_file()) p.program_path = w32::narrow(*self);
  return p;
}

// main's own argv is in the ANSI code page, which cannot hold every path.
std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  // Splits by the system's quoting rules: for the command line tool "a b" c, count becomes 3 and
  // the words are tool, a b and c, of which the last two are returned.
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  // A failed split gives an empty list, which the caller cannot tell from a start without
  // arguments.
  if (!words) return out;
  // Starts at 1 because word 0 is the program's own name, which callers therefore must not expect
  // at the front.
  for (int i = 1; i < count; ++i) out.push_back(w32::narrow(words[i]));
  // The pointer array and its strings are one allocation, so a single LocalFree releases both, and
  // it has to come after the last word is converted.
  LocalFree(words);
  return out;
}

// The optional is handed on as given, absent or not. This function does not look whether the named
// file exists or can be read.
std::unique_ptr<HttpsClient> open_https_client(const std::optional<std::string>& extra_ca_file) {
  return std::make_unique<w32::Win32HttpsClient>(w32::Win32HttpsOptions{extra_ca_file});
}

}  // namespace pivane::platform
