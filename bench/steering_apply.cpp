// The filter-set apply at scale: a full install of a set of about 20,000 filters into a fresh
// session; re-applies of one change over it, each labelled with what it changed and whether
// it refreshed the whole set (a new flow-established filter has every unchanged filter added
// afresh, so the driver re-checks existing UDP flows); and the teardown pass over 10,000
// established connections matched against the new rules. The re-applies that refresh nothing
// end with their time as a share of the full apply's in the same run.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/ratio_reporter.hpp"
#include "bench/steering_machine.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/provider.hpp"
#include "service/wfp/rule_compiler/compiler.hpp"
#include "service/wfp/teardown.hpp"

namespace {

using namespace pivane;
using namespace pivane::service::wfp;
using namespace pivane::bench;

// 220 groups of 20 rules compile to about 20,000 filters.
constexpr int kGroups = 220;
constexpr int kConnections = 10000;

std::string adapter_address(int a) { return rules::to_string(adapter_ipv4(a)); }

// Every process holds connections that already leave from their rule's source, so the pass
// examines and classifies all of them and resets none.
Machine& machine() {
  static Machine m(kGroups, [](nlohmann::json& json) {
    json["tcp_connections"] = nlohmann::json::array();
    for (int c = 0; c < kConnections; ++c) {
      const int g = c % kGroups;
      // Rule 19 of group g (All Other Traffic) diverts IPv4 through adapter (g + 19) % 5.
      json["tcp_connections"].push_back(
          {{"local_address", adapter_address((g + 19) % kAdapters)},
           {"local_port", 20000 + c % 40000},
           {"remote_address", fmt::format("198.51.{}.{}", c / 250 % 250, c % 250 + 1)},
           {"remote_port", 443},
           {"state", 5},
           {"owning_pid", pid_of(g)}});
    }
  });
  return m;
}

std::unique_ptr<WfpEngine> fresh_engine() {
  auto engine = open_wfp_engine(*machine().platform.filtering).value();
  if (add_steering_provider(engine->session()) && add_steering_sublayers(engine->session()))
    engine->provider_added = engine->sublayers_added = true;
  return engine;
}

rules::RulesConfig config_of(std::vector<rules::RuleGroup> groups) {
  return rules::RulesConfig{.rule_groups = std::move(groups)};
}

void BM_ApplyFullSet(benchmark::State& state) {
  const auto net = snapshot();
  const auto sources = build_ipv4_source_map(net);
  const auto config = config_of(groups(kGroups));
  std::size_t filters = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = fresh_engine();
    state.ResumeTiming();
    auto applied = apply_filter_set(*engine, config, sources, net, machine().ports(), {});
    if (!applied) state.SkipWithError(applied.error().chain().c_str());
    state.PauseTiming();
    filters = engine->installed.size();
    // Ending the dynamic session drops every object at once.
    (void)engine->close_session();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["filters"] = static_cast<double>(filters);
}

// Times the re-apply of `after` over a set freshly installed from the full rule set, by the
// same engine, so its compile keeps the groups the change leaves alone. The label says what
// the install changed and whether every unchanged filter was added afresh with it.
void time_reapply(benchmark::State& state, const rules::RulesConfig& after, bool commits = true) {
  const auto net = snapshot();
  const auto sources = build_ipv4_source_map(net);
  const auto before = config_of(groups(kGroups));
  FilterSetChange change;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = fresh_engine();
    (void)apply_filter_set(*engine, before, sources, net, machine().ports(), {});
    state.ResumeTiming();
    auto applied = apply_filter_set(*engine, after, sources, net, machine().ports(), {});
    if (!applied || *applied != commits)
      state.SkipWithError(commits ? "the change did not change the filters"
                                  : "the change changed the filters");
    state.PauseTiming();
    change = engine->last_change;
    (void)engine->close_session();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["added"] = static_cast<double>(change.added);
  state.counters["removed"] = static_cast<double>(change.removed);
  state.counters["refreshed"] = static_cast<double>(change.refreshed);
  state.SetLabel(change.refreshed > 0 ? "full refresh" : "no refresh");
}

// A moved address: its new flow-established filters refresh the whole set.
void BM_ReapplyOneRuleChanged(benchmark::State& state) {
  auto after = config_of(groups(kGroups));
  std::get<rules::DivertAction>(after.rule_groups[kGroups / 2].rules[0].action_type).matches[0] =
      rules::RemoteIpv4Address{rules::Ipv4Addr{0xC6336401u}};
  time_reapply(state, after);
}

// Not only the difference: the weights count by position, so every later entry of the removed
// rule's bands moves down one place, thousands of filters change weight and are added anew,
// and the flow-established ones among them refresh the whole set.
void BM_ReapplyOneRuleRemoved(benchmark::State& state) {
  auto after = config_of(groups(kGroups));
  auto& rules_of_group = after.rule_groups[kGroups / 2].rules;
  rules_of_group.erase(rules_of_group.begin());
  time_reapply(state, after);
}

// Another target adapter for one rule: its connect-redirect and flow-established filters carry
// another source, and a new flow-established filter refreshes the whole set.
void BM_ReapplyOneTargetChanged(benchmark::State& state) {
  auto after = config_of(groups(kGroups));
  auto& action = std::get<rules::DivertAction>(after.rule_groups[kGroups / 2].rules[0].action_type);
  action.target_interface_ipv4 = rules::TargetInterface{adapter((kGroups / 2 + 1) % kAdapters)};
  time_reapply(state, after);
}

// A group's new name changes no filter: the compile and the comparison are all there is.
void BM_ReapplyGroupRenamed(benchmark::State& state) {
  auto after = config_of(groups(kGroups));
  after.rule_groups[kGroups / 2].name = "Renamed";
  time_reapply(state, after, /*commits=*/false);
}

// The last rule of the last group holds the last place of its bands: its removal moves no
// other filter, so only its own filters go.
void BM_ReapplyLastRuleRemoved(benchmark::State& state) {
  auto after = config_of(groups(kGroups));
  after.rule_groups.back().rules.pop_back();
  time_reapply(state, after);
}

void BM_TeardownPass(benchmark::State& state) {
  const auto net = snapshot();
  const auto sources = build_ipv4_source_map(net);
  const auto config = config_of(groups(kGroups));
  auto& p = machine().platform;
  const TeardownPorts ports{*p.ip_helper, *p.libraries, *p.processes, *p.files, *p.accounts, {}};
  TeardownCounts counts;
  for (auto _ : state) {
    auto result = teardown_moved_connections(config, &config, sources, net, ports);
    if (!result)
      state.SkipWithError(result.error().chain().c_str());
    else
      counts = *result;
  }
  state.counters["examined"] = static_cast<double>(counts.examined);
  state.counters["reset"] = static_cast<double>(counts.reset);
}

}  // namespace

BENCHMARK(BM_ApplyFullSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReapplyOneRuleChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReapplyOneRuleRemoved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReapplyOneTargetChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReapplyGroupRenamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReapplyLastRuleRemoved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TeardownPass)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("a re-apply of a renamed group against a full apply", "BM_ReapplyGroupRenamed",
                 "BM_ApplyFullSet");
  reporter.ratio("a re-apply without the last rule against a full apply",
                 "BM_ReapplyLastRuleRemoved", "BM_ApplyFullSet");
  reporter.ratio("a re-apply with a full refresh (one rule changed) against a full apply",
                 "BM_ReapplyOneRuleChanged", "BM_ApplyFullSet");
  reporter.ratio("a re-apply with a full refresh (one target changed) against a full apply",
                 "BM_ReapplyOneTargetChanged", "BM_ApplyFullSet");
  benchmark::Shutdown();
}
