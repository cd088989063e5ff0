// The state every task of the service shares, behind one asynchronous reader-writer lock:
// the write side for every change of the filtering session or of a field, the read side to
// read fields and to publish on the hubs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/rules/model.hpp"
#include "platform/platform.hpp"
#include "service/activity/store.hpp"
#include "service/runtime/blocking.hpp"
#include "service/runtime/rw_lock.hpp"
#include "service/ipc/pipe_records.hpp"
#include "service/status_hub.hpp"
#include "service/wfp/engine.hpp"

namespace pivane::service {

// A rule group the last apply could not enforce, with what it targets so that the left-out
// watcher can check it again.
struct LeftOutMember {
  rules::GroupMatchType member;
  std::string label;
  std::uint32_t group_id = 0;
  LeftOutReason reason = LeftOutReason::ProgramMissing;
  // Whether its path is there could not be checked: `reason` is the nearest one the status
  // can show, and any answer of a later check counts as a change.
  bool unchecked = false;
  bool operator==(const LeftOutMember&) const = default;
};

struct ServiceState {
  // None until the start-up has opened the filtering session, and again once the shutdown
  // has taken it out to close it.
  std::unique_ptr<wfp::WfpEngine> engine;
  StatusHub status_hub;
  // Replaced by the activity pipeline only when what it shows differs; it always holds a view.
  runtime::LatestValue<SharedActivityView> activity_hub{std::make_shared<const ActivityView>()};
  bool driver_expected_running = false;
  // The driver came up but its always-on filters did not go in; the driver health watcher
  // retries the start until they do.
  bool driver_start_incomplete = false;
  std::vector<LeftOutMember> left_out;
  // The sequence of the network picture the last apply worked from: refreshes run in
  // parallel, and an apply must never put an older picture over a newer one.
  std::uint64_t applied_network_sequence = 0;
  // The last apply read a large rules file: the next one gives the memory back as well.
  bool large_rules_applied = false;
};

// What the tasks reach besides the state: the platform and the pool for blocking calls,
// both fixed for the run and outliving every task.
struct ServicePorts {
  platform::Platform& platform;
  runtime::BlockingPool& blocking;
  // Whether the service is stopping, asked by long work on the blocking pool so that it ends
  // soon after the stop control rather than when it is done.
  std::function<bool()> stopping = [] { return false; };
};

struct SharedServiceState {
  explicit SharedServiceState(ServicePorts p)
      : ports(p), activity(activity::ActivityClocks{.wall = [&platform = p.platform] {
          return platform.clock->now();
        }}) {}
  ServicePorts ports;
  // Numbers the network pictures as they are taken; outside the lock, as refreshes are.
  std::atomic<std::uint64_t> network_pictures{0};
  // Fed from the trace consumer's thread and from steering; its own locks, never this one.
  // Its time stamps come from the platform's clock, like every other time of the service.
  activity::Activity activity;
  runtime::AsyncRwLock lock;
  ServiceState state;
};

inline std::shared_ptr<SharedServiceState> new_shared_service_state(ServicePorts ports) {
  return std::make_shared<SharedServiceState>(ports);
}

}  // namespace pivane::service
