// An asynchronous reader-writer lock that is fair: waiters are admitted in arrival order, so
// a writer (a rules apply) is never starved by a stream of readers, and readers that arrive
// after a waiting writer wait behind it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace pivane::service::runtime {

namespace asio = boost::asio;

class AsyncRwLock {
  using Grant = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  static constexpr std::uint32_t kMaxReaders = (1u << 29) - 1;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), writer_(o.writer_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release(writer_);
    }

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, bool writer) : lock_(lock), writer_(writer) {}
    AsyncRwLock* lock_;
    bool writer_;
  };

  asio::awaitable<Guard> read() { co_return co_await acquire(false); }
  asio::awaitable<Guard> write() { co_return co_await acquire(true); }

  std::uint32_t readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }
  // How many wait to be admitted.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  struct Waiter {
    bool writer;
    std::shared_ptr<Grant> grant;
  };

  asio::awaitable<Guard> acquire(bool writer) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Grant> grant;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() && admissible(writer)) {
        take(writer);
        co_return Guard(this, writer);
      }
      grant = std::make_shared<Grant>(executor, 1);
      queue_.push_back({writer, grant});
    }
    co_await grant->async_receive(asio::use_awaitable);
    co_return Guard(this, writer);
  }

  bool admissible(bool writer) const {
    return writer ? (!writing_ && readers_ == 0) : (!writing_ && readers_ < kMaxReaders);
  }
  void take(bool writer) {
    if (writer)
      writing_ = true;
    else
      ++readers_;
  }

  void release(bool writer) {
    std::lock_guard lock(mutex_);
    if (writer)
      writing_ = false;
    else
      --readers_;
    // Admit waiters from the front while they fit: a run of readers together, a writer alone.
    while (!queue_.empty() && admissible(queue_.front().writer)) {
      Waiter w = std::move(queue_.front());
      queue_.pop_front();
      take(w.writer);
      w.grant->try_send(boost::system::error_code{});
    }
  }

  mutable std::mutex mutex_;
  bool writing_ = false;
  std::uint32_t readers_ = 0;
  std::deque<Waiter> queue_;
};

}  // namespace pivane::service::runtime
