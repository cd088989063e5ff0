// The rule editor's evaluation of a typed address list, as it runs after each pause in typing:
// 200 groups with 5,000 rules, 20 interfaces with 500 routes each. One call must stay far
// inside the editor's 250 ms typing pause.
#include "app/core/address_evaluation.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/ratio_reporter.hpp"

namespace {

using namespace pivane;
using namespace pivane::core;

// Builds a large synthetic network and rule set once, then times evaluating one typed address list
// against them together with writing the reply text. The snapshot, the registry and the rule
// targets take their GUIDs from the same function of an interface index, so all three refer to the
// same 20 interfaces. Fixed random seeds repeat the data from run to run. After the loop the last
// reply is checked, and main holds the measured time against the budget.
constexpr int kGroups = 200;
constexpr int kRulesPerGroup = 25;
constexpr int kInterfaces = 20;
constexpr int kRoutesPerInterface = 500;

// Adding 1 keeps the shifted index nonzero: index 7 gives (53 << 48) | (8 << 24).
std::uint64_t luid_of(int i) {
  return (std::uint64_t{53} << 48) | (static_cast<std::uint64_t>(i + 1) << 24);
}
// The base already has twelve digits, so a small index keeps the last GUID group at full width:
// index 7 ends in 100000000007.
std::string guid_of(int i) {
  return "{00000000-0000-4000-8000-" + std::to_string(100000000000 + i) + "}";
}

network::NetworkSnapshot large_network() {
  std::mt19937_64 rng(11);
  network::NetworkSnapshot s;
  for (int i = 0; i < kInterfaces; ++i) {
    network::InterfaceInfo info;
    info.adapter = {.luid = luid_of(i),
                    .guid = guid_of(i),
                    .name = "Tunnel " + std::to_string(i),
                    .description = "Virtual Adapter",
                    .device_kind = "ROOT",
                    .is_enabled = true,
                    .adapter_type = network::AdapterType::Virtual};
    // The shift binds before the or, so interface 7 gets 10.7.0.2.
    info.adapter.ipv4_addresses = {
        rules::Ipv4Addr{0x0A000002u | static_cast<std::uint32_t>(i) << 16}};
    auto v6 = *rules::parse_ipv6("fd00:" + std::to_string(i + 1) + "::2");
    info.adapter.ipv6_addresses = {{.addr = v6, .preferred = true}};
    if (i == 0) info.routes_v4.push_back({{0}, 0});
    for (int r = 0; r < kRoutesPerInterface * 4 / 5; ++r)
      info.routes_v4.push_back({{0x0A000000u | static_cast<std::uint32_t>(rng() & 0xFFFFFF)},
                                static_cast<std::uint8_t>(16 + rng() % 13)});
    // With i = 7 and r = 1 this yields fd00:8:1::/48, which contains the query's fd00:8:1::/64.
    for (int r = 0; r < kRoutesPerInterface / 5; ++r) {
      auto net = *rules::parse_ipv6_net("fd00:" + std::to_string(i + 1) + ":" + std::to_string(r) +
                                        "::/48");
      info.routes_v6.push_back(net);
    }
    s.interfaces.push_back(std::move(info));
  }
  return s;
}

rules::RulesConfig large_rules() {
  std::mt19937_64 rng(12);
  rules::RulesConfig config;
  for (int g = 0; g < kGroups; ++g) {
    rules::RuleGroup group{
        .id = static_cast<std::uint32_t>(g + 1),
        .group_match_type = rules::AppPath{"C:\\Apps\\app" + std::to_string(g) + ".exe"}};
    // Rule ids restart at 1 in each group, so a rule is identified only together with its group:
    // the query's 100 and 7 mean g = 99, r = 6.
    for (int r = 0; r < kRulesPerGroup; ++r) {
      const int target = static_cast<int>(rng() % kInterfaces);
      rules::DivertAction divert{
          .target_interface_ipv4 = rules::TargetInterface{
              {guid_of(target), "Tunnel " + std::to_string(target), "", ""}}};
      for (int m = 0; m < 3; ++m)
        divert.matches.push_back(
            rules::RemoteIpv4Subnet{{{0xC0000000u | static_cast<std::uint32_t>(rng() & 0xFFFFFF)},
                                     static_cast<std::uint8_t>(24 + rng() % 9)}});
      group.rules.push_back(
          {.id = static_cast<std::uint32_t>(r + 1), .action_type = std::move(divert)});
    }
    config.rule_groups.push_back(std::move(group));
  }
  return config;
}

void BM_EvaluateAddressRule(benchmark::State& state) {
  KnownNetwork known;
  known.network = large_network();
  for (int i = 0; i < kInterfaces; ++i)
    known.registry.interfaces[guid_of(i)] = {.observed_name = "Tunnel " + std::to_string(i)};
  SharedRules rules;
  rules.config = large_rules();
  const AddressQuery query{
      .text = "10.20.1.0/24, 10.30.0.5, 10.40.0.0-10.40.3.255, fd00:8:1::/64, fd00:3::9",
      .group_id = kGroups / 2,
      .edited_rule_id = 7,
      .edit_target = luid_of(7)};
  std::string reply;
  for (auto _ : state) {
    // The evaluation is appended, so without this the reply would grow with each iteration.
    reply.clear();
    append_address_evaluation(reply, evaluate_address_rule(known, rules, query));
    benchmark::DoNotOptimize(reply);
  }
  if (reply.find("\"preselect\":\"" + std::to_string(luid_of(7)) + "\"") == std::string::npos)
    state.SkipWithError("the edit target was not preselected");
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

BENCHMARK(BM_EvaluateAddressRule)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The limit is in seconds, and the name must equal the registered benchmark's.
  reporter.budget("one evaluation against the typing pause", "BM_EvaluateAddressRule", 0.250,
                  "250 ms");
  benchmark::Shutdown();
  return 0;
}
