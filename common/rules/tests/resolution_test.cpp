// Small networks on a simulated machine, run through snapshot, mirror and resolution, checked
// against results worked out by hand.
#include "common/rules/resolution.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/network/adapters.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::rules {
namespace {

using json::Json;
using network::MirroredRange;
using network::u128;

// The LUIDs are built the way Windows lays them out: the interface type in the top 16 bits and the
// index from bit 24 up, with the low 24 bits zero. Each has to agree with the if_type and
// net_luid_index its adapter gets in a scenario: type 6 and index 1 give 1688849877041152. Since
// the type sits on top, sorting by LUID sorts by type first, so kEth < kVpn < kWifi.
constexpr std::uint64_t kEth = (6ULL << 48) | (1ULL << 24);
constexpr std::uint64_t kWifi = (71ULL << 48) | (2ULL << 24);
constexpr std::uint64_t kVpn = (53ULL << 48) | (4ULL << 24);

// Builds one adapter entry for the machine file. The index serves three fields: the LUID index,
// if_index (10 + index) and the last digit of the GUID, so it has to stay a single digit and
// differ between the adapters of one scenario. A status of 1 means the adapter is up; passing 2
// makes it show as not enabled.
Json adapter(const char* name, std::uint32_t if_type, std::uint32_t index,
             std::vector<const char*> addresses, std::uint32_t status = 1) {
  // Starts as an explicit array, so an adapter without addresses still has a list here.
  Json unicast = Json::array();
  for (const char* a : addresses) unicast.push_back({{"address", a}});
  return {{"net_luid_index", index},
          {"if_index", 10 + index},
          {"if_type", if_type},
          {"adapter_name",
           std::string("{00000000-0000-0000-0000-00000000000") + std::to_string(index) + "}"},
          {"friendly_name", name},
          {"oper_status", status},
          {"unicast", unicast}};
}

// Routes name their adapter by its friendly name, so the string must match the name given to
// adapter(). The default metric of 0 is the most preferred one; a larger number loses between
// routes of equal prefix length.
Json route(const char* destination, const char* interface, std::uint32_t metric = 0) {
  return {{"destination", destination}, {"interface", interface}, {"metric", metric}};
}

// Addresses as the numbers the ranges hold.
u128 n4(const char* text) { return parse_ipv4(text)->value; }
// Both helpers dereference the parse result without a check, so they are for literals known to be
// valid.
u128 n6(const char* text) { return parse_ipv6(text)->to_u128(); }

// Fixture for tests that start from a described machine. A test calls load() once with the
// adapters and routes, then looks at snapshot and mirror, and may pass the mirror on to
// resolve_rules together with a configuration of its own.
class NetworkScenario : public ::testing::Test {
 protected:
  // Writes the machine file, captures the snapshot from it and derives the mirror from that
  // snapshot, in this order because each step reads the result of the one before.
  void load(const Json& machine) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the capture reads it.
    std::ofstream(sim.root().machine_file()) << machine.dump(2);
    auto captured = network::capture_network_snapshot(ip, registry);
    // A failed assertion leaves load() but not the test that called it; the test then goes on with
    // an empty snapshot and mirror. The error text printed here is the one to read first.
    ASSERT_TRUE(captured) << captured.error().display();
    snapshot = *captured;
    // The adapter interface is passed along with the snapshot because ranges are assigned by
    // asking it for best routes, not just by copying the route list.
    mirror = network::resolve_system_routes(snapshot, ip);
  }
  // Declared first because ip and registry take their paths from sim.root() when they are
  // constructed; members are initialised in declaration order and destroyed in reverse.
  platform::sim::testing::TempRoot sim;
  platform::sim::SimIpHelper ip{sim.root().machine_file()};
  platform::sim::SimRegistry registry{sim.root().registry_file()};
  network::NetworkSnapshot snapshot;
  network::ResolvedMirror mirror;
};

// The smallest useful configuration: one group without stored rules, so whatever rules turn up in
// it after resolution are automatic. Its id of 0 puts the automatic ids at 1000 to 1099.
RulesConfig one_empty_group() {
  RulesConfig c;
  c.rule_groups.push_back({.id = 0,
                           .name = "All Other Apps",
                           .is_deletable = false,
                           .group_match_type = AllOtherApps{}});
  return c;
}

// std::get throws when the rule holds another action, so a stored divert rule found where an
// automatic one is expected fails the test instead of being misread.
const SystemRoutedAction& routed(const Rule& r) {
  return std::get<SystemRoutedAction>(r.action_type);
}

// The plainest case from end to end: six routes on one adapter become three mirrored ranges, and
// those become two rules plus the catch-all.
TEST_F(NetworkScenario, OneAdapter) {
  load({{"adapters", {adapter("Ethernet", 6, 1, {"192.168.1.23"})}},
        {"routes",
         {route("0.0.0.0/0", "Ethernet"), route("192.168.1.0/24", "Ethernet", 256),
          route("192.168.1.23/32", "Ethernet", 256), route("192.168.1.255/32", "Ethernet", 256),
          route("224.0.0.0/4", "Ethernet", 256), route("255.255.255.255/32", "Ethernet", 256)}}});
  // An assertion rather than an expectation, since the next lines index the first interface.
  ASSERT_EQ(snapshot.interfaces.size(), 1u);
  EXPECT_TRUE(snapshot.interfaces[0].covers_default_v4);
  EXPECT_FALSE(snapshot.interfaces[0].covers_default_v6);
  EXPECT_EQ(snapshot.gateway_v4_luid, kEth);
  EXPECT_EQ(snapshot.gateway_v6_luid, std::nullopt);

  // The default route is peeled off; the specific ones are probed piece by piece and joined.
  EXPECT_EQ(mirror.routes.v4,
            (std::vector<MirroredRange>{{n4("192.168.1.0"), n4("192.168.1.255"), kEth},
                                        {n4("224.0.0.0"), n4("239.255.255.255"), kEth},
                                        {n4("255.255.255.255"), n4("255.255.255.255"), kEth}}));
  // The machine lists no IPv6 routes, so that family has neither ranges nor a default target. An
  // absent default is nullopt, not a LUID of 0.
  EXPECT_TRUE(mirror.routes.v6.empty());
  EXPECT_EQ(mirror.default_target_v4, kEth);
  EXPECT_EQ(mirror.default_target_v6, std::nullopt);

  ResolvedRules r = resolve_rules(one_empty_group(), mirror);
  const auto& rules = r.config.rule_groups[0].rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, 1000u);           // local network first
  EXPECT_EQ(rules[0].name, std::nullopt);  // only the catch-all is named
  EXPECT_EQ(routed(rules[0]).matches,
            (std::vector<RuleMatchType>{RemoteIpv4Subnet{*parse_ipv4_net("192.168.1.0/24")}}));
  EXPECT_EQ(rules[1].id, 1001u);  // then system traffic
  // Ranges of the same category and interface share one rule with several matches. A range that is
  // exactly a prefix becomes a subnet, and one of a single address becomes an address match.
  EXPECT_EQ(routed(rules[1]).matches,
            (std::vector<RuleMatchType>{RemoteIpv4Subnet{*parse_ipv4_net("224.0.0.0/4")},
                                        RemoteIpv4Address{*parse_ipv4("255.255.255.255")}}));
  EXPECT_EQ(rules[2].id, 1099u);
  EXPECT_EQ(rules[2].name, "All Other Traffic");
  // The catch-all points at the default target, which is why it exists only when the mirror has
  // one.
  EXPECT_EQ(routed(rules[2]).observed_luid, kEth);
  EXPECT_EQ(routed(rules[2]).matches, (std::vector<RuleMatchType>{AllOtherTraffic{}}));
  for (const auto& rule : rules) {
    EXPECT_FALSE(rule.is_deletable);
    EXPECT_TRUE(rule.enabled);
    EXPECT_TRUE(is_automatic_rule(r, rule.id));
  }
  EXPECT_TRUE(r.overlapping_rule_ids.empty());
  EXPECT_EQ(r.default_target_v4, kEth);
}

// Two adapters both cover the whole IPv4 space, one with a /0 and the other with two /1 halves.
// The test follows that choice into the mirror and then into two groups, one of which has a stored
// rule in the way.
TEST_F(NetworkScenario, VpnWithSplitDefaultListedAfterThePhysicalAdapter) {
  load({{"adapters",
         {adapter("Ethernet", 6, 1, {"192.168.1.23"}), adapter("VPN", 53, 4, {"10.8.0.17"})}},
        {"routes",
         {route("0.0.0.0/0", "Ethernet"), route("192.168.1.0/24", "Ethernet", 256),
          route("0.0.0.0/1", "VPN"), route("128.0.0.0/1", "VPN"), route("10.8.0.0/24", "VPN")}}});
  EXPECT_TRUE(snapshot.interfaces[0].covers_default_v4);
  EXPECT_TRUE(snapshot.interfaces[1].covers_default_v4);
  // The routing table sends default traffic along the longer /1 prefixes: the VPN carries it,
  // though the physical adapter is listed first.
  EXPECT_EQ(snapshot.gateway_v4_luid, kVpn);
  EXPECT_EQ(mirror.default_target_v4, kVpn);
  // Neither the /0 nor the two /1 routes appear as ranges; they are expressed by the default
  // target. What remains is sorted by address, not by adapter order.
  EXPECT_EQ(mirror.routes.v4,
            (std::vector<MirroredRange>{{n4("10.8.0.0"), n4("10.8.0.255"), kVpn},
                                        {n4("192.168.1.0"), n4("192.168.1.255"), kEth}}));

  // Group 1 claims 10.8.0.0/16 for a program: only the Ethernet's subnet stays automatic.
  RulesConfig c = one_empty_group();
  c.rule_groups.push_back(
      {.id = 1,
       .group_match_type = AppPath{R"(C:\Tools\app.exe)"},
       .rules = {Rule{.id = 1,
                      .enabled = false,
                      .action_type = DivertAction{
                          .matches = {RemoteIpv4Subnet{*parse_ipv4_net("10.8.0.0/16")}}}}}});
  ResolvedRules r = resolve_rules(c, mirror);
  // Preferred slots come from the whole mirror: both keys are local networks, LUID ascending.
  const auto& g1 = r.config.rule_groups[1].rules;
  ASSERT_EQ(g1.size(), 3u);
  EXPECT_EQ(g1[0].id, 1u);
  // Group 1 starts at 1000 + 100 * 1 = 1100, and the Ethernet key has slot 0. The stored rule
  // keeps its place in front of the automatic ones.
  EXPECT_EQ(g1[1].id, 1100u);
  EXPECT_EQ(routed(g1[1]).observed_luid, kEth);
  EXPECT_EQ(g1[2].id, 1199u);
  EXPECT_EQ(routed(g1[2]).observed_luid, kVpn);
  // The set holds the ids of stored rules that touch a mirrored range, not those of automatic
  // rules.
  EXPECT_EQ(r.overlapping_rule_ids, (std::set<std::uint32_t>{1}));
  // Group 0 has both subnets, in slots 0 (Ethernet) and 1 (VPN).
  const auto& g0 = r.config.rule_groups[0].rules;
  // Claims count per group: the stored rule in group 1 takes nothing away from group 0, which gets
  // both subnets and its own catch-all.
  ASSERT_EQ(g0.size(), 3u);
  EXPECT_EQ(g0[0].id, 1000u);
  EXPECT_EQ(routed(g0[0]).observed_luid, kEth);
  EXPECT_EQ(g0[1].id, 1001u);
  EXPECT_EQ(routed(g0[1]).observed_luid, kVpn);
}

// Without any /0 route the two /1 halves together still count as a default, and both are left out
// of the mirrored ranges.
TEST_F(NetworkScenario, SplitDefaultAloneCoversTheFamily) {
  load({{"adapters", {adapter("VPN", 131, 4, {"10.8.0.17"})}},
        {"routes",
         {route("0.0.0.0/1", "VPN"), route("128.0.0.0/1", "VPN"), route("10.8.0.0/24", "VPN")}}});
  EXPECT_TRUE(snapshot.interfaces[0].covers_default_v4);
  EXPECT_TRUE(snapshot.interfaces[0].adapter.is_virtual);
  // Spelled out because the interface type is 131 here, while kVpn is built with 53.
  EXPECT_EQ(snapshot.gateway_v4_luid, (131ULL << 48) | (4ULL << 24));
  EXPECT_EQ(mirror.routes.v4.size(), 1u);  // only 10.8.0.0/24
}

TEST_F(NetworkScenario, Ipv6Only) {
  // Written by hand instead of with adapter(), which cannot set suffix_origin on an address. There
  // is no oper_status either, and the adapter still carries the default route.
  load({{"adapters",
         {{{"net_luid_index", 2},
           {"if_index", 12},
           {"if_type", 71},
           {"adapter_name", "{w}"},
           {"friendly_name", "Wi-Fi"},
           {"unicast",
            {{{"address", "fe80::1"}},
             {{"address", "2001:db8::5"}},
             {{"address", "2001:db8::99"}, {"suffix_origin", 5}}}}}}},
        {"routes",
         {route("::/0", "Wi-Fi"), route("2001:db8::/64", "Wi-Fi"), route("fe80::/64", "Wi-Fi")}}});
  EXPECT_EQ(snapshot.gateway_v4_luid, std::nullopt);
  // The families are resolved apart from each other: a missing IPv4 default does not hide the IPv6
  // one.
  EXPECT_EQ(snapshot.gateway_v6_luid, kWifi);
  EXPECT_EQ(mirror.default_target_v4, std::nullopt);
  EXPECT_EQ(mirror.default_target_v6, kWifi);
  EXPECT_EQ(mirror.routes.v6, (std::vector<MirroredRange>{
                                  {n6("2001:db8::"), n6("2001:db8::ffff:ffff:ffff:ffff"), kWifi},
                                  {n6("fe80::"), n6("fe80::ffff:ffff:ffff:ffff"), kWifi}}));
  const auto& info = snapshot.interfaces[0];
  // Of the two addresses in 2001:db8::/64 the pick is ::5 and not ::99, the one that carries a
  // suffix_origin. The next check uses a link-local target, for which the link-local address is
  // chosen.
  EXPECT_EQ(network::pick_ipv6_address(info, n6("2001:db8::1"), n6("2001:db8::1")),
            parse_ipv6("2001:db8::5"));
  EXPECT_EQ(network::pick_ipv6_address(info, n6("fe80::9"), n6("fe80::9")), parse_ipv6("fe80::1"));

  ResolvedRules r = resolve_rules(one_empty_group(), mirror);
  const auto& rules = r.config.rule_groups[0].rules;
  ASSERT_EQ(rules.size(), 3u);
  // Both prefixes belong to the same interface but get a rule each, so they fall into different
  // categories, with 2001:db8::/64 ordered before fe80::/64.
  EXPECT_EQ(routed(rules[0]).matches,
            (std::vector<RuleMatchType>{RemoteIpv6Subnet{*parse_ipv6_net("2001:db8::/64")}}));
  EXPECT_EQ(routed(rules[1]).matches,
            (std::vector<RuleMatchType>{RemoteIpv6Subnet{*parse_ipv6_net("fe80::/64")}}));
  EXPECT_EQ(rules[2].id, 1099u);
  EXPECT_EQ(routed(rules[2]).observed_luid, kWifi);  // no IPv4 default: the IPv6 one
}

// Separates two questions that are easy to mix up: which adapter is the gateway, and where the
// routing table sends a given address. They have different answers on this machine.
TEST_F(NetworkScenario, AnAdapterWithoutAUsableAddressNeverCarriesTheDefault) {
  // Ethernet has the best default route but only a 169.254 address, Wi-Fi has a usable address but
  // metric 10, and the third adapter is down while still listing routes.
  load({{"adapters",
         {adapter("Ethernet", 6, 1, {"169.254.10.20"}), adapter("Wi-Fi", 71, 2, {"192.168.178.54"}),
          adapter("Down", 6, 3, {"192.168.5.5"}, 2)}},
        {"routes",
         {route("0.0.0.0/0", "Ethernet"), route("0.0.0.0/0", "Wi-Fi", 10),
          route("0.0.0.0/0", "Down"), route("192.168.5.0/24", "Down")}}});
  // Ethernet would win on metric, 0 against 10, but is passed over for lack of a usable address.
  EXPECT_EQ(snapshot.gateway_v4_luid, kWifi);
  EXPECT_FALSE(snapshot.interfaces[2].adapter.is_enabled);
  // Routes through an adapter that is down take no part in best routes: its subnet follows
  // the default of the adapters that are up, the lower metric first.
  ASSERT_EQ(mirror.routes.v4.size(), 1u);
  EXPECT_EQ(mirror.routes.v4[0].target_luid, kEth);  // metric 0 beats Wi-Fi's 10
}

// A longer prefix on one adapter cuts into a shorter one on another, so the /24 ends up split at
// .128 between the two targets.
TEST_F(NetworkScenario, OverlappingRoutesOnTwoAdapters) {
  load({{"adapters",
         {adapter("Ethernet", 6, 1, {"192.168.1.23"}), adapter("VPN", 53, 4, {"10.8.0.17"})}},
        {"routes", {route("192.168.1.0/24", "Ethernet"), route("192.168.1.128/25", "VPN")}}});
  EXPECT_EQ(mirror.routes.v4,
            (std::vector<MirroredRange>{{n4("192.168.1.0"), n4("192.168.1.127"), kEth},
                                        {n4("192.168.1.128"), n4("192.168.1.255"), kVpn}}));
  EXPECT_EQ(mirror.default_target_v4, std::nullopt);  // nothing routes 1.0.0.0
  EXPECT_EQ(snapshot.gateway_v4_luid, std::nullopt);

  // A stored rule that claims part of a mirrored range leaves the rest, as a prefix and a
  // range, and overlaps it.
  RulesConfig c = one_empty_group();
  c.rule_groups[0].rules.push_back(
      Rule{.id = 4,
           .action_type =
               DivertAction{.matches = {RemoteIpv4Subnet{*parse_ipv4_net("192.168.1.64/26")}}}});
  ResolvedRules r = resolve_rules(c, mirror);
  const auto& rules = r.config.rule_groups[0].rules;
  ASSERT_EQ(rules.size(), 3u);  // stored, then two automatic; no default, so no catch-all
  EXPECT_EQ(routed(rules[1]).matches,
            (std::vector<RuleMatchType>{RemoteIpv4Subnet{*parse_ipv4_net("192.168.1.0/26")}}));
  EXPECT_EQ(routed(rules[2]).matches,
            (std::vector<RuleMatchType>{RemoteIpv4Subnet{*parse_ipv4_net("192.168.1.128/25")}}));
  EXPECT_EQ(r.overlapping_rule_ids, (std::set<std::uint32_t>{4}));
}

// Makes a mirror directly, without a simulated machine, for cases that concern resolution alone.
// IPv6 stays empty, and leaving out d4 means that no catch-all is generated.
network::ResolvedMirror mirror_of(std::vector<MirroredRange> v4,
                                  std::optional<std::uint64_t> d4 = std::nullopt) {
  network::ResolvedMirror m;
  m.routes.v4 = std::move(v4);
  m.default_target_v4 = d4;
  return m;
}

// Each block is a case with its own configuration. Most share ten_eight, a mirror with one local
// subnet on target 7 and the default on target 9; small numbers do as LUIDs because resolution
// just carries them through.
TEST(ResolveRules, EdgeCases) {
  const auto ten_eight = mirror_of({{n4("10.8.0.0"), n4("10.8.0.255"), 7}}, 9);
  {
    // Nothing to mirror and no default: unchanged.
    auto r = resolve_rules(one_empty_group(), network::ResolvedMirror{});
    // Comparing whole configurations shows that no empty rule or field change slips in.
    EXPECT_EQ(r.config, one_empty_group());
    EXPECT_TRUE(r.automatic_rule_ids.empty());
  }
  {
    // A subnet and the catch-all for group 3.
    RulesConfig c;
    c.rule_groups.push_back({.id = 3, .group_match_type = FolderPath{"C:\\Games"}});
    // The group id sets the numbers, not the position in the list: group 3 is the first and only
    // entry, and its ids start at 1000 + 100 * 3 = 1300.
    auto r = resolve_rules(c, ten_eight);
    ASSERT_EQ(r.config.rule_groups[0].rules.size(), 2u);
    EXPECT_EQ(r.config.rule_groups[0].rules[0].id, 1300u);
    EXPECT_EQ(routed(r.config.rule_groups[0].rules[0]).observed_luid, 7u);
    EXPECT_EQ(r.config.rule_groups[0].rules[1].id, 1399u);
    EXPECT_EQ(routed(r.config.rule_groups[0].rules[1]).observed_luid, 9u);
  }
  {
    // Claiming 10.1.0.0/16 out of 10.0.0.0/8 leaves a subnet and a range, never split further.
    RulesConfig c = one_empty_group();
    c.rule_groups[0].rules.push_back(
        Rule{.id = 5,
             .action_type =
                 DivertAction{.matches = {RemoteIpv4Subnet{*parse_ipv4_net("10.1.0.0/16")}}}});
    auto r = resolve_rules(c, mirror_of({{n4("10.0.0.0"), n4("10.255.255.255"), 7}}));
    const auto& rules = r.config.rule_groups[0].rules;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(routed(rules[1]).matches,
              (std::vector<RuleMatchType>{
                  RemoteIpv4Subnet{*parse_ipv4_net("10.0.0.0/16")},
                  RemoteIpv4Range{{*parse_ipv4("10.2.0.0"), *parse_ipv4("10.255.255.255")}}}));
    EXPECT_TRUE(r.overlapping_rule_ids.contains(5));
  }
  {
    // A stored catch-all: no synthetic one, and automatic rules land right before it.
    RulesConfig c = one_empty_group();
    c.rule_groups[0].rules.push_back(
        Rule{.id = 1, .action_type = DivertAction{.matches = {AllOtherTraffic{}}}});
    // The mirror does have a default target, 9, so it is the stored catch-all that keeps rule 1099
    // from being added.
    auto r = resolve_rules(c, ten_eight);
    ASSERT_EQ(r.config.rule_groups[0].rules.size(), 2u);
    EXPECT_EQ(r.config.rule_groups[0].rules[0].id, 1000u);
    EXPECT_EQ(r.config.rule_groups[0].rules[1].id, 1u);
  }
  {
    // An adopted automatic rule holds slot 0; the key moves to slot 1. It is not automatic.
    RulesConfig c = one_empty_group();
    c.rule_groups[0].rules.push_back(Rule{
        .id = 1000,
        .action_type = DivertAction{.matches = {RemoteIpv4Address{*parse_ipv4("192.0.2.1")}}}});
    auto r = resolve_rules(c, ten_eight);
    EXPECT_EQ(r.config.rule_groups[0].rules[1].id, 1001u);
    EXPECT_FALSE(is_automatic_rule(r, 1000));
    EXPECT_TRUE(is_automatic_rule(r, 1001));
  }
  {
    // A range stored backwards claims its ordered form: no overlapping pieces are made.
    RulesConfig c = one_empty_group();
    c.rule_groups[0].rules.push_back(Rule{
        .id = 2,
        .action_type = DivertAction{
            .matches = {RemoteIpv4Range{{*parse_ipv4("10.8.0.255"), *parse_ipv4("10.8.0.128")}}}}});
    // Put in order, the stored range is .128 to .255, which leaves .0 to .127, the /25 expected
    // here.
    auto r = resolve_rules(c, ten_eight);
    EXPECT_EQ(routed(r.config.rule_groups[0].rules[1]).matches,
              (std::vector<RuleMatchType>{RemoteIpv4Subnet{*parse_ipv4_net("10.8.0.0/25")}}));
  }
  {
    // Group ids too large for 32-bit automatic ids get none rather than wrapped ids.
    RulesConfig c;
    c.rule_groups.push_back({.id = 42949662, .group_match_type = AllOtherApps{}});
    c.rule_groups.push_back({.id = 42949661, .group_match_type = AllOtherApps{}});
    // For 42949662 slot 0 would still fit, at 4294967200, but slot 99 would be 4294967299, past
    // the 32-bit limit of 4294967295; the group is skipped as a whole. One group lower, the last
    // id is 4294967199 and all slots fit.
    auto r = resolve_rules(c, ten_eight);
    EXPECT_TRUE(r.config.rule_groups[0].rules.empty());  // 1000 + 100 * 42949662 + 99 > 2^32 - 1
    ASSERT_EQ(r.config.rule_groups[1].rules.size(), 2u);
    EXPECT_EQ(r.config.rule_groups[1].rules[0].id, 4294967100u);
    EXPECT_EQ(r.config.rule_groups[1].rules[1].id, 4294967199u);
  }
  {
    // Different categories on one interface: two rules, internet first.
    auto m =
        mirror_of({{n4("8.8.8.0"), n4("8.8.8.255"), 7}, {n4("10.8.0.0"), n4("10.8.0.255"), 7}});
    // Both ranges go to target 7, so the category alone keeps them in separate rules.
    auto r = resolve_rules(one_empty_group(), m);
    ASSERT_EQ(r.config.rule_groups[0].rules.size(), 2u);
    EXPECT_EQ(routed(r.config.rule_groups[0].rules[0]).matches,
              (std::vector<RuleMatchType>{RemoteIpv4Subnet{*parse_ipv4_net("8.8.8.0/24")}}));
  }
}

// 120 targets compete for slots 0 to 98. The first 99 fill them, the other 21 get no slot, and the
// catch-all keeps 1099, for 100 rules in total.
TEST(ResolveRules, MoreKeysThanSlotsLeaveTheCatchAllSlotFree) {
  std::vector<MirroredRange> many;
  // Every entry has its own target and the addresses are two apart, so no two of them can be
  // joined into one range or one rule.
  for (std::uint64_t i = 0; i < 120; ++i)
    many.push_back({n4("8.8.0.0") + 2 * i, n4("8.8.0.0") + 2 * i, 100 + i});
  auto r = resolve_rules(one_empty_group(), mirror_of(many, 5));
  const auto& rules = r.config.rule_groups[0].rules;
  ASSERT_EQ(rules.size(), 100u);
  EXPECT_EQ(rules[98].id, 1098u);
  EXPECT_EQ(rules[99].id, 1099u);
  EXPECT_EQ(routed(rules[99]).matches, (std::vector<RuleMatchType>{AllOtherTraffic{}}));
}

TEST(MirrorJson, WritesFull128BitNumbers) {
  network::ResolvedMirror m;
  m.routes.v4 = {{n4("10.0.0.0"), n4("10.255.255.255"), kEth}};
  m.routes.v6 = {{n6("2000::"), network::kIpv6Top, kVpn}};
  m.default_target_v6 = kVpn;
  EXPECT_EQ(
      network::resolved_mirror_json(m),
      "{\"routes\":{\"v4\":[{\"lo\":167772160,\"hi\":184549375,\"target_luid\":1688849877041152}],"
      "\"v6\":[{\"lo\":42535295865117307932921825928971026432,\"hi\":"
      "340282366920938463463374607431768211455,"
      "\"target_luid\":14918173832773632}]},\"default_target_v4\":null,\"default_target_v6\":"
      "14918173832773632}");
}

}  // namespace
}  // namespace pivane::rules
