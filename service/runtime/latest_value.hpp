// A latest-value channel: one sender replaces the value, each subscriber waits for the next
// change and reads the value current at that moment (changes in between merge). A subscriber
// that has waited must not outlive the io_context it waited on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "service/runtime/wakeup.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pivane::service::runtime {

namespace asio = boost::asio;

template <class T>
class LatestValue {
  struct Shared {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::vector<std::weak_ptr<Wakeup>> waiters;
    explicit Shared(T v) : value(std::move(v)) {}

    void wake_all() {
      for (auto it = waiters.begin(); it != waiters.end();) {
        if (auto w = it->lock()) {
          w->ring();
          ++it;
        } else {
          it = waiters.erase(it);
        }
      }
    }
  };

 public:
  class Receiver {
   public:
    // A copy has seen what the original has, and waits on a wakeup of its own: two
    // receivers sharing one would each take the other's wakeups.
    Receiver(const Receiver& o) : shared_(o.shared_), seen_(o.seen_) {}
    Receiver& operator=(const Receiver& o) {
      if (this != &o) {
        shared_ = o.shared_;
        seen_ = o.seen_;
        wakeup_.reset();
      }
      return *this;
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // The value now, marking it seen.
    T borrow_and_update() {
      std::lock_guard lock(shared_->mutex);
      seen_ = shared_->version;
      return shared_->value;
    }
    T borrow() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->value;
    }
    // Shows `look` the value now with its version (which every replacement advances), marking
    // it seen. The sender waits while `look` runs, so it only looks: a cache check, a copy.
    template <class Look>
    void look_and_update(Look&& look) {
      std::lock_guard lock(shared_->mutex);
      seen_ = shared_->version;
      look(static_cast<const T&>(shared_->value), shared_->version);
    }
    // Waits until the value changes after the last one seen.
    asio::awaitable<void> changed() {
      if (!wakeup_) {
        auto executor = co_await asio::this_coro::executor;
        wakeup_ = std::make_shared<Wakeup>(executor);
        std::lock_guard lock(shared_->mutex);
        // Receivers that are gone leave their slot here until the next wake; a value that
        // seldom changes would gather them without end.
        std::erase_if(shared_->waiters, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
        shared_->waiters.push_back(wakeup_);
      }
      for (;;) {
        {
          std::lock_guard lock(shared_->mutex);
          if (shared_->version != seen_) {
            seen_ = shared_->version;
            co_return;
          }
        }
        co_await wakeup_->async_wait(asio::use_awaitable);
      }
    }

   private:
    friend class LatestValue;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t seen)
        : shared_(std::move(shared)), seen_(seen) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t seen_;
    std::shared_ptr<Wakeup> wakeup_;
  };

  explicit LatestValue(T initial) : shared_(std::make_shared<Shared>(std::move(initial))) {}

  // Replaces the value and wakes every subscriber.
  void send_replace(T value) {
    std::lock_guard lock(shared_->mutex);
    shared_->value = std::move(value);
    ++shared_->version;
    shared_->wake_all();
  }
  // Replaces the value only when it differs, so subscribers wake only on a real change.
  bool send_if_different(const T& value) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->value == value) return false;
    shared_->value = value;
    ++shared_->version;
    shared_->wake_all();
    return true;
  }
  // Replaces the value unless `same(current, value)`, which is asked outside the lock on a copy
  // of the current value: for a value cheap to copy (a shared pointer) that is costly to
  // compare, so that nobody waits on the comparison. A value replaced meanwhile is compared
  // again; a send found the same counts as coming before the one that replaced it.
  template <class Same>
  bool send_unless_same(T value, Same&& same) {
    for (;;) {
      auto [current, version] = [&] {
        std::lock_guard lock(shared_->mutex);
        return std::pair<T, std::uint64_t>(shared_->value, shared_->version);
      }();
      if (same(static_cast<const T&>(current), static_cast<const T&>(value))) return false;
      std::lock_guard lock(shared_->mutex);
      if (shared_->version != version) continue;
      shared_->value = std::move(value);
      ++shared_->version;
      shared_->wake_all();
      return true;
    }
  }
  // Lets `change` edit the value in place; a change it reports wakes the subscribers.
  bool send_if_modified(const std::function<bool(T&)>& change) {
    std::lock_guard lock(shared_->mutex);
    if (!change(shared_->value)) return false;
    ++shared_->version;
    shared_->wake_all();
    return true;
  }
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // A subscription that has seen the current value.
  Receiver subscribe() const {
    std::lock_guard lock(shared_->mutex);
    return Receiver(shared_, shared_->version);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pivane::service::runtime
