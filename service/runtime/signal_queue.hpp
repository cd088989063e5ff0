// An unbounded queue of empty messages. Any thread may push, never waiting: a system
// callback must return at once. One task takes the messages, waiting when there are none.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>

#include "service/runtime/wakeup.hpp"

namespace pivane::service::runtime {

namespace asio = boost::asio;

class SignalQueue {
 public:
  explicit SignalQueue(asio::any_io_executor executor) : wakeup_(std::move(executor)) {}

  void push() noexcept {
    pending_.fetch_add(1);
    wakeup_.ring();
  }
  // Takes one message when there is one, without waiting.
  bool try_take() noexcept {
    auto n = pending_.load();
    while (n > 0)
      if (pending_.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
  // Waits for a message and takes it. Cancelling the wait loses no message: the count only
  // changes when one is taken.
  asio::awaitable<void> take() {
    for (;;) {
      if (try_take()) co_return;
      co_await wakeup_.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::atomic<std::uint64_t> pending_{0};
  Wakeup wakeup_;
};

}  // namespace pivane::service::runtime
