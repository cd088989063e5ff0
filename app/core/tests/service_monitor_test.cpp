/*
 * Drives a service monitor through status lines, disconnects and ensure steps, and checks the link
 * state, the ensure phase and the number of posted notifications after each. A rig stands in for
 * the surroundings: a test sets the run state that queries return and the function the ensure step
 * runs, then calls the monitor directly on the test's own thread. The two interact, since a
 * disconnect is judged by the current phase as well as by the queried run state. The last test
 * needs no monitor and maps link states straight to the text shown to the user.
 */
#include "app/core/service_monitor.hpp"

#include <gtest/gtest.h>

#include "app/core/tests/link_fakes.hpp"
#include "app/core/tests/link_state_text.hpp"

namespace pivane::core {
namespace {

using testing::MonitorRig;
using R = ServiceRunState;

std::string describe(const ServiceLinkState& s) { return testing::describe_link_state(s); }
std::string describe(const ServiceMonitor& m) { return describe(*m.current_link_state()); }

// A healthy snapshot: driver installed and running, rules applied, enforcement up. The text table
// at the end expects no problem text for this combination.
records::StatusSnapshot running_snapshot() {
  return {.driver = {true, true},
          .rules = records::RulesApplied{1},
          .enforcement = records::EnforcementUp{}};
}

TEST(ServiceMonitor, StartsUnknownAndIdle) {
  MonitorRig rig;
  EXPECT_EQ(describe(rig.monitor), "Unknown");
  EXPECT_EQ(rig.monitor.ensure_phase(), EnsurePhase::Idle);
  EXPECT_EQ(rig.notifier->posted, 0);
}

// When idle, a disconnect shows whatever the query says, and a failed query counts as Other. While
// an ensure step runs, the link stays at Checking even if the service is stopped or missing. After
// a successful step, only Running and Starting keep it waiting; another answer ends the wait and
// returns the phase to Idle. So AwaitingPipe with Starting stays Checking, but with Stopping
// becomes "Disconnected Stopping".
TEST(ServiceMonitor, TheDisconnectTableDecidesByThePhaseAndTheServicesState) {
  struct Case {
    EnsurePhase pending;
    std::optional<R> run_state;  // none: the query fails
    std::string state;
    EnsurePhase pending_after;
  };
  const Case cases[] = {
      {EnsurePhase::Idle, R::NotInstalled, "Disconnected NotInstalled", EnsurePhase::Idle},
      {EnsurePhase::Idle, R::Stopped, "Disconnected Stopped", EnsurePhase::Idle},
      {EnsurePhase::Idle, R::Running, "Disconnected Running", EnsurePhase::Idle},
      {EnsurePhase::Idle, std::nullopt, "Disconnected Other", EnsurePhase::Idle},
      {EnsurePhase::Ensuring, R::Stopped, "Checking", EnsurePhase::Ensuring},
      {EnsurePhase::Ensuring, R::NotInstalled, "Checking", EnsurePhase::Ensuring},
      {EnsurePhase::AwaitingPipe, R::Running, "Checking", EnsurePhase::AwaitingPipe},
      {EnsurePhase::AwaitingPipe, R::Starting, "Checking", EnsurePhase::AwaitingPipe},
      {EnsurePhase::AwaitingPipe, R::NotInstalled, "Disconnected NotInstalled", EnsurePhase::Idle},
      {EnsurePhase::AwaitingPipe, R::Stopped, "Disconnected Stopped", EnsurePhase::Idle},
      {EnsurePhase::AwaitingPipe, R::Stopping, "Disconnected Stopping", EnsurePhase::Idle},
      {EnsurePhase::AwaitingPipe, R::Other, "Disconnected Other", EnsurePhase::Idle},
      {EnsurePhase::AwaitingPipe, std::nullopt, "Disconnected Other", EnsurePhase::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " from phase " + std::to_string(static_cast<int>(c.pending)));
    MonitorRig rig;
    // Reach the phase the way the app does: an ensure step that is still running, or one
    // that succeeded.
    if (c.pending == EnsurePhase::Idle) {
      // Must be set before the disconnect, which queries the run state during the call.
      rig.run_state = c.run_state;
      rig.monitor.status_disconnected();
    } else if (c.pending == EnsurePhase::AwaitingPipe) {
      // The rig's default ensure function succeeds, which leaves the phase at AwaitingPipe.
      ASSERT_TRUE(rig.monitor.ensure_service_with_progress());
      rig.run_state = c.run_state;
      rig.monitor.status_disconnected();
    } else {
      // Ensuring lasts only while this function runs, so both the disconnect and its checks have
      // to happen inside it.
      rig.ensure = [&]() -> Result<> {
        rig.run_state = c.run_state;
        rig.monitor.status_disconnected();
        EXPECT_EQ(describe(rig.monitor), c.state);
        EXPECT_EQ(rig.monitor.ensure_phase(), c.pending_after);
        return {};
      };
      ASSERT_TRUE(rig.monitor.ensure_service_with_progress());
      // By now the successful step has moved the phase on to AwaitingPipe, so the shared checks
      // below would compare against the wrong phase.
      continue;
    }
    EXPECT_EQ(describe(rig.monitor), c.state);
    EXPECT_EQ(rig.monitor.ensure_phase(), c.pending_after);
    // A successful ensure makes no query, so in the AwaitingPipe rows too this one comes from the
    // disconnect.
    EXPECT_GE(rig.queries, 1);
  }
}

TEST(ServiceMonitor, AStatusLineConnectsFromAnyStateAndSettlesThePhase) {
  MonitorRig rig;
  rig.monitor.status_disconnected();
  const int before = rig.notifier->posted;
  auto snapshot = running_snapshot();
  rig.monitor.status_received(snapshot);
  auto state = rig.monitor.current_link_state();
  ASSERT_EQ(describe(*state), "Connected");
  // Compares the snapshots by content, through the pointer the state holds.
  EXPECT_EQ(*std::get<LinkConnected>(*state).snapshot, snapshot);
  EXPECT_EQ(rig.notifier->posted, before + 1);
  // A reader keeps the value it took, whole, whatever comes next.
  rig.monitor.status_disconnected();
  EXPECT_EQ(describe(*state), "Connected");
  // Stopped is what the rig answers when a test sets no run state.
  EXPECT_EQ(describe(rig.monitor), "Disconnected Stopped");
}

// Only a disconnected link turns to Checking and, on failure, back to a freshly queried
// Disconnected. Unknown and Connected stay as they are throughout, though the phase still changes.
TEST(ServiceMonitor, TheEnsureStepShowsItsProgress) {
  struct Case {
    std::string name;
    std::string before;  // "Unknown", "Connected" or "Disconnected Stopped"
    bool succeeds;
    std::optional<R> after_query;
    // What the link shows inside the ensure function, and once the step has returned.
    std::string during, after;
    EnsurePhase phase_after;
  };
  const Case cases[] = {
      {"success from disconnected", "Disconnected Stopped", true, R::Running, "Checking",
       "Checking", EnsurePhase::AwaitingPipe},
      {"failure from disconnected", "Disconnected Stopped", false, R::NotInstalled, "Checking",
       "Disconnected NotInstalled", EnsurePhase::Idle},
      {"failure with a failed query", "Disconnected Stopped", false, std::nullopt, "Checking",
       "Disconnected Other", EnsurePhase::Idle},
      {"success from unknown", "Unknown", true, R::Running, "Unknown", "Unknown",
       EnsurePhase::AwaitingPipe},
      {"failure from unknown", "Unknown", false, R::Stopped, "Unknown", "Unknown",
       EnsurePhase::Idle},
      {"failure from connected", "Connected", false, R::Stopped, "Connected", "Connected",
       EnsurePhase::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig rig;
    if (c.before == "Connected") rig.monitor.status_received(running_snapshot());
    if (c.before.starts_with("Disconnected")) rig.monitor.status_disconnected();
    ASSERT_EQ(describe(rig.monitor), c.before);
    // The baseline is taken after the setup calls, which may post too. The step then posts twice,
    // before the ensure function runs and at its end, even in rows where the visible link state
    // never changes.
    const int posted = rig.notifier->posted;
    rig.ensure = [&]() -> Result<> {
      EXPECT_EQ(describe(rig.monitor), c.during);
      EXPECT_EQ(rig.monitor.ensure_phase(), EnsurePhase::Ensuring);
      EXPECT_EQ(rig.notifier->posted, posted + 1);
      // Changed only now, so "Disconnected NotInstalled" in the second row proves that the state
      // was queried after the failure and not remembered from the Stopped before it.
      rig.run_state = c.after_query;
      if (c.succeeds) return {};
      return fail("User cancelled UAC prompt");
    };
    // Reaching "Disconnected Stopped" already cost a query, so only the difference counts.
    const int queries = rig.queries;
    auto result = rig.monitor.ensure_service_with_progress();
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(result.error().message(), "User cancelled UAC prompt");
    }
    // Only a failure asks the service control manager afterwards.
    EXPECT_EQ(rig.queries - queries, c.succeeds ? 0 : 1);
    EXPECT_EQ(describe(rig.monitor), c.after);
    EXPECT_EQ(rig.monitor.ensure_phase(), c.phase_after);
    EXPECT_EQ(rig.notifier->posted, posted + 2);
  }
}

// The line settles the phase to Idle in the middle of the step. Its end must then neither move a
// success to AwaitingPipe nor turn a failure into Disconnected.
TEST(ServiceMonitor, AStatusLineDuringTheEnsureStepWinsOverItsEnd) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    MonitorRig rig;
    rig.monitor.status_disconnected();
    rig.ensure = [&]() -> Result<> {
      // Calls back into the monitor while its ensure call is still on the stack, so the monitor
      // cannot hold a non-recursive lock across the step.
      rig.monitor.status_received(running_snapshot());
      if (succeeds) return {};
      return fail("Failed to start service");
    };
    EXPECT_EQ(rig.monitor.ensure_service_with_progress().has_value(), succeeds);
    EXPECT_EQ(describe(rig.monitor), "Connected");
    EXPECT_EQ(rig.monitor.ensure_phase(), EnsurePhase::Idle);
  }
}

TEST(ServiceMonitor, AnEnsureThatSucceedsWaitsForThePipeWhileTheServiceComesUp) {
  MonitorRig rig;
  rig.monitor.status_disconnected();
  ASSERT_TRUE(rig.monitor.ensure_service_with_progress());
  rig.run_state = R::Starting;
  rig.monitor.status_disconnected();
  // Repeated disconnects do not use up the wait; as long as the service is starting, the link
  // stays at Checking.
  rig.monitor.status_disconnected();
  EXPECT_EQ(describe(rig.monitor), "Checking");
  rig.monitor.status_received(running_snapshot());
  EXPECT_EQ(describe(rig.monitor), "Connected");
  EXPECT_EQ(rig.monitor.ensure_phase(), EnsurePhase::Idle);
  // An ensure that left the service stopped ends at the next failed open.
  ASSERT_TRUE(rig.monitor.ensure_service_with_progress());
  // This second step began while connected, so the link has shown Connected until the disconnect
  // below.
  rig.run_state = R::Stopped;
  rig.monitor.status_disconnected();
  EXPECT_EQ(describe(rig.monitor), "Disconnected Stopped");
  EXPECT_EQ(rig.monitor.ensure_phase(), EnsurePhase::Idle);
}

// The checks have an order: failed enforcement comes first, starting enforcement silences
// everything else, then a stopped driver, then failed rules. With driver {true, false} and failed
// rules, the text is therefore none while enforcement starts, but names the driver once that phase
// is absent.
TEST(ServiceProblemText, EachStateHasItsText) {
  using namespace records;
  constexpr const char* kStopped =
      "The Pivane service has stopped. Your rules are not being applied.";
  constexpr const char* kDriverStopped =
      "The Pivane driver has stopped. Your rules are not being applied.";
  // Passing no enforcement phase stands for a snapshot that lacks one; the table expects it to be
  // judged like EnforcementUp.
  auto connected = [](DriverStatus driver, RulesStatus rules,
                      std::optional<EnforcementPhase> enforcement) {
    return ServiceLinkState{LinkConnected{std::make_shared<const StatusSnapshot>(StatusSnapshot{
        .driver = driver, .rules = std::move(rules), .enforcement = std::move(enforcement)})}};
  };
  // Only the message reaches the text; the number does not appear in it.
  const RulesFailed failed{7, "Failed to add filter"};
  struct Case {
    std::string name;
    ServiceLinkState state;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"unknown", LinkUnknown{}, std::nullopt},
      {"checking", LinkChecking{}, std::nullopt},
      {"not installed", LinkDisconnected{ServiceRunState::NotInstalled},
       "The Pivane service is not installed. Your rules are not being applied."},
      {"running but unreachable", LinkDisconnected{ServiceRunState::Running},
       "The Pivane service is running but the app cannot reach it. Rules may still be enforced; if "
       "this "
       "persists, try restarting the service."},
      {"stopped", LinkDisconnected{ServiceRunState::Stopped}, kStopped},
      {"starting", LinkDisconnected{ServiceRunState::Starting}, kStopped},
      {"stopping", LinkDisconnected{ServiceRunState::Stopping}, kStopped},
      {"other", LinkDisconnected{ServiceRunState::Other}, kStopped},
      {"enforcement failed",
       connected({true, true}, failed, EnforcementFailed{"the driver is missing"}),
       "The Pivane driver didn't start: the driver is missing. Your rules are not being applied."},
      {"enforcement starting, rules failed",
       connected({true, false}, failed, EnforcementStarting{}), std::nullopt},
      {"up, driver stopped", connected({true, false}, RulesApplied{1}, EnforcementUp{}),
       kDriverStopped},
      {"absent, driver stopped, rules failed: the driver wins",
       connected({false, false}, failed, std::nullopt), kDriverStopped},
      {"installed is not consulted", connected({false, true}, RulesApplied{1}, EnforcementUp{}),
       std::nullopt},
      {"up, rules failed", connected({true, true}, failed, EnforcementUp{}),
       "The Pivane service could not apply your rules: Failed to add filter. Traffic may not be "
       "split-tunneled as configured."},
      {"absent, rules failed", connected({true, true}, failed, std::nullopt),
       "The Pivane service could not apply your rules: Failed to add filter. Traffic may not be "
       "split-tunneled as configured."},
      {"up, rules pending", connected({true, true}, RulesPending{}, EnforcementUp{}), std::nullopt},
      {"up, rules applied", connected({true, true}, RulesApplied{1}, EnforcementUp{}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a row without text requires no value at all, and an empty string
    // would fail it.
    EXPECT_EQ(service_problem_text(c.state), c.text);
  }
}

}  // namespace
}  // namespace pivane::core
