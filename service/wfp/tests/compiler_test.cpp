/*
 * Checks the rule compiler against hand-written filter tables, and the incremental compiler
 * against the full one. Small builders make rules and groups, the compiler runs on the simulated
 * PC of the fixture, and the results are compared as text lines, as weights or as whole specs.
 * Expected tables are written for the auth-connect and connect-redirect passes, with the
 * flow-established lines derived from them and the outbound lines appended. Log output counts as a
 * result too, so tests that compile more than once put in a new capture before a compile whose
 * messages they compare.
 */
#include "service/wfp/rule_compiler/compiler.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "service/wfp/tests/compile_fixture.hpp"
#include "common/rules/tests/address_literals.hpp"

namespace pivane::service::wfp {
namespace {

using rules::testing::subnet4;
using rules::testing::v4;
using rules::testing::v6;
using testing::CompileTest;

// Passing std::nullopt for a target leaves that IP version without an interface. This differs from
// naming an adapter that cannot carry the traffic: both end in a block, but the warning gives
// another cause.
rules::Rule divert(std::uint32_t id, std::optional<std::string> name,
                   std::vector<rules::RuleMatchType> matches,
                   std::optional<rules::AdapterIdentity> target4,
                   std::optional<rules::AdapterIdentity> target6, bool enabled = true) {
  rules::DivertAction action{.matches = std::move(matches)};
  if (target4) action.target_interface_ipv4 = rules::TargetInterface{*target4};
  if (target6) action.target_interface_ipv6 = rules::TargetInterface{*target6};
  return rules::Rule{
      .id = id, .name = std::move(name), .enabled = enabled, .action_type = std::move(action)};
}

// Has no name and leaves enabled at its default. The interface is the Ethernet adapter in each
// such rule, and the expected payload text shows just the rule id, as in "routed #4".
rules::Rule routed(std::uint32_t id, std::vector<rules::RuleMatchType> matches) {
  return rules::Rule{
      .id = id,
      .action_type = rules::SystemRoutedAction{testing::kEthernetLuid, std::move(matches)}};
}

rules::RuleGroup group(std::uint32_t id, rules::GroupMatchType member,
                       std::vector<rules::Rule> rules,
                       std::optional<std::string> name = std::nullopt) {
  return rules::RuleGroup{.id = id,
                          .name = std::move(name),
                          .group_match_type = std::move(member),
                          .rules = std::move(rules)};
}

const rules::AllOtherTraffic kAll{};

// The flow-established pass mirrors the connect-redirect pass for every protocol but TCP.
std::vector<std::string> with_flow(std::vector<std::string> lines) {
  // The copies go behind the complete input, because the compiler emits the flow pass after the
  // whole redirect pass. Auth lines are not copied, and weights, conditions on the app and
  // payloads stay as they are.
  std::vector<std::string> out = lines;
  for (auto line : lines) {
    if (!line.starts_with("redirect")) continue;
    auto replace = [&](std::string_view from, std::string_view to) {
      // The search goes on behind the inserted text, so a replacement that contains its own search
      // text could not loop forever. Replacing all occurrences matters for "redirect", which
      // stands in both the layer and the callout name of a line.
      for (auto p = line.find(from); p != std::string::npos; p = line.find(from, p + to.size()))
        line.replace(p, from.size(), to);
    };
    // The search is case-sensitive, so this leaves "Connect Redirect" in the filter name for the
    // next call. A line starting "redirect4 ... callout:redirect4" becomes "flow4 ...
    // callout:flow4".
    replace("redirect", "flow");
    replace("Connect Redirect", "Flow Established");
    replace("proto=6", "proto!=6");
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The TCP permit has the higher weight, ...990 against ...980, and so is evaluated first. TCP is
// let through there, and the callout, which has no conditions, gets the remaining protocols.
const std::vector<std::string> kOutbound4 = {
    R"x(out4 2999999999999990 permit "Pivane - Outbound Transport IPv4 (Permit TCP)" [proto=6] -)x",
    R"x(out4 2999999999999980 callout:out4 "Pivane - Outbound Transport IPv4" [] -)x",
};
const std::vector<std::string> kOutbound6 = {
    R"x(out6 2999999999999990 permit "Pivane - Outbound Transport IPv6 (Permit TCP)" [proto=6] -)x",
    R"x(out6 2999999999999980 callout:out6 "Pivane - Outbound Transport IPv6" [] -)x",
};
// Built from the two vectors above during initialization, which runs from top to bottom within a
// source file, so it has to stay below them. The golden cases append both IP versions, even where
// the rules name IPv4 destinations only.
const std::vector<std::string> kOutboundBoth = plus(kOutbound4, kOutbound6);

// App ids are lower-case device paths, not the drive paths written in rules: C:\Program
// Files\Browser\Browser.exe is expected in this form.
constexpr const char* kBrowser = R"x(\device\harddiskvolume3\program files\browser\browser.exe)x";
constexpr const char* kUpdater =
    R"x(\device\harddiskvolume3\program files\contoso\update\contosoupdate.exe)x";
// The service is recognised by its SID in a security descriptor, which appears as the "user="
// condition, and not by the path of its host program.
constexpr const char* kDnscacheSddl =
    "O:SYD:(A;;CCRC;;;S-1-5-80-859482183-879914841-863379149-1145462774-2388618682)";
// Published for the Edge package family.
constexpr const char* kEdgeSid =
    "S-1-15-2-3624051433-2125758914-1423191267-1740899205-1073925389-3782572162-737981194";

// Puts the long paths, the descriptor and the SID in place of short markers, so that table lines
// stay readable. A marker missing from this list would stay in the line and fail the comparison.
std::string fill(std::string line) {
  auto replace = [&](std::string_view from, std::string_view to) {
    for (auto p = line.find(from); p != std::string::npos; p = line.find(from, p + to.size()))
      line.replace(p, from.size(), to);
  };
  replace("{browser}", kBrowser);
  replace("{updater}", kUpdater);
  replace("{dnscache}", kDnscacheSddl);
  replace("{edge}", kEdgeSid);
  return line;
}

// The expected lines still hold the markers of fill(). Both lists are compared whole, so a
// missing, additional or reordered filter or warning fails the case.
struct GoldenCase {
  const char* name;
  std::vector<rules::RuleGroup> groups;
  std::vector<std::string> expected;
  std::vector<std::string> warnings;
};

std::vector<GoldenCase> golden_cases() {
  using rules::AllOtherApps;
  using rules::AppPath;
  using rules::FolderPath;
  using rules::PackagedApp;
  using rules::Service;
  // Weights count down by 10 within a band: the first filter ends in 990, the next in 980. Plain
  // IPv4 and IPv6 filters of a rule share a band, while IPv4-mapped ones have a band of their own
  // at a higher weight, so they are matched before an IPv6 catch-all.
  std::vector<GoldenCase> cases;

  cases.push_back(
      {"one app through the tunnel for everything",
       {group(1, AppPath{R"x(C:\Program Files\Browser\Browser.exe)x"},
              {divert(1, "Browser via tunnel", {kAll}, testing::tunnel(), testing::tunnel())})},
       plus(
           with_flow({
               R"x(auth4 8999999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [app={browser}] -)x",
               R"x(auth6 9499999999999990 permit "Pivane - Auth Connect IPv4-mapped (Permit)" [app={browser} remote=::ffff:0.0.0.0/96] -)x",
               R"x(auth6 8999999999999980 permit "Pivane - Auth Connect IPv6 (Permit)" [app={browser}] -)x",
               R"x(redirect4 8999999999999990 callout:redirect4 "Pivane - Connect Redirect IPv4" [app={browser} proto=6] divert4 10.8.0.2 #1)x",
               R"x(redirect6 9499999999999990 callout:redirect6 "Pivane - Connect Redirect IPv4-mapped" [app={browser} remote=::ffff:0.0.0.0/96 proto=6] divert4 10.8.0.2 #1)x",
               R"x(redirect6 8999999999999980 callout:redirect6 "Pivane - Connect Redirect IPv6" [app={browser} proto=6] divert6 fd00:8::2%0 #1)x",
           }),
           kOutboundBoth),
       {}});

  // The folder becomes a prefix ending in a backslash, so a sibling such as C:\Apps2 does not
  // match. The subnet's /16 becomes /112 in mapped form, 96 + 16. The two targets differ, so the
  // IPv4 and mapped filters carry the office address and the IPv6 range carries the tunnel's.
  cases.push_back(
      {"a folder with an IPv4 subnet and an IPv6 range",
       {group(2, FolderPath{R"x(C:\Apps)x"},
              {divert(2, "Office",
                      {subnet4("10.20.0.0", 16),
                       rules::RemoteIpv6Range{{v6("2001:db8:5::1"), v6("2001:db8:5::ff")}}},
                      testing::office_vpn(), testing::tunnel())})},
       plus(
           with_flow({
               R"x(auth4 11999999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [app^=\device\harddiskvolume3\apps\ remote=10.20.0.0/255.255.0.0] -)x",
               R"x(auth6 12499999999999990 permit "Pivane - Auth Connect IPv4-mapped (Permit)" [app^=\device\harddiskvolume3\apps\ remote=::ffff:10.20.0.0/112] -)x",
               R"x(auth6 11999999999999980 permit "Pivane - Auth Connect IPv6 (Permit)" [app^=\device\harddiskvolume3\apps\ remote=2001:db8:5::1..2001:db8:5::ff] -)x",
               R"x(redirect4 11999999999999990 callout:redirect4 "Pivane - Connect Redirect IPv4" [app^=\device\harddiskvolume3\apps\ remote=10.20.0.0/255.255.0.0 proto=6] divert4 10.20.0.5 #2)x",
               R"x(redirect6 12499999999999990 callout:redirect6 "Pivane - Connect Redirect IPv4-mapped" [app^=\device\harddiskvolume3\apps\ remote=::ffff:10.20.0.0/112 proto=6] divert4 10.20.0.5 #2)x",
               R"x(redirect6 11999999999999980 callout:redirect6 "Pivane - Connect Redirect IPv6" [app^=\device\harddiskvolume3\apps\ remote=2001:db8:5::1..2001:db8:5::ff proto=6] divert6 fd00:8::2%0 #2)x",
           }),
           kOutboundBoth),
       {}});

  // The lines of group 4 come before those of group 3, because system-routed filters are emitted
  // ahead of diverts whatever the group order. A single address gets a full mask in IPv4 form and
  // /128 in mapped form. No IPv6 destination is named, so plain IPv6 filters do not occur.
  std::vector<std::string> service_lines = {
      R"x(auth4 12999999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [app={updater} remote=203.0.113.7/255.255.255.255] -)x",
      R"x(auth6 13499999999999990 permit "Pivane - Auth Connect IPv4-mapped (Permit)" [app={updater} remote=::ffff:203.0.113.7/128] -)x",
      R"x(auth4 11999999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [user={dnscache} remote=192.0.2.0/255.255.255.0] -)x",
      R"x(auth6 12499999999999990 permit "Pivane - Auth Connect IPv4-mapped (Permit)" [user={dnscache} remote=::ffff:192.0.2.0/120] -)x",
      R"x(redirect4 12999999999999990 callout:redirect4 "Pivane - Connect Redirect IPv4 (System Routed)" [app={updater} remote=203.0.113.7/255.255.255.255 proto=6] routed #4)x",
      R"x(redirect6 13499999999999990 callout:redirect6 "Pivane - Connect Redirect IPv4-mapped (System Routed)" [app={updater} remote=::ffff:203.0.113.7/128 proto=6] routed #4)x",
      R"x(redirect4 11999999999999990 callout:redirect4 "Pivane - Connect Redirect IPv4" [user={dnscache} remote=192.0.2.0/255.255.255.0 proto=6] divert4 10.8.0.2 #3)x",
      R"x(redirect6 12499999999999990 callout:redirect6 "Pivane - Connect Redirect IPv4-mapped" [user={dnscache} remote=::ffff:192.0.2.0/120 proto=6] divert4 10.8.0.2 #3)x",
  };
  // The two services are told apart in different ways: Dnscache by its own SID in the user
  // condition, ContosoUpdate by the path of its program, because it runs in its own process.
  cases.push_back({"a service with its own SID and an own-process service",
                   {group(3, Service{"Dnscache", "DNS Client"},
                          {divert(3, "DNS via tunnel", {subnet4("192.0.2.0", 24)},
                                  testing::tunnel(), std::nullopt)}),
                    group(4, Service{"ContosoUpdate", ""},
                          {routed(4, {rules::RemoteIpv4Address{v4("203.0.113.7")}})})},
                   plus(with_flow(service_lines), kOutboundBoth),
                   {}});

  // A packaged app has a lower tier: its subnet divert weighs 8199999999999990, below even the
  // catch-all of a program path at 8999999999999990, but above the filters for all other apps. The
  // mapped band is closer here too, 150000000000000 higher instead of 500000000000000.
  cases.push_back(
      {"a packaged app",
       {group(5, PackagedApp{"Microsoft.MicrosoftEdge_8wekyb3d8bbwe", "Edge"},
              {divert(5, "Edge", {subnet4("198.51.100.0", 24)}, testing::tunnel(), std::nullopt)})},
       plus(
           with_flow({
               R"x(auth4 8199999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [package={edge} remote=198.51.100.0/255.255.255.0] -)x",
               R"x(auth6 8349999999999990 permit "Pivane - Auth Connect IPv4-mapped (Permit)" [package={edge} remote=::ffff:198.51.100.0/120] -)x",
               R"x(redirect4 8199999999999990 callout:redirect4 "Pivane - Connect Redirect IPv4" [package={edge} remote=198.51.100.0/255.255.255.0 proto=6] divert4 10.8.0.2 #5)x",
               R"x(redirect6 8349999999999990 callout:redirect6 "Pivane - Connect Redirect IPv4-mapped" [package={edge} remote=::ffff:198.51.100.0/120 proto=6] divert4 10.8.0.2 #5)x",
           }),
           kOutboundBoth),
       {}});

  // The office VPN has no IPv6 address, so plain IPv6 is blocked at auth-connect and gets no
  // redirect or flow filter. Mapped traffic is IPv4 and still goes through the tunnel. The warning
  // names the program, Game.exe, although the group has a name of its own.
  cases.push_back(
      {"a target that cannot carry IPv6 blocks it",
       {group(6, AppPath{R"x(C:\Games\Game.exe)x"},
              {divert(6, "Game", {kAll}, testing::tunnel(), testing::office_vpn())}, "Game")},
       plus(
           with_flow({
               R"x(auth4 8999999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [app=\device\harddiskvolume3\games\game.exe] -)x",
               R"x(auth6 9499999999999990 permit "Pivane - Auth Connect IPv4-mapped (Permit)" [app=\device\harddiskvolume3\games\game.exe remote=::ffff:0.0.0.0/96] -)x",
               R"x(auth6 8999999999999980 callout:auth6 "Pivane - Auth Connect IPv6 (Block)" [app=\device\harddiskvolume3\games\game.exe] block #6)x",
               R"x(redirect4 8999999999999990 callout:redirect4 "Pivane - Connect Redirect IPv4" [app=\device\harddiskvolume3\games\game.exe proto=6] divert4 10.8.0.2 #6)x",
               R"x(redirect6 9499999999999990 callout:redirect6 "Pivane - Connect Redirect IPv4-mapped" [app=\device\harddiskvolume3\games\game.exe remote=::ffff:0.0.0.0/96 proto=6] divert4 10.8.0.2 #6)x",
           }),
           kOutboundBoth),
       {R"x(WARN pivane_service::wfp::rule_compiler::targets: Blocking IPv6 traffic for Game.exe (rule "Game"): "Office VPN" cannot carry it - it has no usable address)x"}});

  // The subnet rule lands in the system-routed band at 12999999999999990, while the catch-all
  // shares the band used by divert catch-alls. For a system-routed catch-all the plain IPv6 filter
  // is emitted before the mapped one, the reverse of a divert. The comparison is by position, so
  // this order has to be kept in the table.
  cases.push_back(
      {"system-routed automatic rules",
       {group(7, AppPath{R"x(C:\Program Files\Browser\Browser.exe)x"},
              {routed(1701, {subnet4("192.168.1.0", 24)}), routed(1799, {kAll})})},
       plus(
           with_flow({
               R"x(auth4 12999999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [app={browser} remote=192.168.1.0/255.255.255.0] -)x",
               R"x(auth6 13499999999999990 permit "Pivane - Auth Connect IPv4-mapped (Permit)" [app={browser} remote=::ffff:192.168.1.0/120] -)x",
               R"x(auth4 8999999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [app={browser}] -)x",
               R"x(auth6 8999999999999980 permit "Pivane - Auth Connect IPv6 (Permit)" [app={browser}] -)x",
               R"x(auth6 9499999999999990 permit "Pivane - Auth Connect IPv4-mapped (Permit)" [app={browser} remote=::ffff:0.0.0.0/96] -)x",
               R"x(redirect4 12999999999999990 callout:redirect4 "Pivane - Connect Redirect IPv4 (System Routed)" [app={browser} remote=192.168.1.0/255.255.255.0 proto=6] routed #1701)x",
               R"x(redirect6 13499999999999990 callout:redirect6 "Pivane - Connect Redirect IPv4-mapped (System Routed)" [app={browser} remote=::ffff:192.168.1.0/120 proto=6] routed #1701)x",
               R"x(redirect4 8999999999999990 callout:redirect4 "Pivane - Connect Redirect IPv4 (System Routed)" [app={browser} proto=6] routed #1799)x",
               R"x(redirect6 8999999999999980 callout:redirect6 "Pivane - Connect Redirect IPv6 (System Routed)" [app={browser} proto=6] routed #1799)x",
               R"x(redirect6 9499999999999990 callout:redirect6 "Pivane - Connect Redirect IPv4-mapped (System Routed)" [app={browser} remote=::ffff:0.0.0.0/96 proto=6] routed #1799)x",
           }),
           kOutboundBoth),
       {}});

  // There is no app condition, so the IPv4 filter has an empty condition list and matches whatever
  // is left. Its weight, 2999999999999990, is the lowest of the tiers, which lets the groups for
  // particular programs win.
  cases.push_back(
      {"All Other Apps with All Other Traffic",
       {group(8, AllOtherApps{},
              {divert(8, std::nullopt, {kAll}, testing::tunnel(), testing::tunnel())})},
       plus(
           with_flow({
               R"x(auth4 2999999999999990 permit "Pivane - Auth Connect IPv4 (Permit)" [] -)x",
               R"x(auth6 3499999999999990 permit "Pivane - Auth Connect IPv4-mapped (Permit)" [remote=::ffff:0.0.0.0/96] -)x",
               R"x(auth6 2999999999999980 permit "Pivane - Auth Connect IPv6 (Permit)" [] -)x",
               R"x(redirect4 2999999999999990 callout:redirect4 "Pivane - Connect Redirect IPv4" [proto=6] divert4 10.8.0.2 #8)x",
               R"x(redirect6 3499999999999990 callout:redirect6 "Pivane - Connect Redirect IPv4-mapped" [remote=::ffff:0.0.0.0/96 proto=6] divert4 10.8.0.2 #8)x",
               R"x(redirect6 2999999999999980 callout:redirect6 "Pivane - Connect Redirect IPv6" [proto=6] divert6 fd00:8::2%0 #8)x",
           }),
           kOutboundBoth),
       {}});
  return cases;
}

TEST_F(CompileTest, GoldenFilterTables) {
  for (auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets its own capture, assigned to log_ in the same step that installs it. With the
    // old one, warnings() would also return the warnings of earlier cases.
    log::install(log_ = std::make_shared<rules::testing::LogCapture>(), log::Filter::parse("info"));
    auto specs = compile_rules(c.groups, sources_, snapshot_, ports());
    // Must be fatal, because the result is dereferenced below. A failed compile therefore ends the
    // loop, and the cases after it do not run.
    ASSERT_TRUE(specs) << specs.error().chain();
    std::vector<std::string> expected;
    for (const auto& l : c.expected) expected.push_back(fill(l));
    EXPECT_EQ(testing::describe(*specs), expected);
    EXPECT_EQ(warnings(), c.warnings);
  }
}

}  // namespace
}  // namespace pivane::service::wfp

namespace pivane::service::wfp {
namespace {

// Picks the filters of one pass in the order they were emitted. Both IP versions are taken
// together because they draw from the same counters, so separating them would hide which filter
// took which weight.
std::vector<std::uint64_t> weights_of(const std::vector<FilterSpec>& specs, const Guid& layer4,
                                      const Guid& layer6) {
  std::vector<std::uint64_t> out;
  for (const auto& s : specs)
    if (s.layer == layer4 || s.layer == layer6) out.push_back(s.weight);
  return out;
}

TEST_F(CompileTest, BandsOrderSystemRoutedOverDivertOverCatchAll) {
  // A divert rule first in the file, a system-routed rule inside its range, a catch-all last.
  auto groups = {
      group(1, rules::AppPath{R"x(C:\Program Files\Browser\Browser.exe)x"},
            {divert(1, "Wide", {subnet4("10.0.0.0", 8)}, testing::tunnel(), std::nullopt),
             routed(2, {subnet4("10.1.0.0", 16)}),
             divert(3, "Rest", {kAll}, testing::tunnel(), testing::tunnel())})};
  auto specs = compile_rules(groups, sources_, snapshot_, ports());
  ASSERT_TRUE(specs) << specs.error().chain();
  // In order: rule 2 with its IPv4 and mapped filters, rule 1 with the same two, then the
  // catch-all with IPv4, mapped and IPv6. The last value ends in 980 because the IPv4 filter of
  // that rule took 990 in the shared band.
  const std::vector<std::uint64_t> expected = {
      12999999999999990, 13499999999999990, 11999999999999990, 12499999999999990,
      8999999999999990,  9499999999999990,  8999999999999980};
  namespace fwp = platform::fwp;
  EXPECT_EQ(weights_of(*specs, fwp::kLayerAleAuthConnectV4, fwp::kLayerAleAuthConnectV6), expected);
  // Every pass starts its counters afresh.
  EXPECT_EQ(weights_of(*specs, fwp::kLayerAleConnectRedirectV4, fwp::kLayerAleConnectRedirectV6),
            expected);
  EXPECT_EQ(weights_of(*specs, fwp::kLayerAleFlowEstablishedV4, fwp::kLayerAleFlowEstablishedV6),
            expected);
}

TEST_F(CompileTest, AnUnusableEntryTakesAWeightOnlyAtAuthConnect) {
  auto groups = {group(
      1, rules::AppPath{R"x(C:\Games\Game.exe)x"},
      {divert(1, "Wide", {subnet4("10.0.0.0", 8)}, testing::office_vpn(), std::nullopt),
       divert(2, "Office", {subnet4("10.20.0.0", 16)}, testing::office_vpn(), std::nullopt)})};
  auto specs = compile_rules(groups, sources_, snapshot_, ports());
  ASSERT_TRUE(specs) << specs.error().chain();
  namespace fwp = platform::fwp;
  // The blocked rule takes ...990 in both the plain and the mapped band, so the usable rule behind
  // it gets ...980.
  EXPECT_EQ(weights_of(*specs, fwp::kLayerAleAuthConnectV4, fwp::kLayerAleAuthConnectV6),
            (std::vector<std::uint64_t>{11999999999999990, 12499999999999990, 11999999999999980,
                                        12499999999999980}));
  // The block exists at auth-connect alone. Here the usable rule is the first to take a weight and
  // gets ...990, so the same rule can have different weights in different passes.
  EXPECT_EQ(weights_of(*specs, fwp::kLayerAleConnectRedirectV4, fwp::kLayerAleConnectRedirectV6),
            (std::vector<std::uint64_t>{11999999999999990, 12499999999999990}));
  EXPECT_TRUE(std::holds_alternative<CalloutTerminating>((*specs)[0].action));
  // One warning covers both the IPv4 and the mapped block of the rule.
  EXPECT_EQ(
      warnings(),
      (std::vector<std::string>{
          R"x(WARN pivane_service::wfp::rule_compiler::targets: Blocking IPv4 traffic for Game.exe (rule "Wide"): "Office VPN" cannot carry it - it has no route for that traffic)x"}));
}

TEST_F(CompileTest, BlockingWarningsNameTheCause) {
  // This identity matches no adapter of the snapshot, so it stands for an interface that is not
  // connected.
  rules::AdapterIdentity gone{"{00000000-0000-4000-8000-000000000001}", "Home VPN",
                              "Home VPN Adapter", "PCI"};
  struct Case {
    rules::Rule rule;
    std::string warning;
  };
  const std::string prefix = "WARN pivane_service::wfp::rule_compiler::targets: Blocking ";
  // Three causes are told apart: no target set for the IP version of the destination, a target
  // that is absent, and a target that has no address of that version. The second rule has no name,
  // which the warning shows as "unnamed". A missing route is covered by the test above.
  std::vector<Case> cases = {
      {divert(1, "V6 only", {rules::RemoteIpv6Address{v6("2001:db8::1")}}, testing::tunnel(),
              std::nullopt),
       prefix + R"x(IPv6 traffic for Game.exe (rule "V6 only"): no interface is set to carry it)x"},
      {divert(2, std::nullopt, {subnet4("10.0.0.0", 8)}, gone, std::nullopt),
       prefix + R"x(IPv4 traffic for Game.exe (rule "unnamed"): "Home VPN" is not connected)x"},
      {divert(3, "Office v6", {rules::RemoteIpv6Address{v6("2001:db8::1")}}, std::nullopt,
              testing::office_vpn()),
       prefix +
           R"x(IPv6 traffic for Game.exe (rule "Office v6"): "Office VPN" cannot carry it - it has no usable address)x"},
  };
  for (auto& c : cases) {
    log::install(log_ = std::make_shared<rules::testing::LogCapture>(), log::Filter::parse("info"));
    // The rule is compiled alone, so the list with the single expected warning also shows that
    // nothing else was reported.
    auto specs = compile_rules({group(1, rules::AppPath{R"x(C:\Games\Game.exe)x"}, {c.rule})},
                               sources_, snapshot_, ports());
    ASSERT_TRUE(specs) << specs.error().chain();
    EXPECT_EQ(warnings(), std::vector<std::string>{c.warning});
    // Blocked, never left to the system routes.
    ASSERT_FALSE(specs->empty());
    // With one blocked rule the first filter is its auth-connect filter, so the ending of its name
    // tells that the traffic is stopped there.
    EXPECT_EQ((*specs)[0].name.ends_with("(Block)"), true);
  }
}

// Covers two ways of having nothing to divert. Without rules the compile succeeds with an empty
// list, and a disabled divert rule still yields filters as long as another rule is enabled.
TEST_F(CompileTest, NothingEnabledAndDisabledDivertRules) {
  auto no_rules = compile_rules({group(1, rules::AppPath{R"x(C:\Games\Game.exe)x"}, {})}, sources_,
                                snapshot_, ports());
  ASSERT_TRUE(no_rules);
  // Not even the outbound filters are emitted, although they end each table of the golden cases.
  EXPECT_TRUE(no_rules->empty());
  // Read before the second compile, which logs into the same capture and would change what the
  // last line is.
  auto lines = log_->lines();
  EXPECT_EQ(lines.back(),
            "INFO pivane_service::wfp::rule_compiler::compiler: No enabled rules - no traffic will "
            "be steered");
  EXPECT_EQ(
      lines.front(),
      "INFO pivane_service::wfp::rule_compiler::compiler: 0 of 0 rules enabled across 1 groups");

  // A disabled divert rule keeps its destinations on the system routes.
  auto disabled =
      compile_rules({group(1, rules::AppPath{R"x(C:\Games\Game.exe)x"},
                           {divert(1, "Off", {subnet4("10.0.0.0", 8)}, testing::tunnel(),
                                   std::nullopt, /*enabled=*/false),
                            divert(2, "Rest", {kAll}, testing::tunnel(), testing::tunnel())})},
                    sources_, snapshot_, ports());
  ASSERT_TRUE(disabled) << disabled.error().chain();
  const auto& first = (*disabled)[0];
  EXPECT_EQ(first.name, "Pivane - Auth Connect IPv4 (Permit)");
  EXPECT_EQ(first.weight, 12999999999999990u);
  // Searches by name because the position depends on how many auth-connect filters come first. The
  // payload must carry id 1, that of the disabled rule, so the exemption can be traced back to it.
  const auto redirect = std::find_if(disabled->begin(), disabled->end(), [](const FilterSpec& s) {
    return s.name == "Pivane - Connect Redirect IPv4 (System Routed)";
  });
  ASSERT_NE(redirect, disabled->end());
  EXPECT_EQ(redirect->context_payload, build_system_routed_payload(1));
}

// A member that cannot be resolved ends the whole compile, and that holds for groups without
// rules, as used here. No filters are returned for the other groups in that case.
TEST_F(CompileTest, ErrorsEndTheCompile) {
  using rules::AllOtherApps;
  using rules::AppPath;
  using rules::Service;
  struct Case {
    std::vector<rules::RuleGroup> groups;
    std::string error;
  };
  // The first case combines a missing program with two catch-all groups, and the duplicate has to
  // be the reported error. The two Windows codes differ on purpose: 0x80070002 is a missing file
  // in an existing folder, 0x80070003 a missing folder. A network path is refused without a lookup
  // and has a text in place of a code.
  std::vector<Case> cases = {
      // Checked before any member is looked up.
      {{group(1, AppPath{R"x(C:\Missing\x.exe)x"}, {}), group(2, AllOtherApps{}, {}),
        group(3, AllOtherApps{}, {})},
       "Multiple AllOtherApps rule groups found"},
      {{group(1, AppPath{R"(C:\Games\Missing.exe)"}, {})},
       R"(Failed to get AppId from 'C:\Games\Missing.exe': 0x80070002)"},
      {{group(1, AppPath{R"(C:\Missing\x.exe)"}, {})},
       R"(Failed to get AppId from 'C:\Missing\x.exe': 0x80070003)"},
      {{group(1, AppPath{R"x(\\fileserver\tools\x.exe)x"}, {})},
       R"x(Failed to get AppId from '\\fileserver\tools\x.exe': only paths on local drives are looked up)x"},
      {{group(1, Service{"SharedHost", "Shared Host Service"}, {})},
       "Rule targets the service 'SharedHost', which shares a host process and carries no service "
       "SID - nothing in "
       "its traffic tells it apart from the others there"},
      {{group(1, Service{"NoSuchService", ""}, {})},
       "Rule targets the service 'NoSuchService', which Windows does not have"},
  };
  for (const auto& c : cases) {
    auto specs = compile_rules(c.groups, sources_, snapshot_, ports());
    ASSERT_FALSE(specs) << c.error;
    // Compares message() rather than chain(), so context that other layers add to the error does
    // not matter here.
    EXPECT_EQ(specs.error().message(), c.error);
  }
  auto folder = compile_rules({group(1, rules::FolderPath{R"x(C:\Nowhere)x"}, {})}, sources_,
                              snapshot_, ports());
  ASSERT_FALSE(folder);
  // Only the beginning is fixed, so the reason that follows may change without breaking the test.
  EXPECT_TRUE(folder.error().message().starts_with(R"x(Folder rule for 'C:\Nowhere')x"))
      << folder.error().chain();
}

// The groups have no rules, yet overlaps between them are reported, because the check looks at the
// members. App ids are resolved first to see what is shared, then the scopes for the warnings.
TEST_F(CompileTest, ScopesAreSharedAndOverlapsWarned) {
  using rules::AppPath;
  using rules::FolderPath;
  std::vector<rules::RuleGroup> groups = {
      group(1, AppPath{R"x(C:\Apps\Tool.exe)x"}, {}, "Tool"),
      group(2, FolderPath{R"x(C:\Apps\)x"}, {}),
      group(3, FolderPath{R"x(C:\Apps)x"}, {}),
      group(4, AppPath{R"x(C:\Apps\Tool.exe)x"}, {}),
      group(5, rules::AllOtherApps{}, {}),
  };
  auto app_ids = resolve_app_ids(groups, ports());
  ASSERT_TRUE(app_ids) << app_ids.error().chain();
  EXPECT_EQ(app_ids->size(), 3u);  // the program once, each folder text once
  // The two folder texts are separate keys, since the map is keyed by the text as written, but
  // both must resolve to the same app id. Otherwise the overlap of groups 2 and 3 would go
  // unnoticed.
  auto with_slash = app_ids->at({R"(C:\Apps\)", true}), without = app_ids->at({R"(C:\Apps)", true});
  EXPECT_EQ(with_slash, without);
  auto services = resolve_group_scopes(groups, ports());
  ASSERT_TRUE(services);
  const std::string w = "WARN pivane_service::wfp::rule_compiler::scopes: ";
  const std::string tail =
      " both match the same traffic - whichever comes first in the rules file wins it";
  // Groups 1 to 4 overlap in each pairing, which makes six warnings: 1-2, 1-3, 1-4, 2-3, 2-4 and
  // 3-4. The catch-all group is in none of them. A group without a name is called by the last part
  // of its path, so the two folders appear as "Apps" and "Apps".
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            w + R"x("Tool" and "Apps")x" + tail,
                            w + R"x("Tool" and "Apps")x" + tail,
                            w + R"x("Tool" and "Tool.exe")x" + tail,
                            w + R"x("Apps" and "Apps")x" + tail,
                            w + R"x("Apps" and "Tool.exe")x" + tail,
                            w + R"x("Apps" and "Tool.exe")x" + tail,
                        }));
}

}  // namespace
}  // namespace pivane::service::wfp

namespace pivane::service::wfp {
namespace {

// A program, a folder, both kinds of service, a packaged app, a target that blocks, and the
// catch-all group: every tier and list, with entries that take no weight past auth-connect.
std::vector<rules::RuleGroup> edited_groups() {
  using rules::AppPath;
  using rules::FolderPath;
  // The tests below reach into this list by position, for example g[2] for the DNS service and
  // g[5].rules[1] for the disabled rule, so a change of order here has to be followed there.
  return {
      group(1, AppPath{R"x(C:\Program Files\Browser\Browser.exe)x"},
            {divert(11, "Browser v4", {subnet4("10.20.0.0", 16), kAll}, testing::tunnel(),
                    testing::tunnel()),
             routed(12, {rules::RemoteIpv6Address{v6("2001:db8::7")}, kAll})},
            "Browser"),
      group(2, FolderPath{R"x(C:\Apps)x"},
            {divert(21, "Office",
                    {subnet4("10.20.0.0", 16),
                     rules::RemoteIpv6Range{{v6("2001:db8:5::1"), v6("2001:db8:5::ff")}}},
                    testing::office_vpn(), testing::tunnel())}),
      group(3, rules::Service{"Dnscache", "DNS Client"},
            {divert(31, "DNS", {subnet4("192.0.2.0", 24), kAll}, testing::tunnel(), std::nullopt)}),
      group(4, rules::Service{"ContosoUpdate", ""},
            {routed(41, {rules::RemoteIpv4Address{v4("203.0.113.7")}})}),
      group(5, rules::PackagedApp{"Microsoft.MicrosoftEdge_8wekyb3d8bbwe", "Edge"},
            {divert(51, "Edge", {subnet4("198.51.100.0", 24), kAll}, testing::tunnel(),
                    testing::office_vpn())}),
      group(6, AppPath{R"x(C:\Games\Game.exe)x"},
            {divert(61, "Game", {kAll}, testing::tunnel(), testing::office_vpn()),
             divert(62, "Game off", {subnet4("10.0.0.0", 8)}, testing::tunnel(), std::nullopt,
                    false)},
            "Game"),
      group(7, rules::AllOtherApps{},
            {divert(71, std::nullopt, {kAll}, testing::tunnel(), testing::tunnel())}),
  };
}

// The rule must be a divert; for a system-routed one std::get throws std::bad_variant_access.
rules::DivertAction& action_of(rules::RuleGroup& g, std::size_t rule) {
  return std::get<rules::DivertAction>(g.rules[rule].action_type);
}

// Runs a chain of edits through one incremental compiler and compares it with a fresh full compile
// after each step. Specs, hashes and log lines must agree, so reuse may save work but must not
// show in the result.
TEST_F(CompileTest, AnIncrementalCompileGivesWhatAFullCompileGives) {
  using Counts = IncrementalCompiler::Counts;
  // Edits build on each other, because the groups and the network carry over from step to step.
  // Moving or removing a step can therefore change what the later ones do.
  struct Step {
    const char* name;
    std::function<void(std::vector<rules::RuleGroup>&, network::NetworkSnapshot&)> edit;
    std::optional<Counts> counts;  // what the step must keep, where it is certain
  };
  // A group is counted as built when it is compiled anew, kept when its filters are reused as they
  // are, and moved when its weights change but not its content. With seven groups, the first
  // compile gives built = 7 and renaming one group gives built = 1, kept = 6.
  const std::size_t n = edited_groups().size();
  const std::vector<Step> steps = {
      {"the first compile", [](auto&, auto&) {}, Counts{.built = n}},
      {"the same again", [](auto&, auto&) {}, Counts{.kept = n}},
      {"one rule's IPv4 target",
       [](auto& g, auto&) {
         action_of(g[2], 0).target_interface_ipv4 = rules::TargetInterface{testing::office_vpn()};
       },
       std::nullopt},
      {"a group renamed", [](auto& g, auto&) { g[0].name = "Web browser"; },
       Counts{.built = 1, .kept = n - 1}},
      {"a rule renamed, its warning too", [](auto& g, auto&) { g[5].rules[0].name = "Games"; },
       Counts{.built = 1, .kept = n - 1}},
      {"a rule added to the first group",
       [](auto& g, auto&) {
         // The new rule takes one more weight in the divert band of the first tier. Filters of
         // later groups in that band move down a step, and the next edit moves them back.
         g[0].rules.push_back(
             divert(13, "More", {subnet4("172.16.0.0", 12)}, testing::tunnel(), std::nullopt));
       },
       std::nullopt},
      {"the rule removed again", [](auto& g, auto&) { g[0].rules.pop_back(); }, std::nullopt},
      {"the first rule removed", [](auto& g, auto&) { g[0].rules.erase(g[0].rules.begin()); },
       std::nullopt},
      {"a disabled rule enabled", [](auto& g, auto&) { g[5].rules[1].enabled = true; },
       std::nullopt},
      {"a group added in the middle",
       [](auto& g, auto&) {
         // This makes eight groups, and the following step removes one again. That is why the
         // later network steps can expect built = n.
         g.insert(g.begin() + 1,
                  group(8, rules::AppPath{R"x(C:\Apps\Tool.exe)x"},
                        {divert(81, "Tool", {kAll}, testing::tunnel(), testing::tunnel())}));
       },
       std::nullopt},
      {"a group removed", [](auto& g, auto&) { g.erase(g.begin() + 3); }, std::nullopt},
      {"two groups swapped", [](auto& g, auto&) { std::swap(g[0], g[1]); }, std::nullopt},
      {"a group's member changed",
       [](auto& g, auto&) { g[1].group_match_type = rules::AppPath{R"x(C:\Games\Game.exe)x"}; },
       std::nullopt},
      {"the network: the tunnel's IPv4 address",
       [](auto&, auto& net) {
         // Sources are taken from the snapshot, so a new address changes payloads without a change
         // to the rules. A network change therefore has to rebuild each group, which the count of
         // this step demands.
         for (auto& i : net.interfaces)
           if (i.adapter.luid == testing::kTunnelLuid) i.adapter.ipv4_addresses = {v4("10.8.0.9")};
       },
       Counts{.built = n}},
      {"the network: the tunnel gone",
       [](auto&, auto& net) {
         // With the adapter missing, rules aimed at it can no longer divert, and their warnings
         // change along with their filters.
         std::erase_if(net.interfaces,
                       [](const auto& i) { return i.adapter.luid == testing::kTunnelLuid; });
       },
       Counts{.built = n}},
      {"the network as it was, the same groups again",
       [](auto&, auto& net) { net = testing::steering_snapshot(); }, Counts{.built = n}},
      // Its catch-all moves up: the system-routed catch-alls before it in that band are gone.
      {"every group removed but one", [](auto& g, auto&) { g.erase(g.begin() + 1, g.end()); },
       Counts{.moved = 1}},
      {"no rules left", [](auto& g, auto&) { g[0].rules.clear(); }, Counts{.built = 1}},
  };

  // Lives across the steps, because what it remembers from one compile to the next is being
  // tested.
  IncrementalCompiler compiler;
  auto groups = edited_groups();
  // A copy, so that the network edits leave the fixture's snapshot_ alone. The step that restores
  // the network takes a new one from steering_snapshot().
  auto net = snapshot_;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = groups.size();
    step.edit(groups, net);
    const auto sources = build_ipv4_source_map(net);

    log::install(log_ = std::make_shared<rules::testing::LogCapture>(), log::Filter::parse("info"));
    auto incremental = compiler.compile(groups, sources, net, ports());
    ASSERT_TRUE(incremental) << incremental.error().chain();
    const auto incremental_lines = log_->lines();

    // A second capture separates the lines of the two compiles, which could not be compared if
    // they were mixed.
    log::install(log_ = std::make_shared<rules::testing::LogCapture>(), log::Filter::parse("info"));
    auto full = compile_rules(groups, sources, net, ports());
    ASSERT_TRUE(full) << full.error().chain();
    // A reused group has to log its warnings again. If it stayed silent, a lasting block would be
    // reported by the first compile and by none after it.
    EXPECT_EQ(incremental_lines, log_->lines());

    // Fatal, because the loop indexes both lists with the length of the full one.
    ASSERT_EQ(incremental->size(), full->size());
    for (std::size_t i = 0; i < full->size(); ++i) {
      const CompiledFilter& c = (*incremental)[i];
      EXPECT_EQ(*c.spec, (*full)[i]) << "filter " << i << ": " << testing::describe(*c.spec)
                                     << " against " << testing::describe((*full)[i]);
      // The weight is part of the spec, so a moved filter must not keep its old hash. Comparing
      // with a hash computed from the full compile would reveal a stale one.
      EXPECT_EQ(c.hash, hash_filter_spec((*full)[i])) << "filter " << i;
    }
    const Counts counts = compiler.last_counts();
    // A group belongs to one of the three counts, so the sum must equal the number of groups after
    // the edit. A failure prints the number before the edit as well.
    EXPECT_EQ(counts.built + counts.kept + counts.moved, groups.size()) << before;
    if (step.counts) {
      EXPECT_EQ(counts, *step.counts);
    }
  }
}

// Shows that a shift in weights alone does not cause a rebuild, which the steps without counts
// above leave open.
TEST_F(CompileTest, AGroupAfterAChangedOneIsMovedNotBuilt) {
  IncrementalCompiler compiler;
  auto groups = edited_groups();
  // Fills the compiler's memory. Without this run the next compile would have nothing to reuse and
  // would build all the groups.
  ASSERT_TRUE(compiler.compile(groups, sources_, snapshot_, ports()));
  // One more weight taken in the first tier's divert band moves every later divert there.
  groups[0].rules.insert(groups[0].rules.begin(), divert(10, "First", {subnet4("172.16.0.0", 12)},
                                                         testing::tunnel(), std::nullopt));
  ASSERT_TRUE(compiler.compile(groups, sources_, snapshot_, ports()));
  const auto counts = compiler.last_counts();
  // Only the group that got the rule has new content. Its first divert used to take ...990 in the
  // band and now gets ...980, and groups further down shift in the same way.
  EXPECT_EQ(counts.built, 1u);
  // A lower bound, since other groups may move as well. The sum below makes sure that the
  // remaining ones are counted as kept.
  EXPECT_GE(counts.moved, 2u);  // the folder and the DNS service behind it
  EXPECT_EQ(counts.built + counts.moved + counts.kept, groups.size());
}

// A failed compile sits between two good ones on the same compiler. The errors must be those of a
// full compile, and the good result afterwards must not be affected by what was done before the
// failure.
TEST_F(CompileTest, AFailedIncrementalCompileFailsAsTheFullOneAndKeepsNothingWrong) {
  IncrementalCompiler compiler;
  auto groups = edited_groups();
  ASSERT_TRUE(compiler.compile(groups, sources_, snapshot_, ports()));
  // Works on a copy, because the unchanged groups are compiled again at the end.
  auto broken = groups;
  // Placed last, so the failure comes from a group behind ones that resolve and that the compiler
  // already knows.
  broken.push_back(group(9, rules::AppPath{R"(C:\Games\Missing.exe)"}, {}));
  auto failed = compiler.compile(broken, sources_, snapshot_, ports());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            compile_rules(broken, sources_, snapshot_, ports()).error().message());
  // The list now has both problems: the missing program and a second catch-all group next to group
  // 7. The duplicate must still be reported first, as in a full compile.
  broken.push_back(group(10, rules::AllOtherApps{}, {}));
  failed = compiler.compile(broken, sources_, snapshot_, ports());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Multiple AllOtherApps rule groups found");

  // Goes back to the groups of the first run without creating a new compiler, so anything wrongly
  // remembered from the two failures would show up in these filters.
  auto again = compiler.compile(groups, sources_, snapshot_, ports());
  ASSERT_TRUE(again);
  auto full = compile_rules(groups, sources_, snapshot_, ports());
  ASSERT_TRUE(full);
  // Compares length and specs, but no counts: how much is reused after a failure is left open.
  ASSERT_EQ(again->size(), full->size());
  for (std::size_t i = 0; i < full->size(); ++i) EXPECT_EQ(*(*again)[i].spec, (*full)[i]);
}

}  // namespace
}  // namespace pivane::service::wfp
