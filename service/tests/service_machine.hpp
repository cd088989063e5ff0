// A whole simulated PC with the service installed, for the tests that run the real
// pivane-service under the sim service manager: the machine, the data folder, the log, rules
// written as the app writes them, and connections played through the sim driver.
#pragma once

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
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/run_program.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "platform/sim/testing/write_text.hpp"

namespace pivane::service::testing {

namespace fs = std::filesystem;
namespace rules = pivane::rules;
namespace sim = pivane::platform::sim;
using namespace std::chrono_literals;
using pivane::json::Json;
using sim::testing::Outcome;

constexpr std::string_view kSteam = R"(C:\Program Files (x86)\Steam\steam.exe)";
constexpr std::string_view kGit = R"(C:\Program Files\Git\mingw64\bin\git.exe)";
constexpr std::uint32_t kSteamPid = 4207044, kGitPid = 4207612, kEdgePid = 4206120;
// The service's pipes, and the app beside the service that may use them.
constexpr std::string_view kStatusPipe = R"(\\.\pipe\pivane-service)";
constexpr std::string_view kActivityPipe = R"(\\.\pipe\pivane-service-activity)";
constexpr std::string_view kAppImage = R"(C:\Program Files\Pivane\pivane.exe)";

inline Json read_json(const fs::path& file) {
  std::ifstream in(file);
  return Json::parse(in);
}

using sim::testing::write_text;

class ServiceMachine : public ::testing::Test {
 protected:
  // Edits the fresh machine before the programs are installed.
  virtual void shape_machine() {}
  // The tunnel carries IPv4 only, so its IPv6 is blocked rather than leaked, and it can carry
  // any destination, at a metric that leaves the system's default on Ethernet.
  void make_tunnel_ipv4_only_and_open() {
    edit_machine([](Json& m) {
      for (auto& a : m["adapters"])
        if (a["friendly_name"] == "Work VPN") {
          Json kept = Json::array();
          for (auto& u : a["unicast"])
            if (u["address"].get<std::string>().find(':') == std::string::npos) kept.push_back(u);
          a["unicast"] = kept;
        }
      m["routes"].push_back({{"destination", "0.0.0.0/0"},
                             {"interface", "Work VPN"},
                             {"next_hop", "10.8.0.1"},
                             {"metric", 9000},
                             {"protocol", 3},
                             {"origin", 0}});
    });
  }
  void SetUp() override {
    folder = sim::testing::make_temp_folder();
    root = folder / "pc";
    ASSERT_EQ(sim_cli({"create", root.string()}).exit_code, 0);
    shape_machine();
    auto installed = sim_cli({"--root", root.string(), "install", "--from",
                              ::pivane::platform::sim::testing::binary_dir().string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    // The app's place is the pipe reader's (or a test program's); a test of the desktop
    // program puts it back.
    fs::remove(root / "drive_c/Program Files/Pivane/pivane.exe");
    data = root / "drive_c/ProgramData/Pivane";
    fs::create_directories(data);
  }
  void TearDown() override {
    (void)sim_cli({"--root", root.string(), "scm", "stop", "PivaneService"});
    (void)wait_for_state(1);
    sim::testing::remove_temp_folder(folder);
  }

  Outcome sim_cli(const std::vector<std::string>& args) {
    return sim::testing::run_program(
        ::pivane::platform::sim::testing::binary_dir() / "tools" / "pivane-sim", args);
  }
  Outcome service(const std::string& word) {
    return sim_cli(
        {"--root", root.string(), "run", R"(C:\Program Files\Pivane\pivane-service.exe)", word});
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
  // Waits until the service is in `state` (or not installed); false when it is not in time.
  bool wait_for_state(std::uint32_t state, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto now = service_state();
      if (now == state || now == 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  template <class Edit>
  void edit_machine(Edit edit) {
    sim::testing::edit_machine(sim::SimRoot::open(root).value(), edit);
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
  // Waits until the log holds `what` at least `times` times (a deadline for a loaded machine,
  // not a measure).
  bool wait_for_log(const std::string& what, std::size_t times = 1,
                    std::chrono::milliseconds limit = 60s) {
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
    auto snapshot =
        pivane::network::network_capture(*platform.ip_helper, *platform.registry)().value();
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
  void write_rules(const rules::RulesConfig& config) {
    write_text(data / "rules.json", rules_document_text(config));
  }

  struct Expected {
    std::uint32_t pid;
    std::string remote;
    std::uint16_t port;
    std::string decision;
    Json rule;    // null: none
    Json source;  // null: none
  };
  // Plays the connections of a scenario's "traffic" list; answers the verdicts.
  Json play(const Json& traffic) {
    const fs::path scenario = folder / "scenario.json";
    write_text(scenario, Json{{"traffic", traffic}}.dump());
    auto played =
        sim_cli({"--root", root.string(), "traffic", "--scenario", scenario.string(), "--json"});
    EXPECT_EQ(played.exit_code, 0) << played.output;
    return played.exit_code == 0 ? Json::parse(played.output) : Json::array();
  }
  // Plays the attempts and checks each verdict.
  void expect_verdicts(const std::string& step, const std::vector<Expected>& cases) {
    Json traffic = Json::array();
    for (const auto& c : cases)
      traffic.push_back(
          {{"pid", c.pid}, {"protocol", "TCP"}, {"remote", c.remote}, {"port", c.port}});
    Json verdicts = play(traffic);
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

}  // namespace pivane::service::testing
