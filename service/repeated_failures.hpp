// A failure that repeats keeps the log short: its first line is written as it comes, the same
// failure again is only counted, and the count is told in one line once a window has passed
// since the line before, so a failure that recurs every second writes one line a minute.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "platform/clock.hpp"

namespace pivane::service {

class RepeatedFailures {
 public:
  using time_point = platform::SteadyClock::time_point;
  RepeatedFailures(log::Level level, std::string_view target, const platform::SteadyClock& clock,
                   std::chrono::milliseconds window = std::chrono::minutes(1));

  // Writes `message` unless it is the failure written last and no success came between, which
  // is counted instead. A different failure first tells the count of the one before.
  void failed(std::string_view message);
  // Tells the count held, if any; the next failure is written whatever it is.
  void succeeded();
  // Tells the count once its window has passed; the repeats go on being counted.
  void tell_due();
  // Tells the count held now, window passed or not (the caller stops).
  void tell_held();
  // When the count held is to be told; never when none is held.
  time_point due() const;

 private:
  void write(std::string_view message) const;

  log::Level level_;
  std::string_view target_;
  const platform::SteadyClock& clock_;
  std::chrono::milliseconds window_;
  std::optional<std::string> last_;
  time_point window_start_{};
  long held_ = 0;
};

}  // namespace pivane::service
