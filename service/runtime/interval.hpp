// Waiting for a period or for the stop request, whichever comes first.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "service/runtime/latest_value.hpp"

namespace pivane::service::runtime {

// True when the stop signal is set (now or while waiting), false when the period passed.
inline asio::awaitable<bool> sleep_or_stop(std::chrono::milliseconds period,
                                           LatestValue<bool>::Receiver& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.borrow()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  auto woke = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
  if (woke.index() == 1) co_return stop.borrow_and_update();
  co_return stop.borrow();
}

// Ticks on a fixed grid that starts with a tick at once. Ticks missed while the caller was
// busy are skipped, not made up, so a slow turn never causes a burst of turns after it.
class Interval {
 public:
  explicit Interval(std::chrono::milliseconds period) : period_(period) {}

  // Waits for the next tick; true instead when the stop signal is set first (or already).
  // A change of the signal that leaves it false goes on waiting for the same tick.
  asio::awaitable<bool> tick_or_stop(LatestValue<bool>::Receiver& stop) {
    using namespace asio::experimental::awaitable_operators;
    const auto now = std::chrono::steady_clock::now();
    if (!next_)
      next_ = now;
    else if (*next_ += period_; *next_ <= now)
      *next_ += period_ * ((now - *next_) / period_ + 1);
    asio::steady_timer timer(co_await asio::this_coro::executor, *next_);
    for (;;) {
      if (stop.borrow()) co_return true;
      auto woke = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
      if (woke.index() == 0) co_return false;
    }
  }

 private:
  std::chrono::milliseconds period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

}  // namespace pivane::service::runtime
