// The app controller: the desktop app's state behind the page's commands (the rules being
// edited, the known network, the two service subscriptions, the target dialogs' caches, the
// rules page's view state and the app's mode), its start-up with the service bootstrap, and
// the mode changes the page asks for. Owned by the UI thread; other threads reach only its
// shared members, each behind its own lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/activity.hpp"
#include "app/core/app_state.hpp"
#include "app/core/attachment_entry.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/group_conflicts.hpp"
#include "app/core/network.hpp"
#include "app/core/package_info.hpp"
#include "app/core/running_apps/this_pc.hpp"
#include "app/core/service.hpp"
#include "app/core/service_monitor.hpp"
#include "app/core/shared_rules.hpp"
#include "app/core/view_records.hpp"
#include "app/core/window_notifier.hpp"
#include "common/error.hpp"
#include "common/network/mirror.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/store.hpp"
#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"
#include "platform/threads.hpp"

namespace pivane::core {

inline constexpr std::string_view kAppLogTarget = "pivane::core::app";

// How long making sure the service runs waits for one that is starting or stopping.
inline constexpr std::chrono::milliseconds kPendingWaitLimit{30'000};

// Installs the service when it is missing (elevated) and starts it when it is not running.
// A service on its way up or down is waited for first, not sent a start the manager refuses:
// one still starting at the bound is left to the status pipe, which shows when it runs. Errors
// are returned, not logged.
[[nodiscard]] Result<> ensure_service_running(const ServicePorts& ports);

// The link's two steps through the service control manager and the elevated install.
ServiceSteps service_steps(ServicePorts ports);

// In this order.
enum class AppMode { Terms, Welcome, Onboarding, Ready };
std::string_view app_mode_wire_name(AppMode mode);  // "terms", "welcome", ...
std::string_view app_mode_log_name(AppMode mode);   // "Terms", "Welcome", ...
// The terms first, then onboarding done, then the welcome seen.
AppMode mode_of(const AppState& state);
ModeView build_mode_view(AppMode mode);

// The Windows facilities the controller and its views reach, all owned by the program.
struct AppPorts {
  platform::Files& files;
  const platform::Environment& environment;
  const platform::Clock& clock;
  platform::SteadyClock& steady_clock;
  platform::Registry& registry;
  platform::IpHelper& ip_helper;
  platform::ServiceControl& services;
  platform::Shell& shell;
  platform::FileSecurity& security;
  platform::PipeClients& pipes;
  platform::Processes& processes;
  platform::Threads& threads;
  std::optional<std::string> program_path;  // the running app, a Windows path
};

// The UI thread's one controller. The constructor makes the shared members empty and starts
// nothing; start_app_controller loads the files into them and starts the subscriptions.
class AppController {
 public:
  AppController(AppPorts ports, RuleTargetFacts facts);
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  StateFiles state_files() const { return {ports.files, ports.environment, ports.clock}; }
  rules::RulesFiles rules_files() const;
  RegistryFiles registry_files() const { return {ports.files, ports.environment, ports.clock}; }
  ServicePorts service_ports() const;
  TargetContext target_context();

  const AppPorts ports;
  const RuleTargetFacts facts;

  AppMode app_mode = AppMode::Terms;
  // Sections of the group cards away from their default open state, and the open feeds.
  std::vector<SectionState> sections;
  std::vector<FeedState> open_feeds;
  std::shared_ptr<KnownNetwork> known_network;
  std::shared_ptr<SharedRules> rules_config;
  std::shared_ptr<ActivityFeed> activity_feed;
  // Set by the start-up (a test may set its own); never null once started.
  std::shared_ptr<ServiceMonitor> service_monitor;
  std::shared_ptr<PackagedAppCache> packaged_app_cache;
  std::shared_ptr<RememberedRunningApps> running_app_list;
  ServicesCache listed_services;
  ConflictCache conflict_cache;
  // The sendable entries of the last feedback form's attachment; none before the first form.
  std::optional<std::vector<AttachmentEntry>> feedback_entries;
  // Counts the form builds; the last one's number goes with its reply.
  std::uint32_t feedback_form_token = 0;
};

struct AppNotifiers {
  std::shared_ptr<WindowNotifier> status;     // WM_APP+3
  std::shared_ptr<WindowNotifier> activity;   // WM_APP+4
  std::shared_ptr<WindowNotifier> bootstrap;  // WM_APP+10
};

// Loads the app state, the mode, the rules (bootstrapped when missing), the remembered
// interfaces (with the app's own capture of the network before onboarding), starts both
// subscriptions and, once onboarded, the detached bootstrap thread. Every failure inside is
// logged and absorbed; only a thread that cannot be made is fatal.
std::unique_ptr<AppController> start_app_controller(
    AppPorts ports, RuleTargetFacts facts, AppNotifiers notifiers,
    std::chrono::milliseconds retry_period = kRetryPeriod);

// The page's mode commands: each stores its flag (a failed save is logged and the mode
// changes all the same) and recomputes the mode; none touches the service.
void accept_terms(AppController& app);
void finish_welcome(AppController& app);
void complete_onboarding(AppController& app);

// The app's own picture of the network before the service sends one; none after logging a
// failed capture.
std::optional<std::pair<network::NetworkSnapshot, network::ResolvedMirror>> capture_network_state(
    const AppPorts& ports);

// The bootstrap thread's body: makes sure the service is installed and running; a failure is
// logged and wakes the window.
void service_bootstrap_thread_main(ServiceMonitor& monitor, WindowNotifier& bootstrap);

}  // namespace pivane::core
