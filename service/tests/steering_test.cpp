// Per-app steering end to end: the real pivane-service under the sim service manager, rules
// written as the app writes them, and connections played through the sim driver.
#include "service/tests/service_machine.hpp"

namespace {

using namespace pivane::service::testing;

class Steering : public ServiceMachine {
 protected:
  void shape_machine() override { make_tunnel_ipv4_only_and_open(); }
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
  EXPECT_NE(log().find("Reset steam.exe (pid 4207044) \u2192 162.254.196.84:27019 - was on "
                       "192.168.1.23, should be 10.8.0.17"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("Traffic inspection enabled"), std::string::npos) << log();
  EXPECT_EQ(service_state("PivaneDriver"), 4u);
  ASSERT_GT(filter_count(), 4u);

  // Steam leaves through the tunnel from its address; its IPv6 is blocked as the tunnel has
  // none; other programs keep the system routes.
  expect_verdicts("first rules",
                  {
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
  expect_verdicts("moved to ethernet",
                  {{kSteamPid, "162.254.196.84", 27019, "divert", 1, "192.168.1.23"}});

  // A half-written file keeps the filters in force.
  const std::size_t filters = filter_count();
  write_text(data / "rules.json", "{\"version\": 4, \"rule_groups\": [");
  ASSERT_TRUE(wait_for_log("Could not apply rules - the previous rules remain in force: "))
      << log();
  EXPECT_EQ(filter_count(), filters);
  expect_verdicts("broken file",
                  {{kSteamPid, "162.254.196.84", 27019, "divert", 1, "192.168.1.23"}});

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
  ASSERT_TRUE(
      wait_for_log("Leaving out the rules for \"steam.exe\" - its program isn't on this PC"))
      << log();
  ASSERT_TRUE(wait_for_log(applied, applies + 3)) << log();
  EXPECT_EQ(filter_count(), 4u);  // only the always-on inspection filters

  // The stop withdraws everything and stops the driver.
  ASSERT_EQ(service("stop").exit_code, 0);
  ASSERT_TRUE(wait_for_state(1)) << log();
  const std::string final_log = log();
  EXPECT_NE(final_log.find("driver teardown"), std::string::npos) << final_log;
  EXPECT_NE(final_log.find("driver stopped in "), std::string::npos) << final_log;
  EXPECT_EQ(filter_count(), 0u);
  EXPECT_EQ(service_state("PivaneDriver"), 1u);
}

// Thousands of filters go as fast as a few: withdrawing them and stopping the service are each
// done long before the service manager's patience ends, however the sim mirrors the engine.
TEST_F(Steering, AWithdrawalAndAStopWithThousandsOfFiltersFinishInTime) {
  // Each address Steam keeps on the system's routes makes six filters (three layers, IPv4 and
  // IPv4-mapped); the addresses lie apart, so none are joined: over 9,000 filters.
  constexpr std::uint32_t kAddresses = 1520;
  rules::SystemRoutedAction routed;
  for (std::uint32_t i = 0; i < kAddresses; ++i)
    routed.matches.push_back(rules::RemoteIpv4Address{rules::Ipv4Addr{0x0A000001u + 4 * i}});
  const rules::RulesConfig config{
      .rule_groups = {rules::RuleGroup{.id = 1,
                                       .group_match_type = rules::AppPath{std::string(kSteam)},
                                       .rules = {rules::Rule{.id = 1, .action_type = routed}}}}};
  write_rules(config);
  ASSERT_EQ(service("install").exit_code, 0);
  ASSERT_EQ(service("start").exit_code, 0);
  ASSERT_TRUE(wait_for_log("driver running, rules enforced", 1, 300s)) << log();
  // The log says how many: reading a mirror of thousands of filters takes long.
  const auto filters_added = [&] {
    const std::string text = log();
    const std::string said = "Filters updated: ";
    const auto at = text.rfind(said);
    return at == std::string::npos ? 0ul : std::stoul(text.substr(at + said.size()));
  };
  ASSERT_GE(filters_added(), 9000u) << log();

  // The withdrawal deletes them one by one, outside a transaction.
  auto started = std::chrono::steady_clock::now();
  fs::remove(data / "rules.json");
  ASSERT_TRUE(wait_for_log("Rules withdrawn - ", 1, 60s)) << log();
  const auto withdrawal = std::chrono::steady_clock::now() - started;
  EXPECT_LT(withdrawal, 20s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(withdrawal).count() << " ms";
  EXPECT_EQ(filter_count(), 4u);  // the always-on inspection filters

  const std::string applied = "done ─ rules applied in ";
  const std::size_t applies = count(log(), applied);
  write_rules(config);
  ASSERT_TRUE(wait_for_log(applied, applies + 1, 300s)) << log();
  ASSERT_GE(filters_added(), 9000u) << log();

  started = std::chrono::steady_clock::now();
  ASSERT_EQ(service("stop").exit_code, 0);
  while (service_state() != 1 && std::chrono::steady_clock::now() - started < 60s)
    std::this_thread::sleep_for(10ms);
  const auto stop = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(service_state(), 1u);
  EXPECT_LT(stop, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(stop).count()
                       << " ms";
  EXPECT_EQ(filter_count(), 0u);
}

TEST_F(Steering, AGroupWhosePathCannotBeCheckedIsShownLeftOutUntilItCanBe) {
  // A link that leads out of the machine: whether the program is there cannot be told.
  fs::create_directory_symlink(folder, root / "drive_c/Outside");
  const auto vpn = identity_of("Work VPN");
  write_rules({.rule_groups = {divert_group(1, R"(C:\Outside\tool.exe)", 1, vpn),
                               divert_group(2, kSteam, 2, vpn)}});
  ASSERT_EQ(service("install").exit_code, 0);
  ASSERT_EQ(service("start").exit_code, 0);
  ASSERT_TRUE(wait_for_log("driver running, rules enforced")) << log();
  const auto left_out = [&] {
    auto line = sim_cli({"--root", root.string(), "pipe", "status", "--lines", "1"});
    EXPECT_EQ(line.exit_code, 0) << line.output;
    return line.exit_code == 0 ? Json::parse(line.output)["left_out"] : Json();
  };
  EXPECT_EQ(left_out(), Json::parse(R"([{"group_id": 1, "reason": "ProgramMissing"}])")) << log();
  EXPECT_NE(log().find("Leaving out the rules for \"tool.exe\" for now - whether "
                       "'C:\\Outside\\tool.exe' is on this PC "
                       "could not be checked"),
            std::string::npos)
      << log();

  // Once it can be checked and is there, the left-out watcher brings it in.
  fs::remove(root / "drive_c/Outside");
  fs::create_directories(root / "drive_c/Outside");
  std::ofstream(root / "drive_c/Outside/tool.exe") << "MZ";
  ASSERT_TRUE(wait_for_log("rules apply ─ \"tool.exe\" is back")) << log();
  ASSERT_TRUE(wait_for_log("done ─ rules applied in ", 2)) << log();
  EXPECT_EQ(left_out(), Json::array());
}

}  // namespace
