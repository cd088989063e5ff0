/*
 * Coroutines that start and stop the filtering driver, with the service manager's calls moved to
 * the blocking pool and the shared state touched only under its lock. start_driver publishes the
 * starting phase, leaves the work to bring_up and turns its result into the final phase. Stopping
 * runs the other way: flags and filters go first, the driver last. The write lock covers changes
 * to the flags and filters; the read lock is enough for a step that only publishes.
 */
#include "service/driver_lifecycle.hpp"

#include "service/rules_sync.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/always_on_filters.hpp"
#include "service/wfp/provider.hpp"

namespace pivane::service {
namespace {

namespace asio = boost::asio;

// The service manager's calls block for up to the driver wait's limit, so they run on the
// blocking pool.
asio::awaitable<DriverStatus> queried_status(SharedServiceState& shared,
                                             const DriverControl& driver) {
  auto status = co_await shared.ports.blocking.run([&] { return query_driver_status(driver); });
  // A failed query reads as neither installed nor running, so callers have a status to publish and
  // no error to handle.
  co_return status.value_or(DriverStatus{.installed = false, .running = false});
}

asio::awaitable<Result<>> bring_up(std::shared_ptr<SharedServiceState> shared,
                                   const DriverControl& driver) {
  auto& blocking = shared->ports.blocking;
  platform::Platform& platform = shared->ports.platform;
  // 1-3.
  auto path = driver_file_path(driver);
  if (!path) co_return fail(std::move(path.error()));
  auto registered = co_await blocking.run(
      [&] { return register_driver_service(driver, *platform.files, *path); });
  if (!registered) co_return registered;
  auto started = co_await blocking.run([&] { return start_driver_service(driver); });
  // This return comes before the lock is taken, so both driver flags keep their earlier values.
  if (!started) co_return fail(std::move(started.error()).context("failed to start driver"));
  // 4-8. No rules apply runs between the driver coming up and its always-on filters going in.
  {
    auto writer = co_await shared->lock.write();
    ServiceState& state = shared->state;
    // Published before the session check, so the driver's status is shown even when the filters
    // cannot go in.
    state.status_hub.publish_driver_status(co_await queried_status(*shared, driver));
    if (!state.engine) {
      // Nothing opens the session later, so there is nothing to retry.
      state.driver_start_incomplete = false;
      co_return fail("driver started but WFP session is not open - cannot install filters");
    }
    auto inspection =
        co_await blocking.run([&] { return wfp::enable_inspection(*state.engine, *platform.wmi); });
    // True when the driver started but its filters did not go in; driver_expected_running is then
    // left as it was.
    state.driver_start_incomplete = !inspection;
    if (!inspection)
      co_return fail(std::move(inspection.error()).context("always-on filter install failed"));
    state.driver_expected_running = true;
  }
  // 9. The sync reports its own failures.
  co_await sync_rules(shared, "driver started");
  // Success means the driver and its always-on filters are up; the outcome of the rules sync does
  // not change it.
  co_return Result<>{};
}

}  // namespace

asio::awaitable<Result<>> start_driver(std::shared_ptr<SharedServiceState> shared,
                                       DriverControl driver) {
  // 1.
  {
    // The guard must end with this block: bring_up takes the write lock, and would wait forever on
    // a reader held here.
    auto reader = co_await shared->lock.read();
    shared->state.status_hub.publish_enforcement_phase(EnforcementStarting{});
  }
  // 2.
  Result<> result = co_await bring_up(shared, driver);
  // 3.
  {
    auto reader = co_await shared->lock.read();
    if (result)
      shared->state.status_hub.publish_enforcement_phase(EnforcementUp{});
    else if (wfp::provider_held_elsewhere(result.error()))
      shared->state.status_hub.publish_enforcement_phase(EnforcementFailed{
          "Traffic steering is off: " + std::string(wfp::kProviderHeldElsewhereText)});
    else
      shared->state.status_hub.publish_enforcement_phase(EnforcementFailed{result.error().chain()});
  }
  co_return result;
}

std::string not_enforced_text(const Error& start_failure) {
  // The driver came up; it is the filtering session that cannot steer.
  if (wfp::provider_held_elsewhere(start_failure))
    return "Rules are not being enforced - " + std::string(wfp::kProviderHeldElsewhereText);
  return "Rules are not being enforced - the driver did not come up: " + start_failure.chain();
}

asio::awaitable<Result<>> stop_driver(std::shared_ptr<SharedServiceState> shared,
                                      DriverControl driver) {
  // 1-4.
  {
    auto writer = co_await shared->lock.write();
    ServiceState& state = shared->state;
    state.driver_expected_running = false;
    state.driver_start_incomplete = false;
    // With no open session the filter step is skipped and the driver is still stopped.
    if (state.engine) {
      wfp::remove_rule_filters(*state.engine);
      wfp::disable_inspection(*state.engine);
    }
  }
  // 5. The wait for the driver to stop holds no lock.
  auto stopped = co_await shared->ports.blocking.run([&] { return stop_driver_service(driver); });
  // After a failed stop the filters stay withdrawn and both flags stay cleared.
  if (!stopped) co_return fail(std::move(stopped.error()).context("failed to stop driver"));
  // 6-7.
  const DriverStatus status = co_await queried_status(*shared, driver);
  {
    auto reader = co_await shared->lock.read();
    shared->state.status_hub.publish_driver_status(status);
  }
  co_return Result<>{};
}

}  // namespace pivane::service
