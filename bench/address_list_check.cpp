// The rule editor's check of a long pasted block list against a big group: 10,000 typed
// entries against 17,000 stored ones, and 100,000 against 100,000. Each check is reported as
// a ratio to parsing the same typed list, the part of the work that is linear by nature.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "app/core/address_evaluation.hpp"
#include "bench/ratio_reporter.hpp"

namespace {

using namespace pivane;
using namespace pivane::core;

std::uint64_t list_luid_of(int i) {
  return (std::uint64_t{6} << 48) | (static_cast<std::uint64_t>(i + 1) << 24);
}
std::string list_guid_of(int i) {
  return "{00000000-0000-4000-8000-" + std::to_string(200000000000 + i) + "}";
}

// A few adapters as a PC has: one with the default routes, a tunnel with a few dozen.
network::NetworkSnapshot small_network() {
  network::NetworkSnapshot s;
  for (int i = 0; i < 3; ++i) {
    network::InterfaceInfo info;
    info.adapter = {.luid = list_luid_of(i),
                    .guid = list_guid_of(i),
                    .name = "Adapter " + std::to_string(i),
                    .description = "Adapter",
                    .device_kind = "PCI",
                    .is_enabled = true,
                    .adapter_type = network::AdapterType::Ethernet};
    info.adapter.ipv4_addresses = {rules::Ipv4Addr{0xC0A80002u + static_cast<std::uint32_t>(i)}};
    info.adapter.ipv6_addresses = {
        {.addr = *rules::parse_ipv6("2001:db8:" + std::to_string(i + 1) + "::2"),
         .preferred = true}};
    // Only adapter 0 gets the catch-all routes, one per address family.
    if (i == 0) {
      info.routes_v4.push_back({{0}, 0});
      info.routes_v6.push_back(*rules::parse_ipv6_net("::/0"));
    }
    for (int r = 0; r < 40; ++r)
      info.routes_v4.push_back(
          {{0x0A000000u | static_cast<std::uint32_t>(r) << 16}, static_cast<std::uint8_t>(16)});
    s.interfaces.push_back(std::move(info));
  }
  return s;
}

std::string v4_text(std::uint32_t a) { return rules::to_string(rules::Ipv4Addr{a}); }

// Stored matches of one kind mix: /24 subnets, single addresses, short ranges and IPv6
// prefixes, ten to a rule, over the same space the typed list draws from.
rules::RulesConfig big_group(int stored) {
  std::mt19937_64 rng(21);
  rules::RuleGroup group{.id = 1, .group_match_type = rules::AppPath{"C:\\Apps\\browser.exe"}};
  std::uint32_t id = 1;
  while (stored > 0) {
    rules::DivertAction divert{.target_interface_ipv4 =
                                   rules::TargetInterface{{list_guid_of(1), "Adapter 1", "", ""}}};
    // Both counters move together, so the outer loop ends exactly when the requested number is
    // stored: 17,000 matches make 1,700 rules, and a count not divisible by ten leaves a shorter
    // last rule.
    for (int m = 0; m < 10 && stored > 0; ++m, --stored) {
      const auto base = 0x0A000000u | static_cast<std::uint32_t>(rng() & 0xFFFFFF);
      switch (rng() % 4) {
        case 0:
          divert.matches.push_back(rules::RemoteIpv4Subnet{{{base & 0xFFFFFF00u}, 24}});
          break;
        case 1:
          divert.matches.push_back(rules::RemoteIpv4Address{{base}});
          break;
        case 2:
          divert.matches.push_back(rules::RemoteIpv4Range{{{base}, {base + 40}}});
          break;
        default:
          // The groups are written in decimal but read as hexadecimal; at most four digits, 4095,
          // they always form a valid group.
          divert.matches.push_back(rules::RemoteIpv6Subnet{
              *rules::parse_ipv6_net("2001:db8:" + std::to_string(rng() % 4096) + ":" +
                                     std::to_string(rng() % 4096) + "::/64")});
      }
    }
    group.rules.push_back({.id = id++, .action_type = std::move(divert)});
  }
  rules::RulesConfig config;
  config.rule_groups.push_back(std::move(group));
  return config;
}

// Typed addresses, a few ranges and IPv6 ones, with one in twenty a repeat of an earlier one.
std::string typed_list(int count) {
  std::mt19937_64 rng(22);
  std::vector<std::string> pieces;
  pieces.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The first entry has nothing to repeat, and the modulo below needs a non-empty list.
    if (i > 0 && rng() % 20 == 0) {
      pieces.push_back(pieces[rng() % pieces.size()]);
      continue;
    }
    const auto a = 0x0A000000u | static_cast<std::uint32_t>(rng() & 0xFFFFFF);
    switch (rng() % 8) {
      case 0:
        // Spans 301 addresses, more than a stored /24 or 41-address range holds, so no single
        // stored match can cover it.
        pieces.push_back(v4_text(a) + "-" + v4_text(a + 300));
        break;
      case 1:
        // Uses the same two random groups as the stored /64 prefixes, so an entry is covered when
        // both numbers coincide.
        pieces.push_back("2001:db8:" + std::to_string(rng() % 4096) + ":" +
                         std::to_string(rng() % 4096) + "::1");
        break;
      default:
        pieces.push_back(v4_text(a));
    }
  }
  std::string text;
  for (const auto& p : pieces) {
    if (!text.empty()) text += ", ";
    text += p;
  }
  return text;
}

void BM_ParseTypedList(benchmark::State& state) {
  const auto text = typed_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = rules::parse_address_list(text);
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_CheckTypedList(benchmark::State& state) {
  KnownNetwork known;
  known.network = small_network();
  SharedRules rules;
  // The first benchmark argument is the typed count, the second the stored count.
  rules.config = big_group(static_cast<int>(state.range(1)));
  const auto text = typed_list(static_cast<int>(state.range(0)));
  // The id must be that of the group big_group builds.
  const AddressQuery query{.text = text, .group_id = 1};
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    append_address_evaluation(reply, evaluate_address_rule(known, rules, query));
    benchmark::DoNotOptimize(reply);
  }
  // Guards the measurement: if no entry was reported as covered, the run is marked as an error
  // instead of giving a time.
  if (reply.find("Already covered") == std::string::npos)
    state.SkipWithError("no typed entry was covered");
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

BENCHMARK(BM_ParseTypedList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// The arguments become part of the benchmark names, such as BM_CheckTypedList/10000/17000, and
// main looks results up by those names, so a change here must be repeated there.
BENCHMARK(BM_CheckTypedList)
    ->Args({10000, 17000})
    ->Args({100000, 100000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each ratio pairs runs with the same typed count, so the cost of parsing that text is the unit.
  reporter.ratio("10,000 typed x 17,000 stored, to parsing the list",
                 "BM_CheckTypedList/10000/17000", "BM_ParseTypedList/10000");
  reporter.ratio("100,000 typed x 100,000 stored, to parsing the list",
                 "BM_CheckTypedList/100000/100000", "BM_ParseTypedList/100000");
  reporter.budget("10,000 x 17,000 against its goal", "BM_CheckTypedList/10000/17000", 0.050,
                  "50 ms");
  reporter.budget("100,000 x 100,000 against its goal", "BM_CheckTypedList/100000/100000", 1.0,
                  "1 s");
  benchmark::Shutdown();
  return 0;
}
