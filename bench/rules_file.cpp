// Loading and saving a large rules.json (2,000 groups of 20 rules, every match type),
// against a bare nlohmann parse and dump of the same text.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "common/json.hpp"
#include "common/rules/model.hpp"
#include "common/rules/store.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_system.hpp"

namespace {

using namespace pivane;
using namespace pivane::rules;
namespace fs = std::filesystem;

// Measures the way from rules text to the model and back at three depths: bare nlohmann, the
// model's own parse and text, and the store's read and save through a simulated disk. The
// generated config is the single source: text() is made from it, and the store benches save that
// same config. Config, text and simulated machine are function statics, built on first use and
// shared until exit. Throughput is based on the length of text() in all six benches, so their
// rates compare directly.
RulesConfig large_config() {
  RulesConfig c;
  AdapterIdentity vpn{"{F0E1D2C3-B4A5-4968-8776-655443322110}", "Work VPN",
                      "Contoso VPN Virtual Adapter", "ROOT"};
  // Counts on across groups, so ids do not restart with each group.
  std::uint32_t rule_id = 1;
  for (std::uint32_t g = 0; g < 2000; ++g) {
    RuleGroup group{.id = g, .name = "Group " + std::to_string(g), .is_deletable = g != 0};
    // The five match types take turns by group number, 400 groups each. Group 1 is an app path,
    // group 4 a packaged app.
    switch (g % 5) {
      case 0:
        group.group_match_type = AllOtherApps{};
        break;
      case 1:
        group.group_match_type =
            AppPath{"C:\\Program Files\\App" + std::to_string(g) + "\\app.exe"};
        break;
      case 2:
        group.group_match_type = FolderPath{"D:\\Games\\" + std::to_string(g)};
        break;
      case 3:
        group.group_match_type = Service{"svc" + std::to_string(g), "Service " + std::to_string(g)};
        break;
      default:
        group.group_match_type =
            PackagedApp{"Pkg" + std::to_string(g) + "_8wekyb3d8bbwe", "Package"};
        break;
    }
    for (std::uint32_t r = 0; r < 20; ++r) {
      std::uint32_t n = g * 20 + r;
      Ipv4Addr a{0x0A000000u + n};
      Ipv6Addr b = Ipv6Addr::from_u128((static_cast<unsigned __int128>(0x20010db8) << 96) + n);
      RuleMatchType m;
      // Twenty rules over seven cases: each address case comes up three times per group, and
      // AllOtherTraffic twice, at r = 6 and r = 13.
      switch (r % 7) {
        case 0:
          m = RemoteIpv4Address{a};
          break;
        case 1:
          m = RemoteIpv4Subnet{{a, 24}};
          break;
        case 2:
          m = RemoteIpv4Range{{a, Ipv4Addr{a.value + 9}}};
          break;
        case 3:
          m = RemoteIpv6Address{b};
          break;
        case 4:
          m = RemoteIpv6Subnet{{b, 64}};
          break;
        case 5:
          m = RemoteIpv6Range{{b, Ipv6Addr::from_u128(b.to_u128() + 255)}};
          break;
        default:
          m = AllOtherTraffic{};
          break;
      }
      // Ids stay within 1 to 999 and wrap: counter 1 gives 2, 998 gives 999 and 999 gives 1. They
      // repeat across the file but not within a group, whose 20 counters are consecutive. Every
      // third rule, from r = 0, has no name.
      Rule rule{
          .id = rule_id++ % 999 + 1,
          .name = r % 3 ? std::optional<std::string>("Rule " + std::to_string(r)) : std::nullopt};
      // True for r = 3, 7, 11, 15 and 19, so a group has 5 system-routed rules and 15 diverted
      // ones. The diverted ones carry the same adapter for both families, which repeats its texts
      // throughout the file.
      if (r % 4 == 3)
        rule.action_type =
            SystemRoutedAction{.observed_luid = 19984723380011008ULL + r, .matches = {m}};
      else
        rule.action_type = DivertAction{.target_interface_ipv4 = TargetInterface{vpn},
                                        .target_interface_ipv6 = TargetInterface{vpn},
                                        .matches = {m}};
      group.rules.push_back(std::move(rule));
    }
    c.rule_groups.push_back(std::move(group));
  }
  return c;
}

const RulesConfig& config() {
  static const RulesConfig c = large_config();
  return c;
}
const std::string& text() {
  static const std::string t = rules_document_text(config());
  return t;
}

// Knows one variable, matched with exact case, whose value corresponds to the ProgramData folder
// that Machine creates under drive_c. all() returns an empty list, so a caller must ask by name.
class ProgramDataEnvironment final : public platform::Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    if (name == "ProgramData") return std::string("C:\\ProgramData");
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> all() const override { return {}; }
};

struct Machine {
  // The folders are made first, then the root is opened on them, then the files object is made
  // from the root. Root and files are optional so that this can happen in the body.
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    fs::create_directories(folder / "drive_c/ProgramData/Pivane");
    root.emplace(platform::sim::SimRoot::open(folder).value());
    files.emplace(*root);
  }
  ~Machine() { fs::remove_all(folder); }
  // Each call wraps the same files, environment and clock, so the read and save benches work on
  // one simulated disk.
  RulesFiles where() { return RulesFiles{*files, env, clock, {}}; }
  fs::path folder;
  std::optional<platform::sim::SimRoot> root;
  std::optional<platform::sim::SimFiles> files;
  ProgramDataEnvironment env;
  platform::sim::SystemClock clock;
};

Machine& machine() {
  static Machine m;
  return m;
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Json::parse(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_ParseRulesDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_rules_document(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_ReadRulesConfig(benchmark::State& state) {
  // The save that follows is untimed and puts the file in place, so this bench does not depend on
  // the save bench having run.
  auto where = machine().where();
  (void)save_rules_config(where, config());
  for (auto _ : state) benchmark::DoNotOptimize(read_rules_config(where));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_NlohmannDump(benchmark::State& state) {
  // Parsed once before the loop, so only the dump is timed. The ordered type keeps the keys in the
  // order of the text.
  const json::OrderedJson doc = json::OrderedJson::parse(text());
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump(2));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_RulesDocumentText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rules_document_text(config()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_SaveRulesConfig(benchmark::State& state) {
  auto where = machine().where();
  // Saves the same config over the same file, so from the second iteration on there is already a
  // saved file.
  for (auto _ : state) benchmark::DoNotOptimize(save_rules_config(where, config()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRulesDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRulesConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesDocumentText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRulesConfig)->Unit(benchmark::kMillisecond);

}  // namespace
