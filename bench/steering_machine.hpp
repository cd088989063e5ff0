// A simulated machine for the steering benchmarks: one program file per group (with a
// running process for each), five adapters with both families and a default route each,
// the driver running, and rule groups of 20 rules with every kind of match.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "platform/sim/provision.hpp"
#include "platform/sim/sim_platform.hpp"
#include "service/wfp/rule_compiler/scopes.hpp"

namespace pivane::bench {

namespace fs = std::filesystem;

// Builds the two halves of the steering benchmarks' input from the same index functions, so that
// they agree. Machine writes a JSON description to disk, provisions a simulated root from it and
// opens the platform there. snapshot() and groups() never touch that platform: they make the
// network state and the rules in memory, with the same result on each call. Group g meets its
// process through program(g) and folder(g), and a rule meets its adapter through the GUID and name
// that adapter(a) repeats. Adapter indexes stay below 10, as the GUID text leaves room for one
// digit.
inline constexpr int kAdapters = 5;

// get() and all() must list the same variables; any name but SystemRoot is reported as unset.
class MapEnv final : public platform::Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    if (name == "SystemRoot") return R"(C:\Windows)";
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> all() const override {
    return {{"SystemRoot", R"(C:\Windows)"}};
  }
};

inline std::string folder(int g) { return fmt::format(R"(C:\Program Files\Vendor{})", g); }
// Lies inside folder(g), so a group that matches by folder still has its process there: program(9)
// is app9.exe in Vendor9.
inline std::string program(int g) { return fmt::format(R"({}\app{}.exe)", folder(g), g); }
// Distinct for each group and a multiple of four, as Windows process ids are: group 3 has 1012.
inline std::uint32_t pid_of(int g) { return 1000 + 4 * std::uint32_t(g); }

// `groups` program files and processes; `edit` may add to machine.json before the root is made.
struct Machine {
  explicit Machine(int groups, const std::function<void(nlohmann::json&)>& edit = {}) {
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    nlohmann::json m;
    m["volumes"] = {{"C", R"(\Device\HarddiskVolume3)"}};
    m["services"] =
        nlohmann::json::array({{{"name", "PivaneDriver"},
                                {"type", 1},
                                {"state", 4},
                                {"binary_path_name", R"(C:\Program Files\Pivane\pivane.sys)"}}});
    m["files"] = nlohmann::json::array();
    m["processes"] = nlohmann::json::array();
    for (int g = 0; g < groups; ++g) {
      m["files"].push_back({{"path", program(g)}});
      m["processes"].push_back({{"pid", pid_of(g)}, {"image_path", program(g)}});
    }
    // Runs after the defaults are in place, so the callback can replace entries as well as add
    // them.
    if (edit) edit(m);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before create_root reads it.
    std::ofstream(folder / "machine.json") << m.dump();
    root.emplace(platform::sim::create_root(folder / "root", folder / "machine.json").value());
    platform = platform::sim::open_platform(*root).value();
  }
  ~Machine() { fs::remove_all(folder); }

  service::wfp::IdentityPorts ports() {
    // The environment is env and not the platform's own, so SystemRoot is the one variable found
    // through these ports.
    return service::wfp::IdentityPorts{*platform.filtering, *platform.files, *platform.services,
                                       *platform.accounts, env};
  }

  fs::path folder;
  // Empty until the constructor has written machine.json, from which the root is made.
  std::optional<platform::sim::SimRoot> root;
  platform::Platform platform;
  MapEnv env;
};

// Adapter 0 gives 0x0006000001000000 and adapter 4 gives 0x0006000005000000.
inline std::uint64_t adapter_luid(int a) { return (6ull << 48) | (std::uint64_t(a + 1) << 24); }
// The index lands in the second octet: adapter 3 has 10.3.0.2.
inline rules::Ipv4Addr adapter_ipv4(int a) {
  return rules::Ipv4Addr{0x0A000002u + (std::uint32_t(a) << 16)};
}

inline network::NetworkSnapshot snapshot() {
  std::vector<network::NetworkAdapter> adapters;
  std::map<std::uint64_t, std::vector<rules::Ipv4Net>> r4;
  std::map<std::uint64_t, std::vector<rules::Ipv6Net>> r6;
  for (int a = 0; a < kAdapters; ++a) {
    const std::uint64_t luid = adapter_luid(a);
    adapters.push_back({.luid = luid,
                        .guid = fmt::format("{{00000000-0000-4000-8000-00000000000{}}}", a),
                        .name = fmt::format("Adapter {}", a),
                        .is_enabled = true,
                        .ipv4_addresses = {adapter_ipv4(a)},
                        .ipv6_addresses = {{*rules::parse_ipv6(fmt::format("fd00:{}::2", a + 1)), 0,
                                            true, false}}});
    // Both route maps are keyed by the LUID given to the adapter above; a prefix length of 0
    // covers the whole family.
    r4[luid] = {{rules::Ipv4Addr{0}, 0}};
    r6[luid] = {{rules::Ipv6Addr{}, 0}};
  }
  return network::build_snapshot(adapters, r4, r6);
}

// Change the GUID and name patterns together with those in snapshot(), or rule targets stop naming
// its adapters.
inline rules::AdapterIdentity adapter(int a) {
  return {fmt::format("{{00000000-0000-4000-8000-00000000000{}}}", a), fmt::format("Adapter {}", a),
          "", ""};
}

// Every tenth group is a folder group; rule 19 of each group is All Other Traffic.
inline std::vector<rules::RuleGroup> groups(int n) {
  std::vector<rules::RuleGroup> out;
  std::uint32_t id = 1;
  for (int g = 0; g < n; ++g) {
    rules::RuleGroup group{.id = std::uint32_t(g + 1)};
    if (g % 10 == 9)
      group.group_match_type = rules::FolderPath{folder(g)};
    else
      group.group_match_type = rules::AppPath{program(g)};
    for (int r = 0; r < 20; ++r) {
      // Gives each rule 16 consecutive values of its own: group 2, rule 3 starts at 0x2030. The
      // rule part ends at 0x130, below the group's 0x1000 step, and base stays within 24 bits
      // while g is below 4096, so the IPv4 kinds keep to their own first octet.
      const std::uint32_t base = (std::uint32_t(g) << 12) | (std::uint32_t(r) << 4);
      rules::RuleMatchType match;
      switch (r % 6) {
        case 0:
          match = rules::RemoteIpv4Address{rules::Ipv4Addr{0x0B000000u + base}};
          break;
        case 1:
          match = rules::RemoteIpv4Subnet{{rules::Ipv4Addr{0x0C000000u + base}, 28}};
          break;
        case 2:
          match = rules::RemoteIpv4Range{
              {rules::Ipv4Addr{0x0D000000u + base}, rules::Ipv4Addr{0x0D000008u + base}}};
          break;
        case 3:
          match = rules::RemoteIpv6Address{
              rules::Ipv6Addr::from_u128((unsigned __int128)0x20010DB8u << 96 | base)};
          break;
        case 4:
          // A /120 leaves eight host bits, so base is shifted above them and neighbouring rules
          // get different prefixes.
          match = rules::RemoteIpv6Subnet{
              {rules::Ipv6Addr::from_u128((unsigned __int128)0x20010DB9u << 96 | base << 8), 120}};
          break;
        default:
          match = rules::RemoteIpv6Range{
              {rules::Ipv6Addr::from_u128((unsigned __int128)0x20010DBAu << 96 | base),
               rules::Ipv6Addr::from_u128((unsigned __int128)0x20010DBAu << 96 | (base + 9))}};
      }
      if (r == 19) match = rules::AllOtherTraffic{};
      rules::Rule rule{.id = id++};
      // Rules 4, 9, 14 and 19 are system-routed, which leaves 16 divert rules in a group. Rule 0
      // has to stay a divert rule on an IPv4 address, because the re-apply benchmarks fetch its
      // DivertAction with std::get, which throws for another kind.
      if (r % 5 == 4)
        rule.action_type = rules::SystemRoutedAction{0, {match}};
      else {
        rules::DivertAction d{.matches = {match}};
        // The two families go to neighbouring adapters: group 2, rule 1 takes adapter 3 for IPv4
        // and adapter 4 for IPv6.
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

}  // namespace pivane::bench
