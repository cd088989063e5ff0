/*
 * Assembles one Platform from the parts that run against a simulated machine's root folder. Some
 * parts are built from the whole root, others from just its machine file or registry file, and a
 * few take nothing. Building follows a fixed order where one part needs another: the web view
 * takes the environment and the user interface, so both exist before it. The caller either passes
 * an opened root or lets the process environment name the folder.
 */
#include "platform/sim/sim_platform.hpp"

#include <fmt/format.h>

#include "platform/sim/sim_console.hpp"
#include "platform/sim/sim_event_log.hpp"
#include "platform/sim/sim_file_facts.hpp"
#include "platform/sim/sim_file_security.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_named_objects.hpp"
#include "platform/sim/sim_os_version.hpp"
#include "platform/sim/sim_packages.hpp"
#include "platform/sim/sim_pipes.hpp"
#include "platform/sim/sim_processes.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_shell_images.hpp"
#include "platform/sim/sim_system.hpp"
#include "platform/sim/sim_system_libraries.hpp"
#include "platform/sim/sim_threads.hpp"
#include "platform/sim/sim_tracing.hpp"
#include "platform/sim/sim_user_interface.hpp"
#include "platform/sim/sim_webview.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/sim/sim_wmi.hpp"

namespace pivane::platform::sim {

Result<Platform> open_platform(const SimRoot& root) {
  Platform p;
  p.environment = std::make_unique<ProcessEnvironment>();
  p.files = std::make_unique<SimFiles>(root);
  p.clock = std::make_unique<SystemClock>();
  p.steady_clock = std::make_unique<SystemSteadyClock>();
  p.registry = std::make_unique<SimRegistry>(root.registry_file());
  p.ip_helper = std::make_unique<SimIpHelper>(root.machine_file());
  p.libraries = std::make_unique<SimSystemLibraries>(root.machine_file());
  p.wmi = std::make_unique<SimWmi>(root.machine_file());
  p.processes = std::make_unique<SimProcesses>(root);
  p.pipes = std::make_unique<SimPipes>(root);
  p.services = std::make_unique<SimServiceControl>(root, process_token());
  p.accounts = std::make_unique<SimAccounts>(root);
  p.dispatcher = std::make_unique<SimServiceDispatcher>(root);
  p.security = std::make_unique<SimFileSecurity>(root);
  p.filtering = std::make_unique<SimFilteringPlatform>(root);
  p.shell = std::make_unique<SimShell>(root);
  p.tracing = std::make_unique<SimTracing>(root);
  p.event_log = std::make_unique<SimEventLog>(root);
  p.threads = std::make_unique<SimThreads>();
  p.windows = std::make_unique<SimWindows>(root.machine_file());
  // Kept in a local of its concrete type until the web view has been given its pointer.
  auto ui = std::make_unique<SimUserInterface>(root);
  // The browser's windows follow the windows of the port.
  p.webview = std::make_unique<ChromiumRuntime>(root, *p.environment, ui.get());
  // Moving the owner leaves the object at the same address, so the pointer handed to the web view
  // still points to it.
  p.ui = std::move(ui);
  p.named_objects = std::make_unique<SimNamedObjects>(root);
  p.console = std::make_unique<SimConsole>(root);
  p.shell_images = std::make_unique<SimShellImages>(root);
  p.packages = std::make_unique<SimPackageManager>(root.machine_file());
  p.os_version = std::make_unique<SimOsVersion>(root.machine_file());
  p.versions = std::make_unique<SimVersionResources>(root);
  p.signatures = std::make_unique<SimSignatures>(root);
  std::error_code ec;
  // The link names the running executable on the host. If it cannot be read, or the file has no
  // Windows path under this root, program_path keeps its default and opening still succeeds.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto windows = root.windows_path_of(self)) p.program_path = *windows;
  }
  return p;
}

// Uses an environment object of its own, since no Platform exists yet to supply one.
Result<Platform> open_platform_from_environment() {
  ProcessEnvironment env;
  auto folder = env.get(kRootVariable);
  // An empty value counts as unset, so it never reaches SimRoot::open as a path.
  if (!folder || folder->empty())
    return fail(
        fmt::format("{} is not set: the simulated machine's folder is unknown", kRootVariable));
  auto root = SimRoot::open(*folder);
  if (!root) return fail(std::move(root.error()));
  return open_platform(*root);
}

}  // namespace pivane::platform::sim
