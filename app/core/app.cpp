/*
 * Brings the desktop app up, decides which stage the user is in, and gets the Windows service
 * installed and running. start_app_controller builds the controller, turns the saved state into a
 * mode, fills the rules and the known interfaces, and only then starts the two subscriptions that
 * share those members. For an onboarded user it also detaches a thread that runs the service check
 * through the monitor, which reports back only by a notifier. The mode commands write their flag
 * to the state file and set the mode even when that write fails.
 */
#include "app/core/app.hpp"

#include <fmt/format.h>

#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/core/panic.hpp"
#include "app/core/terms.hpp"
#include "common/log.hpp"
#include "common/network/adapters.hpp"
#include "common/network/mirror.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kAppTarget = kAppLogTarget;

bool pending(ServiceRunState s) {
  return s == ServiceRunState::Starting || s == ServiceRunState::Stopping;
}

// The state once it is neither starting nor stopping, or as it is at the bound.
Result<ServiceRunState> wait_while_pending(const ServicePorts& ports, ServiceRunState state) {
  if (state == ServiceRunState::Starting)
    log::info(kAppTarget, "Service starting - waiting for it");
  else
    log::info(kAppTarget, "Service stopping - waiting for it to stop");
  // One deadline covers the whole wait, so a service that goes from Starting to Stopping gets no
  // fresh 30 s. It is taken from the steady clock, which a change of the system time does not
  // move.
  const auto deadline = ports.clock.now() + kPendingWaitLimit;
  while (pending(state) && ports.clock.now() < deadline) {
    // Sleeps first, because the caller has only just asked for the state. The clock is looked at
    // between rounds, so the wait can overrun the deadline by one sleep and one query.
    ports.clock.sleep_for(kStatusPollInterval);
    auto now = query_service(ports);
    // A failed query ends the wait with its error and is not tried again.
    if (!now) return fail(std::move(now.error()));
    state = *now;
  }
  return state;
}

}  // namespace

// Carries one state through three steps: install when missing, wait when pending, then act on what
// is left. It blocks the calling thread while it waits.
Result<> ensure_service_running(const ServicePorts& ports) {
  auto state = query_service(ports);
  if (!state) return fail(std::move(state.error()));
  if (*state == ServiceRunState::NotInstalled) {
    log::info(kAppTarget, "Service not installed - installing");
    if (auto r = run_service_exe_elevated(ports, "install"); !r) return r;
    // The state from before the install is stale. What the service does now, be it running,
    // starting or stopped, is handled by the steps below as if it had been there from the start.
    state = query_service(ports);
    if (!state) return fail(std::move(state.error()));
  }
  if (pending(*state)) {
    state = wait_while_pending(ports, *state);
    if (!state) return fail(std::move(state.error()));
  }
  switch (*state) {
    case ServiceRunState::Running:
      log::info(kAppTarget, "Service already running");
      return {};
    case ServiceRunState::Starting:
      log::info(kAppTarget, "Service still starting - the status pipe shows when it runs");
      return {};
    // Unlike a late start, a late stop is an error: once stopped, the service would stay down, and
    // a start sent now would be refused.
    case ServiceRunState::Stopping:
      // The limit is in milliseconds, so 30'000 / 1000 gives the 30 s of the message.
      return fail(fmt::format("Service did not stop within {} s; start it once it has stopped",
                              kPendingWaitLimit.count() / 1000));
    // Takes every settled state but Running, including a NotInstalled still reported after the
    // install; start_service then returns its own error.
    default:
      log::info(kAppTarget, "Service not running - starting");
      return start_service(ports);
  }
}

// Each closure holds its own copy of the ports, so the steps stay callable after this function has
// returned.
ServiceSteps service_steps(ServicePorts ports) {
  return {
      .query_service = [ports] { return query_service(ports); },
      .ensure_service_running = [ports] { return ensure_service_running(ports); },
  };
}

// Indexed by the enum's value, so the names must keep the order of AppMode: Onboarding is 2 and
// gives "onboarding". The log names below follow the same rule.
std::string_view app_mode_wire_name(AppMode mode) {
  constexpr std::string_view kNames[] = {"terms", "welcome", "onboarding", "ready"};
  return kNames[static_cast<int>(mode)];
}

std::string_view app_mode_log_name(AppMode mode) {
  constexpr std::string_view kNames[] = {"Terms", "Welcome", "Onboarding", "Ready"};
  return kNames[static_cast<int>(mode)];
}

// The order of the tests is the rule. An accepted version below kTermsVersion gives Terms even to
// an onboarded user, and a finished onboarding gives Ready even if the welcome was never marked as
// seen.
AppMode mode_of(const AppState& state) {
  if (state.accepted_terms_version < kTermsVersion) return AppMode::Terms;
  if (state.onboarding_complete) return AppMode::Ready;
  if (state.welcome_seen) return AppMode::Onboarding;
  return AppMode::Welcome;
}

ModeView build_mode_view(AppMode mode) { return {std::string(app_mode_wire_name(mode)), {}}; }

AppController::AppController(AppPorts ports_in, RuleTargetFacts facts_in)
    : ports(std::move(ports_in)),
      facts(facts_in),
      known_network(std::make_shared<KnownNetwork>()),
      rules_config(std::make_shared<SharedRules>()),
      activity_feed(std::make_shared<ActivityFeed>()),
      packaged_app_cache(std::make_shared<PackagedAppCache>()),
      running_app_list(std::make_shared<RememberedRunningApps>()) {}

rules::RulesFiles AppController::rules_files() const {
  return {ports.files, ports.environment, ports.clock,
          network::network_capture(ports.ip_helper, ports.registry)};
}

// The second port is the steady clock, which the pending wait measures with, and not the wall
// clock that the file bundles get.
ServicePorts AppController::service_ports() const {
  return {ports.services, ports.steady_clock, ports.shell,
          ports.files,    ports.security,     ports.program_path};
}

// The callback refers to facts.packages and does not copy it, so a context must not be used after
// that object is gone.
TargetContext AppController::target_context() {
  return {ports.services,
          ports.environment,
          ports.files,
          listed_services,
          conflict_cache,
          *rules_config,
          *packaged_app_cache,
          facts.folders,
          [&packages = facts.packages] { return packages.is_windows_24h2_or_later(); }};
}

namespace {

// A thread the system cannot make is fatal, as a failed allocation is.
void spawn_detached(std::function<void()> body) {
  try {
    // An exception leaving a thread's function would end the process, so the body runs under
    // run_guarded. Its result is dropped because nobody joins the thread.
    std::thread([body = std::move(body)] { (void)run_guarded(body); }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::optional<std::pair<network::NetworkSnapshot, network::ResolvedMirror>> capture_network_state(
    const AppPorts& ports) {
  auto snapshot = network::capture_network_snapshot(ports.ip_helper, ports.registry);
  if (!snapshot) {
    log::error(kAppTarget, "Network capture failed: {}", snapshot.error().display());
    return std::nullopt;
  }
  // The routes are resolved from the snapshot before the return below moves it away.
  auto mirror = network::resolve_system_routes(*snapshot, ports.ip_helper);
  return std::pair{std::move(*snapshot), std::move(mirror)};
}

void service_bootstrap_thread_main(ServiceMonitor& monitor, WindowNotifier& bootstrap) {
  Result<> ensured;
  // A panic on the way counts as a failed bootstrap, so the window still shows it.
  if (!run_guarded([&] { ensured = monitor.ensure_service_with_progress(); }))
    ensured = fail("the service check panicked");
  if (ensured) return;
  log::error(kAppTarget, "Service bootstrap failed: {}", ensured.error().chain());
  bootstrap.notify();
}

std::unique_ptr<AppController> start_app_controller(AppPorts ports, RuleTargetFacts facts,
                                                    AppNotifiers notifiers,
                                                    std::chrono::milliseconds retry_period) {
  // The ports are moved into the controller here, so the code below has to reach them through
  // app->ports.
  auto app = std::make_unique<AppController>(std::move(ports), facts);
  AppState state = load_app_state(app->state_files());
  app->app_mode = mode_of(state);
  log::debug(kAppTarget, "Startup: terms_accepted={}, onboarding_complete={} -> mode {}",
             flag(state.accepted_terms_version >= kTermsVersion), flag(state.onboarding_complete),
             app_mode_log_name(app->app_mode));
  // Before onboarding the service may not run yet, so the app looks at the network itself.
  std::optional<std::pair<network::NetworkSnapshot, network::ResolvedMirror>> captured;
  if (!state.onboarding_complete) captured = capture_network_state(app->ports);

  app->rules_config->config = rules::load_or_bootstrap_rules(app->rules_files());
  // The file may have been written by hand or by an older build without the bound.
  if (const auto cut = rules::cut_long_names(app->rules_config->config))
    log::warn(kAppTarget, "{} names in rules.json were longer than {} characters; they are cut",
              cut, rules::kMaxNameLength);
  KnownNetwork& known = *app->known_network;
  known.registry = load_interface_registry(app->registry_files());
  // No other thread has the known network yet, so no lock is needed.
  if (captured)
    update_remembered_interfaces(known, app->registry_files(), std::move(captured->first),
                                 std::move(captured->second));

  // From here on other threads may use the known network and the rules, so both had to be complete
  // by now, and later access needs their locks.
  const PipePorts pipe_ports{app->ports.pipes, app->ports.processes, app->ports.files,
                             app->ports.program_path.value_or("")};
  auto activity = subscribe_activity(notifiers.activity, pipe_ports, retry_period);
  // Replaces the empty feed made by the constructor; a pointer copied before this would stay with
  // the old one.
  app->activity_feed = activity.feed;
  activity.subscription.detach();
  auto status = start_service_monitor(
      StatusFollowUp{app->known_network, app->rules_config, app->ports.files,
                     app->ports.environment, app->ports.clock},
      service_steps(app->service_ports()), notifiers.status, pipe_ports, retry_period);
  app->service_monitor = status.monitor;
  status.subscription.detach();

  if (state.onboarding_complete) {
    log::debug(kAppTarget, "Onboarded - ensuring the service is installed and running");
    // The closure shares ownership of the monitor and the notifier, since the detached thread may
    // outlive the controller.
    spawn_detached([monitor = app->service_monitor, notifier = notifiers.bootstrap] {
      service_bootstrap_thread_main(*monitor, *notifier);
    });
  } else {
    log::debug(kAppTarget,
               "First run (onboarding incomplete) - leaving the service alone until onboarding");
  }
  app->sections = std::move(state.rules_view.sections);
  app->open_feeds = std::move(state.rules_view.open_feeds);
  return app;
}

// The state is copied out inside the change, which runs before the save, so the new mode is known
// even when the save fails.
void accept_terms(AppController& app) {
  AppState state;
  auto saved = update_app_state(app.state_files(), [&](AppState& s) {
    s.accepted_terms_version = kTermsVersion;
    state = s;
    return true;
  });
  if (!saved)
    log::warn(kAppTarget, "Failed to persist terms acceptance: {}", saved.error().message());
  app.app_mode = mode_of(state);
}

// The mode is judged from the whole reloaded state, so the terms still come before the welcome
// just seen.
void finish_welcome(AppController& app) {
  AppState state;
  auto saved = update_app_state(app.state_files(), [&](AppState& s) {
    s.welcome_seen = true;
    state = s;
    return true;
  });
  if (!saved)
    log::warn(kAppTarget, "Failed to persist the welcome being seen: {}", saved.error().message());
  app.app_mode = mode_of(state);
}

// Sets the mode directly, without mode_of; the saved flag matters from the next start on.
void complete_onboarding(AppController& app) {
  app.app_mode = AppMode::Ready;
  if (auto saved = persist_onboarding_complete(app.state_files()); !saved)
    log::warn(kAppTarget, "Failed to persist onboarding completion: {}", saved.error().message());
}

}  // namespace pivane::core
