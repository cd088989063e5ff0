// The rule compiler at scale: groups of 20 rules (address, subnet and range matches of both
// families, system-routed and catch-all rules) against 5 adapters, at 100 and 1,000 groups,
// whose time should grow near-linearly; and the whole result installed into the sim
// filtering engine in one transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/network/snapshot.hpp"
#include "platform/sim/provision.hpp"
#include "platform/sim/sim_platform.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/provider.hpp"
#include "service/wfp/rule_compiler/compiler.hpp"

namespace {

using namespace pivane;
using namespace pivane::service::wfp;
namespace fs = std::filesystem;

constexpr int kMaxGroups = 1000;
constexpr int kAdapters = 5;

class MapEnv final : public platform::Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    if (name == "SystemRoot") return R"(C:\Windows)";
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> all() const override { return {{"SystemRoot", R"(C:\Windows)"}}; }
};

std::string program(int g) { return fmt::format(R"(C:\Program Files\Vendor{}\app{}.exe)", g % 50, g); }

// A machine with a program file per group, its folders, and the driver running.
struct Machine {
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    nlohmann::json m;
    m["volumes"] = {{"C", R"(\Device\HarddiskVolume3)"}};
    m["services"] = nlohmann::json::array({{{"name", "PivaneDriver"}, {"type", 1}, {"state", 4},
                                            {"binary_path_name", R"(C:\Program Files\Pivane\pivane.sys)"}}});
    m["files"] = nlohmann::json::array();
    for (int g = 0; g < kMaxGroups; ++g) m["files"].push_back({{"path", program(g)}});
    std::ofstream(folder / "machine.json") << m.dump();
    root.emplace(platform::sim::create_root(folder / "root", folder / "machine.json").value());
    platform = platform::sim::open_platform(*root).value();
  }
  ~Machine() { fs::remove_all(folder); }

  IdentityPorts ports() {
    return IdentityPorts{*platform.filtering, *platform.files, *platform.services, *platform.accounts, env};
  }

  fs::path folder;
  std::optional<platform::sim::SimRoot> root;
  platform::Platform platform;
  MapEnv env;
};

Machine& machine() {
  static Machine m;
  return m;
}

network::NetworkSnapshot snapshot() {
  std::vector<network::NetworkAdapter> adapters;
  std::map<std::uint64_t, std::vector<rules::Ipv4Net>> r4;
  std::map<std::uint64_t, std::vector<rules::Ipv6Net>> r6;
  for (int a = 0; a < kAdapters; ++a) {
    std::uint64_t luid = (6ull << 48) | (std::uint64_t(a + 1) << 24);
    adapters.push_back({.luid = luid, .guid = fmt::format("{{00000000-0000-4000-8000-00000000000{}}}", a),
                        .name = fmt::format("Adapter {}", a), .is_enabled = true,
                        .ipv4_addresses = {rules::Ipv4Addr{0x0A000002u + (std::uint32_t(a) << 16)}},
                        .ipv6_addresses = {{*rules::parse_ipv6(fmt::format("fd00:{}::2", a + 1)), 0, true, false}}});
    r4[luid] = {{rules::Ipv4Addr{0}, 0}};
    r6[luid] = {{rules::Ipv6Addr{}, 0}};
  }
  return network::build_snapshot(adapters, r4, r6);
}

rules::AdapterIdentity adapter(int a) {
  return {fmt::format("{{00000000-0000-4000-8000-00000000000{}}}", a), fmt::format("Adapter {}", a), "", ""};
}

std::vector<rules::RuleGroup> groups(int n) {
  std::vector<rules::RuleGroup> out;
  std::uint32_t id = 1;
  for (int g = 0; g < n; ++g) {
    rules::RuleGroup group{.id = std::uint32_t(g + 1)};
    if (g % 10 == 9) group.group_match_type = rules::FolderPath{fmt::format(R"(C:\Program Files\Vendor{})", g % 50)};
    else group.group_match_type = rules::AppPath{program(g)};
    for (int r = 0; r < 20; ++r) {
      const std::uint32_t base = (std::uint32_t(g) << 12) | (std::uint32_t(r) << 4);
      rules::RuleMatchType match;
      switch (r % 6) {
        case 0: match = rules::RemoteIpv4Address{rules::Ipv4Addr{0x0B000000u + base}}; break;
        case 1: match = rules::RemoteIpv4Subnet{{rules::Ipv4Addr{0x0C000000u + base}, 28}}; break;
        case 2: match = rules::RemoteIpv4Range{{rules::Ipv4Addr{0x0D000000u + base}, rules::Ipv4Addr{0x0D000008u + base}}}; break;
        case 3: match = rules::RemoteIpv6Address{rules::Ipv6Addr::from_u128((unsigned __int128)0x20010DB8u << 96 | base)}; break;
        case 4: match = rules::RemoteIpv6Subnet{{rules::Ipv6Addr::from_u128((unsigned __int128)0x20010DB9u << 96 | base << 8), 120}}; break;
        default: match = rules::RemoteIpv6Range{{rules::Ipv6Addr::from_u128((unsigned __int128)0x20010DBAu << 96 | base),
                                                 rules::Ipv6Addr::from_u128((unsigned __int128)0x20010DBAu << 96 | (base + 9))}};
      }
      if (r == 19) match = rules::AllOtherTraffic{};
      rules::Rule rule{.id = id++};
      if (r % 5 == 4) rule.action_type = rules::SystemRoutedAction{0, {match}};
      else {
        rules::DivertAction d{.matches = {match}};
        d.target_interface_ipv4 = rules::TargetInterface{adapter((g + r) % kAdapters)};
        d.target_interface_ipv6 = rules::TargetInterface{adapter((g + r + 1) % kAdapters)};
        rule.action_type = d;
      }
      group.rules.push_back(std::move(rule));
    }
    out.push_back(std::move(group));
  }
  return out;
}

void BM_CompileRules(benchmark::State& state) {
  auto rules = groups(static_cast<int>(state.range(0)));
  auto net = snapshot();
  auto sources = build_ipv4_source_map(net);
  std::size_t filters = 0;
  for (auto _ : state) {
    auto specs = compile_rules(rules, sources, net, machine().ports());
    if (!specs) state.SkipWithError(specs.error().chain().c_str());
    filters = specs ? specs->size() : 0;
    benchmark::DoNotOptimize(specs);
  }
  state.counters["filters"] = static_cast<double>(filters);
  state.SetComplexityN(state.range(0));
}

void BM_InstallInOneTransaction(benchmark::State& state) {
  auto net = snapshot();
  auto specs = compile_rules(groups(static_cast<int>(state.range(0))), build_ipv4_source_map(net), net,
                             machine().ports())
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
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["filters"] = static_cast<double>(specs.size());
}

}  // namespace

BENCHMARK(BM_CompileRules)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_InstallInOneTransaction)->Arg(1000)->Unit(benchmark::kMillisecond);
