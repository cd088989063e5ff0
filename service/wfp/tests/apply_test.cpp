/*
 * Tests how a rule configuration is brought into force: apply_filter_set compiles it,
 * install_filter_set changes just what differs from the installed filters inside one transaction,
 * and a teardown callback then deals with existing connections. The fixture replaces that callback
 * with a recorder, so tests can see when it ran and with which old and new rules. State is
 * compared in several places that have to agree: the engine's objects, their committed mirror, the
 * installed map keyed by filter hash, and applied_config. Faults put into the machine file check
 * that a failed apply leaves these as they were.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "common/steering_keys.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/tests/engine_fixture.hpp"

namespace pivane::service::wfp {
namespace {

namespace fwp = platform::fwp;

rules::RulesConfig config_of(std::vector<rules::RuleGroup> groups) {
  return rules::RulesConfig{.rule_groups = std::move(groups)};
}

// One recorded call of the teardown. The configurations are copied because the callback receives a
// reference and a pointer; an empty previous stands for a null pointer.
struct TeardownCall {
  rules::RulesConfig new_rules;
  std::optional<rules::RulesConfig> previous;
};

class ApplyTest : public testing::EngineTest {
 protected:
  // The result is true when the apply changed something and false when the filters were already in
  // place. The sources and the snapshot are read from the fixture at each call, so a test can
  // alter the network between two applies.
  Result<bool> apply(const rules::RulesConfig& config) {
    return apply_filter_set(*engine_, config, sources_, snapshot_, ports(), teardown_);
  }
  // The faults stay in the machine file across calls until null is passed, which erases them.
  void set_faults(json::Json faults) {
    platform::sim::testing::edit_machine(sim_.root(), [&](json::Json& m) {
      if (faults.is_null())
        m.erase("filtering_faults");
      else
        m["filtering_faults"] = faults;
    });
  }
  // What the engine committed, as its mirror in the root shows it.
  platform::sim::InstalledObjects committed() {
    auto objects = platform::sim::read_installed_objects(sim_.root());
    EXPECT_TRUE(objects) << objects.error().chain();
    return objects.value_or(platform::sim::InstalledObjects{});
  }
  // Returns the log from a position noted earlier, or nothing if the log has not grown past it.
  std::vector<std::string> lines_from(std::size_t first) {
    auto lines = log_->lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())),
            lines.end()};
  }
  // Maps each filter's hash to the id the engine gave it. Comparing two of these maps shows a
  // filter that was deleted and added again, since its hash stays the same while its id changes.
  std::map<std::uint64_t, std::uint64_t> installed_ids() {
    std::map<std::uint64_t, std::uint64_t> out;
    for (const auto& [h, entry] : engine_->installed) out[h] = entry.filter_id;
    return out;
  }

  std::vector<TeardownCall> teardowns_;
  std::optional<Error> teardown_error_;
  // The call is recorded before the error is returned, so a teardown that is told to fail still
  // counts as one that ran.
  TeardownMoved teardown_ = [this](const rules::RulesConfig& new_rules,
                                   const rules::RulesConfig* previous, const Ipv4SourceMap&,
                                   const network::NetworkSnapshot&) -> Result<> {
    teardowns_.push_back({new_rules, previous ? std::optional(*previous) : std::nullopt});
    if (teardown_error_) return fail(*teardown_error_);
    return {};
  };
};

constexpr std::string_view kEngine = "INFO pivane_service::wfp::engine: ";

TEST_F(ApplyTest, ACommittedApplyMovesConnectionsAndRecordsTheRules) {
  const auto browser = config_of(browser_via_tunnel());
  // A second configuration that differs in its program, used to force a real change between two
  // applies of the browser rules.
  const auto game = config_of(program_via_tunnel(R"(C:\Games\Game.exe)"));

  auto first = apply(browser);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(*first);
  // Checked with ASSERT because the vector is indexed right after.
  ASSERT_EQ(teardowns_.size(), 1u);
  EXPECT_EQ(teardowns_[0].new_rules, browser);
  EXPECT_FALSE(teardowns_[0].previous);  // nothing was in force before
  EXPECT_EQ(engine_->applied_config, browser);
  EXPECT_EQ(committed().filters.size(), 13u);
  EXPECT_EQ(
      log_->lines().back(),
      fmt::format("{}Filters updated: 13 added, 0 removed, 0 unchanged (13 in place)", kEngine));

  // The same rules again: nothing to do, nobody reset.
  auto again = apply(browser);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(teardowns_.size(), 1u);
  EXPECT_EQ(log_->lines().back(),
            fmt::format("{}Already up to date - 13 filters in place, nothing to change", kEngine));

  // value_or(false) folds an error and an unchanged result into one failure, so this passes only
  // if the apply both succeeded and changed something.
  ASSERT_TRUE(apply(game).value_or(false));
  ASSERT_EQ(teardowns_.size(), 2u);
  // The previous rules come from applied_config, which the repeated apply in between left at the
  // browser rules.
  EXPECT_EQ(teardowns_[1].previous, browser);
  EXPECT_EQ(engine_->applied_config, game);

  // A teardown that fails is a warning; the rules stand and count as applied.
  teardown_error_ = Error("access denied").context("Failed to read the TCP table");
  // The teardown runs after the commit, so its failure can no longer undo the filters and must not
  // turn the apply into an error. The warning prints the context first and the cause after it.
  auto warned = apply(browser);
  ASSERT_TRUE(warned);
  EXPECT_TRUE(*warned);
  EXPECT_EQ(log_->lines().back(),
            "WARN pivane_service::wfp::engine: Could not move existing TCP connections (new rules "
            "still apply): Failed "
            "to read the TCP table: access denied");
  EXPECT_EQ(engine_->applied_config, browser);
}

TEST_F(ApplyTest, NoRulesWithdrawEveryFilterInOneCommit) {
  const auto browser = config_of(browser_via_tunnel());
  ASSERT_TRUE(apply(browser));
  // Taken while the 13 filters are installed, for comparison after the refused commit.
  const auto before = engine_state();
  const auto from = log_->lines().size();

  // Refused at the commit, nothing is gone: the deletes were all inside one transaction.
  set_faults({{"commit_error", fwp::kSessionAborted}});
  auto refused = apply(rules::RulesConfig{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "FwpmTransactionCommit0 failed: 0x80320010");
  EXPECT_EQ(engine_state(), before);
  EXPECT_EQ(committed().filters.size(), 13u);

  set_faults(nullptr);
  // The same call as before, now without the fault: the refused attempt must not have marked the
  // filters as gone, or there would be nothing left to remove here.
  auto withdrawn = apply(rules::RulesConfig{});
  ASSERT_TRUE(withdrawn) << withdrawn.error().chain();
  EXPECT_TRUE(*withdrawn);
  EXPECT_TRUE(engine_->installed.empty());
  EXPECT_TRUE(committed().filters.empty());
  EXPECT_TRUE(committed().provider_contexts.empty());
  const auto lines = lines_from(from);
  // Guards the index two from the end just below.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            fmt::format("{}No rules configured - no traffic will be steered", kEngine));
  EXPECT_EQ(
      lines.back(),
      fmt::format("{}Filters updated: 0 added, 13 removed, 0 unchanged (0 in place)", kEngine));
  // Two calls, not three: the refused apply must not have touched the connections. They were made
  // for the browser rules and for their withdrawal.
  ASSERT_EQ(teardowns_.size(), 2u);
  EXPECT_EQ(teardowns_[1].previous, browser);
  EXPECT_TRUE(teardowns_[1].new_rules.rule_groups.empty());

  // Applying no rules to an engine without filters is an unchanged apply, not a new withdrawal.
  auto still_none = apply(rules::RulesConfig{});
  ASSERT_TRUE(still_none);
  EXPECT_FALSE(*still_none);
  EXPECT_EQ(log_->lines().back(),
            fmt::format("{}Already up to date - 0 filters in place, nothing to change", kEngine));
}

// Withdrawing the rules directly, without an apply, must still be remembered, because the next
// apply compares connections against the rules last in force.
TEST_F(ApplyTest, AWithdrawalLeavesNoRulesInForce) {
  const auto browser = config_of(browser_via_tunnel());
  ASSERT_TRUE(apply(browser));
  remove_rule_filters(*engine_);
  EXPECT_EQ(
      log_->lines().back(),
      fmt::format("{}Rules withdrawn - 13 filters removed, traffic no longer steered", kEngine));
  EXPECT_TRUE(engine_->installed.empty());
  EXPECT_TRUE(committed().filters.empty());
  // An empty configuration is recorded rather than no configuration at all. The next apply hands
  // it on as the previous rules, whereas an empty optional would tell the teardown that nothing
  // was applied before.
  ASSERT_TRUE(engine_->applied_config);
  EXPECT_TRUE(engine_->applied_config->rule_groups.empty());

  // Nothing left: a second withdrawal says nothing.
  const auto count = log_->lines().size();
  remove_rule_filters(*engine_);
  EXPECT_EQ(log_->lines().size(), count);

  // Connections opened meanwhile were steered by nothing, and are judged so.
  ASSERT_TRUE(apply(browser).value_or(false));
  ASSERT_EQ(teardowns_.size(), 2u);
  ASSERT_TRUE(teardowns_[1].previous);
  EXPECT_TRUE(teardowns_[1].previous->rule_groups.empty());
}

// Compiling comes before the engine is changed, so an invalid configuration leaves filters,
// connections and the recorded rules alone, and logs nothing.
TEST_F(ApplyTest, ACompileErrorIsReturnedAsItIsAndChangesNothing) {
  ASSERT_TRUE(apply(config_of(browser_via_tunnel())));
  const auto before = engine_state();
  const auto from = log_->lines().size();
  rules::Rule rule{.id = 2,
                   .action_type = rules::DivertAction{.matches = {rules::AllOtherTraffic{}}}};
  // Each of the two groups claims the apps that no other group names; only one group may do that,
  // so the compile must fail.
  auto twice = config_of(
      {rules::RuleGroup{.id = 2, .group_match_type = rules::AllOtherApps{}, .rules = {rule}},
       rules::RuleGroup{.id = 3, .group_match_type = rules::AllOtherApps{}, .rules = {rule}}});
  auto r = apply(twice);
  ASSERT_FALSE(r);
  // The whole chain is compared, so a context added around the compile error would make this fail.
  EXPECT_EQ(r.error().chain(), "Multiple AllOtherApps rule groups found");
  EXPECT_EQ(engine_state(), before);
  EXPECT_EQ(teardowns_.size(), 1u);
  EXPECT_EQ(engine_->applied_config, config_of(browser_via_tunnel()));
  EXPECT_TRUE(lines_from(from).empty());
}

// One fault, the configuration applied under it, and the texts it must produce. The expressions
// have to match a whole text and not a part of it, which is why literal parentheses are escaped.
struct FailureCase {
  const char* what;
  json::Json faults;
  bool withdraw_all;    // apply no rules instead of the other program's
  std::string error;    // a regular expression over the outermost text
  const char* warning;  // one more line the failure logs, as a regular expression, or none
};

TEST_F(ApplyTest, AFailedApplyLeavesThePreviousSetInForce) {
  const auto browser = config_of(browser_via_tunnel());
  const auto game = config_of(program_via_tunnel(R"(C:\Games\Game.exe)"));
  // The other program's outbound-transport filters are this one's too; its new flow-established
  // filters refresh them after the adds, so the last add is the last of those.
  const auto game_specs = compile(game.rule_groups);
  ASSERT_TRUE(apply(browser));
  // Collects the game's filters that the browser rules have already installed, in the order of the
  // compile. Sharing is decided by hash, so a filter counts as shared when the engine would keep
  // it.
  std::vector<std::string> shared;
  for (const auto& spec : game_specs)
    if (engine_->installed.contains(hash_filter_spec(spec))) shared.push_back(spec.name);
  ASSERT_FALSE(shared.empty());
  const std::string last = shared.back();
  // The fault below is chosen by filter name. The name has to be unique in the set, or an earlier
  // add would be refused and the test would no longer cover a failure at the very end.
  ASSERT_EQ(std::count_if(game_specs.begin(), game_specs.end(),
                          [&](const auto& s) { return s.name == last; }),
            1);
  const std::string refused_last = fmt::format(
      R"(Failed to apply filters \(rolled back, previous set intact\): Failed to add filter '{}': 0x80320025)",
      last);

  // The first two cases fail inside the transaction, the third at its commit. The fourth withdraws
  // all rules, because that removes the filters that own a context and so reaches the context
  // delete. Filter ids and context keys are not known beforehand, hence the patterns.
  const FailureCase cases[] = {
      {"the last add is refused",
       {{"add_filter_errors", {{last, fwp::kInvalidWeight}}}},
       false,
       refused_last,
       nullptr},
      {"a delete is refused",
       {{"delete_filter_error", fwp::kInUse}},
       false,
       R"(Failed to apply filters \(rolled back, previous set intact\): Failed to delete filter ID \d+: 0x8032000a)",
       nullptr},
      {"the commit is refused",
       {{"commit_error", fwp::kSessionAborted}},
       false,
       R"(FwpmTransactionCommit0 failed: 0x80320010)",
       nullptr},
      // Only a warning for the apply, but a failed call spoils the transaction's commit.
      {"a context delete fails inside the transaction",
       {{"delete_context_error", fwp::kInvalidParameter}},
       true,
       R"(FwpmTransactionCommit0 failed: 0x8032000f)",
       R"(WARN pivane_service::wfp::provider_context: FwpmProviderContextDeleteByKey0 failed for key [0-9A-F-]{36}: 0x80070057)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Captured in each pass, before the fault is set, so that the comparison covers this one
    // failure alone.
    const auto before = engine_state();
    const auto mirrored = committed();
    const auto ids = installed_ids();
    const auto from = log_->lines().size();
    set_faults(c.faults);
    auto r = apply(c.withdraw_all ? rules::RulesConfig{} : game);
    ASSERT_FALSE(r);
    // Only the outermost message is matched, not the chain, and the actual text is printed when it
    // differs.
    EXPECT_TRUE(std::regex_match(r.error().message(), std::regex(c.error))) << r.error().message();
    if (c.warning) {
      const auto lines = lines_from(from);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return std::regex_match(l, std::regex(c.warning));
      }));
    }
    // The live engine, the committed mirror, the ids, the recorded rules and the number of
    // teardowns are all compared, since a rollback that misses one of them would mislead the next
    // apply. The teardown count stays at the 1 of the first browser apply.
    EXPECT_EQ(engine_state(), before);
    EXPECT_EQ(committed(), mirrored);
    EXPECT_EQ(installed_ids(), ids);
    EXPECT_EQ(engine_->applied_config, browser);
    EXPECT_EQ(teardowns_.size(), 1u);
    // The transaction was ended: the session begins the next one at once.
    ASSERT_EQ(engine_->session().begin_transaction(), 0u);
    ASSERT_EQ(engine_->session().abort_transaction(), 0u);
    // Cleared at the end of the pass, so the next pass captures its state without a fault and the
    // final apply can succeed.
    set_faults(nullptr);
  }
  // And the apply goes through once the engine lets it.
  ASSERT_TRUE(apply(game).value_or(false));
  // Filters of the browser rules that the game does not share must be gone, so the total equals
  // the size of the game's own set.
  EXPECT_EQ(committed().filters.size(), game_specs.size());
}

// An edit of the compiled list and the counts it must lead to, in the order added, removed,
// unchanged, refreshed.
struct DiffCase {
  const char* what;
  std::function<void(std::vector<FilterSpec>&)> change;
  FilterSetChange expected;
};

bool has_context(const FilterSpec& s) { return s.context_payload.has_value(); }

// The same filter one weight step lower: a new one at the same layer.
FilterSpec one_below(FilterSpec spec) {
  // The weight is part of what identifies a filter, so the copy gets a hash of its own and is
  // installed beside the original. The spec is taken by value and the original keeps its weight.
  spec.weight -= 1;
  return spec;
}

TEST_F(ApplyTest, OnlyWhatDiffersIsTouched) {
  const auto base = compile(browser_via_tunnel());
  ASSERT_EQ(base.size(), 13u);
  // Returns an index instead of an iterator, because the edits work on copies of base. If nothing
  // matches, the index is base.size().
  const auto first_with = [&](auto pred) {
    return static_cast<std::size_t>(std::find_if(base.begin(), base.end(), pred) - base.begin());
  };
  const std::size_t redirect = first_with(has_context);
  const std::size_t flow =
      first_with([](const FilterSpec& s) { return s.layer == fwp::kLayerAleFlowEstablishedV4; });
  const std::size_t auth =
      first_with([](const FilterSpec& s) { return s.layer == fwp::kLayerAleAuthConnectV4; });
  ASSERT_LT(flow, base.size());

  // A refreshed filter still counts as unchanged: its hash stays, but it is deleted and added
  // again. So one new flow-established filter gives 1 added, 13 unchanged and 13 refreshed. A
  // moved weight counts twice, as 1 removed and 1 added, while a new name or description counts as
  // no change.
  const DiffCase cases[] = {
      {"names and descriptions only",
       [](auto& l) {
         for (auto& s : l) {
           s.name += " (renamed)";
           s.description = "other";
         }
       },
       {0, 0, 13, 0}},
      {"one removed",
       [&](auto& l) { l.erase(l.begin() + static_cast<std::ptrdiff_t>(redirect)); },
       {0, 1, 12, 0}},
      {"one auth-connect filter added",
       [&](auto& l) { l.push_back(one_below(l[auth])); },
       {1, 0, 13, 0}},
      {"one flow-established filter added",
       [&](auto& l) { l.push_back(one_below(l[flow])); },
       {1, 0, 13, 13}},
      {"a weight moved", [&](auto& l) { l[auth].weight -= 1; }, {1, 1, 12, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from the same 13 filters, whatever the case before it left behind. On the
    // first pass there is nothing to remove.
    remove_rule_filters(*engine_);
    ASSERT_TRUE(install_filter_set(*engine_, base));
    const auto before = engine_->installed;
    // Records the name each filter has in the engine, found through its id and stored under its
    // hash, to show later that a rename in the wanted list did not reach the engine.
    std::map<std::uint64_t, std::u16string> names;
    for (const auto& f : engine_state().filters)
      for (const auto& [h, entry] : before)
        if (entry.filter_id == f.filter_id) names[h] = f.name;
    auto wanted = base;
    c.change(wanted);
    const auto from = log_->lines().size();

    auto change = install_filter_set(*engine_, wanted);
    ASSERT_TRUE(change) << change.error().chain();
    EXPECT_EQ(change->added, c.expected.added);
    EXPECT_EQ(change->removed, c.expected.removed);
    EXPECT_EQ(change->unchanged, c.expected.unchanged);
    EXPECT_EQ(change->refreshed, c.expected.refreshed);

    // The engine holds exactly the bookkeeping's filters and contexts, no more.
    const auto state = engine_state();
    // Comparing sets in both directions catches a filter or context left behind in the engine as
    // well as an entry in the bookkeeping with nothing behind it.
    std::set<std::uint64_t> engine_ids, booked_ids;
    std::set<Guid> engine_contexts, booked_contexts;
    for (const auto& f : state.filters) engine_ids.insert(f.filter_id);
    for (const auto& x : state.contexts) engine_contexts.insert(x.key);
    for (const auto& [h, entry] : engine_->installed) {
      booked_ids.insert(entry.filter_id);
      if (entry.context_key) booked_contexts.insert(*entry.context_key);
    }
    EXPECT_EQ(engine_ids, booked_ids);
    EXPECT_EQ(engine_contexts, booked_contexts);
    // Filters that stay keep their id, name and context, unless refreshed.
    for (const auto& [h, entry] : before) {
      auto now = engine_->installed.find(h);
      // A filter that the case removed has no entry any more, and there is nothing to compare.
      if (now == engine_->installed.end()) continue;
      if (c.expected.refreshed == 0) {
        EXPECT_EQ(now->second.filter_id, entry.filter_id);
        EXPECT_EQ(now->second.context_key, entry.context_key);
        auto f = std::find_if(state.filters.begin(), state.filters.end(),
                              [&](const auto& x) { return x.filter_id == entry.filter_id; });
        ASSERT_NE(f, state.filters.end());
        EXPECT_EQ(f->name, names[h]);
      } else {
        // A refresh must produce a new id and, for a filter that has a context, a new context as
        // well; a filter without one must not gain one.
        EXPECT_NE(now->second.filter_id, entry.filter_id);
        EXPECT_EQ(now->second.context_key.has_value(), entry.context_key.has_value());
        if (entry.context_key) {
          EXPECT_NE(now->second.context_key, entry.context_key);
        }
      }
    }
    const auto lines = lines_from(from);
    // The line about re-checked flows comes last when there was a refresh. An apply without
    // changes must log exactly one line. The remaining cases are not checked for their log.
    if (c.expected.refreshed > 0) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(),
                fmt::format("{}Existing UDP flows re-checked against the new rules ({} refreshed)",
                            kEngine, c.expected.refreshed));
    } else if (!change->changed()) {
      EXPECT_EQ(lines,
                (std::vector<std::string>{fmt::format(
                    "{}Already up to date - 13 filters in place, nothing to change", kEngine)}));
    }
  }
}

// One engine applying change after change keeps its compile between them; what it installs
// and what it records as changed are what a fresh compile of each configuration asks for.
TEST_F(ApplyTest, AppliesThroughTheKeptCompileInstallWhatAFreshCompileWants) {
  const auto browser = browser_via_tunnel();
  // The configurations build on each other, so each step differs from the one before by a single
  // edit. The second group gets its own id, since both helpers build a group independently.
  auto two = browser;
  two.push_back(program_via_tunnel(R"(C:\Games\Game.exe)")[0]);
  two.back().id = 2;
  auto renamed = two;
  renamed[1].name = "Game";
  auto moved = renamed;
  moved[0].rules.push_back(
      rules::Rule{.id = 7,
                  .action_type = rules::SystemRoutedAction{
                      0, {rules::RemoteIpv4Subnet{{*rules::parse_ipv4("10.9.0.0"), 16}}}}});

  // One apply in the sequence. network_changes alters the tunnel's address first, and commits is
  // whether the apply is expected to change anything.
  struct Step {
    const char* name;
    std::vector<rules::RuleGroup> groups;
    bool network_changes = false;
    bool commits = true;
  };
  // Renaming a group changes no filter, so that step must report no commit. The last step repeats
  // the rules of the step before it, which means its commit can only come from the new address.
  const std::vector<Step> steps = {
      {"the first apply", browser},
      {"a group added", two},
      {"a group renamed", renamed, false, false},
      {"a rule that moves the weights of the group after it", moved},
      {"the tunnel's address", moved, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.network_changes) {
      // The source map is derived from the snapshot, so it is rebuilt right after the edit;
      // otherwise the apply would see the new address in one and the old one in the other.
      for (auto& i : snapshot_.interfaces)
        if (i.adapter.luid == testing::kTunnelLuid)
          i.adapter.ipv4_addresses = {*rules::parse_ipv4("10.8.0.9")};
      sources_ = build_ipv4_source_map(snapshot_);
    }
    auto applied = apply(config_of(step.groups));
    ASSERT_TRUE(applied) << applied.error().chain();
    EXPECT_EQ(*applied, step.commits);
    std::set<std::uint64_t> wanted;
    // This compile starts from the rules alone, so it serves as the reference for the one the
    // engine keeps. Hashes are compared, not ids, because ids depend on the history of the engine.
    for (const auto& spec : compile(step.groups)) wanted.insert(hash_filter_spec(spec));
    std::set<std::uint64_t> in_place;
    for (const auto& [h, entry] : engine_->installed) in_place.insert(h);
    EXPECT_EQ(in_place, wanted);
    // The hashes above come from the bookkeeping; this count makes sure that the engine itself
    // holds no extra filters at any layer.
    EXPECT_EQ(engine_->session().filters(std::nullopt)->size(), wanted.size());
  }
}

}  // namespace
}  // namespace pivane::service::wfp
