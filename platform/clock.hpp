// Wall-clock time and the local time zone; and the monotonic clock with the sleep that waits
// with a deadline are measured on.
#pragma once

#include <chrono>

#include "common/time.hpp"

namespace pivane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual FileTime now() const = 0;
  // The local calendar time of a file time, with its offset from UTC.
  virtual CivilTime to_local(FileTime t) const = 0;
};

// Never goes back, whatever the wall clock does. A wait that polls sleeps through this too,
// so a test's own clock runs the whole wait at once.
class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;
  // Blocks the calling thread for `duration`.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

}  // namespace pivane::platform
