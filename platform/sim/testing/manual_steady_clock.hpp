// A steady clock for tests that moves only when it is slept on or advanced, so a wait with a
// deadline runs through at once; `on_sleep` lets a test change the machine between polls.
#pragma once

#include <functional>
#include <mutex>

#include "platform/clock.hpp"

namespace pivane::platform::sim::testing {

class ManualSteadyClock final : public SteadyClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    int count;
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
      count = ++sleeps_;
    }
    if (on_sleep) on_sleep(count);
  }
  void advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  int sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Called after each sleep with the number of sleeps so far.
  std::function<void(int)> on_sleep;

 private:
  mutable std::mutex mutex_;
  time_point now_ = time_point(std::chrono::hours(1));
  int sleeps_ = 0;
};

}  // namespace pivane::platform::sim::testing
