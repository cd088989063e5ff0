/*
 * Runs the service's background watchers against a simulated machine and checks what they log and
 * what they leave in the shared state. Each test starts a watcher as a coroutine with an interval
 * of milliseconds, changes a file, the driver or the network, and waits until the expected log
 * line or status appears. It then raises the stop flag and joins the watcher, after which final
 * counts and state can be checked without racing it. The network tests put a hand-fired
 * notification source in place of the machine's own, so that bursts and failed registrations
 * happen on demand.
 */
#include "service/watchers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <map>
#include <mutex>

#include "common/json.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/pass_through_files.hpp"
#include "platform/sim/testing/write_text.hpp"
#include "service/driver_lifecycle.hpp"
#include "service/tests/sim_service_state.hpp"

namespace pivane::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Serves as the mark of one finished sync: no driver is expected to run in the tests that count
// it, so each sync ends with this line.
constexpr const char* kDeferred =
    "INFO pivane_service::rules_sync: Driver is not running - rules will be applied when it starts";
constexpr const char* kStoppedOutside =
    "WARN pivane_service::watchers: Driver stopped outside service control - rules are no longer "
    "enforced";

TEST(RetryBackoff, RetriesOneTickAfterTheFirstSightingThenDoublingUpToTheLimit) {
  // limit is the longest wait between retries, in ticks. Tick 0 is the first sighting and never a
  // retry. With limit 4 the waits are 1, 2, 4, 4, 4, giving ticks 1, 3, 7, 11, 15; with limit 20
  // the wait after tick 15 is 16, past the end of the loop.
  struct Case {
    std::uint32_t limit;
    std::vector<int> retry_ticks;  // of the ticks 0 to 16 that find the start incomplete
  };
  const Case cases[] = {
      {4, {1, 3, 7, 11, 15}},
      {20, {1, 3, 7, 15}},
      {1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    RetryBackoff backoff(c.limit);
    std::vector<int> retried;
    for (int tick = 0; tick <= 16; ++tick)
      if (backoff.due()) retried.push_back(tick);
    EXPECT_EQ(retried, c.retry_ticks);
  }
  // A start that completed begins the next incomplete one afresh.
  RetryBackoff backoff(20);
  // Ticks 0 to 7 include the retries at 1, 3 and 7, so the wait has grown to 8 before the reset.
  // Afterwards the first call is again a mere sighting, the second a retry, and the wait is back
  // at 2.
  for (int tick = 0; tick < 8; ++tick) (void)backoff.due();
  backoff.reset();
  EXPECT_FALSE(backoff.due());
  EXPECT_TRUE(backoff.due());
  EXPECT_EQ(backoff.wait_ticks(), 2u);
}

// Adds to the simulated service a stop flag that watchers subscribe to. The flag is a member, so
// it outlives a watcher that the test joins before it ends.
class Watchers : public testing::SimServiceState {
 protected:
  std::future<void> spawn_watch(asio::awaitable<void> work) { return spawn(std::move(work)); }
  // Leaves the flag at true, so a test that starts another watcher has to set it back to false
  // first. The 10 s bound turns a watcher that ignores the flag into a failure, not a hang.
  void stop_and_join(std::future<void>& watcher) {
    stop_.send_replace(true);
    ASSERT_EQ(watcher.wait_for(10s), std::future_status::ready);
  }
  // The host path of the file that the service knows as C:\ProgramData\Pivane\rules.json.
  std::filesystem::path rules_file() { return sim_.c("ProgramData/Pivane/rules.json"); }

  runtime::LatestValue<bool> stop_{false};
};

TEST_F(Watchers, TheRulesFileWatcherSyncsOnCreateChangeAndDelete) {
  std::filesystem::create_directories(rules_file().parent_path());
  auto watcher = spawn_watch(watch_rules_file({shared_, 5ms}, stop_.subscribe()));
  // Waits for the watcher's opening line, so the first write reaches a watcher that is already
  // running and counts as a creation.
  ASSERT_TRUE(eventually([&] {
    return logged(
        "DEBUG pivane_service::watchers: Watching C:\\ProgramData\\Pivane\\rules.json for rule "
        "changes");
  }));
  // With no driver expected to run each sync ends deferred, one line per sync. Each write
  // lands whole, so the 5 ms poll sees one change per step (an append included).
  using platform::sim::testing::write_text;
  // Create, append, delete, create again. The append adds only blank lines, so the JSON means the
  // same as before and a sync is still due.
  const std::function<void()> steps[] = {
      [&] { write_text(rules_file(), R"({"version": 4})"); },
      [&] {
        write_text(rules_file(), R"({"version": 4})"
                                 "\n\n");
      },
      [&] { std::filesystem::remove(rules_file()); },
      [&] { write_text(rules_file(), "{}"); },
  };
  long syncs = 0;
  for (const auto& step : steps) {
    step();
    ++syncs;
    // Each step waits for its own sync; two steps between polls could be seen as one change and
    // the count would fall short.
    ASSERT_TRUE(eventually([&] { return count(kDeferred) == syncs; })) << syncs;
  }
  stop_and_join(watcher);
  // Checked again after the join, so a surplus sync made before the watcher ended would show.
  EXPECT_EQ(count(kDeferred), syncs);
  EXPECT_TRUE(logged("DEBUG pivane_service::watchers: Rules file watcher stopped"));
}

// Answers every call as the real files do, except that the next `throws` metadata reads
// throw, as an allocation that fails would.
class ThrowingStat final : public platform::sim::testing::PassThroughFiles {
 public:
  using PassThroughFiles::PassThroughFiles;
  Result<platform::FileInfo> stat(std::string_view p) override {
    if (throws.load() > 0) {
      --throws;
      throw std::bad_alloc();
    }
    return real_.stat(p);
  }
  // Atomic because the test sets it while the watcher, running on another thread, reads and lowers
  // it.
  std::atomic<int> throws{0};
};

TEST_F(Watchers, AWatcherTurnThatThrowsIsLoggedAndTheWatcherGoesOn) {
  std::filesystem::create_directories(rules_file().parent_path());
  // The test keeps the real files alive itself, since the wrapper only refers to them. The
  // reference taken below stays valid when the wrapper is moved into platform_, as just the
  // pointer moves.
  std::unique_ptr<platform::Files> real = std::move(platform_.files);
  auto throwing = std::make_unique<ThrowingStat>(*real);
  ThrowingStat& files = *throwing;
  platform_.files = std::move(throwing);
  auto watcher = spawn_watch(watch_rules_file({shared_, 5ms}, stop_.subscribe()));
  ASSERT_TRUE(eventually([&] {
    return logged(
        "DEBUG pivane_service::watchers: Watching C:\\ProgramData\\Pivane\\rules.json for rule "
        "changes");
  }));
  // Set once the watcher is running, so the throws hit its turns and not its start. Two throws
  // make two failed turns and two error lines; the write that follows shows that the watcher still
  // notices changes.
  files.throws = 2;
  ASSERT_TRUE(eventually([&] {
    return count(
               "ERROR pivane_service::watchers: Rules file watcher: a turn failed, watching on: "
               "std::bad_alloc") == 2;
  }));
  platform::sim::testing::write_text(rules_file(), R"({"version": 4})");
  ASSERT_TRUE(eventually([&] { return count(kDeferred) == 1; }));
  stop_and_join(watcher);
  EXPECT_TRUE(logged("DEBUG pivane_service::watchers: Rules file watcher stopped"));
  // Put back after the join, when the watcher no longer uses the wrapper. Otherwise real would be
  // destroyed at the end of the test while platform_ still held a wrapper that refers to it.
  platform_.files = std::move(real);
}

TEST_F(Watchers, TheLeftOutWatcherSyncsWhenAMemberIsBack) {
  const std::string program = R"(C:\Tools\tool.exe)";
  // Filled in before the watcher starts, so no lock is needed. Only tool.exe comes back below: one
  // member of two is enough for a sync, and missing.exe stays missing.
  shared_->state.left_out = {
      {rules::AppPath{R"(C:\Tools\missing.exe)"}, "missing.exe", 1, LeftOutReason::ProgramMissing},
      {rules::AppPath{program}, "tool.exe", 2, LeftOutReason::ProgramMissing},
  };
  auto watcher = spawn_watch(watch_left_out_groups({shared_, 5ms}, stop_.subscribe()));
  std::filesystem::create_directories(sim_.c("Tools"));
  std::ofstream(sim_.c("Tools/tool.exe")) << "MZ";
  // The deferred sync empties the list.
  ASSERT_TRUE(eventually([&] { return count(kDeferred) == 1; }));
  stop_and_join(watcher);
  EXPECT_EQ(count(kDeferred), 1);
  EXPECT_TRUE(shared_->state.left_out.empty());
  EXPECT_TRUE(logged("DEBUG pivane_service::watchers: Left-out group watcher stopped"));
}

TEST_F(Watchers, TheLeftOutWatcherSyncsOnceAMemberThatCouldNotBeCheckedCanBe) {
  struct Case {
    std::string name;
    bool program_there;  // once the path can be checked
  };
  const std::vector<Case> cases = {{"the program is there", true},
                                   {"the program is missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the plain directory that the previous round left, because the link cannot be created
    // over an existing entry.
    std::filesystem::remove_all(sim_.c("Outside"));
    std::filesystem::create_directory_symlink(std::filesystem::temp_directory_path(),
                                              sim_.c("Outside"));
    // The log runs on through both rounds, so each round counts from where it began.
    const long before = count(kDeferred);
    shared_->state.left_out = {{rules::AppPath{R"(C:\Outside\tool.exe)"}, "tool.exe", 1,
                                LeftOutReason::ProgramMissing, true}};
    auto watcher = spawn_watch(watch_left_out_groups({shared_, 5ms}, stop_.subscribe()));
    // Removes the link and not the directory it points to. A plain directory then takes its place,
    // and the member's path can be checked from there on.
    std::filesystem::remove(sim_.c("Outside"));
    std::filesystem::create_directories(sim_.c("Outside"));
    // Without the program a sync is still expected: being able to check the path is the change
    // that counts, whatever the check finds.
    if (c.program_there) std::ofstream(sim_.c("Outside/tool.exe")) << "MZ";
    // The deferred sync empties the list.
    ASSERT_TRUE(eventually([&] { return count(kDeferred) == before + 1; }));
    stop_and_join(watcher);
    // The next round's watcher subscribes to the same flag and would otherwise find it already
    // raised.
    stop_.send_replace(false);
    EXPECT_EQ(count(kDeferred), before + 1);
    EXPECT_TRUE(shared_->state.left_out.empty());
  }
}

TEST_F(Watchers, TheHealthWatcherKeepsTheFlagOfAStartThatCameInBetween) {
  ASSERT_TRUE(register_driver_service(control(), *platform_.files, testing::kDriverFile));
  // The watcher's query finds the driver stopped; before it can look at the state, a start
  // (holding the write lock) brings the driver up and sets the flag.
  std::future<void> watcher;
  // The coroutine uses the lambda's captures, and the lambda lives until the end of this
  // statement, so run has to finish the coroutine before it returns.
  run([&]() -> asio::awaitable<void> {
    auto writer = co_await shared_->lock.write();
    watcher = spawn_watch(watch_driver_health({control(), shared_, 5ms}, stop_.subscribe()));
    // A waiter on the lock means that the watcher has made its query and now wants the state.
    // Posting to the executor on each pass lets other work run, the watcher included.
    while (shared_->lock.waiting() == 0)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // EXPECT and not ASSERT, because the plain return inside ASSERT is not allowed in a coroutine.
    EXPECT_TRUE(start_driver_service(control()));
    shared_->state.driver_expected_running = true;
  }());
  ASSERT_TRUE(eventually([&] { return status().driver == DriverStatus{true, true}; }));
  stop_and_join(watcher);
  // The watcher's answer of a stopped driver is out of date once it gets the lock. Acting on it
  // would clear the flag just set and log a stop that never happened.
  EXPECT_TRUE(shared_->state.driver_expected_running);
  EXPECT_EQ(count(kStoppedOutside), 0);
}

TEST_F(Watchers, TheHealthWatcherWarnsOncePerUnexpectedStop) {
  open_engine();
  ASSERT_TRUE(run(start_driver(shared_, control())));
  auto watcher = spawn_watch(watch_driver_health({control(), shared_, 5ms}, stop_.subscribe()));
  ASSERT_TRUE(eventually([&] { return status().driver == DriverStatus{true, true}; }));
  // Stops the driver behind the service's back: driver_expected_running is still true, which is
  // what makes this stop unexpected.
  ASSERT_TRUE(stop_driver_service(control()));
  ASSERT_TRUE(eventually([&] { return status().driver == DriverStatus{true, false}; }));
  ASSERT_TRUE(eventually([&] { return count(kStoppedOutside) == 1; }));
  stop_and_join(watcher);
  // The driver stays stopped while the watcher may poll on, yet there is one warning: the flag is
  // cleared along with it, so later polls find nothing unexpected.
  EXPECT_EQ(count(kStoppedOutside), 1);
  EXPECT_FALSE(shared_->state.driver_expected_running);
  EXPECT_TRUE(logged("DEBUG pivane_service::watchers: Driver health watcher stopped"));
}

TEST_F(Watchers, TheHealthWatcherRetriesAStartThatLeftOutTheAlwaysOnFilters) {
  open_engine();
  // The engine refuses one always-on filter: the driver runs, enforcement does not.
  const auto refuse = [&](bool on) {
    // The error list is emptied first in either case, so refuse(false) lifts the refusal and
    // refuse(true) leaves just this one filter refused.
    platform::sim::testing::edit_machine(sim_.root(), [&](json::Json& doc) {
      doc["filtering_faults"]["add_filter_errors"] = json::Json::object();
      if (on)
        doc["filtering_faults"]["add_filter_errors"]["Pivane - Endpoint Closure"] = 0x80320009u;
    });
  };
  refuse(true);
  auto started = run(start_driver(shared_, control()));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().chain().starts_with("always-on filter install failed: "))
      << started.error().chain();
  // A failed start leaves the driver running. driver_start_incomplete records that state, while
  // driver_expected_running stays false until the filters are in place.
  EXPECT_EQ(status().driver, (DriverStatus{true, true}));
  EXPECT_TRUE(shared_->state.driver_start_incomplete);
  EXPECT_FALSE(shared_->state.driver_expected_running);

  auto watcher =
      spawn_watch(watch_driver_health({control(), shared_, 5ms, 20ms}, stop_.subscribe()));
  // A retry while the engine still refuses fails and is tried again later.
  ASSERT_TRUE(eventually([&] {
    return logged_starting(
        "WARN pivane_service::watchers: Driver start retry failed, next attempt in 0 s: always-on "
        "filter install failed: ");
  }));
  refuse(false);
  ASSERT_TRUE(eventually([&] {
    return logged("INFO pivane_service::watchers: Driver start retried - rules enforced");
  }));
  stop_and_join(watcher);
  const long retries = count(
      "INFO pivane_service::watchers: Retrying the driver start - its always-on filters are not in "
      "place");
  // At least one retry failed and one succeeded; how many more failed depends on timing, so there
  // is no exact count. The success line below appears once, as a completed start ends the retries.
  EXPECT_GE(retries, 2);
  EXPECT_EQ(count("INFO pivane_service::watchers: Driver start retried - rules enforced"), 1);
  EXPECT_TRUE(shared_->state.driver_expected_running);
  EXPECT_FALSE(shared_->state.driver_start_incomplete);
  // Includes the filter that was refused at first, so the retry completed the set.
  EXPECT_EQ(shared_->state.engine->always_on_filter_ids.size(), 4u);
  EXPECT_EQ(status().enforcement, EnforcementPhase{EnforcementUp{}});
}

TEST_F(Watchers, AnAddressChangeOnTheMachineStartsACycle) {
  auto monitor = spawn_watch(monitor_network_changes({shared_, 20ms, 10ms}, stop_.subscribe()));
  ASSERT_TRUE(eventually([&] {
    return logged(
        "DEBUG pivane_service::watchers: Monitoring routing table and network address changes");
  }));
  // Edits the machine file and fires nothing by hand, so this covers the simulated machine's own
  // change notifications. The number of notifications is not fixed, hence the match on the start
  // of the line.
  platform::sim::testing::edit_machine(sim_.root(), [](json::Json& doc) {
    doc["adapters"][0]["unicast"].push_back({{"address", "192.168.1.99"}, {"prefix_length", 24}});
  });
  ASSERT_TRUE(eventually([&] { return count(kDeferred) == 1; }));
  stop_and_join(monitor);
  EXPECT_TRUE(logged_starting("INFO pivane_service::watchers: Network changed ("));
}

// The sim machine's IP Helper, except that the test fires the change notifications and says
// how many registrations fail first.
class HandFiredNotifications final : public platform::IpHelper {
 public:
  explicit HandFiredNotifications(std::unique_ptr<platform::IpHelper> machine)
      : machine_(std::move(machine)) {}

  platform::AdaptersAnswer get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                                  std::size_t size) override {
    return machine_->get_adapters_addresses(family, flags, size);
  }
  platform::RoutesAnswer get_ip_forward_table(std::uint16_t family) override {
    return machine_->get_ip_forward_table(family);
  }
  platform::BestRouteAnswer get_best_route(const platform::RawAddress& destination) override {
    return machine_->get_best_route(destination);
  }
  std::uint32_t get_extended_tcp_table(std::span<std::uint8_t> buffer, std::uint32_t& size,
                                       bool sorted, std::uint16_t family,
                                       std::uint32_t table_class) override {
    return machine_->get_extended_tcp_table(buffer, size, sorted, family, table_class);
  }
  // Ignores the family. The true marks the entry as an address callback, so fire_address_changes
  // reaches it and skips route callbacks.
  platform::NotifyAnswer notify_unicast_address_change(std::uint16_t,
                                                       platform::ChangeCallback callback) override {
    return request(address_failures, std::move(callback), true);
  }
  platform::NotifyAnswer notify_route_change(std::uint16_t,
                                             platform::ChangeCallback callback) override {
    return request(route_failures, std::move(callback), false);
  }

  // Calls every address callback in force `times` times, as a system thread would.
  void fire_address_changes(int times) {
    // The callbacks run with the mutex held. A callback must not register or cancel a notification
    // itself, because it would wait for this same mutex.
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i)
      for (auto& [id, live] : live_)
        if (live.address) live.callback();
  }
  std::size_t in_force() {
    std::lock_guard lock(mutex_);
    return live_.size();
  }

  // How many of the next registrations fail, counted down one per request. Tests set these before
  // the monitor starts, as the assignment itself takes no lock.
  int address_failures = 0;
  int route_failures = 0;
  std::uint32_t failure_code = 5;

 private:
  struct Live {
    platform::ChangeCallback callback;
    bool address;
  };
  // Stands for one registration and ends it when destroyed. It refers to its owner, which
  // therefore has to outlive it.
  class Handle final : public platform::ChangeNotification {
   public:
    Handle(HandFiredNotifications& owner, int id) : owner_(owner), id_(id) {}
    // Waits for a callback that is running, as the cancel does.
    ~Handle() override {
      std::lock_guard lock(owner_.mutex_);
      owner_.live_.erase(id_);
    }

   private:
    HandFiredNotifications& owner_;
    int id_;
  };

  // A failure returns the code with no handle and stores nothing. A success stores the callback
  // under a new id and returns the handle that removes it; ids are not used twice, so a handle
  // erases just its own entry.
  platform::NotifyAnswer request(int& failures, platform::ChangeCallback callback, bool address) {
    std::lock_guard lock(mutex_);
    if (failures > 0) {
      --failures;
      return {failure_code, nullptr};
    }
    live_[next_id_] = {std::move(callback), address};
    return {0, std::make_unique<Handle>(*this, next_id_++)};
  }

  std::unique_ptr<platform::IpHelper> machine_;
  std::mutex mutex_;
  std::map<int, Live> live_;
  int next_id_ = 0;
};

// Wraps the machine's IP helper before the test body runs, so a monitor registers with the wrapper
// from the start. platform_ owns the wrapper and notifications_ merely points to it.
class NetworkMonitoring : public Watchers {
 protected:
  NetworkMonitoring() {
    auto ip = std::make_unique<HandFiredNotifications>(std::move(platform_.ip_helper));
    notifications_ = ip.get();
    platform_.ip_helper = std::move(ip);
  }
  HandFiredNotifications* notifications_;
};

TEST_F(NetworkMonitoring, ABurstOfNotificationsMakesOneCycle) {
  // The second value is the time in which notifications are gathered into one cycle, the third the
  // wait before a failed registration is retried. 100 ms leaves room for the whole burst.
  auto monitor = spawn_watch(monitor_network_changes({shared_, 100ms, 10ms}, stop_.subscribe()));
  ASSERT_TRUE(eventually([&] {
    return logged(
        "DEBUG pivane_service::watchers: Monitoring routing table and network address changes");
  }));
  // One registration for addresses and one for routes.
  EXPECT_EQ(notifications_->in_force(), 2u);
  // Fired from a thread of its own, since real notifications do not arrive on the service's
  // threads. One address callback called ten times gives the 10 in the message below.
  std::thread system_thread([&] { notifications_->fire_address_changes(10); });
  system_thread.join();
  ASSERT_TRUE(eventually([&] { return count(kDeferred) == 1; }));
  stop_and_join(monitor);
  EXPECT_EQ(count("INFO pivane_service::watchers: Network changed (10 notification(s) coalesced)"),
            1);
  EXPECT_EQ(count(kDeferred), 1);
  // The refresh published the network it read.
  EXPECT_TRUE(status().network);
  EXPECT_TRUE(logged("DEBUG pivane_service::watchers: Network change monitor stopped"));
  EXPECT_EQ(notifications_->in_force(), 0u);
}

TEST_F(NetworkMonitoring, AFailedRegistrationIsRetriedUntilItHolds) {
  struct Case {
    int address_failures;
    int route_failures;
    std::string error;
  };
  // In the second case the address registration holds before the route request fails. Were it left
  // behind on both failures, four notifications would be in force at the end and not two.
  const Case cases[] = {
      {2, 0,
       "ERROR pivane_service::watchers: Failed to start network change monitor (retrying in 0s): "
       "Failed to monitor "
       "network changes: NotifyUnicastIpAddressChange failed: WIN32_ERROR(5)"},
      {0, 2,
       "ERROR pivane_service::watchers: Failed to start network change monitor (retrying in 0s): "
       "Failed to monitor "
       "network changes: NotifyRouteChange2 failed: WIN32_ERROR(5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    notifications_->address_failures = c.address_failures;
    notifications_->route_failures = c.route_failures;
    // A new flag for each round, so a stop in the first does not reach the second. The monitor is
    // joined before the flag goes out of scope.
    runtime::LatestValue<bool> stop{false};
    const long started_before = count(
        "DEBUG pivane_service::watchers: Monitoring routing table and network address changes");
    auto monitor = spawn(monitor_network_changes({shared_, 100ms, 5ms}, stop.subscribe()));
    ASSERT_TRUE(eventually([&] {
      return count(
                 "DEBUG pivane_service::watchers: Monitoring routing table and network address "
                 "changes") == started_before + 1;
    }));
    // One error line per failed attempt, and none for the third attempt, which holds.
    EXPECT_EQ(count(c.error), 2);
    // A failed route request leaves no address notification behind.
    EXPECT_EQ(notifications_->in_force(), 2u);
    stop.send_replace(true);
    ASSERT_EQ(monitor.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(NetworkMonitoring, AStopDuringTheRetryWaitEndsTheMonitorAtOnce) {
  notifications_->address_failures = 1;
  // The retry wait is 10 minutes and the join allows 10 seconds, so the test passes only if the
  // stop breaks into the wait.
  auto monitor = spawn_watch(monitor_network_changes({shared_, 100ms, 10min}, stop_.subscribe()));
  ASSERT_TRUE(eventually(
      [&] { return logged_starting("ERROR pivane_service::watchers: Failed to start network"); }));
  stop_and_join(monitor);
  // Monitoring never began, so no line says that it stopped.
  EXPECT_FALSE(logged("DEBUG pivane_service::watchers: Network change monitor stopped"));
  EXPECT_EQ(notifications_->in_force(), 0u);
}

}  // namespace
}  // namespace pivane::service
