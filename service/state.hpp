// The state every task of the service shares, behind one asynchronous reader-writer lock:
// the write side for every change of the filtering session or of a field, the read side to
// read fields and to publish on the hubs.
#pragma once

#include <memory>

#include "service/runtime/rw_lock.hpp"
#include "service/status_hub.hpp"
#include "service/wfp/engine.hpp"

namespace pivane::service {

struct ServiceState {
  // None until the start-up has opened the filtering session, and again once the shutdown
  // has taken it out to close it.
  std::unique_ptr<wfp::WfpEngine> engine;
  StatusHub status_hub;
  bool driver_expected_running = false;
};

struct SharedServiceState {
  runtime::AsyncRwLock lock;
  ServiceState state;
};

inline std::shared_ptr<SharedServiceState> new_shared_service_state() { return std::make_shared<SharedServiceState>(); }

}  // namespace pivane::service
