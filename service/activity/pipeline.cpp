/*
 * Runs one coroutine loop that keeps a trace capture alive and, on three fixed periods, resolves
 * pending TCP flows, rereads the limits and prunes, and publishes a snapshot. The capture's
 * consumer occupies a blocking-pool thread for as long as it runs and feeds the shared activity
 * through the sink, while the loop learns of its end through a shared flag. When a capture fails
 * or ends early, the loop sets a retry time with a growing wait. On shutdown it stops the session
 * and waits for the consumer, which still uses the pipeline's members, before returning.
 */
#include "service/activity/pipeline.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <random>

#include "common/log.hpp"
#include "service/activity/correlation.hpp"
#include "service/activity/ingest.hpp"
#include "service/activity/session.hpp"
#include "service/runtime/restarting.hpp"

namespace pivane::service::activity {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kPipelineLog = "pivane_service::activity::pipeline";

// A fixed grid that starts with a tick at once; ticks missed while busy are skipped.
class Grid {
 public:
  Grid(std::chrono::milliseconds period, Clock::time_point start) : period_(period), next_(start) {}
  Clock::time_point next() const { return next_; }
  bool due(Clock::time_point now) const { return next_ <= now; }
  void done(Clock::time_point now) {
    next_ += period_;
    // Moves to the first grid point after `now`. With a period of 100, a tick at 0 and `now` at
    // 250, next_ is first 100, then gains 100 * (150 / 100 + 1) = 200 and ends at 300.
    if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  }

 private:
  std::chrono::milliseconds period_;
  Clock::time_point next_;
};

// One capture: the session started, its consumer on a blocking-pool thread, and how the
// consumer ended once it has.
struct Capture {
  std::shared_ptr<runtime::LatestValue<bool>> finished =
      std::make_shared<runtime::LatestValue<bool>>(false);
  // One receiver for the capture's life: each new one would leave a waiter on `finished`
  // until the consumer ends.
  runtime::LatestValue<bool>::Receiver ended = finished->subscribe();
  // Written before `finished` turns true and read only after that. It stays null when the consumer
  // returned without an exception.
  std::shared_ptr<std::exception_ptr> failure = std::make_shared<std::exception_ptr>();
  Clock::time_point started;
};

class Pipeline {
 public:
  Pipeline(PipelineContext context)
      : c_(std::move(context)),
        platform_(c_.shared->ports.platform),
        session_(*platform_.tracing),
        sink_(c_.shared->activity, *platform_.files),
        retry_wait_(c_.retry_first) {}

  asio::awaitable<void> run(runtime::LatestValue<bool>::Receiver shutdown) {
    limits_ = c_.settings.read_activity_limits();
    // Applied before the capture starts, so the limits are in place when the first event arrives.
    c_.shared->activity.apply_activity_limits(limits_.retention_secs, limits_.max_records);
    co_await start_capture();

    const auto start = Clock::now();
    Grid pending(kPendingPeriod, start), limits_tick(kLimitsPeriod, start),
        publish(kPublishPeriod, start);
    std::minstd_rand rotation(std::random_device{}());
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      // Each wake-up, whatever its cause, comes back here and checks everything anew, so the wait
      // below need not tell which event ended it.
      if (shutdown.borrow()) break;
      // Handled before the retry check, because it clears capture_ and sets the time of the next
      // attempt.
      if (capture_ && capture_->ended.borrow()) co_await capture_ended();
      const auto now = Clock::now();
      if (!capture_ && retry_at_ && *retry_at_ <= now) co_await start_capture();

      // Every due branch runs, the first of them chosen at random so that none has priority.
      const int first = static_cast<int>(rotation() % 3);
      for (int i = 0; i < 3; ++i) {
        // With `first` at 2 the order is 2, 0, 1. All three are judged by the same `now`, so a job
        // that falls due during the pass waits for the next one.
        switch ((first + i) % 3) {
          case 0:
            if (pending.due(now)) {
              co_await c_.shared->ports.blocking.run([this] {
                resolve_pending_tcp_interfaces(c_.shared->activity, *platform_.ip_helper);
              });
              // The clock is read again, so that ticks which passed while the job ran are skipped
              // and not made up for.
              pending.done(Clock::now());
            }
            break;
          case 1:
            if (limits_tick.due(now)) {
              co_await reread_limits();
              limits_tick.done(Clock::now());
            }
            break;
          case 2:
            if (publish.due(now)) {
              co_await publish_snapshot();
              publish.done(Clock::now());
            }
            break;
        }
      }

      // This may already lie in the past after a slow pass; the timer then completes at once.
      auto wake = std::min({pending.next(), limits_tick.next(), publish.next()});
      if (!capture_ && retry_at_) wake = std::min(wake, *retry_at_);
      asio::steady_timer timer(executor, wake);
      using namespace asio::experimental::awaitable_operators;
      if (capture_) {
        // If the consumer has ended during the jobs, the wait is skipped and the loop deals with
        // it straight away.
        if (!capture_->ended.borrow())
          co_await (timer.async_wait(asio::use_awaitable) || shutdown.changed() ||
                    capture_->ended.changed());
      } else {
        co_await (timer.async_wait(asio::use_awaitable) || shutdown.changed());
      }
    }

    // Stopping the session makes the consumer's blocking call return. The wait is needed because
    // the consumer uses session_ and sink_, which are destroyed with this object.
    if (capture_) {
      stop_session();
      while (!capture_->ended.borrow()) co_await capture_->ended.changed();
    }
    log::debug(kPipelineLog, "Activity monitoring stopped");
  }

 private:
  asio::awaitable<void> start_capture() {
    // Cleared first, so that afterwards there is either a running capture or a new retry time, not
    // both.
    retry_at_.reset();
    const auto started = co_await c_.shared->ports.blocking.run(
        [this] { return session_.start_activity_session(); });
    if (!started) {
      log::error(
          kPipelineLog,
          "Activity monitoring unavailable - could not start the trace session: WIN32_ERROR({})",
          started.error());
      schedule_retry();
      co_return;
    }
    log::info(kPipelineLog, "Activity monitoring started");
    // Set only once the session has started: a present capture_ tells the loop that there is a
    // consumer whose end it must await.
    capture_.emplace();
    capture_->started = Clock::now();
    // Kept out of the co_spawn call: a co_await among the arguments of a call that also
    // builds temporaries miscompiles on GCC 12.
    auto executor = co_await asio::this_coro::executor;
    // The handler owns its share of both values, so it does not depend on capture_ still existing.
    // The failure is stored before the flag that announces it.
    auto on_end = [finished = capture_->finished,
                   failure = capture_->failure](std::exception_ptr e) {
      *failure = e;
      finished->send_replace(true);
    };
    asio::co_spawn(executor, c_.shared->ports.blocking.run([this] {
      session_.consume_activity_session(sink_);
    }),
                   std::move(on_end));
  }

  // The consumer ended before any shutdown: the session goes, and capture is tried again
  // after a back-off rather than given up for the life of the service.
  asio::awaitable<void> capture_ended() {
    if (*capture_->failure)
      log::warn(kPipelineLog, "Activity monitoring stopped unexpectedly: {}",
                runtime::failure_text(*capture_->failure));
    // A trace session does not end with its consumer, so it has to be stopped explicitly.
    co_await c_.shared->ports.blocking.run([this] { stop_session(); });
    log::debug(kPipelineLog, "Activity monitoring stopped");
    // Must come before schedule_retry, which uses the current wait and then doubles it.
    if (Clock::now() - capture_->started >= c_.retry_limit) retry_wait_ = c_.retry_first;
    capture_.reset();
    schedule_retry();
  }

  void schedule_retry() {
    // With the default settings the waits are 1, 2, 4, 8, 16 and 32 seconds, then 60 each time, as
    // 64 is cut to the limit.
    retry_at_ = Clock::now() + retry_wait_;
    retry_wait_ = std::min(retry_wait_ * 2, c_.retry_limit);
  }

  void stop_session() { session_.stop_session_by_handle(); }

  asio::awaitable<void> reread_limits() {
    const auto fresh = co_await c_.shared->ports.blocking.run(
        [this] { return c_.settings.read_activity_limits(); });
    // Unchanged limits are not applied again, but pruning follows either way, because records grow
    // older without any change to the settings.
    if (fresh != limits_) {
      c_.shared->activity.apply_activity_limits(fresh.retention_secs, fresh.max_records);
      limits_ = fresh;
    }
    (void)c_.shared->activity.prune_activity();
  }

  asio::awaitable<void> publish_snapshot() {
    auto view = co_await c_.shared->ports.blocking.run(
        [this] { return c_.shared->activity.take_activity_snapshot(); });
    // Without a view there is nothing to publish, and the state lock is not taken.
    if (!view) co_return;
    auto fresh = std::make_shared<const ActivityView>(std::move(*view));
    // Taken only after the snapshot has been built, so the lock is not held during that work, and
    // kept until the hub has the view.
    auto reader = co_await c_.shared->lock.read();
    // The views are compared outside the hub's lock, which the subscribers take.
    (void)c_.shared->state.activity_hub.send_unless_same(std::move(fresh), same_view);
  }

  // The members are initialised in this order, and those that follow reach through c_, so it has
  // to stay first.
  PipelineContext c_;
  platform::Platform& platform_;
  TraceSession session_;
  ActivityEventSink sink_;
  ActivityLimits limits_;
  std::optional<Capture> capture_;
  std::optional<Clock::time_point> retry_at_;
  std::chrono::milliseconds retry_wait_;
};

}  // namespace

asio::awaitable<void> run_activity_pipeline(PipelineContext context,
                                            runtime::LatestValue<bool>::Receiver shutdown) {
  // Lives in this coroutine's frame, which run keeps in place until the consumer has ended.
  Pipeline pipeline(std::move(context));
  co_await pipeline.run(std::move(shutdown));
}

}  // namespace pivane::service::activity
