// The network model on every network change: snapshot, system-route mirror and rules
// resolution for 5 adapters, 10,000 routes and 1,000 rules, and the mirror again at 100,000
// routes; and the range algebra at 10,000 and 100,000 ranges. Each pair of sizes 10x apart
// should cost near 10x, not more.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "common/network/adapters.hpp"
#include "common/network/mirror.hpp"
#include "common/rules/resolution.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_registry.hpp"

namespace {

using namespace pivane;
using namespace pivane::network;
namespace fs = std::filesystem;

// Times two things: the range algebra on seeded random IPv4 prefixes, and the work done when the
// network changes, on a simulated machine built from generated JSON. That work is a chain: a
// snapshot is captured, the mirror is resolved from it, and the rules are resolved against the
// mirror. A bench of one stage runs the earlier stages before its timed loop, while
// BM_FullResolution keeps all three inside. Machines are built once per route count and shared by
// the benches, which hand them to the measured calls and change nothing in them directly.
std::vector<AddressRange> random_ranges(std::size_t n, unsigned seed) {
  // The standard fixes this engine's output for a given seed, and the code takes remainders
  // instead of using a distribution, whose results vary between libraries. Runs therefore see the
  // same ranges.
  std::mt19937_64 rng(seed);
  std::vector<AddressRange> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The remainder is 0 to 24, so lengths run from /8 to /32. No single random range is wider
    // than 2^24 addresses, and a /32 is one address.
    const unsigned length = 8 + static_cast<unsigned>(rng() % 25);
    out.push_back(range_of_prefix(static_cast<u128>(rng() & 0xFFFFFFFFu), length, Family::Ipv4));
  }
  return out;
}

void BM_ElementarySegments(benchmark::State& state) {
  auto ranges = random_ranges(static_cast<std::size_t>(state.range(0)), 1);
  // std::unique drops only neighbouring duplicates, so the sort has to come first. Both are
  // outside the timed loop. The call may get fewer ranges than asked for, while the complexity N
  // stays the asked count.
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  for (auto _ : state) benchmark::DoNotOptimize(elementary_segments(ranges));
  state.SetComplexityN(state.range(0));
}

void BM_PeelFullCoverLayers(benchmark::State& state) {
  auto ranges = random_ranges(static_cast<std::size_t>(state.range(0)), 2);
  // Random ranges are /8 or longer, so none covers the space alone. These three guarantee two full
  // covers: the whole space as one range, and the halves that meet between 0x7FFFFFFF and
  // 0x80000000.
  ranges.push_back({0, kIpv4Top});
  ranges.push_back({0, 0x7FFFFFFF});
  ranges.push_back({0x80000000u, kIpv4Top});
  for (auto _ : state) benchmark::DoNotOptimize(peel_full_cover_layers(ranges, kIpv4Top));
  state.SetComplexityN(state.range(0));
}

void BM_SubtractRanges(benchmark::State& state) {
  auto ranges = random_ranges(static_cast<std::size_t>(state.range(0)), 3);
  // The ranges go in unsorted and may overlap, so any ordering the subtraction needs is part of
  // the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(subtract_ranges({0, kIpv4Top}, ranges));
  state.SetComplexityN(state.range(0));
}

void BM_RangesCover(benchmark::State& state) {
  auto ranges = random_ranges(static_cast<std::size_t>(state.range(0)), 4);
  for (auto _ : state) benchmark::DoNotOptimize(ranges_cover(ranges, 0, kIpv4Top));
  state.SetComplexityN(state.range(0));
}

void BM_UnionOf(benchmark::State& state) {
  auto ranges = random_ranges(static_cast<std::size_t>(state.range(0)), 5);
  for (auto _ : state) benchmark::DoNotOptimize(union_of(ranges));
  state.SetComplexityN(state.range(0));
}

// The mirror's question for its default: the lowest ordinary unicast address left over.
void BM_FirstUncoveredAddress(benchmark::State& state) {
  auto ranges = random_ranges(static_cast<std::size_t>(state.range(0)), 6);
  for (auto _ : state)
    benchmark::DoNotOptimize(first_uncovered_address(ranges, 16777216u, 3758096383u));
  state.SetComplexityN(state.range(0));
}

// Complexity() fits a growth curve over the sizes given by Arg, using the N that each bench sets
// with SetComplexityN.
BENCHMARK(BM_ElementarySegments)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_PeelFullCoverLayers)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_SubtractRanges)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_RangesCover)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_UnionOf)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_FirstUncoveredAddress)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// A machine with 5 adapters and 10,000 routes (or as many as asked), and 1,000 stored rules
// over 50 groups.
struct LargeMachine {
  // The order matters: the JSON is completed and written to disk before the sim objects are made
  // from its path. The rules need no file and go straight into config.
  explicit LargeMachine(std::size_t route_count) {
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
    folder = ::mkdtemp(pattern.data());
    std::mt19937_64 rng(7);
    json::Json adapters = json::Json::array(), routes = json::Json::array();
    const char* names[] = {"Ethernet", "Wi-Fi", "VPN A", "VPN B", "Tunnel"};
    // Each adapter gets a default route per family with its own index as the metric, so the five
    // defaults of a family compete and Ethernet has the lowest metric, 0. Routes refer to adapters
    // by friendly name, so the names must match.
    for (int a = 0; a < 5; ++a) {
      adapters.push_back({{"net_luid_index", a + 1},
                          {"if_index", 10 + a},
                          {"if_type", a < 2 ? 6 : 53},
                          {"adapter_name", "{" + std::to_string(a) + "}"},
                          {"friendly_name", names[a]},
                          {"unicast",
                           {{{"address", "10.0." + std::to_string(a) + ".2"}},
                            {{"address", "2001:db8:" + std::to_string(a) + "::2"}}}}});
      routes.push_back({{"destination", "0.0.0.0/0"}, {"interface", names[a]}, {"metric", a}});
      routes.push_back({{"destination", "::/0"}, {"interface", names[a]}, {"metric", a}});
    }
    // The ten default routes count towards route_count, so 10,000 means 9,990 random ones. A count
    // below ten would still leave ten.
    while (routes.size() < route_count) {
      const int a = static_cast<int>(rng() % 5);
      // Three of four draws are nonzero, so about three quarters of the random routes are IPv4.
      if (rng() % 4) {
        auto v = static_cast<std::uint32_t>(rng());
        // Lengths are /12 to /32. The address is written as drawn, so bits beyond the prefix may
        // be set.
        routes.push_back({{"destination", rules::to_string(rules::Ipv4Addr{v}) + "/" +
                                              std::to_string(12 + rng() % 21)},
                          {"interface", names[a]}});
      } else {
        // The top 16 bits are 0x2000 to 0x2FFF, the next 64 are random and the low 48 stay zero.
        // With lengths /32 to /64, bits beyond the prefix may be set here too.
        rules::Ipv6Addr v6 = rules::Ipv6Addr::from_u128(
            (static_cast<u128>(0x2000 + rng() % 0x1000) << 112) | (static_cast<u128>(rng()) << 48));
        routes.push_back(
            {{"destination", rules::to_string(v6) + "/" + std::to_string(32 + rng() % 33)},
             {"interface", names[a]}});
      }
    }
    fs::create_directories(folder / "drive_c");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next one passes the same path to the sim.
    std::ofstream(folder / "machine.json")
        << json::Json{{"adapters", adapters}, {"routes", routes}}.dump();
    ip.emplace(folder / "machine.json");
    registry.emplace(folder / "registry.json");
    for (std::uint32_t g = 0; g < 50; ++g) {
      rules::RuleGroup group{
          .id = g, .group_match_type = rules::AppPath{"C:\\App" + std::to_string(g) + ".exe"}};
      for (int r = 0; r < 20; ++r) {
        // Braced initialisers are evaluated left to right, so the address is drawn before the
        // length, which is /16 to /32.
        rules::Ipv4Net net{rules::Ipv4Addr{static_cast<std::uint32_t>(rng())},
                           static_cast<std::uint8_t>(16 + rng() % 17)};
        // Ids run through all groups without repeats: group 0 starts at 1, and group 49's last
        // rule is 49 * 20 + 19 + 1 = 1000.
        group.rules.push_back(rules::Rule{
            .id = g * 20 + static_cast<std::uint32_t>(r) + 1,
            .action_type = rules::DivertAction{.matches = {rules::RemoteIpv4Subnet{net}}}});
      }
      config.rule_groups.push_back(std::move(group));
    }
  }
  ~LargeMachine() { fs::remove_all(folder); }
  fs::path folder;
  // Optional, because members are initialised before the constructor body, and the machine file is
  // written only there.
  std::optional<platform::sim::SimIpHelper> ip;
  std::optional<platform::sim::SimRegistry> registry;
  rules::RulesConfig config;
};

// Callers fetch the machine before their timed loop, so building it is not measured. The map owns
// it through a pointer, so the reference stays good until exit, when the folder is removed. The
// lookup takes no lock.
LargeMachine& machine(std::size_t route_count = 10'000) {
  static std::map<std::size_t, std::unique_ptr<LargeMachine>> machines;
  auto& m = machines[route_count];
  if (!m) m = std::make_unique<LargeMachine>(route_count);
  return *m;
}

void BM_CaptureSnapshot(benchmark::State& state) {
  auto& m = machine();
  for (auto _ : state) benchmark::DoNotOptimize(capture_network_snapshot(*m.ip, *m.registry));
}

void BM_ResolveSystemRoutes(benchmark::State& state) {
  auto& m = machine();
  auto snapshot = capture_network_snapshot(*m.ip, *m.registry).value();
  for (auto _ : state) benchmark::DoNotOptimize(resolve_system_routes(snapshot, *m.ip));
  // One more resolution after the timed loop, just to report how many IPv4 routes the mirror
  // holds.
  state.counters["segments_v4"] =
      static_cast<double>(resolve_system_routes(snapshot, *m.ip).routes.v4.size());
}

void BM_ResolveSystemRoutesGrowth(benchmark::State& state) {
  auto& m = machine(static_cast<std::size_t>(state.range(0)));
  auto snapshot = capture_network_snapshot(*m.ip, *m.registry).value();
  for (auto _ : state) benchmark::DoNotOptimize(resolve_system_routes(snapshot, *m.ip));
  state.SetComplexityN(state.range(0));
}

void BM_ResolveRules(benchmark::State& state) {
  auto& m = machine();
  auto snapshot = capture_network_snapshot(*m.ip, *m.registry).value();
  auto mirror = resolve_system_routes(snapshot, *m.ip);
  for (auto _ : state) benchmark::DoNotOptimize(rules::resolve_rules(m.config, mirror));
}

void BM_FullResolution(benchmark::State& state) {
  auto& m = machine();
  for (auto _ : state) {
    auto snapshot = capture_network_snapshot(*m.ip, *m.registry).value();
    auto mirror = resolve_system_routes(snapshot, *m.ip);
    benchmark::DoNotOptimize(rules::resolve_rules(m.config, mirror));
  }
}

BENCHMARK(BM_CaptureSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveSystemRoutes)->Unit(benchmark::kMillisecond);
// The 10,000 size is the same machine the other benches use by default; 100,000 builds a second
// one, and both stay alive until exit.
BENCHMARK(BM_ResolveSystemRoutesGrowth)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_ResolveRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullResolution)->Unit(benchmark::kMillisecond);

}  // namespace
