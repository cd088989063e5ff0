#include "app/core/app.hpp"

#include <fmt/format.h>

#include "app/core/terms.hpp"
#include "common/log.hpp"
#include "common/network/adapters.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kTarget = kAppLogTarget;

bool pending(ServiceRunState s) {
  return s == ServiceRunState::Starting || s == ServiceRunState::Stopping;
}

// The state once it is neither starting nor stopping, or as it is at the bound.
Result<ServiceRunState> wait_while_pending(const ServicePorts& ports, ServiceRunState state) {
  if (state == ServiceRunState::Starting)
    log::info(kTarget, "Service starting - waiting for it");
  else
    log::info(kTarget, "Service stopping - waiting for it to stop");
  const auto deadline = ports.clock.now() + kPendingWaitLimit;
  while (pending(state) && ports.clock.now() < deadline) {
    ports.clock.sleep_for(kStatusPollInterval);
    auto now = query_service(ports);
    if (!now) return fail(std::move(now.error()));
    state = *now;
  }
  return state;
}

}  // namespace

Result<> ensure_service_running(const ServicePorts& ports) {
  auto state = query_service(ports);
  if (!state) return fail(std::move(state.error()));
  if (*state == ServiceRunState::NotInstalled) {
    log::info(kTarget, "Service not installed - installing");
    if (auto r = run_service_exe_elevated(ports, "install"); !r) return r;
    state = query_service(ports);
    if (!state) return fail(std::move(state.error()));
  }
  if (pending(*state)) {
    state = wait_while_pending(ports, *state);
    if (!state) return fail(std::move(state.error()));
  }
  switch (*state) {
    case ServiceRunState::Running:
      log::info(kTarget, "Service already running");
      return {};
    case ServiceRunState::Starting:
      log::info(kTarget, "Service still starting - the status pipe shows when it runs");
      return {};
    case ServiceRunState::Stopping:
      return fail(fmt::format("Service did not stop within {} s; start it once it has stopped",
                              kPendingWaitLimit.count() / 1000));
    default:
      log::info(kTarget, "Service not running - starting");
      return start_service(ports);
  }
}

ServiceSteps service_steps(ServicePorts ports) {
  return {
      .query_service = [ports] { return query_service(ports); },
      .ensure_service_running = [ports] { return ensure_service_running(ports); },
  };
}

std::string_view app_mode_wire_name(AppMode mode) {
  constexpr std::string_view kNames[] = {"terms", "welcome", "onboarding", "ready"};
  return kNames[static_cast<int>(mode)];
}

std::string_view app_mode_log_name(AppMode mode) {
  constexpr std::string_view kNames[] = {"Terms", "Welcome", "Onboarding", "Ready"};
  return kNames[static_cast<int>(mode)];
}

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

ServicePorts AppController::service_ports() const {
  return {ports.services, ports.steady_clock, ports.shell,
          ports.files,    ports.security,     ports.program_path};
}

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

}  // namespace pivane::core
