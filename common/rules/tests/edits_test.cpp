/*
 * Exercises the rule-editing functions and the adapter lookups they lean on, using hand-built
 * snapshots and rule groups instead of the live system. Small builders turn address text, adapter
 * texts and rule lists into the values the tests need, and most tests then run a table of labelled
 * cases through one function. The adoption tests follow an automatic rule into a group: whether it
 * is accepted, what is altered on the way and where it lands. The refresh tests check that stored
 * adapter identities are replaced by live ones, and the last tests pin the matching rules on which
 * that replacement rests. Functions that edit groups in place are checked by comparing whole
 * groups, so an unwanted side change also fails.
 */
#include "common/rules/edits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/network/snapshot.hpp"

namespace pivane::rules {
namespace {

using network::InterfaceInfo;
using network::NetworkAdapter;
using network::NetworkSnapshot;

// The text must be a valid address, because the parse result is unwrapped with value() on the
// spot. The same holds for the other address builders below.
RuleMatchType v4_addr(const char* text) { return RemoteIpv4Address{parse_ipv4(text).value()}; }
RuleMatchType v4_net(const char* text) { return RemoteIpv4Subnet{parse_ipv4_net(text).value()}; }
// The bounds go in exactly as given; nothing here sorts them, so callers pass the lower address
// first.
RuleMatchType v4_range(const char* a, const char* b) {
  return RemoteIpv4Range{{parse_ipv4(a).value(), parse_ipv4(b).value()}};
}
RuleMatchType v6_addr(const char* text) { return RemoteIpv6Address{parse_ipv6(text).value()}; }
RuleMatchType v6_net(const char* text) { return RemoteIpv6Subnet{parse_ipv6_net(text).value()}; }
RuleMatchType v6_range(const char* a, const char* b) {
  return RemoteIpv6Range{{parse_ipv6(a).value(), parse_ipv6(b).value()}};
}
RuleMatchType all_other() { return AllOtherTraffic{}; }

// Builds an entry with just the adapter part filled in. Every adapter made here is enabled, so no
// test below shows how a disabled one is treated.
InterfaceInfo iface(std::uint64_t luid, std::string guid, std::string name, std::string description,
                    std::string device_kind) {
  InterfaceInfo i;
  i.adapter.luid = luid;
  i.adapter.guid = std::move(guid);
  i.adapter.name = std::move(name);
  i.adapter.description = std::move(description);
  i.adapter.device_kind = std::move(device_kind);
  i.adapter.is_enabled = true;
  return i;
}

// Upper-case hex inside braces is deliberate: the lookup tests pass lower-case, brace-less and
// shortened variants of these strings and expect a different result for each kind of change.
const char* const kEthGuid = "{2F6C1A40-8D3E-4B7A-9E15-0C4D6B8A2E71}";
const char* const kWifiGuid = "{A1B2C3D4-0000-4000-8000-0123456789AB}";
const char* const kVpnGuid = "{DEADBEEF-1111-4222-8333-444455556666}";

// Positions and LUIDs are both relied on by the tests: index 0, 1 and 2 carry LUID 11, 22 and 33.
// The values 0, 23 and 99 are used elsewhere as LUIDs that must not be found, so do not give them
// to a new adapter here.
NetworkSnapshot three_adapters() {
  NetworkSnapshot s;
  s.interfaces.push_back(iface(11, kEthGuid, "Ethernet", "Intel(R) Ethernet I219-V", "PCI"));
  s.interfaces.push_back(iface(22, kWifiGuid, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201", "PCI"));
  s.interfaces.push_back(iface(33, kVpnGuid, "Tunnel", "Example Tunnel Adapter", "ROOT"));
  return s;
}

// The match list decides which targets the rule gets, since the action comes from
// make_divert_action: one IPv4 match gives an IPv4 target only, while a catch-all gives both. The
// default adapter has the same four texts as the first one in three_adapters.
Rule divert_rule(std::uint32_t id, std::vector<RuleMatchType> matches,
                 const AdapterIdentity& to = {kEthGuid, "Ethernet", "Intel(R) Ethernet I219-V",
                                              "PCI"}) {
  // Designated initializers must follow the order in which the members are declared, so reordering
  // the fields of Rule breaks these initializers at compile time.
  return Rule{.id = id,
              .name = "rule " + std::to_string(id),
              .enabled = true,
              .is_deletable = true,
              .action_type = make_divert_action(to, std::move(matches))};
}

// Groups made here differ only in id and rules, so a comparison of two groups comes down to those
// two.
RuleGroup group(std::uint32_t id, std::vector<Rule> rules) {
  return RuleGroup{.id = id,
                   .name = "group",
                   .is_deletable = true,
                   .group_match_type = AppPath{R"(C:\Apps\app.exe)"},
                   .rules = std::move(rules)};
}

// Keeps the stored order, which lets a test check the position of an inserted rule and not just
// its presence.
std::vector<std::uint32_t> rule_ids(const RuleGroup& g) {
  std::vector<std::uint32_t> ids;
  for (const auto& r : g.rules) ids.push_back(r.id);
  return ids;
}

// ---------------------------------------------------------------------------------------------
// make_divert_action

TEST(MakeDivertAction, TargetsFollowTheAddressFamiliesOfTheMatches) {
  // Each family flag is expected when at least one match belongs to that family, and a catch-all
  // counts for both. An empty list therefore gives no target at all, and an IPv4 subnet next to a
  // catch-all still gives two.
  struct Case {
    const char* label;
    std::vector<RuleMatchType> matches;
    bool ipv4;
    bool ipv6;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, false},
      {"ipv4 subnet", {v4_net("10.0.0.0/8")}, true, false},
      {"ipv4 address", {v4_addr("10.0.0.1")}, true, false},
      {"ipv4 range", {v4_range("10.0.0.1", "10.0.0.9")}, true, false},
      {"all ipv4 kinds",
       {v4_addr("1.2.3.4"), v4_net("10.0.0.0/8"), v4_range("1.0.0.0", "1.0.0.5")},
       true,
       false},
      {"ipv6 subnet", {v6_net("2001:db8::/32")}, false, true},
      {"ipv6 address", {v6_addr("::1")}, false, true},
      {"ipv6 range", {v6_range("2001:db8::1", "2001:db8::9")}, false, true},
      {"ipv4-mapped ipv6 address is still ipv6", {v6_addr("::ffff:10.0.0.1")}, false, true},
      {"all ipv6 kinds",
       {v6_addr("::1"), v6_net("fe80::/10"), v6_range("::1", "::2")},
       false,
       true},
      {"all other traffic", {all_other()}, true, true},
      {"mixed families", {v6_net("2001:db8::/32"), v4_addr("10.0.0.1")}, true, true},
      {"ipv4 and catch-all", {v4_net("10.0.0.0/8"), all_other()}, true, true},
      {"ipv6 and catch-all", {all_other(), v6_net("2001:db8::/32")}, true, true},
  };
  // One identity serves every case because the adapter has no influence on which targets are set;
  // it only has to turn up unchanged in each of them.
  const AdapterIdentity id{kVpnGuid, "Tunnel", "Example Tunnel Adapter", "ROOT"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DivertAction d = make_divert_action(id, c.matches);
    EXPECT_EQ(d.target_interface_ipv4.has_value(), c.ipv4);
    EXPECT_EQ(d.target_interface_ipv6.has_value(), c.ipv6);
    if (d.target_interface_ipv4) {
      EXPECT_EQ(d.target_interface_ipv4->adapter, id);
    }
    if (d.target_interface_ipv6) {
      EXPECT_EQ(d.target_interface_ipv6->adapter, id);
    }
    EXPECT_EQ(d.matches, c.matches);  // same list, same order
  }
}

// ---------------------------------------------------------------------------------------------
// adopt_automatic_rule

TEST(AdoptAutomaticRule, CopiesADivertUnchangedAndTakesIdNameEnabled) {
  // The divert below points at {GONE}, which is in no entry of this snapshot, yet adoption must
  // succeed. Only a system-routed rule needs its adapter to be found.
  const NetworkSnapshot snap = three_adapters();
  // A divert whose targets do not follow make_divert_action's shape must be kept as is.
  DivertAction odd{
      .target_interface_ipv4 = std::nullopt,
      .target_interface_ipv6 = TargetInterface{{"{GONE}", "Old", "Old adapter", "USB"}},
      .matches = {v4_net("10.0.0.0/8"), v6_addr("::1")}};
  struct Case {
    const char* label;
    std::optional<std::string> name;
    bool enabled;
    bool is_deletable;
  };
  const std::vector<Case> cases = {
      {"named, enabled, not deletable", "Automatic", true, false},
      {"no name, disabled", std::nullopt, false, true},
      {"empty name", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Adoption edits the groups in place, so each case starts from a fresh group holding one rule.
    std::vector<RuleGroup> groups = {group(1, {divert_rule(1, {v4_addr("1.1.1.1")})})};
    const Rule automatic{.id = kFirstAutomaticRuleId + 5,
                         .name = c.name,
                         .enabled = c.enabled,
                         .is_deletable = c.is_deletable,
                         .action_type = odd};
    EXPECT_TRUE(adopt_automatic_rule(groups, 1, automatic, snap));
    // Guards the access to rules[1] below. A failed ASSERT leaves the whole test, so the cases
    // after it do not run.
    ASSERT_EQ(groups[0].rules.size(), 2u);
    const Rule& stored = groups[0].rules[1];
    // The id is kept rather than renumbered, and that is what lets a later call recognise the rule
    // as already adopted.
    EXPECT_EQ(stored.id, kFirstAutomaticRuleId + 5);
    EXPECT_EQ(stored.name, c.name);
    EXPECT_EQ(stored.enabled, c.enabled);
    // Expected true even for the cases whose source rule says false: once adopted, a rule can be
    // deleted like one the user made.
    EXPECT_TRUE(stored.is_deletable);
    // The odd divert has an IPv4 match but no IPv4 target. Passing its matches through
    // make_divert_action would set both targets, so this comparison fails if adoption rebuilds a
    // divert instead of copying it.
    EXPECT_EQ(stored.action_type, ActionType{odd});
    EXPECT_EQ(groups[0].rules[0], divert_rule(1, {v4_addr("1.1.1.1")}));
  }
}

// A system-routed action knows its adapter only by LUID, while a divert stores the four identity
// texts. Adoption bridges the two by looking the LUID up in the snapshot: 22 yields the Wi-Fi
// identity and 33 the tunnel, and the match list then decides which targets are set.
TEST(AdoptAutomaticRule, SystemRoutedBecomesADivertToTheObservedAdapter) {
  const NetworkSnapshot snap = three_adapters();
  struct Case {
    const char* label;
    std::uint64_t luid;
    std::vector<RuleMatchType> matches;
    AdapterIdentity expected_identity;
    bool ipv4;
    bool ipv6;
  };
  const AdapterIdentity wifi{kWifiGuid, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201", "PCI"};
  const AdapterIdentity vpn{kVpnGuid, "Tunnel", "Example Tunnel Adapter", "ROOT"};
  const std::vector<Case> cases = {
      {"ipv4 only, middle adapter", 22, {v4_net("10.0.0.0/8")}, wifi, true, false},
      {"ipv6 only, last adapter", 33, {v6_net("2001:db8::/32")}, vpn, false, true},
      {"both", 33, {v6_net("2001:db8::/32"), v4_addr("10.0.0.1")}, vpn, true, true},
      {"catch-all", 22, {all_other()}, wifi, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RuleGroup> groups = {group(7, {})};
    const Rule automatic{
        .id = 1001,
        .name = "Routed",
        .enabled = true,
        .is_deletable = false,
        .action_type = SystemRoutedAction{.observed_luid = c.luid, .matches = c.matches}};
    ASSERT_TRUE(adopt_automatic_rule(groups, 7, automatic, snap));
    ASSERT_EQ(groups[0].rules.size(), 1u);
    const Rule& stored = groups[0].rules[0];
    EXPECT_EQ(stored.id, 1001u);
    EXPECT_EQ(stored.name, "Routed");
    EXPECT_TRUE(stored.is_deletable);
    // get_if returns null when another alternative is stored, so a rule left as system-routed
    // shows up as a test failure and not as an exception.
    const auto* d = std::get_if<DivertAction>(&stored.action_type);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(*d, make_divert_action(c.expected_identity, c.matches));
    // The flags are written out in the table so that this test does not rely solely on
    // make_divert_action, which also produced the expected value above.
    EXPECT_EQ(d->target_interface_ipv4.has_value(), c.ipv4);
    EXPECT_EQ(d->target_interface_ipv6.has_value(), c.ipv6);
    EXPECT_EQ(d->matches, c.matches);
  }
}

// A refusal returns false and must leave every group exactly as it was. There are two grounds for
// it: a system-routed rule whose LUID is not in the snapshot, and a group id that no group has.
TEST(AdoptAutomaticRule, RefusesWithoutChangeWhenAdapterOrGroupIsMissing) {
  const NetworkSnapshot snap = three_adapters();
  const Rule routed_unknown{
      .id = 1002,
      .name = "x",
      .enabled = true,
      .is_deletable = false,
      .action_type = SystemRoutedAction{.observed_luid = 99, .matches = {v4_net("10.0.0.0/8")}}};
  // LUID 11 is present in the full snapshot, so when this rule is refused the cause is the empty
  // snapshot or the missing group, not the rule itself.
  const Rule routed_known{
      .id = 1003,
      .name = "y",
      .enabled = true,
      .is_deletable = false,
      .action_type = SystemRoutedAction{.observed_luid = 11, .matches = {all_other()}}};
  // A divert needs no adapter lookup, which leaves the missing group as the only reason for it to
  // be refused.
  const Rule divert = divert_rule(1004, {v4_net("10.0.0.0/8")});
  struct Case {
    const char* label;
    Rule automatic;
    std::uint32_t group_id;
    NetworkSnapshot snapshot;
  };
  const std::vector<Case> cases = {
      {"unknown luid", routed_unknown, 1, snap},
      {"luid 0 not present",
       Rule{.id = 1005, .action_type = SystemRoutedAction{.observed_luid = 0, .matches = {}}}, 1,
       snap},
      {"empty snapshot", routed_known, 1, NetworkSnapshot{}},
      {"unknown group, routed", routed_known, 42, snap},
      {"unknown group, divert", divert, 42, snap},
      // The adapter test comes first: an existing copy does not rescue an unknown adapter.
      {"unknown luid although the id is present",
       Rule{.id = 1, .action_type = routed_unknown.action_type}, 1, snap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Id 1 is already present in group 1. The last case reuses that id with the unknown LUID 99
    // and still expects false.
    std::vector<RuleGroup> groups = {
        group(1, {divert_rule(1, {v4_addr("1.1.1.1")}), divert_rule(2, {all_other()})}),
        group(2, {})};
    // A full copy, so that the comparison after the call covers both groups with all their rules
    // and fields.
    const auto before = groups;
    EXPECT_FALSE(adopt_automatic_rule(groups, c.group_id, c.automatic, c.snapshot));
    EXPECT_EQ(groups, before);
  }
  // With no groups at all, even id 0 finds nothing, and no group may be created to hold the rule.
  std::vector<RuleGroup> none;
  EXPECT_FALSE(adopt_automatic_rule(none, 0, divert, snap));
  EXPECT_TRUE(none.empty());
}

// Adoption is idempotent by rule id within a group. Only the id is compared, so a copy the user
// has changed since stays as it is, whatever the automatic rule now contains.
TEST(AdoptAutomaticRule, AdoptsOnceAndLeavesAnExistingCopyAlone) {
  const NetworkSnapshot snap = three_adapters();
  std::vector<RuleGroup> groups = {group(3, {divert_rule(1, {v4_net("10.0.0.0/8")})})};
  const Rule automatic{
      .id = 1010,
      .name = "Auto",
      .enabled = true,
      .is_deletable = false,
      .action_type = SystemRoutedAction{.observed_luid = 22, .matches = {v4_addr("8.8.8.8")}}};
  EXPECT_TRUE(adopt_automatic_rule(groups, 3, automatic, snap));
  const auto after_first = groups;
  EXPECT_EQ(rule_ids(groups[0]), (std::vector<std::uint32_t>{1, 1010}));
  // The second call adds nothing and still returns true: the result says that the rule is in the
  // group, not that something was changed.
  EXPECT_TRUE(adopt_automatic_rule(groups, 3, automatic, snap));
  EXPECT_EQ(groups, after_first);

  // A user-edited copy with the same id is not overwritten by a different automatic rule.
  groups[0].rules[1].name = "Edited";
  groups[0].rules[1].enabled = false;
  // Taken after the edits, so it stands for the user's version: named Edited and disabled. The
  // next call must preserve both.
  const auto edited = groups;
  // Shares id 1010 but differs in name, enabled state, adapter and matches, so overwriting any of
  // these in the stored copy would show.
  const Rule other{.id = 1010,
                   .name = "Other",
                   .enabled = true,
                   .is_deletable = false,
                   .action_type = make_divert_action({kVpnGuid, "Tunnel", "", ""}, {all_other()})};
  EXPECT_TRUE(adopt_automatic_rule(groups, 3, other, snap));
  EXPECT_EQ(groups, edited);
}

// The new rule is inserted directly before the first rule whose matches contain a catch-all, or at
// the end if there is none. With rules 1, 2 (catch-all) and 3, rule 1020 gives the order 1, 1020,
// 2, 3; rule 3 stays behind the catch-all because existing rules are never reordered.
TEST(AdoptAutomaticRule, LandsBeforeTheFirstCatchAllRule) {
  const NetworkSnapshot snap = three_adapters();
  const AdapterIdentity eth{kEthGuid, "Ethernet", "Intel(R) Ethernet I219-V", "PCI"};
  // Covers two things at once: the catch-all is the second match and not the first, and it sits in
  // a system-routed action. A search that looked only at diverts or only at the first match would
  // append the new rule after it.
  const Rule routed_catch_all{
      .id = 50,
      .name = "routed all",
      .enabled = true,
      .is_deletable = true,
      .action_type =
          SystemRoutedAction{.observed_luid = 11, .matches = {v4_addr("1.2.3.4"), all_other()}}};
  struct Case {
    const char* label;
    std::vector<Rule> rules;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"empty group", {}, {1020}},
      {"between A and B",
       {divert_rule(1, {v4_net("10.0.0.0/8")}), divert_rule(2, {all_other()}),
        divert_rule(3, {v4_net("192.168.0.0/16")})},
       {1, 1020, 2, 3}},
      {"no catch-all: appended",
       {divert_rule(1, {v4_net("10.0.0.0/8")}), divert_rule(3, {v6_net("2001:db8::/32")})},
       {1, 3, 1020}},
      {"catch-all first",
       {divert_rule(2, {all_other()}), divert_rule(3, {v4_addr("1.1.1.1")})},
       {1020, 2, 3}},
      {"two catch-alls: before the first",
       {divert_rule(1, {v4_addr("1.1.1.1")}), divert_rule(2, {all_other()}),
        divert_rule(4, {all_other()})},
       {1, 1020, 2, 4}},
      {"catch-all among other matches",
       {divert_rule(1, {v4_addr("1.1.1.1")}),
        divert_rule(2, {v6_addr("::1"), all_other(), v4_addr("2.2.2.2")})},
       {1, 1020, 2}},
      {"system-routed catch-all counts",
       {divert_rule(1, {v4_addr("1.1.1.1")}), routed_catch_all},
       {1, 1020, 50}},
  };
  // A plain IPv4 divert, so its place depends only on the rules already in the group.
  const Rule automatic{.id = 1020,
                       .name = "Auto",
                       .enabled = true,
                       .is_deletable = false,
                       .action_type = make_divert_action(eth, {v4_net("172.16.0.0/12")})};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<RuleGroup> groups = {group(9, c.rules)};
    ASSERT_TRUE(adopt_automatic_rule(groups, 9, automatic, snap));
    EXPECT_EQ(rule_ids(groups[0]), c.expected);
    // The rules already there are untouched.
    std::vector<Rule> rest;
    // Removing the new rule again must give back the original list, with the same rules, in the
    // same order and with equal fields.
    for (const auto& r : groups[0].rules)
      if (r.id != 1020) rest.push_back(r);
    EXPECT_EQ(rest, c.rules);
  }

  // An automatic catch-all also lands before the existing catch-all.
  std::vector<RuleGroup> groups = {
      group(9, {divert_rule(1, {v4_addr("1.1.1.1")}), divert_rule(2, {all_other()})})};
  // The kind of the new rule does not matter for its place: a catch-all with id 1021 also goes in
  // front of rule 2, giving 1, 1021, 2.
  const Rule auto_all{.id = 1021,
                      .name = std::nullopt,
                      .enabled = true,
                      .is_deletable = false,
                      .action_type = make_divert_action(eth, {all_other()})};
  ASSERT_TRUE(adopt_automatic_rule(groups, 9, auto_all, snap));
  EXPECT_EQ(rule_ids(groups[0]), (std::vector<std::uint32_t>{1, 1021, 2}));
}

// Two groups share id 2 here. Only the first of them may receive the rule, and the search for an
// existing copy is limited to that group, so id 1030 in group 1 does not stop the adoption.
TEST(AdoptAutomaticRule, GoesIntoTheFirstGroupWithTheIdOnly) {
  const NetworkSnapshot snap = three_adapters();
  std::vector<RuleGroup> groups = {group(1, {divert_rule(1030, {v4_addr("9.9.9.9")})}),
                                   group(2, {divert_rule(1, {v4_addr("1.1.1.1")})}), group(2, {}),
                                   group(3, {})};
  const Rule automatic{
      .id = 1030,
      .name = "Auto",
      .enabled = true,
      .is_deletable = false,
      .action_type = SystemRoutedAction{.observed_luid = 33, .matches = {v6_addr("::1")}}};
  // The same id in another group does not count as already adopted here.
  ASSERT_TRUE(adopt_automatic_rule(groups, 2, automatic, snap));
  EXPECT_EQ(rule_ids(groups[0]), (std::vector<std::uint32_t>{1030}));
  EXPECT_EQ(rule_ids(groups[1]), (std::vector<std::uint32_t>{1, 1030}));
  // This is the second group with id 2; a loop that went on after the first hit would have filled
  // it.
  EXPECT_TRUE(groups[2].rules.empty());
  EXPECT_TRUE(groups[3].rules.empty());
  EXPECT_EQ(groups[0].rules[0], divert_rule(1030, {v4_addr("9.9.9.9")}));
}

// ---------------------------------------------------------------------------------------------
// refresh_target_identities

TEST(RefreshTargetIdentities, ReplacesStaleIdentitiesByTheLiveAdapters) {
  // The live form of the adapter. Every case that resolves must end with exactly these texts,
  // including their letter case.
  const AdapterIdentity live_eth{kEthGuid, "Ethernet 2", "Intel(R) Ethernet I219-V", "PCI"};
  struct Case {
    const char* label;
    AdapterIdentity stored;
    bool changed;
    AdapterIdentity after;
  };
  // Finding the adapter ignores case, but deciding whether to replace the identity does not: a
  // GUID that differs only in case is found and still counts as a change. When nothing is found,
  // or the name alone fits two adapters, the stored texts stay and the result is false.
  const std::vector<Case> cases = {
      {"name changed, same guid",
       {kEthGuid, "Ethernet", "Intel(R) Ethernet I219-V", "PCI"},
       true,
       live_eth},
      {"guid differs in letter case only",
       {"{2f6c1a40-8d3e-4b7a-9e15-0c4d6b8a2e71}", "Ethernet 2", "Intel(R) Ethernet I219-V", "PCI"},
       true,
       live_eth},
      {"description differs in case only",
       {kEthGuid, "Ethernet 2", "INTEL(R) ETHERNET I219-V", "PCI"},
       true,
       live_eth},
      {"device kind changed",
       {kEthGuid, "Ethernet 2", "Intel(R) Ethernet I219-V", "USB"},
       true,
       live_eth},
      {"guid gone, found by name alone", {"{OLD}", "ethernet 2", "", ""}, true, live_eth},
      {"no guid, found by all three texts",
       {"", "Ethernet 2", "intel(r) ethernet i219-v", "pci"},
       true,
       live_eth},
      {"already current", live_eth, false, live_eth},
      {"nothing found", {"{OLD}", "Gone", "", ""}, false, {"{OLD}", "Gone", "", ""}},
      {"name matches but description differs",
       {"{OLD}", "Ethernet 2", "Other NIC", "PCI"},
       false,
       {"{OLD}", "Ethernet 2", "Other NIC", "PCI"}},
      {"ambiguous name", {"{OLD}", "Twin", "", ""}, false, {"{OLD}", "Twin", "", ""}},
  };
  // The wanted adapter stands between two named Twin, so a lookup that simply took the first or
  // last entry would fail. The twins have different descriptions, but a stored identity holding
  // only the name cannot tell them apart.
  NetworkSnapshot snap;
  snap.interfaces.push_back(iface(5, kWifiGuid, "Twin", "Twin A", "PCI"));
  snap.interfaces.push_back(iface(6, kEthGuid, "Ethernet 2", "Intel(R) Ethernet I219-V", "PCI"));
  snap.interfaces.push_back(iface(7, kVpnGuid, "Twin", "Twin B", "ROOT"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The catch-all match gives the rule both an IPv4 and an IPv6 target with the same stored
    // identity, so each case checks both slots.
    std::vector<RuleGroup> groups = {group(1, {divert_rule(1, {all_other()}, c.stored)})};
    EXPECT_EQ(refresh_target_identities(groups, snap), c.changed);
    const auto& d = std::get<DivertAction>(groups[0].rules[0].action_type);
    // Both targets must still exist after the refresh, since the next two lines dereference them.
    ASSERT_TRUE(d.target_interface_ipv4 && d.target_interface_ipv6);
    EXPECT_EQ(d.target_interface_ipv4->adapter, c.after);
    EXPECT_EQ(d.target_interface_ipv6->adapter, c.after);
    EXPECT_EQ(d.matches, std::vector<RuleMatchType>{all_other()});
  }
}

// Mixes current, stale and unresolvable targets over three groups. Exactly three targets are
// stale, so a walk that stopped at the first change, the first group or the IPv4 slot would leave
// the result different from the expected groups.
TEST(RefreshTargetIdentities, WalksEveryTargetOfEveryRuleAndSkipsSystemRouted) {
  NetworkSnapshot snap = three_adapters();
  snap.interfaces[0].adapter.name = "Ethernet 2";  // renamed since the rules were written
  const AdapterIdentity old_eth{kEthGuid, "Ethernet", "Intel(R) Ethernet I219-V", "PCI"};
  const AdapterIdentity new_eth{kEthGuid, "Ethernet 2", "Intel(R) Ethernet I219-V", "PCI"};
  const AdapterIdentity wifi{kWifiGuid, "Wi-Fi", "Intel(R) Wi-Fi 6 AX201", "PCI"};
  const AdapterIdentity gone{"{GONE}", "Gone", "", ""};

  // The two families point at different adapters, and only the IPv6 one is stale. Each target has
  // to be looked up by itself; copying one result into both slots would wrongly replace the Wi-Fi
  // target.
  DivertAction split{.target_interface_ipv4 = TargetInterface{wifi},
                     .target_interface_ipv6 = TargetInterface{old_eth},
                     .matches = {all_other()}};
  // Has no IPv4 target, which the refresh must accept without creating one.
  DivertAction only_v6{.target_interface_ipv4 = std::nullopt,
                       .target_interface_ipv6 = TargetInterface{old_eth},
                       .matches = {v6_addr("::1")}};
  // Refers to the renamed adapter by its LUID, but stores no identity texts that could be out of
  // date, so it must come through unchanged.
  const Rule routed{
      .id = 9, .action_type = SystemRoutedAction{.observed_luid = 11, .matches = {all_other()}}};
  std::vector<RuleGroup> groups = {
      group(1, {divert_rule(1, {v4_addr("1.1.1.1")}, wifi), routed}),
      group(2, {Rule{.id = 2, .action_type = split}, divert_rule(3, {v4_addr("2.2.2.2")}, gone)}),
      group(3,
            {Rule{.id = 4, .action_type = only_v6}, divert_rule(5, {v4_addr("3.3.3.3")}, old_eth)}),
  };
  // Starts as a full copy and then changes just the three stale targets, so the comparison also
  // proves that the rest, including the {GONE} target, is left alone.
  auto expected = groups;
  std::get<DivertAction>(expected[1].rules[0].action_type).target_interface_ipv6 =
      TargetInterface{new_eth};
  std::get<DivertAction>(expected[2].rules[0].action_type).target_interface_ipv6 =
      TargetInterface{new_eth};
  std::get<DivertAction>(expected[2].rules[1].action_type).target_interface_ipv4 =
      TargetInterface{new_eth};

  // One replaced target anywhere is enough for true, even though other targets were already
  // current or could not be found.
  EXPECT_TRUE(refresh_target_identities(groups, snap));
  EXPECT_EQ(groups, expected);
  // A second pass finds nothing left to change.
  EXPECT_FALSE(refresh_target_identities(groups, snap));
  EXPECT_EQ(groups, expected);

  std::vector<RuleGroup> empty;
  EXPECT_FALSE(refresh_target_identities(empty, snap));
  // A list without any divert has nothing to refresh, so the result is false although LUID 11
  // belongs to the renamed adapter.
  std::vector<RuleGroup> routed_only = {group(1, {routed})};
  EXPECT_FALSE(refresh_target_identities(routed_only, snap));
  EXPECT_EQ(routed_only, (std::vector<RuleGroup>{group(1, {routed})}));
}

// ---------------------------------------------------------------------------------------------
// Identity lookups

TEST(FindAdapterByGuid, IgnoresAsciiCaseOnly) {
  // Two entries are added after the usual three: one repeats the first GUID, to show that the
  // earliest entry wins, and one has an empty GUID, to show that an empty search text does not
  // match it.
  NetworkSnapshot snap = three_adapters();
  snap.interfaces.push_back(iface(44, kEthGuid, "Duplicate", "", ""));
  snap.interfaces.push_back(iface(55, "", "No guid", "", ""));
  struct Case {
    std::string guid;
    int index;  // -1: none
  };
  // The whole text has to agree apart from ASCII letter case. One digit less, one character more,
  // missing braces or a different last digit all give no match.
  const std::vector<Case> cases = {
      {kEthGuid, 0},  // the first of two with that GUID
      {"{2f6c1a40-8d3e-4b7a-9e15-0c4d6b8a2e71}", 0},
      {"{a1b2c3d4-0000-4000-8000-0123456789ab}", 1},
      {kVpnGuid, 2},
      {"", -1},  // never the adapter without a GUID
      {"{2F6C1A40-8D3E-4B7A-9E15-0C4D6B8A2E7}", -1},
      {"{2F6C1A40-8D3E-4B7A-9E15-0C4D6B8A2E71}x", -1},
      {"2F6C1A40-8D3E-4B7A-9E15-0C4D6B8A2E71", -1},
      {"{2F6C1A40-8D3E-4B7A-9E15-0C4D6B8A2E72}", -1},
      {"{2F6C1A40\r8D3E\r4B7A\r9E15\r0C4D6B8A2E71}", -1},  // '\r' | 0x20 is '-'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guid);
    const InterfaceInfo* found = network::find_adapter_by_guid(snap, c.guid);
    if (c.index < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      // Compares addresses, not contents: the lookup returns a pointer into the snapshot's own
      // list. Such a pointer is good only while the snapshot lives and its list is not
      // reallocated.
      EXPECT_EQ(found, &snap.interfaces[c.index]);
    }
  }
  EXPECT_EQ(network::find_adapter_by_guid(NetworkSnapshot{}, kEthGuid), nullptr);
  // A view that stops one short of the stored GUID, with the rest of it right behind.
  const std::string_view eth(kEthGuid);
  // The view ends before the closing brace, but that brace still follows in memory. Code that read
  // up to the terminating zero instead of using the view's length would wrongly find the adapter.
  EXPECT_EQ(network::find_adapter_by_guid(snap, eth.substr(0, eth.size() - 1)), nullptr);
  EXPECT_EQ(network::find_adapter_by_guid(snap, eth.substr(0, 1)), nullptr);
}

// The name must be non-empty and equal. If description and device kind are both empty in the
// wanted identity, the name is enough; if either is given, both must agree, so an empty one then
// matches only an empty one. The GUID is ignored.
TEST(AdapterIdentityMatches, NameThenDescriptionAndDeviceKind) {
  struct Case {
    const char* label;
    AdapterIdentity wanted;
    NetworkAdapter candidate;
    bool matches;
  };
  // The LUID is the same for every candidate, as only the texts are under test.
  auto adapter = [](std::string guid, std::string name, std::string description, std::string kind) {
    return iface(1, std::move(guid), std::move(name), std::move(description), std::move(kind))
        .adapter;
  };
  // The punctuation cases catch folding by setting bit 0x20 on every byte: '[' (0x5B) would become
  // '{' (0x7B), '@' (0x40) a backtick (0x60) and '_' (0x5F) DEL (0x7F). In the non-ASCII case,
  // 0x89 would likewise turn into 0xA9.
  const std::vector<Case> cases = {
      {"name only, any description",
       {"", "Wi-Fi", "", ""},
       adapter("", "WI-FI", "Intel X", "PCI"),
       true},
      {"name only, empty candidate texts",
       {"", "Wi-Fi", "", ""},
       adapter("", "wi-fi", "", ""),
       true},
      {"guid plays no part", {"{A}", "Wi-Fi", "", ""}, adapter("{B}", "Wi-Fi", "", ""), true},
      {"guid alone does not match",
       {"{A}", "Wi-Fi", "", ""},
       adapter("{A}", "Ethernet", "", ""),
       false},
      {"empty wanted name", {"", "", "", ""}, adapter("", "", "", ""), false},
      {"empty wanted name with texts",
       {"", "", "Intel X", "PCI"},
       adapter("", "", "Intel X", "PCI"),
       false},
      {"names differ", {"", "Wi-Fi", "", ""}, adapter("", "Wi-Fi 2", "", ""), false},
      {"name prefix", {"", "Wi-Fi 2", "", ""}, adapter("", "Wi-Fi", "", ""), false},
      {"all three equal ignoring case",
       {"", "wi-fi", "intel x", "pci"},
       adapter("", "Wi-Fi", "Intel X", "PCI"),
       true},
      {"description wanted, kind empty vs non-empty",
       {"", "Wi-Fi", "Intel X", ""},
       adapter("", "Wi-Fi", "Intel X", "PCI"),
       false},
      {"description wanted, both kinds empty",
       {"", "Wi-Fi", "Intel X", ""},
       adapter("", "Wi-Fi", "Intel X", ""),
       true},
      {"kind wanted, description empty vs non-empty",
       {"", "Wi-Fi", "", "PCI"},
       adapter("", "Wi-Fi", "Intel X", "PCI"),
       false},
      {"kind wanted, both descriptions empty",
       {"", "Wi-Fi", "", "PCI"},
       adapter("", "Wi-Fi", "", "PCI"),
       true},
      {"description differs",
       {"", "Wi-Fi", "Intel X", "PCI"},
       adapter("", "Wi-Fi", "Intel Y", "PCI"),
       false},
      {"kind differs",
       {"", "Wi-Fi", "Intel X", "PCI"},
       adapter("", "Wi-Fi", "Intel X", "USB"),
       false},
      {"candidate description empty",
       {"", "Wi-Fi", "Intel X", "PCI"},
       adapter("", "Wi-Fi", "", "PCI"),
       false},
      // Case folding is ASCII only and exact: no folding of other bytes or punctuation.
      {"non-ascii letters keep their case",
       {"", "\xC3\x89th", "", ""},
       adapter("", "\xC3\xA9th", "", ""),
       false},
      {"same non-ascii bytes", {"", "\xC3\x89th", "", ""}, adapter("", "\xC3\x89TH", "", ""), true},
      {"bracket is not brace", {"", "a[b", "", ""}, adapter("", "a{b", "", ""), false},
      {"at sign is not backtick", {"", "a@b", "", ""}, adapter("", "a`b", "", ""), false},
      {"underscore is not DEL", {"", "a_", "", ""}, adapter("", "a\x7F", "", ""), false},
      {"trailing space matters", {"", "Wi-Fi ", "", ""}, adapter("", "Wi-Fi", "", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(network::adapter_identity_matches(c.wanted, c.candidate), c.matches);
  }
}

// A GUID hit decides at once, whatever the other texts say. Only without one does the name
// comparison run, and then exactly one adapter may match; with two candidates the answer is none
// rather than a guess.
TEST(FindAdapterForIdentity, GuidFirstThenTheOneNameMatch) {
  NetworkSnapshot snap;
  snap.interfaces.push_back(iface(1, kEthGuid, "Ethernet", "Intel(R) Ethernet I219-V", "PCI"));
  snap.interfaces.push_back(iface(2, kWifiGuid, "Wi-Fi", "Intel X", "PCI"));
  snap.interfaces.push_back(iface(3, "{T1}", "Twin", "Twin A", "PCI"));
  // Shares its name with the entry before it except for case, so the name alone is ambiguous.
  // Adding description and device kind singles it out: "twin", "TWIN B", "root" gives index 3.
  snap.interfaces.push_back(iface(4, "{T2}", "TWIN", "Twin B", "ROOT"));
  // Reachable by name only. An empty wanted GUID must not be treated as equal to this empty one.
  snap.interfaces.push_back(iface(5, "", "Guidless", "Plain", ""));
  struct Case {
    const char* label;
    AdapterIdentity wanted;
    int index;  // -1: none
  };
  // The expected numbers are list positions, which here are one less than the LUID. Note the case
  // with {T}: it is a prefix of {T1} and {T2} but not equal to either, so the search falls through
  // to the name and finds the Wi-Fi entry at index 1.
  const std::vector<Case> cases = {
      {"guid exact", {kEthGuid, "Ethernet", "Intel(R) Ethernet I219-V", "PCI"}, 0},
      {"guid wins over every other text", {kEthGuid, "Other", "Other", "Other"}, 0},
      {"guid wins over an empty name", {kEthGuid, "", "", ""}, 0},
      {"guid other case", {"{a1b2c3d4-0000-4000-8000-0123456789ab}", "", "", ""}, 1},
      {"guid wins although the name is ambiguous", {"{t2}", "Twin", "", ""}, 3},
      {"guid wins although the name points elsewhere", {"{T1}", "Wi-Fi", "", ""}, 2},
      {"guid gone, name alone", {"{GONE}", "wi-fi", "", ""}, 1},
      {"guid empty, name alone", {"", "Ethernet", "", ""}, 0},
      {"guid empty never picks the guidless adapter by guid", {"", "Nothing", "", ""}, -1},
      {"guid empty, guidless adapter by name", {"", "Guidless", "plain", ""}, 4},
      {"guid shorter is not a match", {"{T}", "Wi-Fi", "", ""}, 1},
      {"guid gone, name matches two adapters", {"{GONE}", "Twin", "", ""}, -1},
      {"guid gone, name plus texts pick one of the twins", {"{GONE}", "twin", "TWIN B", "root"}, 3},
      {"guid gone, one adapter by name but device kind differs",
       {"{GONE}", "Wi-Fi", "Intel X", "USB"},
       -1},
      {"guid gone, description wanted but kind empty", {"{GONE}", "Wi-Fi", "Intel X", ""}, -1},
      {"guid gone, name unknown", {"{GONE}", "Bluetooth", "", ""}, -1},
      {"nothing at all", {"", "", "", ""}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const InterfaceInfo* found = network::find_adapter_for_identity(snap, c.wanted);
    if (c.index < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, &snap.interfaces[c.index]);
    }
  }
  EXPECT_EQ(network::find_adapter_for_identity(NetworkSnapshot{}, {kEthGuid, "Ethernet", "", ""}),
            nullptr);
}

// The expected identity is written in the order GUID, name, description, device kind. All four
// texts are different, so swapping two of them while copying would fail.
TEST(AdapterIdentityOf, CopiesTheFourTexts) {
  const NetworkAdapter a = iface(9, kVpnGuid, "Tunnel", "Example Tunnel Adapter", "ROOT").adapter;
  EXPECT_EQ(network::adapter_identity_of(a),
            (AdapterIdentity{kVpnGuid, "Tunnel", "Example Tunnel Adapter", "ROOT"}));
  // The returned pointer refers to a temporary snapshot, which lives until the end of the full
  // expression, so the name has to be read within this same statement.
  EXPECT_EQ(network::find_adapter_by_luid(three_adapters(), 22)->adapter.name, "Wi-Fi");
  EXPECT_EQ(network::find_adapter_by_luid(three_adapters(), 23), nullptr);
}

}  // namespace
}  // namespace pivane::rules
