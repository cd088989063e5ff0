/*
 * Checks that a StatusHub replaces a part of its snapshot, and wakes its subscribers, just when
 * the published value differs from the one it holds. One test pins the starting snapshot, one
 * drives a single hub through a chain of publishes and compares what each returns, and one has a
 * coroutine wait on a subscription while its io_context is stepped by hand.
 */
#include "service/status_hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace pivane::service {
namespace {

TEST(StatusHub, StartsWithTheInitialSnapshot) {
  StatusHub hub;
  StatusSnapshot s = hub.current();
  EXPECT_EQ(s.driver, DriverStatus{});
  EXPECT_TRUE(std::holds_alternative<RulesPending>(s.rules));
  // The test must end here when the phase is absent, because the next line dereferences the
  // optional.
  ASSERT_TRUE(s.enforcement);
  EXPECT_TRUE(std::holds_alternative<EnforcementStarting>(*s.enforcement));
  EXPECT_FALSE(s.network);
  EXPECT_FALSE(s.mirror);
  EXPECT_TRUE(s.left_out.empty());
}

// The steps share one hub, so each expected result rests on what the steps above left behind;
// moving or dropping one can change those below. For example, an apply at 200 without changes
// keeps the stored time 100, while one with changes at 300 replaces it.
TEST(StatusHub, PartsAreReplacedOnlyWhenTheyDiffer) {
  StatusHub hub;
  struct Step {
    const char* what;
    std::function<bool()> publish;
    bool replaced;
  };
  network::NetworkSnapshot net;
  net.gateway_v4_luid = 7;
  network::ResolvedMirror mirror;
  mirror.default_target_v4 = 7;
  const std::vector<Step> steps = {
      {"same driver status", [&] { return hub.publish_driver_status({}); }, false},
      {"driver installed",
       [&] {
         return hub.publish_driver_status({true, false});
       },
       true},
      {"driver installed again",
       [&] {
         return hub.publish_driver_status({true, false});
       },
       false},
      {"applied while pending, nothing changed",
       [&] { return hub.publish_rules_applied(false, 100); }, true},
      {"applied again, nothing changed: the first time stays",
       [&] { return hub.publish_rules_applied(false, 200); }, false},
      {"applied with changes: a new time", [&] { return hub.publish_rules_applied(true, 300); },
       true},
      {"failed",
       [&] {
         return hub.publish_rules_status(RulesFailed{400, "could not capture network snapshot"});
       },
       true},
      {"the same failure later",
       [&] {
         // The text is equal but 500 differs from the stored 400: the time takes part in the
         // comparison, so the part is replaced.
         return hub.publish_rules_status(RulesFailed{500, "could not capture network snapshot"});
       },
       true},
      {"the same failure at the same time",
       [&] {
         return hub.publish_rules_status(RulesFailed{500, "could not capture network snapshot"});
       },
       false},
      {"pending", [&] { return hub.publish_rules_status(RulesPending{}); }, true},
      {"pending again", [&] { return hub.publish_rules_status(RulesPending{}); }, false},
      {"starting on the initial value",
       [&] { return hub.publish_enforcement_phase(EnforcementStarting{}); }, false},
      {"enforcement failed",
       [&] { return hub.publish_enforcement_phase(EnforcementFailed{"driver missing"}); }, true},
      {"the same failure",
       [&] { return hub.publish_enforcement_phase(EnforcementFailed{"driver missing"}); }, false},
      {"up", [&] { return hub.publish_enforcement_phase(EnforcementUp{}); }, true},
      {"first network", [&] { return hub.publish_network_snapshot(net, mirror); }, true},
      {"the same network", [&] { return hub.publish_network_snapshot(net, mirror); }, false},
      {"empty left-out list on the initial value", [&] { return hub.publish_left_out_groups({}); },
       false},
      {"left-out groups",
       [&] {
         return hub.publish_left_out_groups(
             {{1, LeftOutReason::ProgramMissing}, {2, LeftOutReason::ServiceMissing}});
       },
       true},
      {"the same groups in another order",
       [&] {
         // The list is compared in order, so the same two entries swapped count as a change.
         return hub.publish_left_out_groups(
             {{2, LeftOutReason::ServiceMissing}, {1, LeftOutReason::ProgramMissing}});
       },
       true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.publish(), s.replaced);
  }
  // The later steps publish other parts, so the rules still hold what the last rules step left.
  EXPECT_EQ(std::get<RulesPending>(hub.current().rules), RulesPending{});
  EXPECT_EQ(hub.current().network, net);
}

TEST(StatusHub, ASubscriberWakesOnRealChangesAndReadsTheLatest) {
  // The io_context outlives the subscription, whose wake-up channel belongs to it.
  boost::asio::io_context io;
  StatusHub hub;
  hub.publish_driver_status({true, true});  // before the subscription: not a wake-up
  auto rx = hub.subscribe();
  int wakes = 0;
  StatusSnapshot last;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await rx.changed();
        ++wakes;
        last = rx.borrow_and_update();
      },
      boost::asio::detached);
  // Starts the coroutine and brings it to its wait; poll() then returns, as no handler is ready.
  io.poll();
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(hub.publish_driver_status({true, true}));  // no change, no wake-up
  io.poll();
  EXPECT_EQ(wakes, 0);
  hub.publish_enforcement_phase(EnforcementUp{});
  hub.publish_rules_applied(true, 42);  // merged with the one before
  // The coroutine has not run since either publish, so its one read gives both the new phase and
  // the time 42. It awaits a single change and ends, which lets run() return.
  io.run();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(last.rules, RulesStatus{RulesApplied{42}});
  EXPECT_EQ(last.enforcement, EnforcementPhase{EnforcementUp{}});
}

}  // namespace
}  // namespace pivane::service
