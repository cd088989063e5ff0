/*
 * Folds a run of equal failure messages into one line plus counts, by comparing each message with
 * the last one written. No timer runs here: time is checked only inside calls, so the owner must
 * call tell_due() around the moment due() gives. A count above zero implies a stored message.
 */
#include "service/repeated_failures.hpp"

#include <cmath>

namespace pivane::service {

RepeatedFailures::RepeatedFailures(log::Level level, std::string_view target,
                                   const platform::SteadyClock& clock,
                                   std::chrono::milliseconds window)
    : level_(level), target_(target), clock_(clock), window_(window) {}

void RepeatedFailures::failed(std::string_view message) {
  // Comes first, so a count whose window has ended is written without this failure, which then
  // starts the next count.
  tell_due();
  if (last_ && *last_ == message) {
    ++held_;
    return;
  }
  tell_held();
  write(message);
  last_ = std::string(message);
  window_start_ = clock_.now();
}

void RepeatedFailures::succeeded() {
  // Must precede the reset, because the count line quotes the stored message.
  tell_held();
  last_.reset();
}

void RepeatedFailures::tell_due() {
  if (!last_ || clock_.now() - window_start_ < window_) return;
  // A window without repeats ends the run: the failure, should it come again, is written anew.
  if (held_ == 0) {
    last_.reset();
    return;
  }
  tell_held();
}

void RepeatedFailures::tell_held() {
  if (held_ == 0) return;
  const auto now = clock_.now();
  // Rounds to one decimal: 12,340 ms is 123.4 tenths, rounded to 123, written as 12.3 s.
  const auto tenths =
      std::chrono::duration_cast<std::chrono::duration<double, std::deci>>(now - window_start_);
  write(fmt::format("{} (repeated {} times in the last {:g} s)", *last_, held_,
                    std::round(tenths.count()) / 10.0));
  held_ = 0;
  window_start_ = now;
}

RepeatedFailures::time_point RepeatedFailures::due() const {
  return held_ > 0 ? window_start_ + window_ : time_point::max();
}

void RepeatedFailures::write(std::string_view message) const {
  if (log::enabled(level_, target_)) log::emit(level_, target_, message);
}

}  // namespace pivane::service
