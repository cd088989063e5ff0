// The bundle of platform ports a program gets from its main and passes down.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/event_log.hpp"
#include "platform/file_security.hpp"
#include "platform/files.hpp"
#include "platform/filtering.hpp"
#include "platform/ip_helper.hpp"
#include "platform/named_objects.hpp"
#include "platform/os_version.hpp"
#include "platform/package_manager.hpp"
#include "platform/pipes.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/service_control.hpp"
#include "platform/shell.hpp"
#include "platform/shell_images.hpp"
#include "platform/signatures.hpp"
#include "platform/system_libraries.hpp"
#include "platform/threads.hpp"
#include "platform/tracing.hpp"
#include "platform/user_interface.hpp"
#include "platform/version_resources.hpp"
#include "platform/webview.hpp"
#include "platform/window_queries.hpp"
#include "platform/wmi.hpp"

namespace pivane::platform {

// Owns the ports through unique_ptr, so a Platform can be moved but not copied. A move leaves the
// port objects at their addresses: a reference to a port stays valid, while a pointer member of
// the moved-from struct is null. A default-made Platform holds null pointers. Members are
// destroyed from the bottom up, so reordering them changes which port goes first.
struct Platform {
  std::unique_ptr<Environment> environment;
  std::unique_ptr<Files> files;
  std::unique_ptr<Clock> clock;
  std::unique_ptr<SteadyClock> steady_clock;
  std::unique_ptr<Registry> registry;
  // A set pointer does not promise that every call works: set_tcp_entry and the two notify calls
  // answer 120 unless the adapter overrides them.
  std::unique_ptr<IpHelper> ip_helper;
  std::unique_ptr<SystemLibraries> libraries;
  std::unique_ptr<Wmi> wmi;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<Pipes> pipes;
  std::unique_ptr<ServiceControl> services;
  std::unique_ptr<Accounts> accounts;
  // For a process that is itself a service, where `services` manages services from outside; run
  // holds its caller until service_main ends.
  std::unique_ptr<ServiceDispatcher> dispatcher;
  std::unique_ptr<FileSecurity> security;
  std::unique_ptr<fwp::FilteringPlatform> filtering;
  std::unique_ptr<Shell> shell;
  std::unique_ptr<WebViewRuntime> webview;
  std::unique_ptr<Tracing> tracing;
  std::unique_ptr<EventLog> event_log;
  std::unique_ptr<WindowQueries> windows;
  std::unique_ptr<VersionResources> versions;
  std::unique_ptr<Signatures> signatures;
  std::unique_ptr<ShellImages> shell_images;
  std::unique_ptr<PackageManager> packages;
  std::unique_ptr<OsVersion> os_version;
  std::unique_ptr<Threads> threads;
  std::unique_ptr<UserInterface> ui;
  // create_mutex can succeed although the name is taken, so a check for a running program must
  // also ask the handle's already_existed.
  std::unique_ptr<NamedObjects> named_objects;
  std::unique_ptr<Console> console;
  // The Windows path of the running program file.
  std::optional<std::string> program_path;
};

}  // namespace pivane::platform
