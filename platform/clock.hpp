// Wall-clock time and the local time zone.
#pragma once

#include "common/time.hpp"

namespace pivane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual FileTime now() const = 0;
  // The local calendar time of a file time, with its offset from UTC.
  virtual CivilTime to_local(FileTime t) const = 0;
};

}  // namespace pivane::platform
