// The filter-set apply at scale: a full install of a set of about 20,000 filters into a fresh
// session; the re-apply with one rule changed (its new flow-established filter makes every
// unchanged filter be added afresh, so the driver re-checks existing UDP flows) and with one
// rule removed (only the difference); and the teardown pass over 10,000 established
// connections matched against the new rules.
#include <benchmark/benchmark.h>

#include <memory>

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
      json["tcp_connections"].push_back({{"local_address", adapter_address((g + 19) % kAdapters)},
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

// Times the re-apply of `after` over a set freshly installed from the full rule set.
void time_reapply(benchmark::State& state, const rules::RulesConfig& after) {
  const auto net = snapshot();
  const auto sources = build_ipv4_source_map(net);
  const auto before = config_of(groups(kGroups));
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = fresh_engine();
    (void)apply_filter_set(*engine, before, sources, net, machine().ports(), {});
    state.ResumeTiming();
    auto applied = apply_filter_set(*engine, after, sources, net, machine().ports(), {});
    if (!applied || !*applied) state.SkipWithError("the change did not change the filters");
    state.PauseTiming();
    (void)engine->close_session();
    engine.reset();
    state.ResumeTiming();
  }
}

void BM_ReapplyOneRuleChanged(benchmark::State& state) {
  auto after = config_of(groups(kGroups));
  // One address match of one group moves.
  std::get<rules::DivertAction>(after.rule_groups[kGroups / 2].rules[0].action_type).matches[0] =
      rules::RemoteIpv4Address{rules::Ipv4Addr{0xC6336401u}};
  time_reapply(state, after);
}

// A change that adds no flow-established filter re-adds nothing else: only the diff is paid.
void BM_ReapplyOneRuleRemoved(benchmark::State& state) {
  auto after = config_of(groups(kGroups));
  auto& rules_of_group = after.rule_groups[kGroups / 2].rules;
  rules_of_group.erase(rules_of_group.begin());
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
    if (!result) state.SkipWithError(result.error().chain().c_str());
    else counts = *result;
  }
  state.counters["examined"] = static_cast<double>(counts.examined);
  state.counters["reset"] = static_cast<double>(counts.reset);
}

}  // namespace

BENCHMARK(BM_ApplyFullSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReapplyOneRuleChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReapplyOneRuleRemoved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TeardownPass)->Unit(benchmark::kMillisecond);
