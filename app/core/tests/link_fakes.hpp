// What the link's tests observe: the notifications posted, and service control answers
// given by a table.
#pragma once

#include <atomic>
#include <functional>

#include "app/core/service_monitor.hpp"
#include "app/core/window_notifier.hpp"

namespace pivane::core::testing {

class CountingNotifier final : public WindowNotifier {
 public:
  void notify() override { ++posted; }
  std::atomic<int> posted = 0;
};

// A monitor whose service query answers `run_state` (none: the query fails) and whose
// ensure step runs `ensure`.
struct MonitorRig {
  std::optional<ServiceRunState> run_state = ServiceRunState::Stopped;
  std::function<Result<>()> ensure = [] { return Result<>(); };
  int queries = 0;
  std::shared_ptr<CountingNotifier> notifier = std::make_shared<CountingNotifier>();
  ServiceMonitor monitor{ServiceSteps{.query_service = [this]() -> Result<ServiceRunState> {
                                        ++queries;
                                        if (!run_state)
                                          return fail("Failed to query service status");
                                        return *run_state;
                                      },
                                      .ensure_service_running = [this] { return ensure(); }},
                         notifier};
};

}  // namespace pivane::core::testing
