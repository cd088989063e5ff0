/*
 * Puts a table of link states through build_status_view and compares whole views, so that title,
 * sentence and checklist are fixed together. every_case() supplies the rows and both tests build
 * it afresh: the first compares each view with the alert its row expects, the second writes the
 * same views with append_status_view and compares the distinct texts with a golden file. A new row
 * therefore reaches both tests, and changes the golden comparison if its JSON is new. The expected
 * checklists come from checks(), which gives out its labels by position.
 */
#include "app/core/view_model/status_view.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/tests/golden.hpp"

namespace pivane::core {
namespace {

using records::EnforcementFailed;
using records::EnforcementStarting;
using records::EnforcementUp;
using records::RulesApplied;
using records::RulesFailed;
using records::RulesPending;

// Wraps the three parts in a shared, read-only snapshot. A nullopt enforcement makes a snapshot
// without that part, which the table tests apart from EnforcementUp.
ServiceLinkState connected(records::DriverStatus driver, records::RulesStatus rules,
                           std::optional<records::EnforcementPhase> enforcement) {
  return LinkConnected{std::make_shared<const records::StatusSnapshot>(records::StatusSnapshot{
      .driver = driver, .rules = std::move(rules), .enforcement = std::move(enforcement)})};
}

constexpr records::DriverStatus kRunning{.installed = true, .running = true};
constexpr records::DriverStatus kStopped{.installed = true, .running = false};
// The two flags are independent, so running without installed can be built too; the last row of
// the table does so inline.
constexpr records::DriverStatus kMissing{.installed = false, .running = false};

struct Case {
  // Names the row in a failure trace and also starts its line in the golden text, so a new wording
  // here can change that comparison.
  const char* label;
  ServiceLinkState state;
  // nullopt means that the state must raise no alert.
  std::optional<StatusAlert> alert;
};

// The size of the list so far picks the next label, so {true, false} gives "Service connected"
// passed and "Driver installed" failed, with nothing after them. A short list is thus how a row
// expects the later checks to be absent. Give at most four values: kLabels has four entries and
// the index is not checked.
std::vector<StatusCheck> checks(std::initializer_list<bool> oks) {
  static const char* const kLabels[] = {"Service connected", "Driver installed", "Driver running",
                                        "Rules applied"};
  std::vector<StatusCheck> out;
  for (bool ok : oks) out.push_back({kLabels[out.size()], ok});
  return out;
}

std::vector<Case> every_case() {
  const std::string stopped = "The Pivane service has stopped. Your rules are not being applied.";
  const std::string driver_stopped =
      "The Pivane driver has stopped. Your rules are not being applied.";
  // The x here and the y below are the reasons carried by EnforcementFailed{"x"} and
  // RulesFailed{1, "y"} in the rows, so a view that drops or swaps a reason fails.
  const std::string driver_failed =
      "The Pivane driver didn't start: x. Your rules are not being applied.";
  const std::string rules_failed =
      "The Pivane service could not apply your rules: y. Traffic may not be split-tunneled as "
      "configured.";
  // Shared by Stopped, Starting, Stopping and Other: a service on its way up or down is expected
  // to read just like a stopped one.
  const StatusAlert service_stopped{"Service stopped", stopped, checks({false})};
  return {
      {"unknown", LinkUnknown{}, std::nullopt},
      {"checking", LinkChecking{}, std::nullopt},
      {"not installed", LinkDisconnected{ServiceRunState::NotInstalled},
       StatusAlert{"Service not installed",
                   "The Pivane service is not installed. Your rules are not being applied.",
                   checks({false})}},
      {"running but unreachable", LinkDisconnected{ServiceRunState::Running},
       StatusAlert{"Service unreachable",
                   "The Pivane service is running but the app cannot reach it. Rules may still be "
                   "enforced; if this persists, try restarting the service.",
                   checks({false})}},
      {"stopped", LinkDisconnected{ServiceRunState::Stopped}, service_stopped},
      {"starting", LinkDisconnected{ServiceRunState::Starting}, service_stopped},
      {"stopping", LinkDisconnected{ServiceRunState::Stopping}, service_stopped},
      {"in another state", LinkDisconnected{ServiceRunState::Other}, service_stopped},
      {"enforcement starting, whatever the driver says",
       connected(kMissing, RulesFailed{1, "y"}, EnforcementStarting{}), std::nullopt},
      {"driver failed to start, running",
       connected(kRunning, RulesApplied{1}, EnforcementFailed{"x"}),
       StatusAlert{"Driver didn't start", driver_failed, checks({true, true, true, true})}},
      {"driver failed to start, rules failed too",
       connected(kRunning, RulesFailed{1, "y"}, EnforcementFailed{"x"}),
       StatusAlert{"Driver didn't start", driver_failed, checks({true, true, true, false})}},
      {"driver failed to start, stopped",
       connected(kStopped, RulesPending{}, EnforcementFailed{"x"}),
       StatusAlert{"Driver didn't start", driver_failed, checks({true, true, false})}},
      {"driver failed to start, not installed",
       connected(kMissing, RulesPending{}, EnforcementFailed{"x"}),
       StatusAlert{"Driver didn't start", driver_failed, checks({true, false})}},
      {"up, rules pending", connected(kRunning, RulesPending{}, EnforcementUp{}), std::nullopt},
      {"up, rules applied", connected(kRunning, RulesApplied{1}, EnforcementUp{}), std::nullopt},
      {"up, rules failed", connected(kRunning, RulesFailed{1, "y"}, EnforcementUp{}),
       StatusAlert{"Rules failed", rules_failed, checks({true, true, true, false})}},
      {"up, driver stopped", connected(kStopped, RulesApplied{1}, EnforcementUp{}),
       StatusAlert{"Driver stopped", driver_stopped, checks({true, true, false})}},
      {"up, driver not installed", connected(kMissing, RulesPending{}, EnforcementUp{}),
       StatusAlert{"Driver not installed", driver_stopped, checks({true, false})}},
      {"no enforcement part, driver not installed",
       connected(kMissing, RulesPending{}, std::nullopt),
       StatusAlert{"Driver not installed", driver_stopped, checks({true, false})}},
      {"no enforcement part, healthy", connected(kRunning, RulesApplied{1}, std::nullopt),
       std::nullopt},
      {"no enforcement part, rules failed", connected(kRunning, RulesFailed{1, "y"}, std::nullopt),
       StatusAlert{"Rules failed", rules_failed, checks({true, true, true, false})}},
      // Not installed is tested before running, however odd the pair.
      {"running but not installed, rules failed",
       connected({.installed = false, .running = true}, RulesFailed{1, "y"}, EnforcementUp{}),
       StatusAlert{"Driver not installed", rules_failed, checks({true, false})}},
  };
}

TEST(StatusView, EveryLinkStateAndSnapshot) {
  for (const Case& c : every_case()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(build_status_view(c.state), StatusView{c.alert});
  }
}

// A text already written is skipped, so each distinct one stands once, under the label of the
// first row that gave it. The four states that share service_stopped end up as one line headed
// "stopped", and the rows without an alert as one headed "unknown". The order of the rows
// therefore matters.
TEST(StatusView, TheRecordsOfEachDistinctAlert) {
  std::string out;
  std::vector<std::string> written;
  for (const Case& c : every_case()) {
    std::string json;
    append_status_view(json, build_status_view(c.state));
    if (std::find(written.begin(), written.end(), json) != written.end()) continue;
    written.push_back(json);
    out += std::string(c.label) + ": " + json + "\n";
  }
  // Compared as one text, so a missing, extra or moved line fails as well as a changed one.
  EXPECT_EQ(out, testing::golden("status-views.txt"));
}

}  // namespace
}  // namespace pivane::core
