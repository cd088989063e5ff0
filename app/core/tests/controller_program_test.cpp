// The app controller in a process installed as the app, on a fresh simulated PC and against
// the real service: the first run's modes, the bootstrap that installs and starts the service
// once onboarded, and rule edits that the running service applies.
#include <gtest/gtest.h>

#include "app/core/tests/probe_machine.hpp"
#include "platform/sim/testing/build_paths.hpp"

namespace pivane::core {
namespace {

namespace fs = std::filesystem;
using json::Json;

const fs::path kControllerProbe =
    ::pivane::platform::sim::testing::binary_dir() / "app/core/tests/app_core_controller_probe";
constexpr const char* kSteamServer = "162.254.196.84";

class ControllerProgram : public testing::ProbeMachine {
 protected:
  void shape_machine() override { make_tunnel_ipv4_only_and_open(); }
  void start_probe() {
    probe = start(install(kControllerProbe, "Program Files/Pivane/pivane.exe"), {"50"});
  }
  // Whether Steam's connection to its server comes to be decided by `rule`: the service
  // applies each rules.json it sees in turn, and a test waits for the one it wrote.
  bool verdict_becomes(std::uint32_t rule) {
    const Json traffic = Json::array({{{"pid", service::testing::kSteamPid},
                                       {"protocol", "TCP"},
                                       {"remote", kSteamServer},
                                       {"port", 27019}}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const Json verdicts = play(traffic);
      if (verdicts.size() == 1 && verdicts[0]["rule"] == rule) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void stop_probe() {
    probe->close_stdin();
    EXPECT_EQ(probe->wait(), 0);
    probe.reset();
    seen.clear();
  }
  // One command; the probe's answer to it.
  std::optional<std::string> command(const Json& c, const std::string& answer_prefix) {
    EXPECT_TRUE(probe->write_line(c.dump()));
    return until_prefix(answer_prefix);
  }
  Json app_state() { return service::testing::read_json(data / "app-state.json"); }
  Json rules_file() { return service::testing::read_json(data / "rules.json"); }
  // The LUID of an adapter in the picture the app knows.
  std::string luid_of(const std::string& name) {
    auto line = command({{"op", "network"}}, "network ");
    if (!line || *line == "network none") return "";
    const Json network = Json::parse(line->substr(8));
    for (const auto& i : network["interfaces"])
      if (i["adapter"]["name"] == name)
        return std::to_string(i["adapter"]["luid"].get<std::uint64_t>());
    return "";
  }
};

TEST_F(ControllerProgram, AFirstRunWalksTheModesAndTheNextStartInstallsTheService) {
  start_probe();
  ASSERT_EQ(until_prefix("mode "), "mode terms") << transcript();
  ASSERT_TRUE(seen_or_until([](const std::string& l) {
    return l ==
           "log DEBUG pivane::core::app: First run (onboarding incomplete) - leaving the "
           "service alone until onboarding";
  })) << transcript();
  // The app looked at the network itself and bootstrapped the rules; the service is not asked
  // for anything, so it stays uninstalled.
  ASSERT_TRUE(until_line("link Disconnected NotInstalled")) << transcript();
  auto banner = until_prefix("view status ");
  ASSERT_TRUE(banner) << transcript();
  EXPECT_TRUE(banner->starts_with(R"(view status {"alert":{"heading":"Service not installed",)"))
      << *banner;
  EXPECT_TRUE(banner->ends_with(R"("checks":[{"label":"Service connected","ok":false}]}})"))
      << *banner;
  EXPECT_NE(service::testing::read_json(data / "interfaces.json").dump().find("Work VPN"),
            std::string::npos);
  EXPECT_EQ(rules_file()["rule_groups"].size(), 1u);
  EXPECT_FALSE(fs::exists(data / "app-state.json"));

  struct Step {
    const char* op;
    const char* mode;
    std::uint32_t terms;
    bool welcome_seen;
    bool onboarding_complete;
  };
  const Step steps[] = {
      {"acceptTerms", "mode welcome", 3, false, false},
      {"finishWelcome", "mode onboarding", 3, true, false},
      {"completeOnboarding", "mode ready", 3, true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.op);
    EXPECT_EQ(command({{"op", step.op}}, "mode "), step.mode) << transcript();
    const Json state = app_state();
    EXPECT_EQ(state["accepted_terms_version"], step.terms);
    EXPECT_EQ(state["welcome_seen"], step.welcome_seen);
    EXPECT_EQ(state["onboarding_complete"], step.onboarding_complete);
  }
  EXPECT_EQ(service_state(), 0u) << "no mode command installs the service";
  stop_probe();

  // Onboarded: the next start makes sure the service runs, installing it elevated first.
  start_probe();
  ASSERT_EQ(until_prefix("mode "), "mode ready") << transcript();
  ASSERT_TRUE(seen_or_until([](const std::string& l) {
    return l ==
           "log DEBUG pivane::core::app: Onboarded - ensuring the service is installed and "
           "running";
  })) << transcript();
  ASSERT_TRUE(seen_or_until([](const std::string& l) { return l == "link Connected"; }))
      << transcript() << log();
  EXPECT_EQ(service_state(), 4u);
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "log INFO pivane::core::app: Service not installed - installing"),
            seen.end())
      << transcript();
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "bootstrap"), seen.end()) << transcript();
}

TEST_F(ControllerProgram, EditsReachRulesJsonAndTheRunningServiceAppliesThem) {
  ASSERT_EQ(service("install").exit_code, 0);
  start_service();
  ASSERT_TRUE(wait_for_log("driver running")) << log();
  service::testing::write_text(
      data / "app-state.json",
      R"({"accepted_terms_version": 3, "welcome_seen": true, "onboarding_complete": true})");
  start_probe();
  ASSERT_TRUE(seen_or_until([](const std::string& l) { return l == "link Connected"; }))
      << transcript();
  const std::string vpn = luid_of("Work VPN");
  ASSERT_FALSE(vpn.empty()) << transcript();

  // A group for Steam goes before "All Other Apps".
  ASSERT_EQ(command({{"op", "addGroup"},
                     {"matchType", "appPath"},
                     {"path", service::testing::kSteam},
                     {"name", "  Steam  "}},
                    "reply addGroup "),
            "reply addGroup ok 1")
      << transcript();
  Json groups = rules_file()["rule_groups"];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "Steam");
  EXPECT_EQ(groups[1]["name"], "All Other Apps");
  EXPECT_EQ(
      command({{"op", "addGroup"}, {"matchType", "appPath"}, {"path", service::testing::kSteam}},
              "reply addGroup "),
      "reply addGroup error \"Steam\" already has a rule group for this path.")
      << transcript();

  // The refusals of a rule, in their order, change nothing.
  const std::string before = rules_file().dump();
  struct Refusal {
    Json save;
    std::string reply;
  };
  const Refusal refusals[] = {
      {{{"groupId", 1}, {"addresses", "1.1.1.1, nonsense"}, {"luid", vpn}},
       "reply saveRule error One or more entries are invalid. Use IPv4 or IPv6 addresses, CIDR, "
       "or start-end ranges."},
      {{{"groupId", 1}, {"addresses", "0.0.0.0/1 128.0.0.0/1"}, {"luid", vpn}},
       "reply saveRule error All addresses of that family are already handled by the "
       "\u201cAll Traffic\u201d rule."},
      {{{"groupId", 9}, {"addresses", "1.1.1.1"}, {"luid", "12345"}},
       "reply saveRule error That connection isn't available any more. Pick another to save."},
      {{{"groupId", 9}, {"addresses", "1.1.1.1"}, {"luid", vpn}},
       "reply saveRule error That rule group no longer exists."},
      {{{"groupId", 1}, {"editRuleId", 7}, {"addresses", "1.1.1.1"}, {"luid", vpn}},
       "reply saveRule error That rule no longer exists."},
  };
  for (const auto& r : refusals) {
    Json save = r.save;
    save["op"] = "saveRule";
    EXPECT_EQ(command(save, "reply saveRule "), r.reply) << transcript();
  }
  EXPECT_EQ(rules_file().dump(), before);

  // Steam's server through the tunnel: the service applies it and the sim driver diverts.
  ASSERT_EQ(command({{"op", "saveRule"},
                     {"groupId", 1},
                     {"addresses", std::string(kSteamServer) + "/32"},
                     {"name", "Game servers"},
                     {"luid", vpn}},
                    "reply saveRule "),
            "reply saveRule ok null")
      << transcript();
  EXPECT_EQ(
      command({{"op", "saveRule"}, {"groupId", 1}, {"addresses", kSteamServer}, {"luid", vpn}},
              "reply saveRule "),
      "reply saveRule error Already covered by an existing rule in this group: " +
          std::string(kSteamServer))
      << transcript();
  // The apply of the edit, not one still due for the group added before it.
  ASSERT_TRUE(verdict_becomes(1)) << log();
  expect_verdicts("diverted",
                  {{service::testing::kSteamPid, kSteamServer, 27019, "divert", 1, "10.8.0.17"}});

  // "All Other Apps" cannot be deleted; Steam's group can, and the service withdraws it.
  EXPECT_EQ(command({{"op", "deleteGroup"}, {"groupId", 0}}, "reply deleteGroup"),
            "reply deleteGroup ok");
  EXPECT_TRUE(seen_or_until([](const std::string& l) {
    return l == "log WARN pivane::core::app: Not deleting group 0: it cannot be deleted";
  })) << transcript();
  EXPECT_EQ(rules_file()["rule_groups"].size(), 2u);
  EXPECT_EQ(command({{"op", "deleteGroup"}, {"groupId", 1}}, "reply deleteGroup"),
            "reply deleteGroup ok");
  groups = rules_file()["rule_groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "All Other Apps");
  ASSERT_TRUE(verdict_becomes(1099)) << log();
  // Back with "All Other Apps", whose automatic catch-all follows the system's routing.
  expect_verdicts("withdrawn", {{service::testing::kSteamPid, kSteamServer, 27019, "system-routed",
                                 1099, "192.168.1.23"}});
}

// The service step rests on onboarding alone, even while newer terms wait; a declined install
// is logged and wakes the window.
TEST_F(ControllerProgram, ADeclinedBootstrapIsLoggedAndWakesTheWindow) {
  ASSERT_EQ(sim_cli({"--root", root.string(), "elevation", "cancel"}).exit_code, 0);
  service::testing::write_text(data / "app-state.json",
                               R"({"accepted_terms_version": 2, "onboarding_complete": true})");
  start_probe();
  ASSERT_EQ(until_prefix("mode "), "mode terms") << transcript();
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "log DEBUG pivane::core::app: Startup: terms_accepted=false, "
                      "onboarding_complete=true -> mode Terms"),
            seen.end())
      << transcript();
  ASSERT_TRUE(seen_or_until([](const std::string& l) {
    return l.starts_with("log ERROR pivane::core::app: Service bootstrap failed: ");
  })) << transcript();
  ASSERT_TRUE(seen_or_until([](const std::string& l) { return l == "bootstrap"; })) << transcript();
  EXPECT_EQ(service_state(), 0u);
  EXPECT_FALSE(fs::exists(data / "interfaces.json")) << "onboarded: the app leaves the network "
                                                        "to the service";
}

}  // namespace
}  // namespace pivane::core
