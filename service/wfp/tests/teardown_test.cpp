#include "service/wfp/teardown.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sim/machine.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_system_libraries.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "service/wfp/tests/compile_fixture.hpp"

namespace pivane::service::wfp {
namespace {

using json::Json;

constexpr const char* kBrowserProgram = R"(C:\Program Files\Browser\Browser.exe)";
constexpr const char* kGame = R"(C:\Games\Game.exe)";
constexpr std::uint32_t kBrowserPid = 6120, kGamePid = 7044, kToolPid = 7350, kSvchostPid = 1520;

rules::RuleMatchType net4(const char* text) {
  return rules::RemoteIpv4Subnet{*rules::parse_ipv4_net(text)};
}
const rules::RuleMatchType kAllOther = rules::AllOtherTraffic{};

// A divert rule with one target for both families.
rules::Rule via(std::uint32_t id, const rules::AdapterIdentity& target,
                std::vector<rules::RuleMatchType> matches, bool enabled = true) {
  return {.id = id,
          .enabled = enabled,
          .action_type = rules::DivertAction{rules::TargetInterface{target},
                                             rules::TargetInterface{target}, std::move(matches)}};
}
rules::Rule system_routes(std::uint32_t id, std::vector<rules::RuleMatchType> matches) {
  return {.id = id,
          .action_type = rules::SystemRoutedAction{testing::kEthernetLuid, std::move(matches)}};
}
rules::RuleGroup members(rules::GroupMatchType member, std::vector<rules::Rule> rules) {
  return {.id = 1, .group_match_type = std::move(member), .rules = std::move(rules)};
}
rules::RulesConfig config(std::vector<rules::RuleGroup> groups) {
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i].id = static_cast<std::uint32_t>(i + 1);
  return {.rule_groups = std::move(groups)};
}

const rules::AdapterIdentity kGone{"{00000000-0000-4000-8000-000000000001}", "Home VPN",
                                   "Home VPN Adapter", "PCI"};

Json row(const char* local, std::uint16_t lport, const char* remote, std::uint16_t rport,
         std::uint32_t pid, std::uint32_t state = 5) {
  return {{"local_address", local}, {"local_port", lport}, {"remote_address", remote},
          {"remote_port", rport},   {"owning_pid", pid},   {"state", state}};
}

std::string reset_text(const platform::sim::TcpReset& r) {
  return fmt::format("{} {} {}:{} {}:{} {}", r.family, r.owning_pid, r.local_address, r.local_port,
                     r.remote_address, r.remote_port, r.via);
}

class TeardownTest : public testing::CompileTest {
 protected:
  TeardownTest() { log::install(log_, log::Filter::parse("debug")); }

  // The steering PC with these processes' connections and faults.
  void write_machine(const Json& connections, const Json& faults = Json::object()) {
    platform::sim::testing::edit_machine(sim_.root(), [&](Json& machine) {
      machine["processes"] = Json::array({
          {{"pid", kBrowserPid}, {"image_path", kBrowserProgram}},
          {{"pid", kGamePid}, {"image_path", kGame}},
          {{"pid", kToolPid}, {"image_path", R"(C:\Apps\Tool.exe)"}},
          {{"pid", kSvchostPid},
           {"image_path", R"(C:\Windows\System32\svchost.exe)"},
           {"hosted_services", {"Dnscache"}}},
      });
      machine["tcp_connections"] = connections;
      machine["ip_helper_faults"] = faults;
      machine.erase("tcp_resets");
    });
  }

  Result<TeardownCounts> teardown(const rules::RulesConfig& now, const rules::RulesConfig* before) {
    // A fresh IP Helper sees the file just written, whatever its time stamp.
    platform::sim::SimIpHelper ip(sim_.root().machine_file());
    platform::sim::SimSystemLibraries libraries(sim_.root().machine_file());
    TeardownPorts ports{
        .ip = ip,
        .libraries = libraries,
        .processes = *platform_.processes,
        .files = *platform_.files,
        .accounts = *platform_.accounts,
        .record_reset = [&](std::uint32_t rule, const std::string& image,
                            const tcp_table::IpAddress& remote, std::uint16_t port) {
          records_.push_back(
              fmt::format("#{} {} {}:{}", rule, image, tcp_table::address_text(remote), port));
        }};
    return teardown_moved_connections(now, before, sources_, snapshot_, ports);
  }

  std::vector<std::string> resets() {
    const auto machine = platform::sim::load_machine(sim_.root().machine_file());
    std::vector<std::string> out;
    for (const auto& r : machine.value().tcp_resets) out.push_back(reset_text(r));
    return out;
  }

  std::vector<std::string> records_;
};

std::string teardown_line(std::string level, std::string text) {
  return level + " pivane_service::wfp::teardown: " + text;
}
std::string reset_line(std::string text) { return teardown_line("INFO", "Reset " + text); }
std::string summary(int examined, int reset, int failed) {
  return teardown_line("INFO", fmt::format("Existing connections: {} examined, {} reset, {} failed",
                                           examined, reset, failed));
}

struct Case {
  const char* name;
  rules::RulesConfig now;
  std::optional<rules::RulesConfig> before;
  Json connections;
  Json faults;
  std::vector<std::string> resets;  // as machine.json records them
  std::vector<std::string> lines;   // every log line
  std::vector<std::string> records;
  TeardownCounts counts;
};

std::vector<Case> cases() {
  const auto tunnel = testing::tunnel();
  const auto office = testing::office_vpn();
  const auto browser_via_tunnel =
      config({members(rules::AppPath{kBrowserProgram}, {via(1, tunnel, {kAllOther})})});
  std::vector<Case> out;

  out.push_back({"a connection already on the target stays; one elsewhere moves",
                 browser_via_tunnel,
                 std::nullopt,
                 Json::array({row("10.8.0.2", 50000, "203.0.113.7", 443, kBrowserPid),
                              row("192.168.1.23", 50001, "203.0.113.8", 443, kBrowserPid),
                              row("192.168.1.23", 50002, "203.0.113.9", 443, kBrowserPid, 8)}),
                 {},
                 {"ipv4 6120 192.168.1.23:50001 203.0.113.8:443 SetTcpEntry"},
                 {reset_line("browser.exe (pid 6120) \u2192 203.0.113.8:443 - was on 192.168.1.23, "
                             "should be 10.8.0.2"),
                  summary(2, 1, 0)},
                 {R"(#1 C:\Program Files\Browser\Browser.exe 203.0.113.8:443)"},
                 {2, 1, 0}});

  out.push_back({"an accepted connection and the system's own are examined but left alone",
                 config({members(rules::AllOtherApps{}, {via(1, tunnel, {kAllOther})})}),
                 std::nullopt,
                 Json::array({row("0.0.0.0", 8080, "0.0.0.0", 0, kBrowserPid, 2),
                              row("192.168.1.23", 8080, "198.51.100.4", 50123, kBrowserPid),
                              row("192.168.1.23", 445, "192.168.1.40", 50200, 4),
                              row("192.168.1.23", 50300, "192.168.1.41", 80, 0)}),
                 {},
                 {},
                 {summary(3, 0, 0)},
                 {},
                 {3, 0, 0}});

  out.push_back({"the first apply leaves system-routed connections where they are",
                 config({members(rules::AllOtherApps{}, {system_routes(1299, {kAllOther})})}),
                 std::nullopt,
                 Json::array({row("10.8.0.2", 50000, "203.0.113.7", 443, kGamePid)}),
                 {},
                 {},
                 {summary(1, 0, 0)},
                 {},
                 {1, 0, 0}});

  out.push_back(
      {"connections the previous rules diverted move back to the system routes",
       config({members(rules::AllOtherApps{}, {system_routes(1299, {kAllOther})})}),
       config({members(rules::AllOtherApps{}, {via(5, tunnel, {kAllOther})})}),
       Json::array({row("10.8.0.2", 50000, "203.0.113.7", 443, kGamePid),
                    row("192.168.1.23", 50001, "203.0.113.8", 443, kGamePid),
                    row("fd00:8::2", 50002, "2001:db8::9", 443, kGamePid)}),
       {},
       {"ipv4 7044 10.8.0.2:50000 203.0.113.7:443 SetTcpEntry",
        "ipv6 7044 fd00:8::2:50002 2001:db8::9:443 NsiSetAllParameters"},
       {reset_line("game.exe (pid 7044) \u2192 203.0.113.7:443 - was diverted to 10.8.0.2, which "
                   "this rule no longer does"),
        reset_line("game.exe (pid 7044) \u2192 [2001:db8::9]:443 - was diverted to fd00:8::2, "
                   "which this rule no longer does"),
        summary(3, 2, 0)},
       {R"(#1299 C:\Games\Game.exe 203.0.113.7:443)", R"(#1299 C:\Games\Game.exe 2001:db8::9:443)"},
       {3, 2, 0}});

  out.push_back(
      {"a target that is gone blocks, and its connections are reset",
       config({members(rules::AppPath{kBrowserProgram}, {via(1, kGone, {kAllOther})})}),
       std::nullopt,
       Json::array({row("192.168.1.23", 50001, "203.0.113.8", 443, kBrowserPid)}),
       {},
       {"ipv4 6120 192.168.1.23:50001 203.0.113.8:443 SetTcpEntry"},
       {reset_line(
            "browser.exe (pid 6120) \u2192 203.0.113.8:443 - target interface is down, blocking"),
        summary(1, 1, 0)},
       {R"(#1 C:\Program Files\Browser\Browser.exe 203.0.113.8:443)"},
       {1, 1, 0}});

  // A disabled divert rule keeps its destinations on the system routes, as its filters do;
  // only what it does not cover falls to the group's catch-all divert.
  out.push_back(
      {"a disabled divert rule keeps its destinations on the system routes",
       config({members(rules::AppPath{kGame}, {via(11, tunnel, {net4("203.0.113.0/24")}, false),
                                               via(12, tunnel, {kAllOther})})}),
       std::nullopt,
       Json::array({row("192.168.1.23", 50000, "203.0.113.7", 443, kGamePid),
                    row("192.168.1.23", 50001, "198.51.100.7", 443, kGamePid)}),
       {},
       {"ipv4 7044 192.168.1.23:50001 198.51.100.7:443 SetTcpEntry"},
       {reset_line("game.exe (pid 7044) \u2192 198.51.100.7:443 - was on 192.168.1.23, should be "
                   "10.8.0.2"),
        summary(2, 1, 0)},
       {R"(#12 C:\Games\Game.exe 198.51.100.7:443)"},
       {2, 1, 0}});

  out.push_back(
      {"a program group outranks All Other Apps wherever it stands",
       config({members(rules::AllOtherApps{}, {via(1, tunnel, {net4("203.0.113.0/24")})}),
               members(rules::AppPath{kBrowserProgram}, {system_routes(2, {kAllOther})})}),
       std::nullopt,
       Json::array({row("192.168.1.23", 50000, "203.0.113.7", 443, kBrowserPid),
                    row("192.168.1.23", 50001, "203.0.113.7", 443, kGamePid)}),
       {},
       {"ipv4 7044 192.168.1.23:50001 203.0.113.7:443 SetTcpEntry"},
       {reset_line(
            "game.exe (pid 7044) \u2192 203.0.113.7:443 - was on 192.168.1.23, should be 10.8.0.2"),
        summary(2, 1, 0)},
       {R"(#1 C:\Games\Game.exe 203.0.113.7:443)"},
       {2, 1, 0}});

  // Within a tier the bands decide, not the file: a later group's system-routed destination
  // outranks an earlier group's catch-all divert, and a service's specific divert does too.
  out.push_back(
      {"within a tier the weight bands decide across groups",
       config({members(rules::FolderPath{R"(C:\Apps)"}, {via(1, tunnel, {kAllOther})}),
               members(rules::AppPath{R"(C:\Apps\Tool.exe)"},
                       {system_routes(2, {net4("10.20.0.0/16")})}),
               members(rules::Service{"Dnscache", "DNS Client"},
                       {via(3, office, {net4("10.20.0.0/16")})})}),
       std::nullopt,
       Json::array({row("192.168.1.23", 50000, "10.20.0.9", 443, kToolPid),
                    row("192.168.1.23", 50001, "203.0.113.7", 443, kToolPid),
                    row("192.168.1.23", 50002, "10.20.0.53", 53, kSvchostPid)}),
       {},
       {"ipv4 7350 192.168.1.23:50001 203.0.113.7:443 SetTcpEntry",
        "ipv4 1520 192.168.1.23:50002 10.20.0.53:53 SetTcpEntry"},
       {reset_line(
            "tool.exe (pid 7350) \u2192 203.0.113.7:443 - was on 192.168.1.23, should be 10.8.0.2"),
        reset_line("svchost.exe (pid 1520) \u2192 10.20.0.53:53 - was on 192.168.1.23, should be "
                   "10.20.0.5"),
        summary(3, 2, 0)},
       {R"(#1 C:\Apps\Tool.exe 203.0.113.7:443)",
        R"(#3 C:\Windows\System32\svchost.exe 10.20.0.53:53)"},
       {3, 2, 0}});

  // The compiler gives an IPv4 match IPv4-mapped filters on the IPv6 layers, diverted from
  // the IPv4 source.
  out.push_back(
      {"an IPv6 socket to an IPv4-mapped remote follows the IPv4 match",
       config(
           {members(rules::AppPath{kBrowserProgram}, {via(1, tunnel, {net4("203.0.113.0/24")})})}),
       std::nullopt,
       Json::array({row("::ffff:192.168.1.23", 50000, "::ffff:203.0.113.7", 443, kBrowserPid),
                    row("::ffff:10.8.0.2", 50001, "::ffff:203.0.113.8", 443, kBrowserPid),
                    row("2a02:8108:1240:3c00::23", 50002, "2001:db8::7", 443, kBrowserPid)}),
       {},
       {"ipv6 6120 ::ffff:192.168.1.23:50000 ::ffff:203.0.113.7:443 NsiSetAllParameters"},
       {reset_line(
            "browser.exe (pid 6120) \u2192 [::ffff:203.0.113.7]:443 - was on ::ffff:192.168.1.23, "
            "should be ::ffff:10.8.0.2"),
        summary(3, 1, 0)},
       {R"(#1 C:\Program Files\Browser\Browser.exe ::ffff:203.0.113.7:443)"},
       {3, 1, 0}});

  out.push_back(
      {"without nsi.dll the IPv4 resets stand and IPv6 costs one failure",
       browser_via_tunnel,
       std::nullopt,
       Json::array({row("192.168.1.23", 50001, "203.0.113.8", 443, kBrowserPid),
                    row("2a02:8108:1240:3c00::23", 50002, "2001:db8::7", 443, kBrowserPid)}),
       {{"nsi_missing", true}},
       {"ipv4 6120 192.168.1.23:50001 203.0.113.8:443 SetTcpEntry"},
       {reset_line("browser.exe (pid 6120) \u2192 203.0.113.8:443 - was on 192.168.1.23, should be "
                   "10.8.0.2"),
        teardown_line("ERROR",
                      "IPv6 TCP teardown failed (v4 teardown unaffected): could not resolve "
                      "nsi.dll!NsiSetAllParameters - IPv6 teardown unavailable: The specified "
                      "module could not be "
                      "found. (os error 126)"),
        summary(1, 1, 1)},
       {R"(#1 C:\Program Files\Browser\Browser.exe 203.0.113.8:443)"},
       {1, 1, 1}});

  out.push_back(
      {"failed resets are counted and the next row follows",
       browser_via_tunnel,
       std::nullopt,
       Json::array({row("192.168.1.23", 50001, "203.0.113.8", 443, kBrowserPid),
                    row("2a02:8108:1240:3c00::23", 50002, "2001:db8::7", 443, kBrowserPid)}),
       {{"set_tcp_entry_error", 5}, {"nsi_set_error", 1236}},
       {},
       {teardown_line(
            "WARN",
            "Could not reset browser.exe (pid 6120) \u2192 203.0.113.8:443 - was on 192.168.1.23, "
            "should be 10.8.0.2 (SetTcpEntry returned 0x5)"),
        teardown_line(
            "ERROR",
            "Could not reset browser.exe (pid 6120) \u2192 [2001:db8::7]:443 - was on "
            "2a02:8108:1240:3c00::23, should be fd00:8::2 (undocumented NsiSetAllParameters "
            "returned 0x4d4)"),
        summary(2, 0, 2)},
       {},
       {2, 0, 2}});

  out.push_back({"nothing established and nothing failed writes no summary",
                 browser_via_tunnel,
                 std::nullopt,
                 Json::array({row("0.0.0.0", 8080, "0.0.0.0", 0, kBrowserPid, 2),
                              row("192.168.1.23", 50001, "203.0.113.8", 443, kBrowserPid, 11)}),
                 {},
                 {},
                 {},
                 {},
                 {0, 0, 0}});
  return out;
}

TEST_F(TeardownTest, ResetsWhatTheNewFiltersPlaceElsewhere) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    log::install(log_ = std::make_shared<rules::testing::LogCapture>(),
                 log::Filter::parse("debug"));
    records_.clear();
    write_machine(c.connections, c.faults);
    auto counts = teardown(c.now, c.before ? &*c.before : nullptr);
    ASSERT_TRUE(counts) << counts.error().chain();
    EXPECT_EQ(*counts, c.counts);
    EXPECT_EQ(resets(), c.resets);
    EXPECT_EQ(log_->lines(), c.lines);
    EXPECT_EQ(records_, c.records);
  }
}

TEST_F(TeardownTest, AnUnreadableConnectionTableResetsNothing) {
  write_machine(Json::array({row("192.168.1.23", 50001, "203.0.113.8", 443, kBrowserPid)}),
                {{"tcp_table_error", 31}});
  auto counts = teardown(
      config({members(rules::AppPath{kBrowserProgram}, {via(1, testing::tunnel(), {kAllOther})})}),
      nullptr);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().chain(), "GetExtendedTcpTable(family 2) failed: 0x1f");
  EXPECT_TRUE(resets().empty());
  EXPECT_EQ(log_->lines(),
            (std::vector<std::string>{teardown_line(
                "DEBUG",
                "Could not read the TCP listener table: GetExtendedTcpTable(family 2) failed: "
                "0x1f")}));
}

TEST_F(TeardownTest, ClassificationFollowsTheFilterWeights) {
  const auto tunnel = testing::tunnel();
  // Tier 0 in file order: a catch-all divert, then a system-routed subnet in another group.
  const auto rules =
      config({members(rules::AppPath{kGame}, {via(1, tunnel, {kAllOther})}),
              members(rules::FolderPath{R"(C:\Games)"}, {system_routes(2, {net4("10.0.0.0/8")})})});
  const auto ranking = rank_connections(rules, sources_, snapshot_);
  const auto index = build_member_index(rules, *platform_.files, *platform_.accounts);
  EXPECT_EQ(index.folder_prefixes,
            (std::map<std::string, std::string>{{R"(C:\Games)", R"(c:\games\)"}}));
  const ProcessIdentity game{.image_path = R"(c:\games\game.exe)"};
  struct Expect {
    tcp_table::IpAddress remote;
    ConnectionPlacement placement;
  };
  const rules::Ipv6Addr mapped_tunnel =
      rules::Ipv6Addr::from_ipv4_mapped(*rules::parse_ipv4("10.8.0.2"));
  const std::vector<Expect> expected = {
      {*rules::parse_ipv4("10.1.2.3"), {2, SystemRouted{}}},
      {*rules::parse_ipv4("203.0.113.7"), {1, ViaIpv4{*rules::parse_ipv4("10.8.0.2")}}},
      {rules::Ipv6Addr::from_ipv4_mapped(*rules::parse_ipv4("10.1.2.3")), {2, SystemRouted{}}},
      {rules::Ipv6Addr::from_ipv4_mapped(*rules::parse_ipv4("203.0.113.7")),
       {1, ViaIpv6{mapped_tunnel}}},
      {*rules::parse_ipv6("2001:db8::7"), {1, ViaIpv6{*rules::parse_ipv6("fd00:8::2")}}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(tcp_table::address_text(e.remote));
    EXPECT_EQ(classify_connection(ranking, index, game, e.remote), e.placement);
  }
  // A specific divert outranks a catch-all system-routed rule of the tier, also on the IPv6
  // layers for an IPv4-mapped remote, though the catch-all's IPv6 filter comes first in the file.
  const auto crossed =
      config({members(rules::AppPath{kGame}, {system_routes(3, {kAllOther})}),
              members(rules::FolderPath{R"(C:\Games)"},
                      {via(4, tunnel, {net4("203.0.113.0/24")}), via(5, tunnel, {kAllOther})})});
  const auto crossed_ranking = rank_connections(crossed, sources_, snapshot_);
  const std::vector<Expect> crossed_expected = {
      {*rules::parse_ipv4("203.0.113.7"), {4, ViaIpv4{*rules::parse_ipv4("10.8.0.2")}}},
      {*rules::parse_ipv4("198.51.100.1"), {3, SystemRouted{}}},
      {rules::Ipv6Addr::from_ipv4_mapped(*rules::parse_ipv4("203.0.113.7")),
       {4, ViaIpv6{mapped_tunnel}}},
      {rules::Ipv6Addr::from_ipv4_mapped(*rules::parse_ipv4("198.51.100.1")), {3, SystemRouted{}}},
      {*rules::parse_ipv6("2001:db8::7"), {3, SystemRouted{}}},
  };
  for (const auto& e : crossed_expected) {
    SCOPED_TRACE(tcp_table::address_text(e.remote));
    EXPECT_EQ(classify_connection(crossed_ranking, index, game, e.remote), e.placement);
  }
  // Another program is in neither group.
  EXPECT_EQ(classify_connection(ranking, index, {.image_path = R"(c:\apps\tool.exe)"},
                                *rules::parse_ipv4("10.1.2.3")),
            (ConnectionPlacement{std::nullopt, SystemRouted{}}));
  // Ranking writes none of the compiler's blocking warnings again.
  rank_connections(config({members(rules::AppPath{kGame}, {via(1, kGone, {kAllOther})})}), sources_,
                   snapshot_);
  EXPECT_TRUE(log_->lines().empty());
}

}  // namespace
}  // namespace pivane::service::wfp
