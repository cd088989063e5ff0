#include "platform/sim/sim_driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/network/adapters.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "common/security_descriptor.hpp"
#include "common/steering_keys.hpp"
#include "common/text.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/provider.hpp"
#include "service/wfp/rule_compiler/compiler.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;
namespace wfp = service::wfp;

fs::path traffic_fixture() {
  return ::pivane::platform::sim::testing::source_dir() /
         "platform/sim/tests/fixtures/traffic-pc.json";
}

RawAddress address(const char* text) { return *parse_raw_address(text); }

// "divert #1 Ethernet 192.168.1.23", "blocked #6", "no rule Tunnel 10.8.0.2".
std::string summary(const Verdict& v) {
  std::string out(decision_name(v.decision));
  if (v.rule_id) out += fmt::format(" #{}", *v.rule_id);
  if (v.decision == Decision::Blocked) return out;
  out += " " + (v.interface_luid ? text::from_utf16_lossy(v.interface_name) : std::string("-"));
  out += " " + (v.source ? address_text(*v.source) : std::string("-"));
  if (v.scope_id) out += fmt::format("%{}", v.scope_id);
  return out;
}

// "ALE_CONNECT_REDIRECT_V4 Pivane - Connect Redirect IPv4", with " (blocked)" for a block.
std::vector<std::string> deciders(const Verdict& v) {
  std::vector<std::string> out;
  for (const auto& d : v.deciding)
    out.push_back(fmt::format("{} {}{}", d.layer, text::from_utf16_lossy(d.name),
                              d.blocked ? " (blocked)" : ""));
  return out;
}

rules::Rule divert(std::uint32_t id, std::vector<rules::RuleMatchType> matches,
                   rules::AdapterIdentity target4, rules::AdapterIdentity target6) {
  return rules::Rule{.id = id,
                     .action_type = rules::DivertAction{rules::TargetInterface{std::move(target4)},
                                                        rules::TargetInterface{std::move(target6)},
                                                        std::move(matches)}};
}

rules::Rule routed(std::uint32_t id, std::vector<rules::RuleMatchType> matches) {
  return rules::Rule{.id = id, .action_type = rules::SystemRoutedAction{0, std::move(matches)}};
}

rules::RuleMatchType subnet4(const char* a, std::uint8_t prefix) {
  return rules::RemoteIpv4Subnet{{*rules::parse_ipv4(a), prefix}};
}

// The fixture machine with the service's own compiled filters installed.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto platform = open_platform(sim_.root());
    ASSERT_TRUE(platform) << platform.error().chain();
    platform_ = std::move(*platform);
    env_.values["SystemRoot"] = R"(C:\Windows)";
    auto machine = load_machine(sim_.root().machine_file());
    ASSERT_TRUE(machine) << machine.error().chain();
    machine_ = std::move(*machine);
    auto snapshot = network::capture_network_snapshot(*platform_.ip_helper, *platform_.registry);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    snapshot_ = std::move(*snapshot);
    auto opened = wfp::open_wfp_engine(*platform_.filtering);
    ASSERT_TRUE(opened) << opened.error().chain();
    engine_ = std::move(*opened);
    ASSERT_TRUE(wfp::add_steering_provider(engine_->session()));
    engine_->provider_added = true;
    ASSERT_TRUE(wfp::add_steering_sublayers(engine_->session()));
    engine_->sublayers_added = true;
  }

  rules::AdapterIdentity identity(std::string_view name) {
    for (const auto& i : snapshot_.interfaces)
      if (i.adapter.name == name) return network::adapter_identity_of(i.adapter);
    ADD_FAILURE() << "no adapter " << name;
    return {};
  }

  void install(const std::vector<rules::RuleGroup>& groups) {
    wfp::IdentityPorts ports{*platform_.filtering, *platform_.files, *platform_.services,
                             *platform_.accounts, env_};
    auto specs =
        wfp::compile_rules(groups, wfp::build_ipv4_source_map(snapshot_), snapshot_, ports);
    ASSERT_TRUE(specs) << specs.error().chain();
    auto change = wfp::install_filter_set(*engine_, *specs);
    ASSERT_TRUE(change) << change.error().chain();
  }

  // The rules the table below plays against.
  void install_steering_rules() {
    const rules::AllOtherTraffic all;
    install({
        rules::RuleGroup{
            .id = 1,
            .group_match_type = rules::AppPath{R"(C:\Program Files\Browser\Browser.exe)"},
            .rules = {routed(1701, {subnet4("10.20.0.0", 16)}),
                      divert(1, {all}, identity("Ethernet"), identity("Ethernet"))}},
        rules::RuleGroup{.id = 2,
                         .group_match_type = rules::FolderPath{R"(C:\Apps)"},
                         .rules = {divert(2, {all}, identity("Ethernet"), identity("Ethernet"))}},
        rules::RuleGroup{.id = 3,
                         .group_match_type = rules::Service{"Dnscache", "DNS Client"},
                         .rules = {divert(3, {subnet4("192.0.2.0", 24)}, identity("Ethernet"),
                                          identity("Ethernet"))}},
        rules::RuleGroup{.id = 6,
                         .group_match_type = rules::AppPath{R"(C:\Games\Game.exe)"},
                         .rules = {divert(6, {all}, identity("Ethernet"), identity("Office VPN"))}},
    });
  }

  Verdict play(std::uint32_t pid, std::uint8_t protocol, SocketKind socket, const char* remote,
               std::optional<const char*> local = std::nullopt) {
    auto objects = read_installed_objects(sim_.root());
    EXPECT_TRUE(objects) << objects.error().chain();
    auto attempt = connection_attempt(sim_.root(), machine_, pid, protocol, socket, address(remote),
                                      443, local ? std::optional(address(*local)) : std::nullopt);
    EXPECT_TRUE(attempt) << attempt.error().chain();
    if (!objects || !attempt) return {};
    return classify(*objects, *attempt, driver_running(sim_.root()), machine_,
                    *platform_.ip_helper);
  }

  testing::TempRoot sim_{traffic_fixture()};
  rules::testing::MapEnvironment env_;
  Platform platform_;
  Machine machine_;
  network::NetworkSnapshot snapshot_;
  std::unique_ptr<wfp::WfpEngine> engine_;
};

constexpr std::uint32_t kSvchost = 1520, kBrowser = 4120, kAppsTool = 4200, kApps2Tool = 4300,
                        kGame = 4400, kNotepad = 4500;
constexpr std::uint8_t kTcp = 6, kUdp = 17;

struct SocketCase {
  const char* what;
  std::uint32_t pid;
  std::uint8_t protocol;
  SocketKind socket;
  const char* remote;
  const char* expected;
  const char* steered_by;  // the steering filter's layer and name; empty: none
};

TEST_F(DriverTest, CompiledRulesSteerEachConnectionAsTheRulesSay) {
  install_steering_rules();
  const SocketCase cases[] = {
      {"a diverted program leaves through its target from its address", kBrowser, kTcp,
       SocketKind::Ipv4, "203.0.113.7", "divert #1 Ethernet 192.168.1.23",
       "ALE_CONNECT_REDIRECT_V4 Pivane - Connect Redirect IPv4"},
      {"the group's system-routed subnet outranks its divert catch-all", kBrowser, kTcp,
       SocketKind::Ipv4, "10.20.1.1", "system-routed #1701 Office VPN 10.20.0.5",
       "ALE_CONNECT_REDIRECT_V4 Pivane - Connect Redirect IPv4 (System Routed)"},
      {"UDP is steered when its flow is established", kBrowser, kUdp, SocketKind::Ipv4,
       "203.0.113.7", "divert #1 Ethernet 192.168.1.23",
       "ALE_FLOW_ESTABLISHED_V4 Pivane - Flow Established IPv4"},
      {"a dual-stack socket to IPv4 meets the IPv4-mapped filters", kBrowser, kTcp,
       SocketKind::DualStack, "203.0.113.7", "divert #1 Ethernet 192.168.1.23",
       "ALE_CONNECT_REDIRECT_V6 Pivane - Connect Redirect IPv4-mapped"},
      {"IPv6 goes out from the target's IPv6 address", kBrowser, kTcp, SocketKind::Ipv6,
       "2001:db8::1", "divert #1 Ethernet 2a02:8108:1240:3c00::23%12",
       "ALE_CONNECT_REDIRECT_V6 Pivane - Connect Redirect IPv6"},
      {"a folder group catches a program in the folder", kAppsTool, kTcp, SocketKind::Ipv4,
       "203.0.113.7", "divert #2 Ethernet 192.168.1.23",
       "ALE_CONNECT_REDIRECT_V4 Pivane - Connect Redirect IPv4"},
      {"but not one in a sibling folder with a longer name", kApps2Tool, kTcp, SocketKind::Ipv4,
       "203.0.113.7", "no rule Tunnel 10.8.0.2", ""},
      {"a program without rules takes the best route", kNotepad, kTcp, SocketKind::Ipv4,
       "10.20.1.1", "no rule Office VPN 10.20.0.5", ""},
      {"a service is caught by its service SID", kSvchost, kUdp, SocketKind::Ipv4, "192.0.2.53",
       "divert #3 Ethernet 192.168.1.23", "ALE_FLOW_ESTABLISHED_V4 Pivane - Flow Established IPv4"},
      {"outside its subnet the service is left alone", kSvchost, kUdp, SocketKind::Ipv4,
       "198.51.100.1", "no rule Tunnel 10.8.0.2", ""},
      {"a target that cannot carry IPv6 blocks it", kGame, kTcp, SocketKind::Ipv6, "2001:db8::1",
       "blocked #6", "ALE_AUTH_CONNECT_V6 Pivane - Auth Connect IPv6 (Block) (blocked)"},
      {"while IPv4 from a dual-stack socket is still diverted", kGame, kTcp, SocketKind::DualStack,
       "203.0.113.7", "divert #6 Ethernet 192.168.1.23",
       "ALE_CONNECT_REDIRECT_V6 Pivane - Connect Redirect IPv4-mapped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Verdict v = play(c.pid, c.protocol, c.socket, c.remote);
    EXPECT_EQ(summary(v), c.expected);
    const auto by = deciders(v);
    bool found = false;
    for (const auto& d : by) {
      const bool steering = d.find("Redirect") != std::string::npos ||
                            d.find("Flow Established") != std::string::npos ||
                            d.find("(Block)") != std::string::npos;
      if (steering) {
        EXPECT_EQ(d, c.steered_by);
        found = true;
      }
    }
    EXPECT_EQ(found, *c.steered_by != '\0') << fmt::format("{}", fmt::join(by, "; "));
  }
}

TEST_F(DriverTest, TheAuthConnectPermitIsSeenBesideTheRedirect) {
  install_steering_rules();
  const Verdict v = play(kBrowser, kTcp, SocketKind::Ipv4, "203.0.113.7");
  EXPECT_EQ(deciders(v), (std::vector<std::string>{
                             "ALE_CONNECT_REDIRECT_V4 Pivane - Connect Redirect IPv4",
                             "ALE_AUTH_CONNECT_V4 Pivane - Auth Connect IPv4 (Permit)",
                         }));
  for (const auto& d : v.deciding) EXPECT_NE(d.filter_id, 0u);
}

TEST_F(DriverTest, WithTheDriverStoppedCalloutFiltersBlock) {
  install_steering_rules();
  auto services = load_service_database(sim_.root());
  ASSERT_TRUE(services);
  for (auto& s : *services)
    if (s.name == kDriverServiceName) s.state = kServiceStopped;
  ASSERT_TRUE(write_service_database(sim_.root(), *services));
  ASSERT_FALSE(driver_running(sim_.root()));

  const Verdict tcp = play(kBrowser, kTcp, SocketKind::Ipv4, "203.0.113.7");
  EXPECT_EQ(summary(tcp), "blocked");
  EXPECT_EQ(deciders(tcp),
            (std::vector<std::string>{
                "ALE_CONNECT_REDIRECT_V4 Pivane - Connect Redirect IPv4 (blocked)"}));
  const Verdict udp = play(kBrowser, kUdp, SocketKind::Ipv4, "203.0.113.7");
  EXPECT_EQ(deciders(udp).back(),
            "ALE_FLOW_ESTABLISHED_V4 Pivane - Flow Established IPv4 (blocked)");
  // Only callout filters block: a program no filter names still connects.
  EXPECT_EQ(summary(play(kNotepad, kTcp, SocketKind::Ipv4, "203.0.113.7")),
            "no rule Tunnel 10.8.0.2");
}

TEST_F(DriverTest, AnExplicitBindKeepsItsAddressWhenNotDiverted) {
  install_steering_rules();
  EXPECT_EQ(summary(play(kNotepad, kTcp, SocketKind::Ipv4, "203.0.113.7", "192.168.1.23")),
            "no rule Ethernet 192.168.1.23");
  EXPECT_EQ(summary(play(kBrowser, kTcp, SocketKind::Ipv4, "203.0.113.7", "10.8.0.2")),
            "divert #1 Ethernet 192.168.1.23");
}

TEST_F(DriverTest, AttemptsTheMachineCannotMakeAreErrors) {
  const std::pair<std::uint32_t, SocketKind> bad[] = {
      {9999, SocketKind::Ipv4},      // no such process
      {kBrowser, SocketKind::Ipv6},  // an IPv6-only socket to an IPv4 address
  };
  for (const auto& [pid, socket] : bad)
    EXPECT_FALSE(connection_attempt(sim_.root(), machine_, pid, kTcp, socket,
                                    address("203.0.113.7"), 443, std::nullopt));
  EXPECT_FALSE(connection_attempt(sim_.root(), machine_, kBrowser, kTcp, SocketKind::Ipv4,
                                  address("2001:db8::1"), 443, std::nullopt));
}

TEST_F(DriverTest, TheAttemptCarriesTheIdentityFiltersSee) {
  auto a = connection_attempt(sim_.root(), machine_, kSvchost, kUdp, SocketKind::Ipv4,
                              address("192.0.2.53"), 53, std::nullopt);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(a->app_id, [] {
    auto b = text::utf16le_bytes(u"\\device\\harddiskvolume3\\windows\\system32\\svchost.exe");
    b.insert(b.end(), {0, 0});
    return b;
  }());
  ASSERT_EQ(a->token.sids.size(), 2u);
  EXPECT_EQ(security::sid_from_bytes(a->token.sids[0]).value_or(""), "S-1-5-20");
  EXPECT_EQ(a->token.sids[1], service_sid_bytes("Dnscache"));
  EXPECT_FALSE(a->package_sid);
}

// ---- The platform's arbitration on hand-made filters -------------------------------------

constexpr Guid kHighSublayer = guid("11111111-0000-0000-0000-000000000001");
constexpr Guid kLowSublayer = guid("11111111-0000-0000-0000-000000000002");

fwp::Filter filter(std::uint64_t id, Guid sublayer, std::uint64_t weight, fwp::ActionType action,
                   std::vector<fwp::FilterCondition> conditions = {}) {
  return {.name = text::to_utf16(fmt::format("f{}", id)),
          .layer = fwp::kLayerAleAuthConnectV4,
          .sublayer = sublayer,
          .weight = weight,
          .conditions = std::move(conditions),
          .action = action,
          .filter_id = id,
          .effective_weight = weight};
}

fwp::FilterCondition remote_is(const char* a) {
  return {.field = fwp::kConditionIpRemoteAddress,
          .match = fwp::MatchType::Equal,
          .value = fwp::V4AddrAndMask{rules::parse_ipv4(a)->value, 0xFFFFFFFF}};
}

class ArbitrationTest : public DriverTest {
 protected:
  InstalledObjects objects_{
      .sublayers = {{.key = kHighSublayer, .weight = 2}, {.key = kLowSublayer, .weight = 1}}};

  Verdict run(const char* remote) {
    auto attempt = connection_attempt(sim_.root(), machine_, kNotepad, kTcp, SocketKind::Ipv4,
                                      address(remote), 80, std::nullopt);
    EXPECT_TRUE(attempt);
    return attempt ? classify(objects_, *attempt, true, machine_, *platform_.ip_helper) : Verdict{};
  }
};

TEST_F(ArbitrationTest, ABlockInAnySublayerWinsOverAPermit) {
  objects_.filters = {filter(1, kHighSublayer, 5, fwp::ActionType::Permit),
                      filter(2, kLowSublayer, 5, fwp::ActionType::Block)};
  const Verdict v = run("203.0.113.7");
  EXPECT_EQ(summary(v), "blocked");
  EXPECT_EQ(deciders(v), (std::vector<std::string>{"ALE_AUTH_CONNECT_V4 f1",
                                                   "ALE_AUTH_CONNECT_V4 f2 (blocked)"}));
}

TEST_F(ArbitrationTest, TheBlockedVerdictNamesTheRuleOfTheDriversBlock) {
  constexpr Guid kContext = guid("11111111-0000-0000-0000-0000000000C7");
  objects_.provider_contexts = {
      {.key = kContext, .data = {0x31, 0x4E, 0x56, 0x50, 1, 2, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,
                                 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
  fwp::Filter callout = filter(2, kLowSublayer, 5, fwp::ActionType::CalloutTerminating);
  callout.callout_key = steering::kCalloutAuthConnectV4;
  callout.flags = fwp::kFilterFlagHasProviderContext;
  callout.provider_context_key = kContext;
  objects_.filters = {filter(1, kHighSublayer, 5, fwp::ActionType::Block), callout};
  const Verdict v = run("203.0.113.7");
  EXPECT_EQ(summary(v), "blocked #7");
  EXPECT_EQ(deciders(v), (std::vector<std::string>{"ALE_AUTH_CONNECT_V4 f1 (blocked)",
                                                   "ALE_AUTH_CONNECT_V4 f2 (blocked)"}));
}

TEST_F(ArbitrationTest, TheHeaviestMatchingFilterDecidesItsSublayer) {
  objects_.filters = {
      filter(1, kHighSublayer, 1, fwp::ActionType::Block),
      filter(2, kHighSublayer, 9, fwp::ActionType::Permit),
      filter(3, kHighSublayer, 20, fwp::ActionType::Block, {remote_is("198.51.100.1")})};
  EXPECT_EQ(deciders(run("203.0.113.7")), (std::vector<std::string>{"ALE_AUTH_CONNECT_V4 f2"}));
  EXPECT_EQ(summary(run("198.51.100.1")), "blocked");
}

TEST_F(ArbitrationTest, ConditionsOnOneFieldAreAlternatives) {
  objects_.filters = {filter(1, kHighSublayer, 5, fwp::ActionType::Block,
                             {remote_is("198.51.100.1"),
                              remote_is("198.51.100.2"),
                              {.field = fwp::kConditionIpProtocol,
                               .match = fwp::MatchType::Equal,
                               .value = std::uint8_t{6}}})};
  EXPECT_EQ(summary(run("198.51.100.1")), "blocked");
  EXPECT_EQ(summary(run("198.51.100.2")), "blocked");
  EXPECT_EQ(summary(run("198.51.100.3")), "no rule Tunnel 10.8.0.2");
}

TEST_F(ArbitrationTest, AFieldTheConnectionLacksMatchesNothing) {
  // The program has no package: not even "not equal" holds.
  objects_.filters = {filter(1, kHighSublayer, 5, fwp::ActionType::Block,
                             {{.field = fwp::kConditionAlePackageId,
                               .match = fwp::MatchType::NotEqual,
                               .value = fwp::SidValue{app_container_sid_bytes("A.B_1")}}})};
  EXPECT_EQ(summary(run("203.0.113.7")), "no rule Tunnel 10.8.0.2");
}

}  // namespace
}  // namespace pivane::platform::sim
