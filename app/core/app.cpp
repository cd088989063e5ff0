#include "app/core/app.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kTarget = "pivane::core::app";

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

}  // namespace pivane::core
