// A wake-up that any thread rings and one task waits for, remembering one ring that came
// while nobody waited. Asio's channels served here once, but a receive cancelled by `a || b`
// could stay queued in the channel and swallow the next message, so a latest value's change
// or a queue's message went unnoticed; this keeps its one waiter itself and drops it for good
// when the wait is cancelled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace pivane::service::runtime {

namespace asio = boost::asio;

class Wakeup {
  struct Pending;
  class Service;

 public:
  explicit Wakeup(asio::any_io_executor executor);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Ends the wait in progress, or else the next one. Never runs the waiter here: a ringer may
  // hold a lock the waiter takes.
  void ring() {
    std::unique_ptr<Pending> woken;
    {
      std::lock_guard lock(mutex_);
      if (waiter_)
        woken = std::move(waiter_);
      else
        rung_ = true;
    }
    if (woken) woken->complete({});
  }

  // Completes with no error when rung, or with operation_aborted when cancelled. One waiter
  // at a time.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start(std::move(handler)); }, token);
  }

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <class Handler>
  struct PendingFor final : Pending {
    PendingFor(Handler h, const asio::any_io_executor& fallback)
        : handler(std::move(h)),
          slot(asio::get_associated_cancellation_slot(handler)),
          work(asio::prefer(asio::get_associated_executor(handler, fallback),
                            asio::execution::outstanding_work.tracked)) {}
    void complete(boost::system::error_code ec) override {
      // The slot is cleared on the waiter's own executor, where cancellation is emitted.
      asio::post(work, [h = std::move(handler), slot = slot, ec]() mutable {
        slot.clear();
        std::move(h)(ec);
      });
    }
    Handler handler;
    asio::cancellation_slot slot;
    asio::any_io_executor work;
  };

  template <class Handler>
  void start(Handler handler) {
    auto pending = std::make_unique<PendingFor<Handler>>(std::move(handler), executor_);
    asio::cancellation_slot slot = pending->slot;
    std::lock_guard lock(mutex_);
    if (rung_) {
      rung_ = false;
      pending->complete({});
      return;
    }
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) cancel();
      });
    }
    waiter_ = std::move(pending);
  }

  void cancel() {
    std::unique_ptr<Pending> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped = std::move(waiter_);
    }
    if (dropped) dropped->complete(asio::error::operation_aborted);
  }

  asio::any_io_executor executor_;
  Service& service_;
  std::mutex mutex_;
  bool rung_ = false;
  std::unique_ptr<Pending> waiter_;
};

// Drops the waits still pending when their io_context shuts down, as asio's own objects do:
// a waiter's coroutine often owns the wake-up it waits on, and nothing else would free either.
class Wakeup::Service final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit Service(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(Wakeup* w) {
    std::lock_guard lock(mutex_);
    live_.insert(w);
  }
  void remove(Wakeup* w) {
    std::lock_guard lock(mutex_);
    live_.erase(w);
  }

 private:
  void shutdown() override {
    std::vector<std::unique_ptr<Pending>> dropped;
    {
      std::lock_guard lock(mutex_);
      for (Wakeup* w : live_) {
        std::lock_guard wlock(w->mutex_);
        if (w->waiter_) dropped.push_back(std::move(w->waiter_));
      }
    }
    // Outside the locks: freeing a coroutine may free the wake-up it held.
  }

  std::mutex mutex_;
  std::set<Wakeup*> live_;
};

inline Wakeup::Wakeup(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      service_(asio::use_service<Service>(asio::query(executor_, asio::execution::context))) {
  service_.add(this);
}

inline Wakeup::~Wakeup() { service_.remove(this); }

}  // namespace pivane::service::runtime
