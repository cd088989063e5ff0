/*
 * Runs rule applies against a simulated machine and checks what each leaves behind: installed
 * filters, status, left-out groups, the rules known to the activity, and log lines. Many tests
 * apply once, change one thing and apply again, since the difference between the two results is
 * what counts. A network picture is taken first and handed to the apply, while a sync does both
 * and logs a block under its reason. The engine must be open before an apply can install anything.
 * The tests of the routing-table line skip this path and pass hand-built rules to the logging
 * call.
 */
#include "service/rules_sync.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/sim/sim_file_security.hpp"
#include "service/left_out_groups.hpp"
#include "service/logging.hpp"
#include "service/tests/sync_fixture.hpp"

namespace pivane::service {
namespace {

namespace fs = std::filesystem;
using testing::app_group;
using ::testing::HasSubstr;
using testing::SyncTest;

constexpr const char* kGone = R"(C:\Games\Gone.exe)";
// Starts the failure text when the new rules are refused and the earlier filters stay. The
// failures for a missing session or an unreadable network have texts of their own, without it.
constexpr const char* kKeptInForce = "Could not apply rules - the previous rules remain in force: ";

class RulesSync : public SyncTest {
 protected:
  // Uses EXPECT with an empty picture as fallback because the fatal ASSERT macros can't be used in
  // a function that returns a value. A failed refresh is still reported, and the test goes on
  // without reading an empty result.
  NetworkPicture picture() {
    auto taken = run(refresh_network_state(shared_));
    EXPECT_TRUE(taken);
    return taken ? std::move(*taken) : NetworkPicture{};
  }
  // Takes a new picture for each call, so the apply is not turned away as older than the last one.
  // The test of stale pictures calls apply_rules itself with pictures it keeps.
  ApplyOutcome apply() { return run(apply_rules(shared_, picture())); }
  // The sim machine's "Ethernet" adapter, or 0 when the picture has none.
  static std::uint64_t ethernet_of(const NetworkPicture& taken) {
    for (const auto& i : taken.snapshot.interfaces)
      if (i.adapter.name == "Ethernet") return i.adapter.luid;
    return 0;
  }
  // Lets sync_rules read the network itself. A test needs this when that reading is meant to fail,
  // because picture() would report it as an error of the test.
  void sync() { run(sync_rules(shared_, "rules.json changed")); }

  FileTime applied_at() {
    const auto now = status();
    const auto* applied = std::get_if<RulesApplied>(&now.rules);
    EXPECT_TRUE(applied);
    return applied ? applied->at_100ns : 0;
  }
  std::optional<std::string> failure() {
    const auto now = status();
    const auto* failed = std::get_if<RulesFailed>(&now.rules);
    if (!failed) return std::nullopt;
    return failed->message;
  }
  // Takes the adapter out together with the routes that name it, so no route is left through a
  // missing interface. The two lists name it under different keys.
  void drop_vpn() {
    edit_machine([](json::Json& m) {
      auto drop = [](json::Json& list, const char* key) {
        for (auto it = list.begin(); it != list.end();)
          it = (*it)[key] == "Work VPN" ? list.erase(it) : it + 1;
      };
      drop(m["adapters"], "friendly_name");
      drop(m["routes"], "interface");
    });
  }
  void drop_adapters() {
    edit_machine([](json::Json& m) {
      m["adapters"] = json::Json::array();
      m["routes"] = json::Json::array();
    });
  }
  // Whether the activity takes flows of each rule id.
  std::vector<bool> known_rules(const std::vector<std::uint32_t>& ids) {
    std::vector<bool> out;
    shared_->activity.with_store([&](activity::ActivityStore& s) {
      for (auto id : ids) out.push_back(s.knows_rule(id));
    });
    return out;
  }
  ActivitySnapshot activity() {
    ActivitySnapshot out;
    shared_->activity.with_store([&](activity::ActivityStore& s) { out = s.snapshot_activity(); });
    return out;
  }
};

// The first apply gives filters and one left-out group to compare with. Once the driver flag is
// off, the apply leaves the filters as they are but sets the status to pending and empties both
// left-out lists, so no group is shown as left out while the rules wait.
TEST_F(RulesSync, WithoutTheDriverTheApplyWaitsAndTouchesNoFilter) {
  open_engine();
  write_rules({app_group(1, testing::kBrowser), app_group(2, kGone)});
  ASSERT_EQ(apply(), ApplyOutcome::Applied);
  const auto filters = installed();
  ASSERT_FALSE(filters.empty());
  ASSERT_EQ(state().left_out.size(), 1u);

  state().driver_expected_running = false;
  EXPECT_EQ(apply(), ApplyOutcome::Deferred);
  EXPECT_TRUE(
      logged("INFO pivane_service::rules_sync: Driver is not running - rules will be applied when "
             "it starts"));
  EXPECT_EQ(status().rules, RulesStatus{RulesPending{}});
  EXPECT_TRUE(state().left_out.empty());
  EXPECT_TRUE(status().left_out.empty());
  EXPECT_EQ(installed(), filters);
  EXPECT_EQ(apply_outcome_text(ApplyOutcome::Deferred), "deferred (driver not running)");
}

// A missing file counts as an empty set of rules, not as a failure: the outcome is Applied and the
// filters go. A file that is there but can't be read fails the apply and keeps them.
TEST_F(RulesSync, AMissingRulesFileWithdrawsEveryRuleFilter) {
  open_engine();
  write_rules({app_group(1, testing::kBrowser), app_group(2, kGone)});
  ASSERT_EQ(apply(), ApplyOutcome::Applied);
  ASSERT_GT(engine_filters(), 0u);
  const FileTime first = applied_at();

  // Taken after the first apply, so it holds whatever that apply reset. The comparison below shows
  // that forgetting the rules doesn't erase their records.
  const auto before = activity();

  fs::remove(rules_file());
  EXPECT_EQ(apply(), ApplyOutcome::Applied);
  EXPECT_TRUE(logged(
      "WARN pivane_service::rules_sync: Could not read rules.json (The system cannot find the file "
      "specified. (os error 2)) - withdrawing all rules"));
  // The activity takes no more flows but keeps what it has.
  EXPECT_EQ(known_rules({10, 20}), (std::vector<bool>{false, false}));
  EXPECT_EQ(activity(), before);
  EXPECT_TRUE(installed().empty());
  EXPECT_EQ(engine_filters(), 0u);
  EXPECT_GT(applied_at(), first);
  EXPECT_TRUE(state().left_out.empty());
  EXPECT_TRUE(status().left_out.empty());
}

TEST_F(RulesSync, ARulesFileThatCannotBeReadKeepsTheRulesInForce) {
  open_engine();
  // Group 1 is enforced and group 2 is left out, so the checks after each spoiling cover both the
  // filters and the left-out list. Their rules have the ids 10 and 20.
  const std::vector<rules::RuleGroup> good = {app_group(1, testing::kBrowser), app_group(2, kGone)};
  write_rules(good);
  ASSERT_EQ(apply(), ApplyOutcome::Applied);
  const auto filters = installed();
  const auto count = engine_filters();
  const auto left_out = state().left_out;
  ASSERT_EQ(left_out.size(), 1u);

  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string cause;
  };
  const Case cases[] = {
      {"a folder in its place",
       [&] {
         fs::remove(rules_file());
         fs::create_directory(rules_file());
       },
       "Access is denied. (os error 5)"},
      {"caught halfway through an edit",
       [&] { std::ofstream(rules_file(), std::ios::trunc) << R"({"version": 4, "rule_gr)"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    EXPECT_EQ(apply(), ApplyOutcome::Failed);
    auto message = failure();
    ASSERT_TRUE(message);
    EXPECT_THAT(*message, ::testing::StartsWith(std::string(kKeptInForce) +
                                                "rules.json could not be read: " + c.cause));
    EXPECT_TRUE(logged("ERROR pivane_service::rules_sync: " + *message));
    EXPECT_EQ(installed(), filters);
    EXPECT_EQ(engine_filters(), count);
    EXPECT_EQ(known_rules({10, 20}), (std::vector<bool>{true, true}));
    EXPECT_EQ(state().left_out, left_out);
    EXPECT_EQ(status().left_out, left_out_status_list(left_out));

    // The first case leaves a folder here, which can't be opened for writing, so it is removed
    // before the file is written again. The same rules then give Unchanged: the failed apply did
    // not disturb what the next one compares with.
    fs::remove_all(rules_file());
    write_rules(good);
    EXPECT_EQ(apply(), ApplyOutcome::Unchanged);
  }
}

TEST_F(RulesSync, TheSameRulesTwiceChangeNothingAndKeepTheTime) {
  open_engine();
  write_rules({app_group(1, testing::kBrowser), app_group(2, kGone)});
  sync();
  ASSERT_EQ(apply_outcome_text(ApplyOutcome::Applied), "rules applied");
  const FileTime first = applied_at();
  const auto filters = installed();

  // Nothing of the status changes: rules, network, mirror and the same left-out group.
  watch_status();
  EXPECT_EQ(apply(), ApplyOutcome::Unchanged);
  EXPECT_EQ(apply_outcome_text(ApplyOutcome::Unchanged), "no change needed");
  EXPECT_EQ(applied_at(), first);
  EXPECT_EQ(installed(), filters);
  EXPECT_EQ(status().left_out, (std::vector<LeftOutGroup>{{2, LeftOutReason::ProgramMissing}}));
  // Watching began after the first sync, so zero means that the second apply woke no watcher, not
  // even with an equal status.
  EXPECT_EQ(status_wakes(), 0);
}

// Having nothing to install is still a success: the apply ends without filters, and the status
// says applied while it names the group whose program is missing.
TEST_F(RulesSync, AnOnlyGroupLeftOutInstallsAnEmptySet) {
  open_engine();
  write_rules({app_group(4, kGone, "Old game")});
  apply();
  EXPECT_TRUE(logged(
      "INFO pivane_service::left_out_groups: Leaving out the rules for \"Old game\" - its program "
      "isn't on this PC. They apply once that changes"));
  ASSERT_EQ(state().left_out.size(), 1u);
  EXPECT_EQ(state().left_out[0].label, "Old game");
  EXPECT_EQ(status().left_out, (std::vector<LeftOutGroup>{{4, LeftOutReason::ProgramMissing}}));
  EXPECT_TRUE(installed().empty());
  EXPECT_EQ(engine_filters(), 0u);
  EXPECT_TRUE(std::holds_alternative<RulesApplied>(status().rules));
}

TEST_F(RulesSync, AMemberWhosePathCannotBeCheckedIsShownLeftOutUntilItCanBe) {
  // The link leads out of the simulated drive to the host's temp folder. Looking up a path below
  // it gives error 123 rather than not found, so the apply can't tell whether the program exists.
  fs::create_directory_symlink(fs::temp_directory_path(), sim_.c("Outside"));
  open_engine();
  write_rules({app_group(1, R"(C:\Outside\tool.exe)"), app_group(2, testing::kBrowser)});
  EXPECT_EQ(apply(), ApplyOutcome::Applied);
  EXPECT_TRUE(
      logged("INFO pivane_service::left_out_groups: Leaving out the rules for \"tool.exe\" for now "
             "- whether "
             "'C:\\Outside\\tool.exe' is on this PC could not be checked (The filename, directory "
             "name, or volume label "
             "syntax is incorrect. (os error 123)). They are checked again every few seconds"));
  ASSERT_EQ(state().left_out.size(), 1u);
  // The state marks the failed check, while the status gives the same reason as for a program
  // known to be missing.
  EXPECT_TRUE(state().left_out[0].unchecked);
  EXPECT_EQ(status().left_out, (std::vector<LeftOutGroup>{{1, LeftOutReason::ProgramMissing}}));
  EXPECT_FALSE(installed().empty());

  // Once the path can be checked, the next apply enforces the group.
  fs::remove(sim_.c("Outside"));
  fs::create_directories(sim_.c("Outside"));
  std::ofstream(sim_.c("Outside/tool.exe")) << "MZ";
  // Read before the second apply, while the browser's filters are the ones installed. A larger set
  // afterwards shows that the other group was added.
  const auto browser_only = installed();
  EXPECT_EQ(apply(), ApplyOutcome::Applied);
  EXPECT_GT(installed().size(), browser_only.size());
}

TEST_F(RulesSync, PastTheFirstLeftOutGroupsOneLineCountsTheRest) {
  struct Case {
    std::size_t groups;
    std::size_t lines;
    std::optional<std::string> summary;
  };
  // Up to twenty groups get a line each. With 21 the last is counted instead of named, and with
  // 250 the count is 250 - 20 = 230.
  const Case cases[] = {
      {3, 3, std::nullopt},
      {20, 20, std::nullopt},
      {21, 20, "INFO pivane_service::left_out_groups: ... and 1 more groups left out"},
      {250, 20, "INFO pivane_service::left_out_groups: ... and 230 more groups left out"},
  };
  open_engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    std::vector<rules::RuleGroup> groups;
    for (std::uint32_t g = 1; g <= c.groups; ++g)
      groups.push_back(app_group(g, fmt::format(R"(C:\Games\Gone{}.exe)", g)));
    write_rules(groups);
    // The log grows through all cases, so the lines from before this apply are cut off; otherwise
    // the second case would count the 3 lines of the first as well.
    const auto before = lines().size();
    apply();
    const auto all = lines();
    const std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end());
    const auto leaving = std::count_if(fresh.begin(), fresh.end(), [](const std::string& l) {
      return l.starts_with("INFO pivane_service::left_out_groups: Leaving out the rules for ");
    });
    EXPECT_EQ(static_cast<std::size_t>(leaving), c.lines);
    const auto summaries = std::count_if(fresh.begin(), fresh.end(), [](const std::string& l) {
      return l.find("more groups left out") != std::string::npos;
    });
    EXPECT_EQ(summaries, c.summary ? 1 : 0);
    if (c.summary) {
      EXPECT_TRUE(logged(*c.summary));
    }
    // The status still names every one of them.
    EXPECT_EQ(status().left_out.size(), c.groups);
  }
}

TEST_F(RulesSync, ALargeRulesFileHandsItsMemoryBackAfterItsApplyAndTheNext) {
  constexpr const char* kHanded =
      "DEBUG pivane_service::rules_sync: Handed the memory of a large rules apply back to the "
      "system";
  struct Step {
    std::string name;
    std::size_t padding;  // spaces after the document
    long handed;          // lines so far
  };
  // An apply hands memory back when its own file is large or when the one before it was. The large
  // file adds the first line, the small file after it the second, and the next small file none, so
  // the running total stays at 2.
  const std::vector<Step> steps = {
      {"a small file", 0, 0},
      {"a large file", kLargeRulesFile, 1},
      {"the small file back", 0, 2},
      {"the small file again", 0, 2},
  };
  open_engine();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    write_rules({app_group(1, testing::kBrowser)});
    // JSON allows spaces after the document, so the file grows to the large size without a change
    // to its rules.
    std::ofstream(rules_file(), std::ios::binary | std::ios::app) << std::string(step.padding, ' ');
    EXPECT_NE(apply(), ApplyOutcome::Failed);
    const auto all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), kHanded), step.handed);
  }
}

TEST_F(RulesSync, AnUnreadableNetworkFailsTheSyncWithoutABlock) {
  open_engine();
  write_rules({app_group(1, testing::kBrowser)});
  drop_adapters();
  sync();
  EXPECT_TRUE(
      logged("ERROR pivane_service::rules_sync: Cannot apply rules - the network interfaces could "
             "not be read"));
  EXPECT_EQ(failure(), "could not capture network snapshot");
  EXPECT_TRUE(installed().empty());
  // The network is read before a block is opened, so this failure is logged outside one.
  for (const auto& r : log_->records()) {
    SCOPED_TRACE(r.line);
    EXPECT_FALSE(r.block);
  }
}

TEST_F(RulesSync, AnOlderPictureIsNeverAppliedOverANewerOne) {
  open_engine();
  write_rules({app_group(1, testing::kBrowser)});
  // Each refresh gives a higher sequence. The VPN is removed between the two so that the pictures
  // lead to different filters, without which the late apply below would prove nothing.
  auto older = picture();
  drop_vpn();
  auto newer = picture();
  ASSERT_LT(older.sequence, newer.sequence);

  ASSERT_EQ(run(apply_rules(shared_, older)), ApplyOutcome::Applied);
  const auto through_vpn = installed();
  ASSERT_EQ(run(apply_rules(shared_, newer)), ApplyOutcome::Applied);
  const auto without_vpn = installed();
  ASSERT_NE(without_vpn, through_vpn);
  const auto status_before = status();

  // The older picture's apply comes late, as one that refreshed before the other can.
  EXPECT_EQ(run(apply_rules(shared_, older)), ApplyOutcome::Unchanged);
  EXPECT_TRUE(
      logged(fmt::format("DEBUG pivane_service::rules_sync: Skipping network picture {}: the rules "
                         "already follow the newer picture {}",
                         older.sequence, newer.sequence)));
  EXPECT_EQ(installed(), without_vpn);
  EXPECT_EQ(status(), status_before);
  // The same picture again is no older.
  EXPECT_EQ(run(apply_rules(shared_, newer)), ApplyOutcome::Unchanged);
}

TEST_F(RulesSync, ACommittedApplyResetsTheConnectionsItMoves) {
  open_engine();
  write_rules({app_group(1, testing::kBrowser)});
  ASSERT_EQ(apply(), ApplyOutcome::Applied);
  EXPECT_TRUE(logged(
      "INFO pivane_service::wfp::teardown: Existing connections: 1 examined, 1 reset, 0 failed"));
  // The machine's own file is read as well as the log, to see that the connection is gone and not
  // just counted as reset.
  std::ifstream in(sim_.root().machine_file());
  EXPECT_TRUE(json::Json::parse(in)["tcp_connections"].empty());
  // The reset is activity of the rule that moved the connection.
  const auto records = activity().records;
  ASSERT_EQ(records.size(), 1u);
  // The program path as the teardown knows it: folded for comparing.
  EXPECT_EQ(records[0].key, (RecordKey{.rule_id = 10,
                                       .process = R"(C:\Program Files\Browser\Browser.exe)",
                                       .protocol = "TCP",
                                       .remote_ip = "140.82.121.4",
                                       .remote_port = 443,
                                       .decision = Decision::Reset}));
  EXPECT_EQ(records[0].count, 1u);
}

TEST_F(RulesSync, TheActivityFollowsTheRulesOfEachApplyThatSucceeded) {
  open_engine();
  write_rules({app_group(1, testing::kBrowser), app_group(2, kGone)});
  ASSERT_EQ(apply(), ApplyOutcome::Applied);
  // A group left out of this apply keeps its rules known.
  EXPECT_EQ(known_rules({10, 20, 30}), (std::vector<bool>{true, true, false}));
  // One record for each rule, so the next apply can show both results: the record of rule 20 goes
  // with its group, while that of rule 10 stays. A rules file that is missing altogether leaves
  // the records in place.
  shared_->activity.record_connection_reset(10, "", rules::Ipv4Addr{1}, 443);
  shared_->activity.record_connection_reset(20, "", rules::Ipv4Addr{1}, 443);

  write_rules({app_group(1, testing::kBrowser), app_group(3, testing::kGame)});
  ASSERT_EQ(apply(), ApplyOutcome::Applied);
  EXPECT_EQ(known_rules({10, 20, 30}), (std::vector<bool>{true, false, true}));
  const auto records = activity().records;
  EXPECT_TRUE(std::none_of(records.begin(), records.end(),
                           [](const ActivityRecord& r) { return r.key.rule_id == 20; }));
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const ActivityRecord& r) { return r.key.rule_id == 10; }));

  // Found up to date tells it again; an apply that did not run does not.
  shared_->activity.update_activity_rule_groups(std::vector<rules::RuleGroup>{});
  ASSERT_EQ(apply(), ApplyOutcome::Unchanged);
  EXPECT_EQ(known_rules({10, 20, 30}), (std::vector<bool>{true, false, true}));
  // Emptied again, so that a deferred apply that told the activity its rules would show up as true
  // below.
  shared_->activity.update_activity_rule_groups(std::vector<rules::RuleGroup>{});
  state().driver_expected_running = false;
  ASSERT_EQ(apply(), ApplyOutcome::Deferred);
  EXPECT_EQ(known_rules({10, 30}), (std::vector<bool>{false, false}));
}

TEST_F(RulesSync, ACompileErrorNamesItsWholeChain) {
  open_engine();
  write_rules({app_group(1, testing::kBrowser)});
  ASSERT_EQ(apply(), ApplyOutcome::Applied);
  const auto filters = installed();

  // The packaged app can't be resolved, and that fails the whole apply. Group 1 is valid but isn't
  // applied on its own; the filters of the earlier apply stay as they were.
  auto broken = testing::group_of(2, rules::PackagedApp{"X", ""});
  broken.rules.push_back(testing::via_vpn(20));
  write_rules({app_group(1, testing::kBrowser), broken});
  EXPECT_EQ(apply(), ApplyOutcome::Failed);
  auto message = failure();
  ASSERT_TRUE(message);
  EXPECT_THAT(*message, ::testing::StartsWith(kKeptInForce));
  EXPECT_THAT(*message,
              HasSubstr("Rule targets the packaged app 'X': The parameter is incorrect."));
  EXPECT_TRUE(logged("ERROR pivane_service::rules_sync: " + *message));
  EXPECT_EQ(installed(), filters);
  EXPECT_EQ(apply_outcome_text(ApplyOutcome::Failed), "FAILED");
}

TEST_F(RulesSync, WithoutASessionNothingIsInstalled) {
  write_rules({app_group(1, testing::kBrowser)});
  // The engine was not opened, so the flag is set by hand. Left off, the apply would end as
  // deferred before it came to look for a session.
  state().driver_expected_running = true;
  EXPECT_EQ(apply(), ApplyOutcome::Failed);
  EXPECT_TRUE(
      logged("ERROR pivane_service::rules_sync: Cannot apply rules - traffic steering is not "
             "initialised"));
  EXPECT_EQ(failure(), "WFP session not available");
}

TEST_F(RulesSync, SystemRoutedGroupsAreNamedByTheirAdapters) {
  const auto taken = picture();
  const std::uint64_t ethernet = ethernet_of(taken);
  ASSERT_NE(ethernet, 0u);

  rules::ResolvedRules resolved;
  // Rule 1199 has a known adapter, 1101 goes through the VPN, 5 won't be listed as automatic, and
  // 1102 has an adapter number that matches none in the picture. Until automatic ids are listed,
  // none of them is logged.
  auto group = testing::group_of(1, rules::AllOtherApps{});
  group.rules = {
      rules::Rule{.id = 1199, .action_type = rules::SystemRoutedAction{.observed_luid = ethernet}},
      testing::via_vpn(1101), rules::Rule{.id = 5, .action_type = rules::SystemRoutedAction{}},
      rules::Rule{.id = 1102, .action_type = rules::SystemRoutedAction{.observed_luid = 99}}};
  resolved.config.rule_groups = {group};
  const auto before = lines().size();
  log_system_routed_groups(resolved, taken.snapshot);
  EXPECT_EQ(lines().size(), before);

  // The count follows the automatic ids, and the names follow the adapters found: rule 1102 is
  // among the 3 but adds no name, and rule 5 adds neither.
  resolved.automatic_rule_ids = {1199, 1101, 1102};
  log_system_routed_groups(resolved, taken.snapshot);
  const auto all = lines();
  EXPECT_EQ(std::vector(all.begin() + before, all.end()),
            (std::vector<std::string>{
                "INFO pivane_service::rules_sync: Following the system routing table "
                "for 3 destination group(s) via Ethernet, Work VPN"}));
}

// However many groups follow the system's routes, their line names a few adapters and
// counts the rest, so a large rules file cannot make a line of megabytes on every apply.
TEST_F(RulesSync, TheSystemRoutedLineNamesTheFirstFewAdaptersAndCountsTheRest) {
  const auto taken = picture();
  const std::uint64_t ethernet = ethernet_of(taken);
  ASSERT_NE(ethernet, 0u);
  struct Case {
    std::uint32_t groups;
    std::string line;
  };
  // Five names is the limit. Equal names aren't merged, so 5 groups give Ethernet five times, 6
  // add "and 1 more", and 400 leave 400 - 5 = 395.
  const std::vector<Case> cases = {
      {5,
       "INFO pivane_service::rules_sync: Following the system routing table for 5 destination "
       "group(s) via Ethernet, Ethernet, Ethernet, Ethernet, Ethernet"},
      {6,
       "INFO pivane_service::rules_sync: Following the system routing table for 6 destination "
       "group(s) via Ethernet, Ethernet, Ethernet, Ethernet, Ethernet and 1 more"},
      {400,
       "INFO pivane_service::rules_sync: Following the system routing table for 400 "
       "destination group(s) via Ethernet, Ethernet, Ethernet, Ethernet, Ethernet and 395 "
       "more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    rules::ResolvedRules resolved;
    for (std::uint32_t id = 1; id <= c.groups; ++id) {
      auto group = testing::group_of(id, rules::AllOtherApps{});
      group.rules = {rules::Rule{
          .id = id, .action_type = rules::SystemRoutedAction{.observed_luid = ethernet}}};
      resolved.config.rule_groups.push_back(std::move(group));
      resolved.automatic_rule_ids.insert(id);
    }
    const auto before = lines().size();
    log_system_routed_groups(resolved, taken.snapshot);
    const auto all = lines();
    EXPECT_EQ(std::vector(all.begin() + before, all.end()), std::vector<std::string>{c.line});
  }
}

// The block lines go to the service log's file, set up once per process.
TEST_F(RulesSync, EachApplyIsOneBlockNamedByItsReasonAndEndedByItsOutcome) {
  std::filesystem::create_directories(sim_.c("ProgramData"));
  platform::sim::SimFileSecurity security(sim_.root());
  init_service_log(
      ServiceLogPlaces{*platform_.files, *platform_.environment, *platform_.clock, security, {}},
      false);
  const auto path = service_log_path();
  ASSERT_TRUE(path && path->starts_with(R"(C:\ProgramData\Pivane\)")) << path.value_or("none");

  sync();  // no driver
  open_engine();
  write_rules({app_group(1, testing::kBrowser)});
  sync();
  run(sync_rules(shared_, "\"Browser\" is back"));
  // A folder in place of the file makes this apply fail after its block has opened, so the block
  // still gets its end line, with FAILED.
  fs::remove(rules_file());
  fs::create_directory(rules_file());
  sync();
  // Without adapters the sync fails before it opens a block, so the five syncs leave four blocks,
  // which is eight lines.
  drop_adapters();
  sync();

  std::ifstream in(sim_.c("ProgramData/Pivane/pivane-service.log"));
  std::vector<std::string> frames;
  const std::regex number("#[0-9]+"), elapsed(" in [0-9]+ ms");
  for (std::string l; std::getline(in, l);) {
    // Ordinary log lines are skipped. The dashes that fill the end of a block line are then cut
    // one whole character at a time, since each takes several bytes in UTF-8.
    if (!l.starts_with("──── #")) continue;
    while (l.ends_with("─")) l.resize(l.size() - std::string_view("─").size());
    // The cut leaves the space before the dashes. With that gone and the varying numbers replaced,
    // a line with "#12 done ─ rules applied in 7 ms ────" ends up with "#n done ─ rules applied in
    // t ms".
    if (l.ends_with(' ')) l.pop_back();
    frames.push_back(std::regex_replace(std::regex_replace(l, number, "#n"), elapsed, " in t ms"));
  }
  EXPECT_EQ(frames, (std::vector<std::string>{
                        "──── #n rules apply ─ rules.json changed",
                        "──── #n done ─ deferred (driver not running) in t ms",
                        "──── #n rules apply ─ rules.json changed",
                        "──── #n done ─ rules applied in t ms",
                        "──── #n rules apply ─ \"Browser\" is back",
                        "──── #n done ─ no change needed in t ms",
                        "──── #n rules apply ─ rules.json changed",
                        "──── #n done ─ FAILED in t ms",
                    }));
}

}  // namespace
}  // namespace pivane::service
