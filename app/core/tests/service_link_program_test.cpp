// The app's subscriptions, in a process installed as the app, against the real service
// running under the sim service control manager.
#include <gtest/gtest.h>

#include "app/core/tests/probe_machine.hpp"
#include "platform/sim/testing/build_paths.hpp"

namespace pivane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProbe =
    ::pivane::platform::sim::testing::binary_dir() / "app/core/tests/app_core_link_probe";
const fs::path kLineServer =
    ::pivane::platform::sim::testing::binary_dir() / "app/core/tests/app_core_line_server";
constexpr const char* kStoppedProblem =
    "problem The Pivane service has stopped. Your rules are not being applied.";

class ServiceLink : public testing::ProbeMachine {
 protected:
  void SetUp() override {
    ProbeMachine::SetUp();
    ASSERT_EQ(service("install").exit_code, 0);
  }
  void start_probe() { probe = start(install(kProbe, "Program Files/Pivane/pivane.exe"), {"50"}); }
  // Steam diverted to the tunnel (so the first apply resets its connection: activity to
  // see), the service running with it, then the probe.
  void start_diverting_steam() {
    write_rules(
        {.rule_groups = {divert_group(1, service::testing::kSteam, 1, identity_of("Work VPN"))}});
    start_service();
    ASSERT_TRUE(wait_for_log("driver running, rules enforced")) << log();
    start_probe();
  }
};

TEST_F(ServiceLink, TheLinkFollowsTheServiceThroughAStopAndAStart) {
  ASSERT_NO_FATAL_FAILURE(start_diverting_steam());
  EXPECT_EQ(until_prefix("link "), "link Unknown");

  // Connected with the service's snapshot: the one its status pipe sends.
  auto connected = until_prefix(
      R"(link Connected {"driver":{"installed":true,"running":true},"rules":{"Applied":)");
  ASSERT_TRUE(connected) << transcript();
  EXPECT_NE(connected->find(R"("enforcement":"Up","network":{"interfaces":[)"), std::string::npos)
      << *connected;
  EXPECT_NE(connected->find("Work VPN"), std::string::npos);
  ASSERT_TRUE(until_line("problem none")) << transcript();
  auto subscribed =
      std::find(seen.begin(), seen.end(),
                "log INFO pivane::core::subscription: Subscribed to service status stream");
  EXPECT_NE(subscribed, seen.end()) << transcript();
  // The remembered interface names took the service's picture.
  ASSERT_TRUE(fs::exists(data / "interfaces.json"));
  EXPECT_NE(service::testing::read_json(data / "interfaces.json").dump().find("Work VPN"),
            std::string::npos);

  // The activity subscription gets the service's activity: Steam's reset.
  auto activity = seen_or_until([](const std::string& l) {
    return l.starts_with("activity ") && l.find(R"("decision":"reset")") != std::string::npos;
  });
  ASSERT_TRUE(activity) << transcript();
  EXPECT_NE(activity->find(R"(steam.exe")"), std::string::npos) << *activity;

  // Stopped: the stream closes, the service control manager says stopped.
  ASSERT_EQ(service("stop").exit_code, 0);
  ASSERT_TRUE(until_line("log INFO pivane::core::subscription: service status stream closed"))
      << transcript();
  ASSERT_TRUE(until_line("link Disconnected Stopped")) << transcript();
  EXPECT_EQ(probe->read_line(), kStoppedProblem);
  ASSERT_TRUE(
      until_prefix("log DEBUG pivane::core::subscription: service status pipe unavailable: "))
      << transcript();

  // Started again: connected again, without the app doing anything.
  start_service();
  ASSERT_TRUE(until_prefix(R"(link Connected {"driver":{"installed":true,"running":true})"))
      << transcript();
  probe->close_stdin();
  EXPECT_EQ(probe->wait(), 0);
}

TEST_F(ServiceLink, AnAdapterRenamedUnderADivertRuleRewritesTheRulesOnce) {
  ASSERT_NO_FATAL_FAILURE(start_diverting_steam());
  ASSERT_TRUE(until_prefix("link Connected ")) << transcript();

  // Windows tells no rename; the address the tunnel gets with it makes the service look.
  edit_machine([](json::Json& m) {
    for (auto& a : m["adapters"])
      if (a["friendly_name"] == "Work VPN") {
        a["friendly_name"] = "Office VPN";
        a["unicast"].push_back({{"address", "10.8.0.18"}, {"prefix_length", 24}});
      }
    for (auto& r : m["routes"])
      if (r["interface"] == "Work VPN") r["interface"] = "Office VPN";
  });
  constexpr const char* kFollowed =
      "log INFO pivane::core::app: A rule's interface was renamed or recreated - updating "
      "rules.json to follow it";
  ASSERT_TRUE(until_line(kFollowed)) << transcript() << log();
  // The file is written after the line; the service follows it too.
  auto target = [&] {
    const auto rules = service::testing::read_json(data / "rules.json");
    return rules["rule_groups"][0]["rules"][0]["action_type"]["DivertAction"]
                ["target_interface_ipv4"]["Adapter"]["name"];
  };
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (target() != "Office VPN" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(target(), "Office VPN");

  // A later status line with the renamed adapter changes the rules no more.
  edit_machine([](json::Json& m) {
    for (auto& a : m["adapters"])
      if (a["friendly_name"] == "Wi-Fi")
        a["unicast"].push_back({{"address", "10.99.0.5"}, {"prefix_length", 24}});
  });
  ASSERT_TRUE(until([](const std::string& l) {
    return l.starts_with("link Connected ") && l.find("10.99.0.5") != std::string::npos;
  })) << transcript();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), kFollowed), 1) << transcript();
  EXPECT_NE(service::testing::read_json(data / "interfaces.json").dump().find("Office VPN"),
            std::string::npos);
}

TEST_F(ServiceLink, ASquattingServerIsRefusedAndTheServiceIsTakenOnceItServes) {
  auto squatter =
      start(install(kLineServer, "Tools/pivane-service.exe"), {R"(\\.\pipe\pivane-service)"});
  ASSERT_EQ(squatter->read_line(), "ready");
  start_probe();
  ASSERT_TRUE(until_line(
      R"(log WARN pivane::core::subscription: Refusing the service status pipe server: server \\?\C:\Tools\pivane-service.exe is not the authorized service at \\?\C:\Program Files\Pivane\pivane-service.exe)"))
      << transcript();
  ASSERT_TRUE(until_line("link Disconnected Stopped")) << transcript();
  EXPECT_EQ(probe->read_line(), kStoppedProblem);
  squatter->close_stdin();
  EXPECT_EQ(squatter->wait(), 0);

  start_service();
  ASSERT_TRUE(until_prefix(R"(link Connected {"driver":{"installed":true,"running":true})"))
      << transcript();
  EXPECT_EQ(std::count(seen.begin(), seen.end(),
                       "log INFO pivane::core::subscription: Subscribed to service status stream"),
            1);
}

// The ensure step as the app's workers run it: the service missing, the elevated install
// answered by the machine, then the start; the link shows the progress.
TEST_F(ServiceLink, TheEnsureStepInstallsTheMissingServiceElevatedAndTheLinkConnects) {
  struct Case {
    const char* answer;
    std::vector<std::string> expected;  // the probe's lines after "ensure", in order
  };
  const Case cases[] = {
      {"consent",
       {"link Checking", "ensure ok",
        R"(link Connected {"driver":{"installed":true,"running":true})"}},
      {"cancel",
       {"link Checking", "ensure failed: User cancelled UAC prompt",
        "link Disconnected NotInstalled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_EQ(service("uninstall").exit_code, 0);
    edit_machine([&](json::Json& m) { m["elevation"] = {{"answer", c.answer}}; });
    start_probe();
    ASSERT_TRUE(until_line("link Disconnected NotInstalled")) << transcript();
    EXPECT_EQ(probe->read_line(),
              "problem The Pivane service is not installed. Your rules are not being applied.");
    ASSERT_TRUE(probe->write_line("ensure"));
    for (const auto& wanted : c.expected)
      ASSERT_TRUE(until_prefix(wanted)) << wanted << "\n" << transcript() << log();
    probe->close_stdin();
    EXPECT_EQ(probe->wait(), 0);
    probe.reset();
    seen.clear();
  }
}

}  // namespace
}  // namespace pivane::core
