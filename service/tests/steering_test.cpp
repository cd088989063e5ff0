// Per-app steering end to end: the real pivane-service under the sim service manager, rules
// written as the app writes them, and connections played through the sim driver.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "common/network/adapters.hpp"
#include "common/rules/model.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/run_program.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace {

namespace fs = std::filesystem;
namespace rules = pivane::rules;
namespace sim = pivane::platform::sim;
using namespace std::chrono_literals;
using pivane::json::Json;
using sim::testing::Outcome;

constexpr std::string_view kSteam = R"(C:\Program Files (x86)\Steam\steam.exe)";
constexpr std::string_view kGit = R"(C:\Program Files\Git\mingw64\bin\git.exe)";
constexpr std::uint32_t kSteamPid = 7044, kGitPid = 7612, kEdgePid = 6120;

Json read_json(const fs::path& file) {
  std::ifstream in(file);
  return Json::parse(in);
}

void write_text(const fs::path& file, const std::string& text) {
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
  }
  fs::rename(tmp, file);
}

class Steering : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = sim::testing::make_temp_folder();
    root = folder / "pc";
    ASSERT_EQ(sim_cli({"create", root.string()}).exit_code, 0);
    // The tunnel carries IPv4 only, so its IPv6 is blocked rather than leaked.
    edit_machine([](Json& m) {
      for (auto& a : m["adapters"])
        if (a["friendly_name"] == "Work VPN") {
          Json kept = Json::array();
          for (auto& u : a["unicast"])
            if (u["address"].get<std::string>().find(':') == std::string::npos) kept.push_back(u);
          a["unicast"] = kept;
        }
      // It can carry any destination, at a metric that leaves the system's default on Ethernet.
      m["routes"].push_back({{"destination", "0.0.0.0/0"}, {"interface", "Work VPN"}, {"next_hop", "10.8.0.1"},
                             {"metric", 9000}, {"protocol", 3}, {"origin", 0}});
    });
    auto installed = sim_cli({"--root", root.string(), "install", "--from", PIVANE_BINARY_DIR});
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    data = root / "drive_c/ProgramData/Pivane";
    fs::create_directories(data);
  }
  void TearDown() override {
    (void)sim_cli({"--root", root.string(), "scm", "stop", "PivaneService"});
    for (int i = 0; i < 500 && service_state() != 1 && service_state() != 0; ++i) std::this_thread::sleep_for(10ms);
    fs::remove_all(folder);
  }

  Outcome sim_cli(const std::vector<std::string>& args) {
    return sim::testing::run_program(fs::path(PIVANE_BINARY_DIR) / "tools" / "pivane-sim", args);
  }
  Outcome service(const std::string& word) {
    return sim_cli({"--root", root.string(), "run", R"(C:\Program Files\Pivane\pivane-service.exe)", word});
  }
  std::uint32_t service_state(std::string_view name = "PivaneService") {
    auto r = sim::SimRoot::open(root);
    if (!r) return 0;
    auto services = sim::load_service_database(*r);
    if (!services) return 0;
    for (const auto& s : *services)
      if (s.name == name) return s.state;
    return 0;
  }
  template <class Edit>
  void edit_machine(Edit edit) {
    Json m = read_json(root / "machine.json");
    edit(m);
    write_text(root / "machine.json", m.dump(2));
  }
  std::string log() {
    std::ifstream in(data / "pivane-service.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Waits until the log holds `what` at least `times` times.
  bool wait_for_log(const std::string& what, std::size_t times = 1, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count(log(), what) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::size_t filter_count() {
    auto r = sim::SimRoot::open(root);
    if (!r) return 0;
    auto objects = sim::read_installed_objects(*r);
    return objects ? objects->filters.size() : 0;
  }

  rules::AdapterIdentity identity_of(std::string_view friendly_name) {
    auto r = sim::SimRoot::open(root).value();
    auto platform = sim::open_platform(r).value();
    auto snapshot = pivane::network::network_capture(*platform.ip_helper, *platform.registry)().value();
    for (const auto& i : snapshot.interfaces)
      if (i.adapter.name == friendly_name) return pivane::network::adapter_identity_of(i.adapter);
    ADD_FAILURE() << "no adapter " << friendly_name;
    return {};
  }
  rules::RuleGroup divert_group(std::uint32_t id, std::string_view program, std::uint32_t rule_id,
                                const rules::AdapterIdentity& target) {
    rules::DivertAction divert{.target_interface_ipv4 = rules::TargetInterface{target},
                               .target_interface_ipv6 = rules::TargetInterface{target},
                               .matches = {rules::AllOtherTraffic{}}};
    return rules::RuleGroup{.id = id,
                            .group_match_type = rules::AppPath{std::string(program)},
                            .rules = {rules::Rule{.id = rule_id, .action_type = divert}}};
  }
  void write_rules(const rules::RulesConfig& config) { write_text(data / "rules.json", rules_document_text(config)); }

  struct Expected {
    std::uint32_t pid;
    std::string remote;
    std::uint16_t port;
    std::string decision;
    Json rule;       // null: none
    Json source;     // null: none
  };
  // Plays the attempts and checks each verdict.
  void expect_verdicts(const std::string& step, const std::vector<Expected>& cases) {
    Json traffic = Json::array();
    for (const auto& c : cases) traffic.push_back({{"pid", c.pid}, {"protocol", "TCP"}, {"remote", c.remote}, {"port", c.port}});
    const fs::path scenario = folder / "scenario.json";
    write_text(scenario, Json{{"traffic", traffic}}.dump());
    auto played = sim_cli({"--root", root.string(), "traffic", "--scenario", scenario.string(), "--json"});
    ASSERT_EQ(played.exit_code, 0) << played.output;
    Json verdicts = Json::parse(played.output);
    ASSERT_EQ(verdicts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(step + ": " + std::to_string(cases[i].pid) + " -> " + cases[i].remote);
      EXPECT_EQ(verdicts[i]["decision"], cases[i].decision) << verdicts[i].dump();
      EXPECT_EQ(verdicts[i]["rule"], cases[i].rule) << verdicts[i].dump();
      EXPECT_EQ(verdicts[i]["source"], cases[i].source) << verdicts[i].dump();
    }
  }
  std::vector<Json> resets() {
    Json m = read_json(root / "machine.json");
    std::vector<Json> out;
    if (m.contains("tcp_resets"))
      for (const auto& r : m["tcp_resets"]) out.push_back(r);
    return out;
  }
  bool was_reset(std::uint32_t pid, const std::string& remote, const std::string& local = "") {
    for (const auto& r : resets())
      if (r.value("owning_pid", 0u) == pid && r.value("remote_address", std::string()) == remote &&
          (local.empty() || r.value("local_address", std::string()) == local))
        return true;
    return false;
  }
  std::string machine_text() { return read_json(root / "machine.json").dump(2); }
  void set_adapter_status(const std::string& name, int status) {
    edit_machine([&](Json& m) {
      for (auto& a : m["adapters"])
        if (a["friendly_name"] == name) a["oper_status"] = status;
    });
  }

  fs::path folder, root, data;
};

TEST_F(Steering, RulesSteerAppsEndToEnd) {
  const auto vpn = identity_of("Work VPN");
  const auto ethernet = identity_of("Ethernet");
  rules::RulesConfig config{.rule_groups = {divert_group(1, kSteam, 1, vpn)}};
  write_rules(config);

  ASSERT_EQ(service("install").exit_code, 0);
  auto started = service("start");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(wait_for_log("driver running, rules enforced")) << log();
  EXPECT_NE(log().find("Reset steam.exe (pid 7044) \u2192 162.254.196.84:27019 - was on 192.168.1.23, should be 10.8.0.17"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("Traffic inspection enabled"), std::string::npos) << log();
  EXPECT_EQ(service_state("PivaneDriver"), 4u);
  ASSERT_GT(filter_count(), 4u);

  // Steam leaves through the tunnel from its address; its IPv6 is blocked as the tunnel has
  // none; other programs keep the system routes.
  expect_verdicts("first rules", {
                                     {kSteamPid, "162.254.196.84", 27019, "divert", 1, "10.8.0.17"},
                                     {kSteamPid, "2606:4700::6810:84e5", 443, "blocked", 1, nullptr},
                                     {kEdgePid, "140.82.121.4", 443, "no rule", nullptr, "192.168.1.23"},
                                     {kGitPid, "10.20.4.12", 443, "no rule", nullptr, "10.8.0.17"},
                                 });
  // Steam's connection opened on Ethernet before the rules is reset; the others stay.
  EXPECT_TRUE(was_reset(kSteamPid, "162.254.196.84", "192.168.1.23")) << machine_text();
  EXPECT_FALSE(was_reset(kEdgePid, "140.82.121.4"));
  EXPECT_FALSE(was_reset(kGitPid, "10.20.4.12"));

  // Steam moves to Ethernet: the connection just made through the tunnel is reset.
  // Each committed apply ends its log block so, after its resets.
  const std::string applied = "done ─ rules applied in ";
  const std::size_t applies = count(log(), applied);
  config.rule_groups[0] = divert_group(1, kSteam, 1, ethernet);
  write_rules(config);
  ASSERT_TRUE(wait_for_log(applied, applies + 1)) << log();
  EXPECT_NE(log().find("rules apply ─ rules.json changed"), std::string::npos);
  EXPECT_TRUE(was_reset(kSteamPid, "162.254.196.84", "10.8.0.17")) << machine_text();
  expect_verdicts("moved to ethernet", {{kSteamPid, "162.254.196.84", 27019, "divert", 1, "192.168.1.23"}});

  // A half-written file keeps the filters in force.
  const std::size_t filters = filter_count();
  write_text(data / "rules.json", "{\"version\": 4, \"rule_groups\": [");
  ASSERT_TRUE(wait_for_log("Could not apply rules - the previous rules remain in force: ")) << log();
  EXPECT_EQ(filter_count(), filters);
  expect_verdicts("broken file", {{kSteamPid, "162.254.196.84", 27019, "divert", 1, "192.168.1.23"}});

  // Ethernet goes down: a refresh and a new apply block Steam rather than leak it.
  write_rules(config);
  ASSERT_TRUE(wait_for_log("no change needed", 1)) << log();
  set_adapter_status("Ethernet", 2);
  ASSERT_TRUE(wait_for_log("notification(s) coalesced)")) << log();
  ASSERT_TRUE(wait_for_log("rules apply ─ network change")) << log();
  ASSERT_TRUE(wait_for_log(applied, applies + 2)) << log();
  expect_verdicts("ethernet down", {{kSteamPid, "162.254.196.84", 27019, "blocked", 1, nullptr}});

  // Steam uninstalled, Ethernet back: the group is left out.
  fs::remove(root / "drive_c/Program Files (x86)/Steam/steam.exe");
  set_adapter_status("Ethernet", 1);
  ASSERT_TRUE(wait_for_log("Leaving out the rules for \"steam.exe\" - its program isn't on this PC")) << log();
  ASSERT_TRUE(wait_for_log(applied, applies + 3)) << log();
  EXPECT_EQ(filter_count(), 4u);  // only the always-on inspection filters

  // The stop withdraws everything and stops the driver.
  ASSERT_EQ(service("stop").exit_code, 0);
  for (int i = 0; i < 500 && service_state() != 1; ++i) std::this_thread::sleep_for(10ms);
  const std::string final_log = log();
  EXPECT_NE(final_log.find("driver teardown"), std::string::npos) << final_log;
  EXPECT_NE(final_log.find("driver stopped in "), std::string::npos) << final_log;
  EXPECT_EQ(filter_count(), 0u);
  EXPECT_EQ(service_state("PivaneDriver"), 1u);
}

}  // namespace
