// Waiting for a period or for the stop request, whichever comes first.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include "service/runtime/latest_value.hpp"

namespace pivane::service::runtime {

// True when the stop signal is set (now or while waiting), false when the period passed.
inline asio::awaitable<bool> sleep_or_stop(std::chrono::milliseconds period, LatestValue<bool>::Receiver& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.borrow()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  auto woke = co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
  if (woke.index() == 1) co_return stop.borrow_and_update();
  co_return stop.borrow();
}

}  // namespace pivane::service::runtime
