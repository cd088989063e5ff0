// The rule compiler at scale: groups of 20 rules (address, subnet and range matches of both
// families, system-routed and catch-all rules) against 5 adapters, at 100 and 1,000 groups,
// whose time should grow near-linearly; the compile of an apply whose rules did not change,
// which looks the members up again and builds nothing; and the whole result installed into
// the sim filtering engine in one transaction.
#include <benchmark/benchmark.h>

#include "bench/steering_machine.hpp"
#include "common/log.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/provider.hpp"
#include "service/wfp/rule_compiler/compiler.hpp"

namespace {

using namespace pivane;
using namespace pivane::service::wfp;
using namespace pivane::bench;

constexpr int kMaxGroups = 1000;

Machine& machine() {
  static Machine m(kMaxGroups);
  return m;
}

void BM_CompileRules(benchmark::State& state) {
  auto rules = groups(static_cast<int>(state.range(0)));
  auto net = snapshot();
  auto sources = build_ipv4_source_map(net);
  auto ports = machine().ports();
  std::size_t filters = 0;
  for (auto _ : state) {
    auto specs = compile_rules(rules, sources, net, ports);
    if (!specs) state.SkipWithError(specs.error().chain().c_str());
    filters = specs ? specs->size() : 0;
    benchmark::DoNotOptimize(specs);
  }
  state.counters["filters"] = static_cast<double>(filters);
  state.SetComplexityN(state.range(0));
}

// The compile of an apply whose rules did not change, by a compiler that kept the last one's
// groups: the members are looked up again, the filters taken as they were.
[[gnu::noinline]] std::size_t compile_again(IncrementalCompiler& compiler,
                                            const std::vector<rules::RuleGroup>& rules,
                                            const Ipv4SourceMap& sources,
                                            const network::NetworkSnapshot& net,
                                            IdentityPorts ports) {
  auto specs = compiler.compile(rules, sources, net, ports);
  return specs ? specs->size() : 0;
}

void BM_CompileRulesAgain(benchmark::State& state) {
  auto rules = groups(static_cast<int>(state.range(0)));
  auto net = snapshot();
  auto sources = build_ipv4_source_map(net);
  auto ports = machine().ports();
  IncrementalCompiler compiler;
  if (!compiler.compile(rules, sources, net, ports))
    state.SkipWithError("the first compile failed");
  std::size_t filters = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(filters = compile_again(compiler, rules, sources, net, ports));
  state.counters["filters"] = static_cast<double>(filters);
}

void BM_InstallInOneTransaction(benchmark::State& state) {
  auto net = snapshot();
  auto specs = compile_rules(groups(static_cast<int>(state.range(0))), build_ipv4_source_map(net),
                             net, machine().ports())
                   .value();
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = open_wfp_engine(*machine().platform.filtering).value();
    if (add_steering_provider(engine->session()) && add_steering_sublayers(engine->session())) {
      engine->provider_added = engine->sublayers_added = true;
    }
    state.ResumeTiming();
    auto change = install_filter_set(*engine, specs);
    if (!change) state.SkipWithError(change.error().chain().c_str());
    state.PauseTiming();
    // Ending the dynamic session drops every object at once.
    (void)engine->close_session();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["filters"] = static_cast<double>(specs.size());
}

}  // namespace

BENCHMARK(BM_CompileRules)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CompileRulesAgain)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallInOneTransaction)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
