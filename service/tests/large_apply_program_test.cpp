// The real pivane-service while it applies a large or a stalled rules file: its pipes keep
// serving, a stop ends the apply without installing any of it, and its log stays bounded.
#include "platform/sim/testing/child_process.hpp"
#include "service/tests/service_machine.hpp"

namespace {

using namespace pivane::service::testing;
using pivane::platform::sim::testing::ChildProcess;

constexpr std::string_view kEnforced = "driver running, rules enforced";
constexpr std::string_view kFileApply = " rules apply ─ rules.json changed ";

class LargeApply : public ServiceMachine {
 protected:
  void SetUp() override {
    ServiceMachine::SetUp();
    if (HasFailure()) return;
    // The pipe reader stands where the app is installed.
    fs::copy_file(::pivane::platform::sim::testing::binary_dir() / "tools/pivane-pipe-reader",
                  root / "drive_c/Program Files/Pivane/pivane.exe");
  }
  rules::RuleGroup steam() { return divert_group(1, kSteam, 1, identity_of("Wi-Fi")); }
  // A group of a program this PC lacks, with a rule over four addresses, as a big shared
  // file has by the thousand.
  rules::RuleGroup missing_program(std::uint32_t id) {
    rules::DivertAction divert{.target_interface_ipv4 = rules::TargetInterface{identity_of_wifi},
                               .target_interface_ipv6 = rules::TargetInterface{identity_of_wifi}};
    for (std::uint32_t k = 0; k < 4; ++k)
      divert.matches.push_back(rules::RemoteIpv4Address{rules::Ipv4Addr{0xC6120000u + 4 * id + k}});
    return rules::RuleGroup{
        .id = id,
        .name = fmt::format("Group {}", id),
        .group_match_type = rules::AppPath{fmt::format(R"(C:\Apps\app-{0}\app-{0}.exe)", id)},
        .rules = {rules::Rule{.id = id, .action_type = divert}}};
  }
  rules::RulesConfig large_rules(std::uint32_t missing) {
    identity_of_wifi = identity_of("Wi-Fi");
    rules::RulesConfig config{.rule_groups = {steam()}};
    for (std::uint32_t id = 2; id < missing + 2; ++id)
      config.rule_groups.push_back(missing_program(id));
    // Git is on the PC: a finished apply adds its filters.
    config.rule_groups.push_back(divert_group(missing + 2, kGit, missing + 2, identity_of_wifi));
    return config;
  }
  void start() {
    ASSERT_EQ(service("install").exit_code, 0);
    ASSERT_EQ(service("start").exit_code, 0);
    ASSERT_TRUE(wait_for_log(std::string(kEnforced))) << log();
  }
  // A client run from the app's path, as the app reads the pipe.
  std::unique_ptr<ChildProcess> reader(std::string_view pipe) {
    return std::make_unique<ChildProcess>(
        ::pivane::platform::sim::testing::binary_dir() / "tools/pivane-sim",
        std::vector<std::string>{"--root", root.string(), "run", std::string(kAppImage),
                                 std::string(pipe), "--lines", "1"});
  }

  rules::AdapterIdentity identity_of_wifi;
};

// While the apply of a large file holds the rules, a new client of either pipe gets its line
// at once, and the apply goes on.
TEST_F(LargeApply, ANewClientGetsItsLineWhileALargeApplyRuns) {
  struct Case {
    std::string_view name, pipe;
  };
  const std::vector<Case> cases = {{"status", kStatusPipe}, {"activity", kActivityPipe}};
  write_rules(rules::RulesConfig{.rule_groups = {steam()}});
  start();
  const std::size_t ended = count(log(), " done ─ ");
  write_rules(large_rules(36000));
  ASSERT_TRUE(wait_for_log(std::string(kFileApply))) << log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = reader(c.pipe);
    const auto line = client->read_line();
    ASSERT_TRUE(line.has_value()) << log();
    EXPECT_EQ(line->front(), '{');
    // The apply was still going on when the line came.
    EXPECT_EQ(count(log(), " done ─ "), ended) << log();
  }
  EXPECT_TRUE(wait_for_log(" done ─ rules applied in ", 2, 300s)) << log();
}

// A stop during the apply of a large file ends the service soon: the apply is abandoned and
// none of its filters go in.
TEST_F(LargeApply, AStopDuringALargeApplyAbandonsIt) {
  write_rules(rules::RulesConfig{.rule_groups = {steam()}});
  start();
  const std::size_t filters = filter_count();
  write_rules(large_rules(36000));
  ASSERT_TRUE(wait_for_log(std::string(kFileApply))) << log();
  auto stopped = sim_cli({"--root", root.string(), "scm", "stop", "PivaneService"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.output;
  ASSERT_TRUE(wait_for_state(1));
  const std::string text = log();
  const std::string apply = text.substr(text.find(kFileApply));
  EXPECT_NE(apply.find(" done ─ abandoned - the service is stopping in "), std::string::npos)
      << apply.substr(0, 4000);
  EXPECT_EQ(apply.find("Filters updated"), std::string::npos) << apply.substr(0, 4000);
  EXPECT_NE(apply.find("Pivane service stopped"), std::string::npos);
  EXPECT_LE(filter_count(), filters);
}

}  // namespace
