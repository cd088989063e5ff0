// An event sink that keeps what the trace consumer hands it, and a marker event that a test
// writes last so it can wait until everything before it was delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/sim/sim_driver_events.hpp"
#include "service/activity/events.hpp"

namespace pivane::service::activity::testing {

class RecordingSink final : public EventSink {
 public:
  static constexpr std::uint32_t kMarkerRule = 0xFFFFFFFF;
  // A flow event of the marker's rule id; the sink keeps it out of flows().
  static platform::sim::TraceEvent marker() {
    return platform::sim::driver_flow_event({.rule_id = kMarkerRule});
  }

  void flow(FlowPayload p) override {
    std::lock_guard lock(mutex_);
    std::uint32_t rule = 0;
    std::memcpy(&rule, p.data() + 16, sizeof rule);
    if (rule == kMarkerRule) {
      marker_seen_ = true;
      cv_.notify_all();
      return;
    }
    flows_.emplace_back(p.begin(), p.end());
  }
  void warning(WarningPayload p) override {
    std::lock_guard lock(mutex_);
    warnings_.emplace_back(p.begin(), p.end());
  }
  void tcp_connect(const TcpConnectEvent& e) override {
    std::lock_guard lock(mutex_);
    connects_.push_back(e);
  }

  // A deadline only so that a broken consumer fails the test instead of hanging it.
  bool wait_for_marker() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return marker_seen_; });
  }
  std::vector<std::vector<std::uint8_t>> flows() {
    std::lock_guard lock(mutex_);
    return flows_;
  }
  std::vector<std::vector<std::uint8_t>> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  std::vector<TcpConnectEvent> connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool marker_seen_ = false;
  std::vector<std::vector<std::uint8_t>> flows_;
  std::vector<std::vector<std::uint8_t>> warnings_;
  std::vector<TcpConnectEvent> connects_;
};

}  // namespace pivane::service::activity::testing
