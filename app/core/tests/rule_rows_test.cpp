/*
 * Checks the view model of one rule row: its names, chips, blocked note, interface picker, edit
 * form, dialogs and record count. The first part describes adapters and routes by hand, turns them
 * into a network snapshot and passes it with a single rule to build_rule_row through PlainRow. The
 * second part writes a simulated machine to disk, captures it, resolves the rules against its
 * system routes and only then builds rows, so capture, resolve and row have to run in that order.
 * Records are mostly compared in their written form, so that a mismatch prints readable text.
 */
#include "app/core/view_model/rule_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <type_traits>

#include "app/core/tests/golden.hpp"
#include "common/network/adapters.hpp"
#include "common/network/mirror.hpp"
#include "common/rules/destinations.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core {
namespace {

using core::testing::golden;
using json::Json;
using network::AdapterType;
using rules::AdapterIdentity;
using rules::RuleMatchType;

// ---- Written forms, so a failure shows the record as the page would get it.

template <class R>
using Writer = void (*)(std::string&, const R&);

// R is deduced from the writer alone, because std::type_identity_t keeps the record parameter out
// of deduction; a plain record or std::nullopt can then convert to the optional. An absent record
// becomes "null", which keeps it apart from a record whose fields are empty.
template <class R>
std::string written(Writer<R> write, const std::type_identity_t<std::optional<R>>& record) {
  if (!record) return "null";
  std::string out;
  write(out, *record);
  return out;
}

// One record a line.
template <class R>
std::string written(Writer<R> write, const std::type_identity_t<std::vector<R>>& list) {
  // Each record ends with a newline, so an empty list gives an empty string, and a difference in
  // order or number of records shows up as a difference in the text.
  std::string out;
  for (const auto& r : list) {
    write(out, r);
    out += '\n';
  }
  return out;
}

// These overloads pair each record type with its writer. A test can pass a bare record as the
// expected value, since it converts to the matching optional and to none of the others.
std::string text_of(const std::optional<BlockedNote>& r) { return written(append_blocked_note, r); }
std::string text_of(const std::optional<ConfirmAction>& r) {
  return written(append_confirm_action, r);
}
std::string text_of(const std::optional<RuleEditValues>& r) {
  return written(append_rule_edit_values, r);
}
std::string text_of(const std::vector<InterfaceOption>& r) {
  return written(append_interface_option, r);
}
std::string text_of(const std::vector<RuleChip>& r) { return written(append_rule_chip, r); }

// ---- A home network built by hand.

constexpr std::uint64_t kEthernet = 1;
// The LUIDs serve in several places: as keys of the route maps, as a digit of the adapter GUID
// and, written in decimal, as the ids the picker is expected to offer, such as "2" for Wi-Fi.
constexpr std::uint64_t kWifi = 2;
constexpr std::uint64_t kLoopback = 3;
constexpr std::uint64_t kSpare = 4;
constexpr std::uint64_t kLab = 5;
constexpr std::uint64_t kTunnel6 = 6;

// An adapter as the tests write it down. Addresses and routes of both families stand mixed in one
// list each, and snapshot_of sorts them by family.
struct Nic {
  std::uint64_t luid;
  const char* name;
  AdapterType type;
  bool up;
  std::vector<const char*> addresses;  // IPv4 and IPv6, all preferred
  std::vector<const char*> routes;
};

// Builds the adapters and, apart from them, one route table per family keyed by LUID, then lets
// network::build_snapshot join the two. An adapter without routes of a family gets no entry in
// that family's map.
network::NetworkSnapshot snapshot_of(const std::vector<Nic>& nics) {
  std::vector<network::NetworkAdapter> adapters;
  std::map<std::uint64_t, std::vector<network::Ipv4Prefix>> v4;
  std::map<std::uint64_t, std::vector<network::Ipv6Prefix>> v6;
  for (const auto& n : nics) {
    // The LUID becomes the last digit of the GUID's first group, so LUID 4 gives
    // {00000004-AAAA-BBBB-CCCC-DDDDEEEEFFFF}. It has to stay a single digit for the group to keep
    // its eight characters, and distinct for adapters to stay distinct by GUID.
    network::NetworkAdapter a{
        .luid = n.luid,
        .guid = fmt::format("{{0000000{}-AAAA-BBBB-CCCC-DDDDEEEEFFFF}}", n.luid),
        .name = n.name,
        .is_virtual = n.type == AdapterType::Virtual,
        .is_enabled = n.up,
        .adapter_type = n.type};
    // IPv4 is tried first and what is left is read as IPv6. The IPv6 result is dereferenced
    // directly, so each text in a Nic must be a valid address of one family or the other.
    for (const char* text : n.addresses)
      if (auto a4 = rules::parse_ipv4(text))
        a.ipv4_addresses.push_back(*a4);
      else
        a.ipv6_addresses.push_back({.addr = *rules::parse_ipv6(text), .preferred = true});
    for (const char* text : n.routes)
      if (auto r4 = rules::parse_ipv4_net(text))
        v4[n.luid].push_back(*r4);
      else
        v6[n.luid].push_back(*rules::parse_ipv6_net(text));
    adapters.push_back(std::move(a));
  }
  return network::build_snapshot(std::move(adapters), v4, v6);
}

// The one adapter here with a default route in both families, which is why the picker shows it
// without a family remark for all other traffic.
const Nic kEthernetNic{kEthernet,
                       "Ethernet",
                       AdapterType::Ethernet,
                       true,
                       {"192.168.1.20", "2001:db8:1::20"},
                       {"0.0.0.0/0", "192.168.1.0/24", "::/0", "2001:db8:1::/64"}};
// IPv4 default only; its IPv6 address reaches its own subnet.
const Nic kWifiNic{kWifi,
                   "Wi-Fi",
                   AdapterType::Wireless,
                   true,
                   {"10.0.0.7", "2001:db8:2::7"},
                   {"0.0.0.0/0", "10.0.0.0/24", "2001:db8:2::/64"}};
// Holds a usable address, so only its type keeps it out of the picker.
const Nic kLoopbackNic{
    kLoopback, "Loopback Pseudo-Interface 1", AdapterType::Loopback,
    true,      {"127.0.0.1", "10.255.255.1"}, {"127.0.0.0/8", "10.255.255.0/24", "0.0.0.0/0"}};
const Nic kSpareNic{kSpare, "Spare",         AdapterType::Ethernet,
                    false,  {"192.168.5.5"}, {"192.168.5.0/24"}};
const Nic kLabNic{kLab, "Lab", AdapterType::Ethernet, true, {"10.9.0.2"}, {"10.9.0.0/16"}};
// The mirror case of Wi-Fi's default: IPv6 goes anywhere through ::/0, and IPv4 is not carried at
// all.
const Nic kTunnel6Nic{kTunnel6, "Tunnel6", AdapterType::Virtual, true, {"2001:db8:8::2"}, {"::/0"}};

network::NetworkSnapshot home_network() {
  return snapshot_of({kEthernetNic, kWifiNic, kLoopbackNic, kSpareNic, kLabNic, kTunnel6Nic});
}
// Nothing that is up carries IPv6 beyond Wi-Fi's own subnet.
network::NetworkSnapshot network_without_ipv6() {
  // Leaving out Ethernet and Tunnel6 removes both ::/0 routes. Wi-Fi's 2001:db8:2::/64 does not
  // contain 2001:db8:1::/64, so a rule for the latter finds no carrier among these adapters.
  return snapshot_of({kWifiNic, kLoopbackNic, kSpareNic, kLabNic});
}

// The user renamed the spare port; the others go by their own names.
InterfaceRegistry home_registry() {
  InterfaceRegistry r;
  // The positions follow the list in home_network(): 3 is Spare and 0 is Ethernet. Reordering that
  // list would attach these remembered names to other adapters.
  r.interfaces[home_network().interfaces[3].adapter.guid] = {"Spare", "Spare port", 1};
  // Without a custom name the remembered name "Ethernet" is the one shown.
  r.interfaces[home_network().interfaces[0].adapter.guid] = {"Ethernet", std::nullopt, 1};
  return r;
}

// Gives the identity a rule stores for a target. It is read from home_network() even when the row
// is built on another network; the identities still agree there because snapshot_of derives the
// GUID from the LUID. The LUID has to be one of home_network()'s, as the lookup result is
// dereferenced.
AdapterIdentity target(std::uint64_t luid) {
  return network::adapter_identity_of(network::find_adapter_by_luid(home_network(), luid)->adapter);
}
// No adapter built here has this GUID, so a rule pointing at it has only the stored name "Old VPN"
// to show.
const AdapterIdentity kGone{"{DEAD0000-0000-0000-0000-000000000000}", "Old VPN", "", ""};

// Goes through the address list parser, so the tests can state destinations as typed text. A text
// that does not parse in full is reported with its content, but the test carries on with the
// entries that were returned.
std::vector<RuleMatchType> entries(std::string_view text) {
  const auto parsed = rules::parse_address_list(text);
  EXPECT_TRUE(parsed.all_valid) << text;
  std::vector<RuleMatchType> out;
  for (const auto& e : parsed.entries) out.push_back(e.match);
  return out;
}
const std::vector<RuleMatchType> kAllOther{rules::AllOtherTraffic{}};

// Keeps "no target" as an absent value instead of wrapping an empty identity, because a family
// without a target is a case of its own for the blocked note.
std::optional<rules::TargetInterface> via(const std::optional<AdapterIdentity>& identity) {
  if (!identity) return std::nullopt;
  return rules::TargetInterface{*identity};
}

// A rule with a separate target per family, either of which may be absent. Its id is fixed at 7,
// and the record count test relies on that number.
rules::Rule divert(std::vector<RuleMatchType> matches, std::optional<AdapterIdentity> v4,
                   std::optional<AdapterIdentity> v6, std::optional<std::string> name = {}) {
  return {.id = 7,
          .name = std::move(name),
          .action_type = rules::DivertAction{.target_interface_ipv4 = via(v4),
                                             .target_interface_ipv6 = via(v6),
                                             .matches = std::move(matches)}};
}

// The id of the group that PlainRow stores its rules in. A test that asks for a row under another
// id, such as 99, gets the case where the group is not found.
constexpr std::uint32_t kGroup = 3;

// Plain inputs for one row: the rule alone in its group, nothing automatic.
struct PlainRow {
  std::optional<network::NetworkSnapshot> network = home_network();
  InterfaceRegistry registry = home_registry();
  rules::ResolvedRules resolved;
  RecordCounts counts;
  std::uint32_t shown_in = kGroup;  // the group id the row is built for

  // Replaces the groups on each call, so one PlainRow can build several rows in turn. The tested
  // rule is stored after the others. The number of destinations is not worked out from others; the
  // caller has to pass a number that fits them.
  RuleRow build(const rules::Rule& rule, std::vector<rules::Rule> others = {},
                std::size_t destinations = 0) {
    others.push_back(rule);
    resolved.config.rule_groups = {{.id = kGroup,
                                    .name = "Browser",
                                    .group_match_type = rules::AppPath{R"(C:\Apps\browser.exe)"},
                                    .rules = std::move(others)}};
    // Made anew for each row, so that it matches whatever network the test has put in place by
    // then.
    const AdapterLookup adapters(network);
    return build_rule_row({resolved, network, registry, counts, adapters}, rule, shown_in,
                          destinations);
  }
};

// NoInterfaces is a known network that is empty, None is no knowledge of the network at all. The
// blocked note tells them apart: the first says that nothing carries the family, the second says
// nothing about interfaces.
enum class Net { Home, WithoutIpv6, NoInterfaces, None };

std::optional<network::NetworkSnapshot> network_of(Net which) {
  switch (which) {
    case Net::Home:
      return home_network();
    case Net::WithoutIpv6:
      return network_without_ipv6();
    case Net::NoInterfaces:
      return network::NetworkSnapshot{};
    case Net::None:
      return std::nullopt;
  }
  // No enumerator gets here; it gives the function a result on the path behind the switch.
  return std::nullopt;
}

// Begins with a space because it is appended straight after the full stop of the reason.
constexpr std::string_view kTail =
    " Pivane blocks it rather than let it leak out over an interface you didn't choose.";

// The expected note when traffic is really held back. Its last field is false, unlike the "IPv4
// only" and "IPv6 only" notes, which carry true because nothing on the PC could have taken that
// family.
BlockedNote loud(std::string label, std::string reason) {
  return {std::move(label), reason + std::string(kTail), false};
}

// Each case sets the entries, the targets per family and the network, and expects one note or
// none. Two blocked families are merged into one note labelled "Blocked" with both reasons, while
// a single one is named in the label.
TEST(RuleRowBlockedNote, TellsWhichFamilyIsBlockedAndWhy) {
  struct Case {
    const char* what;
    std::vector<RuleMatchType> matches;
    std::optional<AdapterIdentity> v4, v6;
    Net net;
    std::optional<BlockedNote> note;
  };
  // Shared by two cases, since a family without a target is explained in the same words with a
  // network and without one.
  const std::string v6_uncarried = "the interface you chose does not carry IPv6";
  // Lab has neither an IPv6 address nor an IPv6 route, and the expected note names the address, so
  // that reason comes before the route. A missing route is worded by what was asked: "no IPv4
  // route for that traffic" for a subnet, "no IPv4 default route" for the catch-all. With neither
  // target set there is no note at all.
  const Case cases[] = {
      {"carried", entries("192.168.1.0/24"), target(kEthernet), {}, Net::Home, std::nullopt},
      {"IPv6 entries, no IPv6 target",
       entries("10.0.0.0/24, 2001:db8:1::/64"),
       target(kWifi),
       {},
       Net::Home,
       loud("IPv6 blocked", "IPv6 traffic for this rule is blocked because " + v6_uncarried + ".")},
      {"the same where nothing could carry them",
       entries("10.0.0.0/24, 2001:db8:1::/64"),
       target(kWifi),
       {},
       Net::WithoutIpv6,
       BlockedNote{"IPv4 only",
                   "Nothing on this PC carries IPv6 for this traffic, so it goes by IPv4 only. If "
                   "something starts to, Pivane blocks that IPv6 traffic rather than let it leave "
                   "by an interface you didn't choose.",
                   true}},
      {"neither target", entries("10.0.0.0/24, 2001:db8:1::/64"), {}, {}, Net::Home, std::nullopt},
      {"target down, by its remembered name",
       entries("192.168.5.0/24"),
       target(kSpare),
       {},
       Net::Home,
       loud("IPv4 blocked",
            "IPv4 traffic for this rule is blocked because Spare port is disabled.")},
      {"target absent, by its stored name",
       entries("10.8.0.0/24"),
       kGone,
       {},
       Net::Home,
       loud("IPv4 blocked",
            "IPv4 traffic for this rule is blocked because Old VPN is not connected.")},
      {"no route with a usable address",
       entries("192.168.77.0/24"),
       target(kLab),
       {},
       Net::Home,
       loud("IPv4 blocked",
            "IPv4 traffic for this rule is blocked because Lab has no IPv4 route for that "
            "traffic.")},
      {"IPv6 route missing",
       entries("2001:db8:1::/64"),
       {},
       target(kWifi),
       Net::Home,
       loud("IPv6 blocked",
            "IPv6 traffic for this rule is blocked because Wi-Fi has no IPv6 route for that "
            "traffic.")},
      {"no usable IPv6 address",
       entries("2001:db8:5::/48"),
       {},
       target(kLab),
       Net::Home,
       loud("IPv6 blocked",
            "IPv6 traffic for this rule is blocked because Lab has no usable IPv6 address.")},
      {"catch-all, both families", kAllOther, target(kLab), target(kLab), Net::Home,
       loud("Blocked",
            "This rule's traffic is blocked because Lab has no IPv4 default route, and Lab has no "
            "usable IPv6 address.")},
      {"catch-all, IPv6 default missing", kAllOther, target(kWifi), target(kWifi), Net::Home,
       loud("IPv6 blocked",
            "IPv6 traffic for this rule is blocked because Wi-Fi has no IPv6 default route.")},
      {"both targets gone", entries("8.8.8.8, 2001:4860::8888"), kGone, kGone, Net::Home,
       loud("Blocked",
            "This rule's traffic is blocked because Old VPN is not connected, and Old VPN is not "
            "connected.")},
      {"a network without interfaces carries nothing",
       entries("8.8.8.8"),
       kGone,
       {},
       Net::NoInterfaces,
       BlockedNote{"IPv6 only",
                   "Nothing on this PC carries IPv4 for this traffic, so it goes by IPv6 only. If "
                   "something starts to, Pivane blocks that IPv4 traffic rather than let it leave "
                   "by an interface you didn't choose.",
                   true}},
      // Without a network nothing about an interface is known, but a family without a target
      // is blocked wherever the rule runs.
      {"no network, target of each family", entries("10.0.0.0/24, 2001:db8:1::/64"), target(kWifi),
       kGone, Net::None, std::nullopt},
      {"no network, no IPv6 target",
       entries("10.0.0.0/24, 2001:db8:1::/64"),
       target(kWifi),
       {},
       Net::None,
       loud("IPv6 blocked", "IPv6 traffic for this rule is blocked because " + v6_uncarried + ".")},
  };
  for (const auto& c : cases) {
    // A fresh PlainRow per case, so that the network of one case does not reach the next.
    PlainRow in;
    in.network = network_of(c.net);
    const RuleRow row = in.build(divert(c.matches, c.v4, c.v6));
    EXPECT_EQ(text_of(row.blocked), text_of(c.note)) << c.what;
  }
}

// Lab cannot carry 2001:db8:5::/48, and a divert rule with the same target and entry does get a
// note. The difference here comes from the action type alone.
TEST(RuleRowBlockedNote, NoneForASystemRoutedRule) {
  PlainRow in;
  rules::Rule rule{.id = 7,
                   .action_type = rules::SystemRoutedAction{kLab, entries("2001:db8:5::/48")}};
  EXPECT_EQ(in.build(rule).blocked, std::nullopt);
}

// Compares the whole list of options, so that an adapter offered by mistake fails as much as one
// left out, and the order counts too.
TEST(RuleRowPicker, OffersTheInterfacesThatAreUpAndMarksWhatTheyCannotCarry) {
  // The option's value is the LUID in decimal, the same text that interface_current holds when
  // this interface is the rule's target.
  const auto live = [](std::uint64_t luid, std::string label) {
    return InterfaceOption{std::to_string(luid), std::move(label), true, InterfaceStatus::Live};
  };
  // An interface that is up but cannot carry every entry of the rule stays in the list, marked as
  // blocked and with the remark after two spaces.
  const auto refused = [](std::uint64_t luid, std::string name) {
    return InterfaceOption{std::to_string(luid), name + "  (does not accept rule's addresses)",
                           false, InterfaceStatus::Blocked};
  };
  struct Case {
    const char* what;
    rules::Rule rule;
    std::optional<std::string> current;
    std::vector<InterfaceOption> options;
  };
  // What an IPv4 subnet outside the Lab's routes is offered. Loopback (by its type) and Spare
  // (down) are never offered.
  const std::vector<InterfaceOption> ipv4_offer{live(kEthernet, "Ethernet"), live(kWifi, "Wi-Fi"),
                                                refused(kLab, "Lab"), refused(kTunnel6, "Tunnel6")};
  // An interface that is down shows up only as the current target of the rule, at the end of the
  // list. It keeps its LUID "4" as value and shows the name from the registry.
  const InterfaceOption spare_offline{"4", "Spare port (offline)", false, InterfaceStatus::Offline};
  // Takes the list by value, so ipv4_offer itself stays as it is for the other cases.
  const auto with = [](std::vector<InterfaceOption> options, InterfaceOption extra) {
    options.push_back(std::move(extra));
    return options;
  };
  const Case cases[] = {
      {"an IPv4 subnet", divert(entries("192.168.1.0/24"), target(kEthernet), {}), "1", ipv4_offer},
      {"all other traffic: the family each interface carries",
       divert(kAllOther, target(kEthernet), target(kEthernet)),
       "1",
       {live(kEthernet, "Ethernet"), live(kWifi, "Wi-Fi  (IPv4 only)"), refused(kLab, "Lab"),
        live(kTunnel6, "Tunnel6  (IPv6 only)")}},
      {"both families", divert(entries("10.9.1.1, 2001:db8:2::1"), target(kWifi), target(kWifi)),
       "2", ipv4_offer},
      {"target down: its own entry, offline", divert(entries("192.168.5.0/24"), target(kSpare), {}),
       "4", with(ipv4_offer, spare_offline)},
      {"target absent: the offline entry by its stored name",
       divert(entries("10.9.0.0/24"), kGone, {}),
       "offline",
       {live(kEthernet, "Ethernet"),
        live(kWifi, "Wi-Fi"),
        live(kLab, "Lab"),
        refused(kTunnel6, "Tunnel6"),
        {"offline", "Old VPN (offline)", false, InterfaceStatus::Offline}}},
      {"the IPv6 target when there is no IPv4 one",
       divert(entries("2001:db8:8::/48"), {}, target(kTunnel6)),
       "6",
       {live(kEthernet, "Ethernet"), refused(kWifi, "Wi-Fi"), refused(kLab, "Lab"),
        live(kTunnel6, "Tunnel6")}},
      {"neither target", divert(entries("192.168.1.0/24"), {}, {}), std::nullopt, ipv4_offer},
      {"system routed through an interface that is down",
       {.id = 7, .action_type = rules::SystemRoutedAction{kSpare, entries("192.168.5.0/24")}},
       "4",
       with(ipv4_offer, spare_offline)},
  };
  for (const auto& c : cases) {
    PlainRow in;
    const RuleRow row = in.build(c.rule);
    EXPECT_EQ(row.interface_current, c.current) << c.what;
    EXPECT_EQ(text_of(row.interface_options), text_of(c.options)) << c.what;
  }
}

// Without a name the chips joined by a comma serve as the name, and title stays empty. Chips write
// a range with spaces around the dash, the edit form without them.
TEST(RuleRowNames, AnUnnamedRuleIsNamedByItsDestinations) {
  PlainRow in;
  const RuleRow row = in.build(divert(entries("10.0.0.1, 10.0.0.5-10.0.0.9"), target(kWifi), {}));
  EXPECT_EQ(row.name, "10.0.0.1, 10.0.0.5 - 10.0.0.9");
  EXPECT_EQ(row.title, std::nullopt);
  EXPECT_EQ(row.chips, (std::vector<std::string>{"10.0.0.1", "10.0.0.5 - 10.0.0.9"}));
  EXPECT_TRUE(row.enabled);
  // The edit form leaves the name empty instead of filling in the one made from the destinations.
  // The target "2" is Wi-Fi's LUID.
  EXPECT_EQ(text_of(row.edit),
            text_of(RuleEditValues{"10.0.0.1, 10.0.0.5-10.0.0.9", "", true, "2"}));
  // The dialog quotes the row's displayed name, so an unnamed rule is quoted by its destinations.
  EXPECT_EQ(row.remove->body,
            "Delete “10.0.0.1, 10.0.0.5 - 10.0.0.9”? Traffic to these destinations will follow "
            "your All Other Traffic rule instead. This cannot be undone.");
}

TEST(RuleRowNames, ANamedRuleHasItsNameAsTitle) {
  PlainRow in;
  rules::Rule rule = divert(entries("10.0.0.0/8"), target(kSpare), {}, "Office");
  rule.enabled = false;
  const RuleRow row = in.build(rule);
  EXPECT_EQ(row.name, "Office");
  EXPECT_EQ(row.title, "Office");
  // Switched off, it is still listed, and the row says so.
  EXPECT_FALSE(row.enabled);
  // Spare is disabled but present in the network, so the form can still state its LUID "4" as the
  // target.
  EXPECT_EQ(text_of(row.edit), text_of(RuleEditValues{"10.0.0.0/8", "Office", false, "4"}));
  // Not deletable: no menu and no edit form, though the dialog is still described.
  rule.is_deletable = false;
  const RuleRow fixed = in.build(rule);
  EXPECT_FALSE(fixed.show_menu);
  EXPECT_EQ(fixed.edit, std::nullopt);
  EXPECT_EQ(fixed.remove->label, "Delete Rule");
}

// The name depends on the other rules of the group with the given id, the chip on the destination
// count passed in. The last case separates the two: group 99 is not found, so the name is "All
// Traffic", while the count of 2 still gives the chip for a group with other rules. The rule's own
// name "Mine" is not shown.
TEST(RuleRowNames, TheCatchAllIsNamedByWhatElseItsGroupHolds) {
  struct Case {
    const char* what;
    bool with_other_rule;
    std::size_t destinations;
    std::uint32_t group_id;
    const char* name;
    const char* chip;
  };
  const Case cases[] = {
      {"alone in its group", false, 0, kGroup, "All Traffic", "Every destination"},
      {"beside an address rule", true, 2, kGroup, "All Other Traffic",
       "Everything without a specific rule"},
      {"group not found", true, 2, 99, "All Traffic", "Everything without a specific rule"},
  };
  for (const auto& c : cases) {
    PlainRow in;
    const rules::Rule catchall = divert(kAllOther, target(kEthernet), target(kEthernet), "Mine");
    std::vector<rules::Rule> others;
    // One rule with two addresses, which is why the cases with another rule pass 2 as the
    // destination count.
    if (c.with_other_rule) others.push_back(divert(entries("10.0.0.1, 10.0.0.2"), {}, {}));
    in.shown_in = c.group_id;
    const RuleRow row = in.build(catchall, others, c.destinations);
    EXPECT_EQ(row.name, c.name) << c.what;
    EXPECT_EQ(row.title, std::nullopt) << c.what;
    EXPECT_EQ(row.chips, std::vector<std::string>{c.chip}) << c.what;
    EXPECT_TRUE(row.is_catchall) << c.what;
    EXPECT_EQ(row.edit, std::nullopt) << c.what;
  }
}

// A chip and an edit text differ only in how they write ranges. IPv6 is written in its shortened
// form in both, whatever the typed form was.
TEST(RuleRowNames, DestinationTextsForChipsAndTheEditForm) {
  struct Case {
    const char* typed;
    const char* chip;
    const char* edit;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"10.1.2.3/8", "10.1.2.3/8", "10.1.2.3/8"},  // as stored, host bits kept
      {"10.0.0.5-10.0.0.9", "10.0.0.5 - 10.0.0.9", "10.0.0.5-10.0.0.9"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", "2001:db8::1"},
      {"2001:db8::1/48", "2001:db8::1/48", "2001:db8::1/48"},
      {"fd00::1-fd00::ff", "fd00::1 - fd00::ff", "fd00::1-fd00::ff"},
  };
  for (const auto& c : cases) {
    // at(0) throws when parsing gave no entry, so a bad text fails the test instead of reading
    // past the end.
    const auto match = entries(c.typed).at(0);
    EXPECT_EQ(match_chip_text(match), c.chip) << c.typed;
    EXPECT_EQ(match_edit_text(match), c.edit) << c.typed;
  }
  EXPECT_EQ(match_chip_text(rules::AllOtherTraffic{}), "All other traffic");
  // The catch-all has no typed form, so there is nothing to put into the address field.
  EXPECT_EQ(match_edit_text(rules::AllOtherTraffic{}), "");
}

TEST(RuleRowCounts, RecordsAreCountedOncePerViewByRule) {
  // No activity yet is passed as a null pointer and counts as no records.
  EXPECT_TRUE(count_records_by_rule(nullptr).empty());
  records::ActivitySnapshot snapshot;
  // Rule 7 appears three times and rule 9 once, which gives {7: 3, 9: 1}.
  for (std::uint32_t id : {7u, 9u, 7u, 7u}) {
    records::ActivityRecord r;
    r.key.rule_id = id;
    // The port is the record's position, 0 to 3, so the records of rule 7 have different keys, as
    // separate records do.
    r.key.remote_port = static_cast<std::uint16_t>(snapshot.records.size());
    snapshot.records.push_back(r);
  }
  snapshot.entries.resize(5);  // single sightings are not records
  const RecordCounts counts = count_records_by_rule(&snapshot);
  EXPECT_EQ(counts, (RecordCounts{{7, 3}, {9, 1}}));

  PlainRow in;
  in.counts = counts;
  // divert() gives the rule id 7, which has three records. Id 8 below has no entry in the map and
  // reads as zero.
  EXPECT_EQ(in.build(divert(entries("10.0.0.1"), {}, {})).record_count, 3u);
  rules::Rule other = divert(entries("10.0.0.1"), {}, {});
  other.id = 8;
  EXPECT_EQ(in.build(other).record_count, 0u);
}

// With no network a target stored as an identity cannot be turned into a LUID: interface_current
// is "offline" and the edit form has no target. A system-routed rule holds the LUID itself, so
// both still read "5".
TEST(RuleRowNoNetwork, StillBuildsWithStoredNames) {
  PlainRow in;
  in.network.reset();
  const RuleRow row = in.build(divert(entries("192.168.1.0/24"), target(kEthernet), {}, "LAN"));
  EXPECT_EQ(row.interface_current, "offline");
  EXPECT_TRUE(row.interface_options.empty());
  EXPECT_EQ(row.blocked, std::nullopt);
  EXPECT_EQ(row.system_routed_label, std::nullopt);
  EXPECT_EQ(text_of(row.edit), text_of(RuleEditValues{"192.168.1.0/24", "LAN", true, {}}));
  // The "(offline)" remark is missing on purpose here: without a network nothing says whether the
  // interface is there.
  EXPECT_EQ(target_display_name(in.network, in.registry, target(kEthernet)), "Ethernet");

  const rules::Rule routed{.id = 7,
                           .action_type = rules::SystemRoutedAction{kLab, entries("10.9.0.0/16")}};
  const RuleRow r = in.build(routed);
  EXPECT_EQ(r.interface_current, "5");
  EXPECT_TRUE(r.interface_options.empty());
  EXPECT_EQ(r.edit->target, "5");
  // The registry is keyed by GUID, so a bare LUID leads to no name when there is no network to
  // look it up in.
  EXPECT_EQ(interface_display_name(in.network, in.registry, kLab), "Unknown interface");
}

// Once a network is known, an interface that is down or not found is marked "(offline)"; the plain
// name leaves that mark out. A target that is gone falls back to the name stored in the rule,
// while an unknown LUID such as 99 has no name to fall back to.
TEST(RuleRowInterfaceNames, RememberedOrOwnNameMarkedWhenOffline) {
  const auto network = std::optional(home_network());
  const auto registry = home_registry();
  EXPECT_EQ(interface_display_name(network, registry, kEthernet), "Ethernet");
  EXPECT_EQ(interface_display_name(network, registry, kSpare), "Spare port (offline)");
  EXPECT_EQ(interface_display_name(network, registry, 99), "Unknown interface (offline)");
  EXPECT_EQ(interface_plain_name(network, registry, kSpare), "Spare port");
  EXPECT_EQ(interface_plain_name(network, registry, 99), "Unknown interface");
  EXPECT_EQ(target_display_name(network, registry, target(kSpare)), "Spare port (offline)");
  EXPECT_EQ(target_display_name(network, registry, target(kWifi)), "Wi-Fi");
  EXPECT_EQ(target_display_name(network, registry, kGone), "Old VPN (offline)");
}

// ---- Rules resolved against the system routes of a simulated machine.

Json adapter(const char* name, std::uint32_t if_type, std::uint32_t index,
             std::vector<const char*> addresses) {
  Json unicast = Json::array();
  for (const char* a : addresses) unicast.push_back({{"address", a}});
  // One index feeds the LUID, the interface index and the GUID: index 4 gives if_index 14 and a
  // GUID ending in 4. It has to be a single digit, because the GUID text leaves room for just one.
  return {{"net_luid_index", index},
          {"if_index", 10 + index},
          {"if_type", if_type},
          {"adapter_name", fmt::format("{{00000000-0000-0000-0000-00000000000{}}}", index)},
          {"friendly_name", name},
          {"oper_status", 1},
          {"unicast", unicast}};
}

// The interface is given by the adapter's friendly name, so the text has to match the one passed
// to adapter().
Json route(const char* destination, const char* interface) {
  return {{"destination", destination}, {"interface", interface}, {"metric", 0}};
}

// Composed as Windows lays out a NET_LUID: the interface type in the top 16 bits and the LUID
// index from bit 24. Type 6 with index 1 is the "Ethernet" adapter, type 53 with index 4 the "VPN"
// one; changing those arguments in split_machine() means changing these too.
constexpr std::uint64_t kSimEthernet = (6ULL << 48) | (1ULL << 24);
constexpr std::uint64_t kSimVpn = (53ULL << 48) | (4ULL << 24);

class RoutedRows : public ::testing::Test {
 protected:
  void capture(const Json& machine) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the capture below reads the file.
    std::ofstream(sim.root().machine_file()) << machine.dump(2);
    auto captured = network::capture_network_snapshot(ip, sim_registry);
    ASSERT_TRUE(captured) << captured.error().display();
    network = *captured;
  }
  // Needs a captured network, which it dereferences. The routes are resolved from that snapshot,
  // so a later capture calls for another resolve.
  void resolve(const rules::RulesConfig& config) {
    resolved = rules::resolve_rules(config, network::resolve_system_routes(*network, ip));
  }
  AdapterIdentity identity(std::uint64_t luid) const {
    return network::adapter_identity_of(network::find_adapter_by_luid(*network, luid)->adapter);
  }
  // The row as the rules view builds it: the catch-all with the count of the group's other
  // entries.
  RuleRow row(std::uint32_t rule_id) const {
    for (const auto& g : resolved.config.rule_groups) {
      std::size_t others = 0;
      // Counts entries, not rules: a rule with two addresses adds 2. Rules that hold the catch-all
      // entry are left out altogether.
      for (const auto& r : g.rules)
        if (!rules::has_all_other_traffic_match(r))
          others += rules::matches_of(r.action_type).size();
      for (const auto& r : g.rules)
        if (r.id == rule_id) {
          const AdapterLookup adapters(network);
          return build_rule_row({resolved, network, registry, counts, adapters}, r, g.id,
                                rules::has_all_other_traffic_match(r) ? others : 0);
        }
    }
    // An unknown id is reported as a failure and an empty row is returned, so the test goes on
    // without a crash.
    ADD_FAILURE() << "no rule " << rule_id;
    return {};
  }

  // Declared before the two members below because their initialisers ask it for file paths; it is
  // also destroyed after them.
  platform::sim::testing::TempRoot sim;
  platform::sim::SimIpHelper ip{sim.root().machine_file()};
  platform::sim::SimRegistry sim_registry{sim.root().registry_file()};
  // Shares its name with the namespace. That works because lookup of a name in front of :: passes
  // over variables, so network::find_adapter_by_luid still finds the namespace.
  std::optional<network::NetworkSnapshot> network;
  InterfaceRegistry registry;
  rules::ResolvedRules resolved;
  RecordCounts counts;
};

// Group 0 puts its automatic rules at ids from 1000 and its automatic catch-all at 1099, the
// numbers the tests below ask for.
rules::RuleGroup all_other_apps(std::vector<rules::Rule> rules = {}) {
  return {.id = 0,
          .name = "All Other Apps",
          .is_deletable = false,
          .group_match_type = rules::AllOtherApps{},
          .rules = std::move(rules)};
}
rules::RuleGroup app_group(std::uint32_t id, std::vector<rules::Rule> rules) {
  return {.id = id,
          .group_match_type = rules::AppPath{fmt::format(R"(C:\Apps\app{}.exe)", id)},
          .rules = std::move(rules)};
}

// Ethernet carries the IPv4 default and its subnet, the VPN the IPv6 default.
Json split_machine() {
  return {{"adapters",
           {adapter("Ethernet", 6, 1, {"192.168.1.23"}), adapter("VPN", 53, 4, {"2001:db8:8::2"})}},
          {"routes",
           {route("0.0.0.0/0", "Ethernet"), route("192.168.1.0/24", "Ethernet"),
            route("::/0", "VPN"), route("2001:db8:8::/64", "VPN")}}};
}

// Goes through every origin a row can have here: ordinary, overlapping a system route, the user's
// catch-all, and the two automatic kinds. Reset and remove exclude each other: the ordinary rule
// can be deleted, the next two can be reset, and the automatic ones offer neither.
TEST_F(RoutedRows, SplitDefaultsShowTwoChipsAndEveryOriginItsMenu) {
  rules::RulesConfig config;
  const rules::Rule dns{
      .id = 1, .name = "DNS", .action_type = rules::DivertAction{.matches = entries("8.8.8.8")}};
  const rules::Rule printers{
      .id = 2,
      .name = "Printers",
      .action_type = rules::DivertAction{.matches = entries("192.168.1.0/24")}};
  const rules::Rule mine{.id = 3, .action_type = rules::DivertAction{.matches = kAllOther}};
  config.rule_groups = {app_group(1, {dns}), app_group(2, {printers}), app_group(4, {mine}),
                        all_other_apps()};
  capture(split_machine());
  resolve(config);
  ASSERT_EQ(network->interfaces[0].adapter.luid, kSimEthernet);
  ASSERT_EQ(network->interfaces[1].adapter.luid, kSimVpn);
  ASSERT_EQ(resolved.overlapping_rule_ids, (std::set<std::uint32_t>{2}));
  // Has to come after the capture, since the GUID is read from it, and before the rows are built,
  // which is when names are looked up.
  registry.interfaces[network->interfaces[1].adapter.guid] = {"VPN", "Work VPN", 1};

  struct Case {
    const char* what;
    std::uint32_t rule_id;
    bool automatic;
    bool menu;
    std::optional<std::string> label;
    std::vector<RuleChip> split;
    std::optional<ConfirmAction> reset;
    std::optional<ConfirmAction> remove;
  };
  const auto reset = [](std::string body) {
    return ConfirmAction{"Reset to System Routing", "Reset to System Routing", std::move(body),
                         "Reset", ConfirmTone::Info};
  };
  // IPv4 and IPv6 leave by different interfaces, so the automatic catch-all has one chip per
  // family and a label without a name. The automatic subnet has a single way out, and its label
  // names it.
  const Case cases[] = {
      {"ordinary",
       1,
       false,
       true,
       std::nullopt,
       {},
       std::nullopt,
       ConfirmAction{"Delete Rule", "Delete Rule",
                     "Delete “DNS”? Traffic to these destinations will follow your All Other "
                     "Traffic rule instead. This cannot be undone.",
                     "Delete", ConfirmTone::Danger}},
      {"overlapping a system route",
       2,
       false,
       true,
       "System routed",
       {},
       reset("Stop managing “Printers” yourself? Pivane will follow your system routing for "
             "these destinations again, and keep them up to date as it changes."),
       std::nullopt},
      {"the user's own catch-all",
       3,
       false,
       true,
       "System routed",
       {},
       reset("Stop choosing where “All Other Traffic” goes? Pivane will send it wherever your "
             "system routing does, and keep up as that changes - when a VPN connects or drops, "
             "or an interface goes down."),
       std::nullopt},
      {"the automatic catch-all",
       1099,
       true,
       false,
       "System routed",
       {{AddressFamily::Ipv4, "Ethernet"}, {AddressFamily::Ipv6, "Work VPN"}},
       std::nullopt,
       std::nullopt},
      {"an automatic subnet, through the VPN",
       1000,
       true,
       true,
       "System routed · Work VPN",
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const RuleRow r = row(c.rule_id);
    EXPECT_EQ(r.is_automatic, c.automatic) << c.what;
    EXPECT_EQ(r.show_menu, c.menu) << c.what;
    EXPECT_EQ(r.system_routed_label, c.label) << c.what;
    EXPECT_EQ(text_of(r.system_routed_split), text_of(c.split)) << c.what;
    EXPECT_EQ(text_of(r.reset), text_of(c.reset)) << c.what;
    EXPECT_EQ(text_of(r.remove), text_of(c.remove)) << c.what;
  }
  // Only an automatic rule that is not the catch-all is edited in place.
  EXPECT_EQ(text_of(row(1000).edit),
            text_of(RuleEditValues{"2001:db8:8::/64", "", true, std::to_string(kSimVpn)}));
  EXPECT_EQ(row(1099).edit, std::nullopt);
  // The row has room for one current interface; with split defaults it is the IPv4 one.
  EXPECT_EQ(row(1099).interface_current, std::to_string(kSimEthernet));
}

// The counterpart to the split case: both defaults lead to one interface, so there are no family
// chips and the label carries the name, taken from the registry. With only default routes on the
// machine the catch-all has no neighbours and reads "All Traffic".
TEST_F(RoutedRows, OneDefaultInterfaceIsNamedInTheLabel) {
  rules::RulesConfig config;
  config.rule_groups = {all_other_apps()};
  capture({{"adapters", {adapter("Ethernet", 6, 1, {"192.168.1.23", "2001:db8:1::23"})}},
           {"routes", {route("0.0.0.0/0", "Ethernet"), route("::/0", "Ethernet")}}});
  resolve(config);
  registry.interfaces[network->interfaces[0].adapter.guid] = {"Ethernet", "Home LAN", 1};
  const RuleRow r = row(1099);
  EXPECT_TRUE(r.system_routed_split.empty());
  EXPECT_EQ(r.system_routed_label, "System routed · Home LAN");
  EXPECT_EQ(r.name, "All Traffic");
  EXPECT_EQ(r.chips, std::vector<std::string>{"Every destination"});
  EXPECT_FALSE(r.show_menu);
  EXPECT_EQ(r.reset, std::nullopt);
  EXPECT_EQ(r.remove, std::nullopt);
}

// Compares four complete rows with a stored file, so a change to any written field appears here
// even if no other test looks at it.
TEST_F(RoutedRows, WholeRowsAsThePageGetsThem) {
  capture(split_machine());
  registry.interfaces[network->interfaces[1].adapter.guid] = {"VPN", "Work VPN", 1};
  rules::RulesConfig config;
  // Rule 1 has an IPv6 entry but only an IPv4 target; rule 2 points to an interface that is gone
  // and overlaps a system route. identity() reads the captured network, so this has to come after
  // capture.
  config.rule_groups = {
      app_group(1, {{.id = 1,
                     .name = "DNS",
                     .action_type =
                         rules::DivertAction{.target_interface_ipv4 =
                                                 rules::TargetInterface{identity(kSimEthernet)},
                                             .matches = entries("8.8.8.8, 2001:4860:4860::8888")}},
                    {.id = 2,
                     .action_type =
                         rules::DivertAction{.target_interface_ipv4 = rules::TargetInterface{kGone},
                                             .matches = entries("192.168.1.0/24")}}}),
      all_other_apps()};
  resolve(config);
  counts = {{1, 12}, {1099, 3}};

  std::string out = "[\n";
  for (std::uint32_t id : {1u, 2u, 1000u, 1099u}) {
    append_rule_row(out, row(id));
    // The comma is left out after 1099 because it is the last id in the list. An id added behind
    // it needs this condition changed too, or the array is no longer valid JSON.
    out += id == 1099u ? "\n" : ",\n";
  }
  out += "]\n";
  EXPECT_EQ(out, golden("rule-rows.json"));
}

}  // namespace
}  // namespace pivane::core
