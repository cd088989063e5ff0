#include "service/runtime/latest_value.hpp"
#include "service/runtime/restarting.hpp"
#include "service/runtime/rw_lock.hpp"
#include "service/runtime/signal_queue.hpp"
#include "service/runtime/strand.hpp"
#include "service/runtime/wakeup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/rules/tests/store_fixture.hpp"

namespace pivane::service::runtime {
namespace {

using namespace std::chrono_literals;

// Runs an io_context on several threads until `done` returns true or a deadline passes.
void run_threads(asio::io_context& io, const std::function<bool()>& done) {
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(LatestValue, SubscribersSeeTheLatestValueAndOnlyRealChanges) {
  asio::io_context io;
  LatestValue<int> value(0);
  auto rx = value.subscribe();
  std::vector<int> seen;
  std::atomic<int> woken = 0;
  std::atomic<bool> finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          co_await rx.changed();
          int v = rx.borrow_and_update();
          seen.push_back(v);
          ++woken;
          if (v == 3) break;
        }
        finished = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        EXPECT_FALSE(value.send_if_different(0));  // the same value wakes nobody
        EXPECT_TRUE(value.send_if_different(1));
        // The next ones only once the subscriber has seen this one, however slow the machine.
        while (woken == 0) co_await sleep_for(1ms);
        value.send_replace(2);
        value.send_replace(3);  // merged with the one before when the subscriber is slow
      },
      asio::detached);
  run_threads(io, [&] { return finished.load(); });
  ASSERT_TRUE(finished);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 3);
  for (int v : seen) EXPECT_NE(v, 0);
}

TEST(LatestValue, ASecondEqualSendOfTrueStillWakesWithSendReplace) {
  // The stop signal is set to true again by a second stop: subscribers wake once more.
  asio::io_context io;
  LatestValue<bool> stop(false);
  auto rx = stop.subscribe();
  std::atomic<int> wakes = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          co_await rx.changed();
          (void)rx.borrow_and_update();
          ++wakes;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(10ms);
        stop.send_replace(true);
        // The second once the first was seen: two sends before the subscriber looks are one wake.
        while (wakes == 0) co_await sleep_for(1ms);
        stop.send_replace(true);
      },
      asio::detached);
  run_threads(io, [&] { return wakes.load() == 2; });
  EXPECT_EQ(wakes.load(), 2);
}

TEST(Wakeup, ARingIsKeptOnceAndACancelledWaitTakesNone) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Wakeup wakeup(io.get_executor());
  std::vector<std::string> steps;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        wakeup.ring();
        wakeup.ring();  // one remembered, not two
        co_await wakeup.async_wait();
        steps.push_back("kept ring");
        asio::steady_timer soon(io, 1ms);
        auto first = co_await (soon.async_wait(asio::use_awaitable) || wakeup.async_wait());
        steps.push_back(first.index() == 0 ? "timer first" : "woken first");
        wakeup.ring();  // after the cancelled wait: for the next one
        co_await wakeup.async_wait();
        steps.push_back("ring after cancel");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"kept ring", "timer first", "ring after cancel"}));
}

// An io_context run by three threads for as long as it lives.
struct ThreadedIo {
  ThreadedIo() {
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~ThreadedIo() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

// Waits cut short by a timer, as a retry's sleep cuts the stop receiver's wait, once lost the
// next change: a cancelled wait could stay queued and take the wake-up meant for the next.
TEST(LatestValue, AWaitCutShortNeverSwallowsTheNextChange) {
  using namespace asio::experimental::awaitable_operators;
  ThreadedIo threaded;
  asio::io_context& io = threaded.io;
  int lost = 0;
  for (int round = 0; round < 1500 && lost == 0; ++round) {
    LatestValue<bool> stop(false);
    auto rx = stop.subscribe();
    std::atomic<bool> waiting = false;
    auto work = [&]() -> asio::awaitable<void> {
      auto queue = std::make_shared<SignalQueue>(co_await asio::this_coro::executor);
      for (int i = 0; i < 2; ++i) {
        asio::steady_timer now(co_await asio::this_coro::executor, 0ms);
        (void)co_await (now.async_wait(asio::use_awaitable) || rx.changed());
      }
      waiting = true;
      while (!rx.borrow()) (void)co_await (queue->take() || rx.changed());
    };
    auto done = asio::co_spawn(new_strand(io.get_executor()), work(), asio::use_future);
    while (!waiting) std::this_thread::yield();
    stop.send_replace(true);
    if (done.wait_for(10s) != std::future_status::ready) {
      ++lost;
      ADD_FAILURE() << "round " << round << ": the stop was not seen";
      stop.send_replace(true);  // free the waiter so the threads can end
      done.wait_for(10s);
    }
  }
}

// The same for a queue's message after takes cut short.
TEST(SignalQueue, ATakeCutShortNeverSwallowsTheNextMessage) {
  using namespace asio::experimental::awaitable_operators;
  ThreadedIo threaded;
  asio::io_context& io = threaded.io;
  int lost = 0;
  for (int round = 0; round < 1500 && lost == 0; ++round) {
    auto queue = std::make_shared<SignalQueue>(io.get_executor());
    std::atomic<bool> waiting = false;
    auto work = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        asio::steady_timer now(co_await asio::this_coro::executor, 0ms);
        (void)co_await (now.async_wait(asio::use_awaitable) || queue->take());
      }
      waiting = true;
      co_await queue->take();
    };
    auto done = asio::co_spawn(new_strand(io.get_executor()), work(), asio::use_future);
    while (!waiting) std::this_thread::yield();
    queue->push();
    if (done.wait_for(10s) != std::future_status::ready) {
      ++lost;
      ADD_FAILURE() << "round " << round << ": the message woke nobody";
      queue->push();
      done.wait_for(10s);
    }
  }
}

// A shared value compared by what it points at, as the activity hub's views are.
TEST(LatestValue, SendUnlessSameReplacesOnlyWhatDiffersAndComparesWithoutTheLock) {
  using Shared = std::shared_ptr<const std::string>;
  const auto text = [](const char* t) { return std::make_shared<const std::string>(t); };
  const auto same_text = [](const Shared& a, const Shared& b) { return *a == *b; };
  LatestValue<Shared> value(text("one"));
  auto rx = value.subscribe();
  std::uint64_t seen = 0;
  rx.look_and_update([&](const Shared&, std::uint64_t version) { seen = version; });
  const auto version = [&] {
    std::uint64_t v = 0;
    value.subscribe().look_and_update([&](const Shared&, std::uint64_t now) { v = now; });
    return v;
  };
  // Equal content in another object is no change.
  EXPECT_FALSE(value.send_unless_same(text("one"), same_text));
  EXPECT_EQ(version(), seen);
  EXPECT_TRUE(value.send_unless_same(text("two"), same_text));
  EXPECT_EQ(*value.borrow(), "two");
  EXPECT_EQ(version(), seen + 1);
  // The comparison runs without the lock: it may read the value, or another send may replace
  // it meanwhile, and then the send is compared with that one.
  std::vector<std::string> compared;
  const auto racing = [&](const Shared& current, const Shared& fresh) {
    compared.push_back(*current);
    EXPECT_EQ(*value.borrow(), *current);
    if (compared.size() == 1) value.send_replace(text("three"));
    return *current == *fresh;
  };
  EXPECT_FALSE(value.send_unless_same(text("three"), racing));
  EXPECT_EQ(compared, (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(*value.borrow(), "three");
  compared.clear();
  EXPECT_TRUE(value.send_unless_same(text("four"), racing));
  EXPECT_EQ(compared, (std::vector<std::string>{"three", "three"}));
  EXPECT_EQ(*value.borrow(), "four");
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndAWriterIsNotStarved) {
  asio::io_context io;
  AsyncRwLock lock;
  std::atomic<int> readers_inside = 0, max_readers = 0;
  std::atomic<bool> holder_inside = false, writer_inside = false, overlap = false,
                    writer_done = false;
  std::atomic<int> late_asked = 0, late_before_writer = 0, readers_finished = 0;
  constexpr int kEarly = 20, kLate = 20;
  const auto read = [&](bool late) -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    if (writer_inside) overlap = true;
    if (late && !writer_done) ++late_before_writer;
    int now = ++readers_inside;
    for (int m = max_readers; now > m && !max_readers.compare_exchange_weak(m, now);) {
    }
    co_await sleep_for(5ms);
    --readers_inside;
    ++readers_finished;
  };
  // A reader that holds the lock until every late reader has asked for it, so the writer always
  // waits behind a reader while more readers arrive, however the machine schedules the timers.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.read();
        holder_inside = true;
        while (late_asked < kLate) co_await sleep_for(1ms);
        co_await sleep_for(5ms);
        ++readers_finished;
      },
      asio::detached);
  // A stream of readers beside it, which share the lock.
  for (int i = 0; i < kEarly; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await sleep_for(std::chrono::milliseconds(i));
          co_await read(false);
        },
        asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!holder_inside) co_await sleep_for(1ms);
        auto guard = co_await lock.write();
        writer_inside = true;
        if (readers_inside != 0) overlap = true;
        co_await sleep_for(5ms);
        writer_inside = false;
        writer_done = true;
      },
      asio::detached);
  // Readers that arrive while the writer waits (readers are admitted at once while no writer
  // waits, so the first to wait is the writer): they queue behind it.
  for (int i = 0; i < kLate; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (lock.waiting() == 0) co_await sleep_for(1ms);
          ++late_asked;
          co_await read(true);
        },
        asio::detached);
  run_threads(io, [&] { return readers_finished.load() == 1 + kEarly + kLate && writer_done; });
  EXPECT_TRUE(writer_done);
  EXPECT_FALSE(overlap);
  EXPECT_GT(max_readers.load(), 1);  // readers do share
  // The writer got in ahead of the readers that came while it waited.
  EXPECT_EQ(late_before_writer.load(), 0);
}

TEST(Strand, ItsLastCopyMayBeDroppedOnAnotherThreadAfterThisOneUsedIt) {
  // A task's strand is shared by its coroutine frame, its handlers and whoever spawned it, and
  // whichever thread drops the last copy frees it. Only the copy count orders that free after
  // the other threads' use: the relaxed flag below orders nothing for ThreadSanitizer.
  asio::io_context io;
  auto strand = std::make_unique<asio::any_io_executor>(new_strand(io.get_executor()));
  std::atomic<bool> dropped = false;
  std::thread last([&dropped, copy = *strand]() mutable {
    while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
    const asio::any_io_executor freed = std::move(copy);
  });
  EXPECT_EQ(&asio::query(*strand, asio::execution::context), &io);  // reads the strand
  strand.reset();
  dropped.store(true, std::memory_order_relaxed);
  last.join();
}

TEST(RunRestarting, AFaultIsLoggedAndRestartedAfterABackOffAndOnlyANormalEndOrTheStopEndsIt) {
  struct Case {
    std::string name;
    int faults;             // runs that end with a fault before one ends normally
    bool stopped_first;     // the stop signal is set before the first run
    bool stop_during_wait;  // the stop is set while the restart waits (a wait that never ends)
    int runs;
    std::vector<std::string> lines;
  };
  const std::string kError = "ERROR pivane_service::service: The test task failed";
  const std::vector<Case> cases = {
      {"faults, then a normal end",
       2,
       false,
       false,
       3,
       {kError + ": broken 1 - restarting it in 0.001 s",
        kError + ": broken 2 - restarting it in 0.002 s"}},
      {"the back-off stops doubling at its limit",
       4,
       false,
       false,
       5,
       {kError + ": broken 1 - restarting it in 0.001 s",
        kError + ": broken 2 - restarting it in 0.002 s",
        kError + ": broken 3 - restarting it in 0.004 s",
        kError + ": broken 4 - restarting it in 0.004 s"}},
      {"a normal end at once", 0, false, false, 1, {}},
      {"a fault once stopping is not restarted",
       5,
       true,
       false,
       1,
       {kError + " while stopping: broken 1"}},
      {"a stop during the wait ends it",
       5,
       false,
       true,
       1,
       {kError + ": broken 1 - restarting it in 3600 s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<rules::testing::LogCapture>();
    log::install(capture, log::Filter::parse("debug"));
    asio::io_context io;
    LatestValue<bool> stop(c.stopped_first);
    std::atomic<int> runs = 0;
    std::atomic<bool> ended = false;
    // No run lasts long enough to count as settled, however loaded the machine.
    const RestartBackoff backoff =
        c.stop_during_wait
            ? RestartBackoff{std::chrono::hours(1), std::chrono::hours(2), std::chrono::hours(2)}
            : RestartBackoff{1ms, 4ms, std::chrono::hours(1)};
    auto task = [&]() -> asio::awaitable<void> {
      const int run = ++runs;
      if (run <= c.faults) throw std::runtime_error("broken " + std::to_string(run));
      co_return;
    };
    asio::co_spawn(io, run_restarting("test task", task, stop.subscribe(), backoff),
                   [&](std::exception_ptr) { ended = true; });
    run_threads(io, [&] {
      if (c.stop_during_wait && !capture->lines().empty()) stop.send_replace(true);
      return ended.load();
    });
    log::uninstall();
    EXPECT_TRUE(ended);
    EXPECT_EQ(runs.load(), c.runs);
    EXPECT_EQ(capture->lines(), c.lines);
  }
}

}  // namespace
}  // namespace pivane::service::runtime
