/*
 * Checks the rules page as a whole: how groups become cards, how rules are spread over sections
 * and sorted, which sections are open, and which notes and alerts appear. The fixture's setters
 * put groups, network, activity and connection state into the shared app object, and view() then
 * builds the page from it, so state has to be set before the view is taken. Sorting, destination
 * counting and tunnel detection are also called directly with small inputs, where each edge case
 * can be stated by itself. Most comparisons go through a one-line outline of a card's sections and
 * row ids.
 */
#include "app/core/view_model/rules_view.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/tests/controller_machine.hpp"
#include "app/core/tests/view_fixture.hpp"

namespace pivane::core {
namespace {

using namespace core::testing;
using rules::AllOtherTraffic;
using rules::RemoteIpv4Address;
using rules::RemoteIpv4Range;
using rules::RemoteIpv4Subnet;
using rules::RemoteIpv6Address;
using rules::RemoteIpv6Range;
using rules::RemoteIpv6Subnet;
using Category = rules::DestinationCategory;

// A rule to Ethernet for the given destinations.
rules::Rule rule(std::uint32_t id, std::vector<rules::RuleMatchType> matches) {
  // Both families get the same target, so that a rule may mix IPv4 and IPv6 entries without
  // leaving one family without an interface.
  const auto ethernet = identity_of(kEthernetLuid);
  return divert_rule(id, std::nullopt, ethernet, ethernet, std::move(matches));
}
// A rule is a catch-all through its AllOtherTraffic entry, not through a flag or a particular id.
rules::Rule catchall(std::uint32_t id) { return rule(id, {AllOtherTraffic{}}); }

// The id is worked into the path, so groups with different ids have different targets and card
// names.
rules::RuleGroup view_app_group(std::uint32_t id, std::vector<rules::Rule> rules = {}) {
  return {.id = id,
          .group_match_type = rules::AppPath{fmt::format(R"(C:\Apps\app{}.exe)", id)},
          .rules = std::move(rules)};
}
// Mirrors the group for all remaining apps: id 0 and not deletable.
rules::RuleGroup catchall_group(std::vector<rules::Rule> rules = {}) {
  return {.id = 0,
          .name = "All Other Apps",
          .is_deletable = false,
          .group_match_type = rules::AllOtherApps{},
          .rules = std::move(rules)};
}

// Keeps the order in which the section shows its rows, so comparing the result checks the sorting
// as well.
std::vector<std::uint32_t> row_ids(const GroupSection& section) {
  std::vector<std::uint32_t> ids;
  for (const auto& row : section.rows) ids.push_back(row.id);
  return ids;
}

// "key open [ids]" per section, the card's own fields left out.
std::string section_outline(const GroupCard& card) {
  // Gives, for example, "category:Internet open [2]; catchall open [1]". A card without sections
  // gives an empty string. The list from row_ids lives until the whole statement ends, which
  // fmt::join needs because it only refers to the elements.
  std::string out;
  for (const auto& s : card.sections)
    out += fmt::format("{}{} {} [{}]", out.empty() ? "" : "; ", s.key, s.open ? "open" : "closed",
                       fmt::join(row_ids(s), " "));
  return out;
}

class RulesView : public ControllerMachine {
 protected:
  // Replaces all stored groups, so a test can call it several times without leftovers from the
  // call before.
  void groups(std::vector<rules::RuleGroup> groups) {
    app.rules_config->config.rule_groups = std::move(groups);
  }
  // Sets both values each time: a call without a mirror removes the mirror that an earlier call
  // had set.
  void network(std::optional<network::NetworkSnapshot> n,
               std::optional<network::ResolvedMirror> mirror = std::nullopt) {
    app.known_network->network = std::move(n);
    app.known_network->mirror = std::move(mirror);
  }
  void activity(records::ActivitySnapshot snapshot) {
    app.activity_feed->set_latest(std::move(snapshot));
    app.activity_feed->take_changed_activity();
  }
  // Without an argument this means connected with no group left out, which is not the same as not
  // connected.
  void connect(records::StatusSnapshot snapshot = {}) {
    app.service_monitor->status_received(std::move(snapshot));
  }
  RulesPageView view() { return build_rules_view(app); }
  // For tests with exactly one group. The count is checked without stopping the test, so the empty
  // case has to be handled before front() is called; it yields a default card.
  GroupCard only_card() {
    auto v = view();
    EXPECT_EQ(v.groups.size(), 1u);
    return v.groups.empty() ? GroupCard{} : v.groups.front();
  }
};

// The same group is worded by whether it has company: "All Apps" alone, "All Other Apps" beside
// another. The stored name "All Other Apps" does not decide it, as the first half shows.
TEST_F(RulesView, TheCatchallGroupIsAllAppsAloneAndAllOtherAppsBesideAnother) {
  groups({catchall_group()});
  GroupCard alone = only_card();
  EXPECT_EQ(alone.name, "All Apps");
  EXPECT_EQ(alone.path, "Rules for all apps");
  EXPECT_EQ(alone.icon, GroupIcon::Globe);
  EXPECT_EQ(alone.coverage, std::nullopt);
  EXPECT_TRUE(alone.is_catchall_group);
  EXPECT_FALSE(alone.deletable);

  // Stored first but expected at index 1, since the catch-all group is moved to the end.
  groups({catchall_group(), view_app_group(4)});
  const auto v = view();
  ASSERT_EQ(v.groups.size(), 2u);
  EXPECT_EQ(v.groups[1].name, "All Other Apps");
  EXPECT_EQ(v.groups[1].path, "Rules for all apps without a specific rule");
  EXPECT_TRUE(v.groups[1].is_catchall_group);
  EXPECT_FALSE(v.groups[0].is_catchall_group);
  EXPECT_TRUE(v.groups[0].deletable);
}

// A name given to the group wins; otherwise the name comes from the target. The path line always
// shows the target's own text, so a named group can still be recognised by it.
TEST_F(RulesView, ACardIsNamedByItsTargetUnlessTheGroupHasAName) {
  using MT = MatchTypeWire;
  struct Case {
    const char* label;
    rules::GroupMatchType target;
    std::optional<std::string> name;
    std::string card_name;
    std::string path;
    GroupIcon icon;
    MT coverage;
  };
  const Case cases[] = {
      {"a named app", rules::AppPath{R"(C:\Tools\tool.exe)"}, "My tool", "My tool",
       R"(C:\Tools\tool.exe)", GroupIcon::AppWindow, MT::AppPath},
      {"an app's file stem", rules::AppPath{R"(C:\Tools\tool.exe)"}, std::nullopt, "tool",
       R"(C:\Tools\tool.exe)", GroupIcon::AppWindow, MT::AppPath},
      {"only the last extension goes", rules::AppPath{R"(C:\Tools\setup.x64.exe)"}, std::nullopt,
       "setup.x64", R"(C:\Tools\setup.x64.exe)", GroupIcon::AppWindow, MT::AppPath},
      {"an app without extension", rules::AppPath{R"(C:\Tools\tool)"}, std::nullopt, "tool",
       R"(C:\Tools\tool)", GroupIcon::AppWindow, MT::AppPath},
      {"an app path with no file name", rules::AppPath{R"(C:\)"}, std::nullopt, R"(C:\)", R"(C:\)",
       GroupIcon::AppWindow, MT::AppPath},
      {"a folder's last component", rules::FolderPath{R"(D:\Games\)"}, std::nullopt, "Games",
       R"(D:\Games\)", GroupIcon::Folder, MT::FolderPath},
      {"a drive root", rules::FolderPath{R"(D:\)"}, std::nullopt, R"(D:\)", R"(D:\)",
       GroupIcon::Folder, MT::FolderPath},
      {"a named folder", rules::FolderPath{R"(D:\Games)"}, "Play", "Play", R"(D:\Games)",
       GroupIcon::Folder, MT::FolderPath},
      {"a service's display name", rules::Service{"Dnscache", "DNS Client"}, std::nullopt,
       "DNS Client", "Dnscache", GroupIcon::Server, MT::Service},
      {"a service without one", rules::Service{"Dnscache", ""}, std::nullopt, "Dnscache",
       "Dnscache", GroupIcon::Server, MT::Service},
      {"a named service", rules::Service{"Dnscache", "DNS Client"}, "Lookups", "Lookups",
       "Dnscache", GroupIcon::Server, MT::Service},
      {"a package's display name",
       rules::PackagedApp{"Microsoft.WindowsCalculator_8wekyb3d8bbwe", "Windows Calculator"},
       std::nullopt, "Windows Calculator", "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
       GroupIcon::Package, MT::PackagedApp},
      {"a package without one", rules::PackagedApp{"Microsoft.WindowsCalculator_8wekyb3d8bbwe", ""},
       std::nullopt, "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
       "Microsoft.WindowsCalculator_8wekyb3d8bbwe", GroupIcon::Package, MT::PackagedApp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    groups({{.id = 3, .name = c.name, .group_match_type = c.target}});
    const GroupCard card = only_card();
    EXPECT_EQ(card.id, 3u);
    EXPECT_EQ(card.name, c.card_name);
    EXPECT_EQ(card.path, c.path);
    EXPECT_EQ(card.icon, c.icon);
    // Never the older-Windows note of the page's own group check.
    EXPECT_EQ(card.coverage, coverage_line_for_kind(c.coverage, true));
    EXPECT_FALSE(card.is_catchall_group);
    EXPECT_TRUE(card.deletable);
    // The group has no rules, so there is nothing to put into a section, not even a catch-all.
    EXPECT_TRUE(card.sections.empty());
  }
}

// The ids 7, 2, 5 are out of numeric order on purpose, so sorting by id would fail the test.
TEST_F(RulesView, TheCatchallGroupShowsLastAndTheOthersKeepTheirStoredOrder) {
  groups({catchall_group(), view_app_group(7), view_app_group(2), view_app_group(5)});
  std::vector<std::uint32_t> ids;
  // Binding the loop to a member of the returned view keeps the whole temporary view alive until
  // the loop ends.
  for (const auto& card : view().groups) ids.push_back(card.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 2, 5, 0}));
}

// Covers two decisions at once: the section a rule goes to, by the lowest category among its
// entries, and its place there, by family and then lowest address. The rules are stored out of
// order so that both have something to do.
TEST_F(RulesView, RulesGoToTheSectionOfTheirCategorySortedByFamilyAndLowestAddress) {
  groups({view_app_group(
      1, {
             rule(1, {RemoteIpv4Subnet{net4("10.0.0.0/8")}}),
             rule(2, {RemoteIpv4Address{v4("192.168.1.5")}}),
             rule(3, {RemoteIpv4Address{v4("1.1.1.1")}}),
             rule(4, {RemoteIpv6Address{v6("fd00::1")}}),
             // Its IPv4 entry is its key, and a local address makes the rule local.
             rule(5, {RemoteIpv6Address{v6("fd00::2")}, RemoteIpv4Address{v4("172.16.0.1")}}),
             rule(6, {RemoteIpv6Address{v6("2606:4700::1111")}}),
             rule(7, {RemoteIpv4Address{v4("224.0.0.251")}}),
             rule(8, {RemoteIpv4Range{{v4("100.64.0.10"), v4("100.64.0.20")}}}),
             rule(9, {RemoteIpv4Address{v4("8.8.8.8")}}),
             rule(10, {RemoteIpv4Address{v4("1.1.1.1")}}),  // a tie keeps the stored order
             rule(11, {}),                                  // no entries: last of internet
             rule(12, {RemoteIpv6Address{v6("ff02::fb")}}),
             // The lowest category of its entries: internet beats system.
             rule(13, {RemoteIpv4Address{v4("127.0.0.1")}, RemoteIpv4Address{v4("9.9.9.9")}}),
             catchall(14),
         })});
  const GroupCard card = only_card();
  EXPECT_EQ(section_outline(card),
            "category:Internet open [3 10 9 13 6 11]; category:CGNAT open [8]; "
            "category:Local network open [1 5 2 4]; category:System traffic closed [7 12]; "
            "catchall open [14]");
  struct Expected {
    const char* title;
    const char* summary;
    SectionKind kind;
    bool system;
    std::vector<std::string> paragraphs;
  };
  // Listed in the order the sections are shown, as the loop below compares them by position.
  const Expected expected[] = {
      {"Internet",
       "Public addresses, out on the internet.",
       SectionKind::Internet,
       false,
       {"Public addresses - websites, game servers, anything out on the internet.",
        "Most internet traffic is covered by your All Other Traffic rule at the bottom of this "
        "group, so it does not need a rule of its own. Addresses appear here when something has "
        "given them a route of their own - a VPN pinning its own server address, for instance - "
        "or when you write a rule for one."}},
      {"CGNAT",
       "Addresses used by VPNs, and by some internet providers.",
       SectionKind::Cgnat,
       false,
       {"A range of addresses (100.64.0.0 to 100.127.255.255) that is neither public internet "
        "nor an ordinary home network.",
        "VPNs such as Tailscale give each of your machines an address in this range so they can "
        "reach each other from anywhere. Some internet providers also use it for their own "
        "customers.",
        "This traffic stays inside that network rather than going out to the internet, so it is "
        "usually best left as it is."}},
      {"Local network",
       "Private addresses - your own network, or a VPN's.",
       SectionKind::Local,
       false,
       {"Private addresses. These are not reachable from the internet - every home and office "
        "network reuses the same ranges, and most VPNs hand out addresses from them too.",
        "So this covers both the devices beside you - your router, printer, NAS - and machines "
        "at the far end of a VPN. Which one it is depends on the connection shown against each "
        "row.",
        "Sending these somewhere other than where they are now usually stops them working, "
        "because the device is only reachable through that one connection."}},
      {"System traffic",
       "Traffic your machine needs to work normally.",
       SectionKind::System,
       true,
       {"Addresses Windows uses to talk to itself and to find devices on the network around it.",
        "Pivane leaves these alone unless you say otherwise. Changing them can stop file "
        "sharing, printer and device discovery, and in some cases your internet connection, so "
        "it is best not to unless you know why you are doing it."}},
  };
  // Four categories and the catch-all. The check stops the test on a mismatch because the loop
  // below indexes into the list.
  ASSERT_EQ(card.sections.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    const GroupSection& s = card.sections[i];
    SCOPED_TRACE(s.key);
    EXPECT_EQ(s.key, std::string("category:") + expected[i].title);
    EXPECT_EQ(s.title, expected[i].title);
    EXPECT_EQ(s.summary, expected[i].summary);
    // The explanation is one string in which a blank line separates the paragraphs.
    EXPECT_EQ(s.detail, fmt::format("{}", fmt::join(expected[i].paragraphs, "\n\n")));
    EXPECT_EQ(s.kind, expected[i].kind);
    EXPECT_FALSE(s.is_catchall);
    EXPECT_EQ(s.is_system, expected[i].system);
    // Each row carries the id of the group it was built for.
    for (const auto& row : s.rows) EXPECT_EQ(row.group_id, 1u);
  }
}

// A group with a single local rule has just that section, and a group without rules has none. No
// empty headings are produced, and no catch-all section appears unless there is a catch-all rule.
TEST_F(RulesView, OnlyCategoriesWithARuleGetASection) {
  groups({view_app_group(1, {rule(1, {RemoteIpv4Address{v4("192.168.1.5")}})}), view_app_group(2)});
  const auto v = view();
  EXPECT_EQ(section_outline(v.groups[0]), "category:Local network open [1]");
  EXPECT_EQ(section_outline(v.groups[1]), "");
}

// The key has two parts compared in order: the family, 0 for IPv4, 1 for IPv6 and 2 for no address
// at all, and then the lowest address as a number. Because the family comes first, any IPv4 rule
// sorts before any IPv6 rule.
TEST_F(RulesView, TheSortKeyIsTheFamilyAndTheLowestAddressOfTheEntries) {
  struct Case {
    const char* label;
    std::vector<rules::RuleMatchType> matches;
    RuleSortKey key;
  };
  // Expected IPv6 values are computed from text, because the 128-bit numbers would be hard to read
  // as literals.
  const auto v6_value = [](std::string_view text) { return v6(text).to_u128(); };
  const Case cases[] = {
      {"an address", {RemoteIpv4Address{v4("10.0.0.5")}}, {0, 0x0A000005}},
      {"a subnet loses its host bits", {RemoteIpv4Subnet{{v4("10.1.2.3"), 8}}}, {0, 0x0A000000}},
      {"a /32 keeps them", {RemoteIpv4Subnet{{v4("10.1.2.3"), 32}}}, {0, 0x0A010203}},
      {"a /0", {RemoteIpv4Subnet{{v4("10.1.2.3"), 0}}}, {0, 0}},
      {"a prefix above 32", {RemoteIpv4Subnet{{v4("10.1.2.3"), 40}}}, {0, 0}},
      {"a range's start", {RemoteIpv4Range{{v4("10.0.0.9"), v4("10.0.0.20")}}}, {0, 0x0A000009}},
      {"an IPv6 address", {RemoteIpv6Address{v6("2001:db8::7")}}, {1, v6_value("2001:db8::7")}},
      {"an IPv6 subnet", {RemoteIpv6Subnet{{v6("2001:db8::7"), 32}}}, {1, v6_value("2001:db8::")}},
      {"an IPv6 /128", {RemoteIpv6Subnet{{v6("2001:db8::7"), 128}}}, {1, v6_value("2001:db8::7")}},
      {"an IPv6 prefix above 128", {RemoteIpv6Subnet{{v6("2001:db8::7"), 200}}}, {1, 0}},
      {"an IPv6 range's start",
       {RemoteIpv6Range{{v6("2001:db8::9"), v6("2001:db8::20")}}},
       {1, v6_value("2001:db8::9")}},
      {"IPv4 before any IPv6",
       {RemoteIpv6Address{v6("::1")}, RemoteIpv4Address{v4("255.255.255.255")}},
       {0, 0xFFFFFFFF}},
      {"the lowest of a family",
       {RemoteIpv4Address{
            v4("10.0.0.9"),
        },
        RemoteIpv4Subnet{net4("10.0.0.0/24")}},
       {0, 0x0A000000}},
      {"the catch-all entry takes no part",
       {AllOtherTraffic{}, RemoteIpv4Address{v4("10.0.0.5")}},
       {0, 0x0A000005}},
      {"only the catch-all entry", {AllOtherTraffic{}}, {2, 0}},
      {"no entries", {}, {2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RuleSortKey key = rule_sort_key(rule(1, c.matches));
    EXPECT_EQ(key.family, c.key.family);
    // Compared by == inside EXPECT_TRUE, with the actual value added to the message as a decimal
    // number, so that a failure shows what was computed.
    EXPECT_TRUE(key.lowest == c.key.lowest) << network::to_decimal(key.lowest);
  }
  // After every IPv6 address, the highest included.
  EXPECT_LT(
      rule_sort_key(rule(1, {RemoteIpv6Address{v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}})),
      rule_sort_key(rule(2, {})));
}

// The title and the chip change with the group's other rules, while the summary and the long
// explanation stay the same.
TEST_F(RulesView, TheCatchallSectionIsAllTrafficUntilTheGroupHasAnotherRule) {
  const std::string detail =
      "Every destination none of the rules above claim - which includes the whole public "
      "internet, over both IPv4 and IPv6.\n\nMost of what this app does goes out this way; the "
      "rules above are the exceptions you or your system routing have carved out of it. Pointing "
      "this at a different connection is how you send everything through a VPN; turning it off "
      "hands it back to Windows to route as it sees fit.";
  groups({view_app_group(1, {catchall(1)})});
  GroupCard card = only_card();
  ASSERT_EQ(card.sections.size(), 1u);
  // A copy, not a reference, because card is assigned a new value further down.
  GroupSection s = card.sections[0];
  EXPECT_EQ(s.key, "catchall");
  EXPECT_EQ(s.title, "All Traffic");
  EXPECT_EQ(s.summary, "Everywhere else this app's traffic goes.");
  EXPECT_EQ(s.detail, detail);
  EXPECT_EQ(s.kind, SectionKind::Other);
  EXPECT_TRUE(s.open);
  EXPECT_TRUE(s.is_catchall);
  EXPECT_FALSE(s.is_system);
  ASSERT_EQ(row_ids(s), std::vector<std::uint32_t>{1});
  // The row is told the group has no other destinations.
  EXPECT_EQ(s.rows[0].chips, std::vector<std::string>{"Every destination"});

  // An address rule stored after it: the catch-all section still comes last.
  groups({view_app_group(1, {catchall(1), rule(2, {RemoteIpv4Address{v4("8.8.8.8")}})})});
  card = only_card();
  // The catch-all is stored first with id 1 and still comes after the address rule's section.
  EXPECT_EQ(section_outline(card), "category:Internet open [2]; catchall open [1]");
  s = card.sections[1];
  EXPECT_EQ(s.title, "All Other Traffic");
  EXPECT_EQ(s.summary, "Everywhere else this app's traffic goes.");
  EXPECT_EQ(s.detail, detail);
  // The chip changes with the title: the row is now told that the group has one other destination.
  EXPECT_EQ(s.rows[0].chips, std::vector<std::string>{"Everything without a specific rule"});
}

// The ids 9, 4, 6 are out of numeric order and all three rules have the same sort key, so the
// expected order can only come from the way they are stored.
TEST_F(RulesView, EveryCatchallRuleOfAGroupIsShownInStoredOrder) {
  // All of them are applied, so each has a row the user can see and delete.
  groups({view_app_group(
      1, {catchall(9), rule(2, {RemoteIpv4Address{v4("8.8.8.8")}}), catchall(4), catchall(6)})});
  const GroupCard card = only_card();
  EXPECT_EQ(section_outline(card), "category:Internet open [2]; catchall open [9 4 6]");
  // Each catch-all row gets the same information about the group. Other catch-all rules do not
  // count as specific ones, which the second half shows with two catch-alls and nothing else.
  for (const auto& row : card.sections[1].rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.group_id, 1u);
    EXPECT_EQ(row.chips, std::vector<std::string>{"Everything without a specific rule"});
  }
  // Only catch-all rules: every one is told there is nothing else.
  groups({view_app_group(1, {catchall(9), catchall(4)})});
  const GroupCard alone = only_card();
  EXPECT_EQ(section_outline(alone), "catchall open [9 4]");
  EXPECT_EQ(alone.sections[0].title, "All Traffic");
  for (const auto& row : alone.sections[0].rows)
    EXPECT_EQ(row.chips, std::vector<std::string>{"Every destination"});
}

// The number counts entries, not rules, and decides which chip a catch-all row shows. In the case
// with two rules it is 2 + 1 = 3, with nothing added for the catch-all.
TEST_F(RulesView, TheDestinationCountIsEveryEntryOfTheOtherRules) {
  struct Case {
    const char* label;
    std::vector<rules::Rule> rules;
    std::size_t count;
  };
  const Case cases[] = {
      {"no rules", {}, 0},
      {"only the catch-all", {catchall(1)}, 0},
      {"two rules",
       {rule(1, {RemoteIpv4Address{v4("8.8.8.8")}, RemoteIpv6Address{v6("2001:db8::1")}}),
        rule(2, {RemoteIpv4Subnet{net4("10.0.0.0/8")}}), catchall(3)},
       3},
      // A catch-all rule's own addresses are not another rule's.
      {"a catch-all with an address",
       {rule(1, {AllOtherTraffic{}, RemoteIpv4Address{v4("8.8.8.8")}}),
        rule(2, {RemoteIpv4Address{v4("1.1.1.1")}})},
       1},
      {"a rule without entries", {rule(1, {}), catchall(2)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(group_destination_count(view_app_group(1, c.rules)), c.count);
  }
}

// Automatic rules get the id 1000 + 100 * group id + slot, so group 2 has 1200 and up, with slot
// 99 for the catch-all. They are merged into the sections by the same sort key as stored rules,
// which is why 1204 stands before 1203.
TEST_F(RulesView, WithAMirrorTheAutomaticRulesJoinTheirSections) {
  const auto mirror = rich_mirror();
  // The group has no catch-all of its own, so the one that appears later, 1299, must have come
  // from the mirror.
  groups({view_app_group(2, {rule(1, {RemoteIpv4Address{v4("8.8.8.8")}})})});
  // Without the mirror: the stored rules only, and no catch-all section without a catch-all.
  network(rich_network());
  EXPECT_EQ(section_outline(only_card()), "category:Internet open [1]");

  // Slots by the mirror's keys; the catch-all is 1000 + 100 * 2 + 99.
  network(rich_network(), mirror);
  EXPECT_EQ(section_outline(only_card()),
            "category:Internet open [1 1200 1201]; category:CGNAT open [1202]; "
            "category:Local network open [1204 1203 1205]; category:System traffic closed [1206]; "
            "catchall open [1299]");
  // The stored rules are left as they were.
  EXPECT_EQ(app.rules_config->config.rule_groups[0].rules.size(), 1u);
}

// The open state is looked up by group id and section together. Without an entry the default
// applies: closed for system traffic, open for the others. The second group is there to show that
// an entry for group 1 does not affect it.
TEST_F(RulesView, ASectionIsOpenByDefaultExceptSystemTrafficUnlessASectionStateSaysOtherwise) {
  groups({view_app_group(1, {rule(1, {RemoteIpv4Address{v4("8.8.8.8")}}),
                             rule(2, {RemoteIpv4Address{v4("100.64.0.1")}}),
                             rule(3, {RemoteIpv4Address{v4("10.0.0.1")}}),
                             rule(4, {RemoteIpv4Address{v4("224.0.0.251")}}), catchall(5)}),
          view_app_group(2, {rule(6, {RemoteIpv4Address{v4("224.0.0.251")}})})});
  const auto internet = RulesSection::of(Category::Internet);
  const auto cgnat = RulesSection::of(Category::Cgnat);
  const auto local = RulesSection::of(Category::LocalNetwork);
  const auto system = RulesSection::of(Category::System);
  const auto other = RulesSection::catchall();
  struct Case {
    const char* label;
    std::vector<SectionState> sections;
    std::string first;
    std::string second;
  };
  // When a section is listed twice the first entry decides: internet stays closed and system open,
  // whatever the later entries say. An entry for group 9, which does not exist, changes nothing.
  const Case cases[] = {
      {"the defaults",
       {},
       "category:Internet open [1]; category:CGNAT open [2]; category:Local network open [3]; "
       "category:System traffic closed [4]; catchall open [5]",
       "category:System traffic closed [6]"},
      {"system opened in one group",
       {{1, system, true}},
       "category:Internet open [1]; category:CGNAT open [2]; category:Local network open [3]; "
       "category:System traffic open [4]; catchall open [5]",
       "category:System traffic closed [6]"},
      {"every other section closed",
       {{1, internet, false},
        {1, cgnat, false},
        {1, local, false},
        {1, other, false},
        {2, system, true}},
       "category:Internet closed [1]; category:CGNAT closed [2]; category:Local network closed "
       "[3]; category:System traffic closed [4]; catchall closed [5]",
       "category:System traffic open [6]"},
      {"the first entry of a section counts",
       {{1, internet, false}, {1, internet, true}, {1, system, true}, {1, system, false}},
       "category:Internet closed [1]; category:CGNAT open [2]; category:Local network open [3]; "
       "category:System traffic open [4]; catchall open [5]",
       "category:System traffic closed [6]"},
      {"a state that agrees with the default",
       {{1, internet, true}, {2, system, false}},
       "category:Internet open [1]; category:CGNAT open [2]; category:Local network open [3]; "
       "category:System traffic closed [4]; catchall open [5]",
       "category:System traffic closed [6]"},
      {"a group that is gone",
       {{9, system, true}, {9, internet, false}},
       "category:Internet open [1]; category:CGNAT open [2]; category:Local network open [3]; "
       "category:System traffic closed [4]; catchall open [5]",
       "category:System traffic closed [6]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole list is replaced, so a case does not inherit entries from the one before.
    app.sections = c.sections;
    const auto v = view();
    ASSERT_EQ(v.groups.size(), 2u);
    EXPECT_EQ(section_outline(v.groups[0]), c.first);
    EXPECT_EQ(section_outline(v.groups[1]), c.second);
  }
}

// The wording follows the reason the service reports and, when a program is missing, also the kind
// of target: a folder has its own text, while an app and a package share one.
TEST_F(RulesView, EachLeftOutReasonHasItsNote) {
  // Kept apart because two cases expect it: an app path and a packaged app with the same reason.
  const LeftOutNote app_missing{
      "Not on this PC", "This app isn't on this PC",
      "Its rules aren't in use, and apply again by themselves once it's back at this path. If it "
      "has moved - some apps move with every update - delete it here and add it again from where "
      "it is now."};
  struct Case {
    const char* label;
    rules::GroupMatchType target;
    records::LeftOutReason reason;
    LeftOutNote note;
  };
  using R = records::LeftOutReason;
  // ServiceMissing and ServiceProgramMissing share a badge but differ in text: in the first
  // Windows does not know the service, in the second the service exists and only its program is
  // gone.
  const Case cases[] = {
      {"a folder that is gone",
       rules::FolderPath{R"(E:\Portable)"},
       R::ProgramMissing,
       {"Not on this PC", "This folder isn't on this PC",
        "Its rules aren't in use, and apply again by themselves once the folder is back at this "
        "path, for example when the drive it's on is connected."}},
      {"an app that is gone", rules::AppPath{R"(C:\Old\old.exe)"}, R::ProgramMissing, app_missing},
      {"a package that is gone", rules::PackagedApp{"Contoso.Notes_8wekyb3d8bbwe", "Notes"},
       R::ProgramMissing, app_missing},
      {"a service that is gone",
       rules::Service{"OldAgent", ""},
       R::ServiceMissing,
       {"Not on this PC", "This service isn't on this PC",
        "Windows has no service by this name, so its rules aren't in use. They apply again by "
        "themselves once it's reinstalled."}},
      {"a service whose program is gone",
       rules::Service{"ContosoSync", ""},
       R::ServiceProgramMissing,
       {"Not on this PC", "This service's app isn't on this PC",
        "Its rules aren't in use, and apply again by themselves once the app it runs is back."}},
      {"a service that shares its process",
       rules::Service{"Dnscache", "DNS Client"},
       R::ServiceIndistinguishable,
       {"Can't be told apart", "Pivane can't tell this service apart",
        "It shares a process with other services and has no identity of its own in Windows, so "
        "nothing in its traffic tells it apart and its rules aren't in use. They apply again by "
        "themselves if that changes."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Group 5 has no entry in the status and so must come out without a note, even while its
    // neighbour has one.
    groups({{.id = 4, .group_match_type = c.target}, view_app_group(5)});
    // The first entry of the group counts; entries of other groups are not its own.
    connect(
        {.left_out = {{9, R::ServiceMissing}, {4, c.reason}, {4, R::ServiceIndistinguishable}}});
    const auto v = view();
    ASSERT_EQ(v.groups.size(), 2u);
    EXPECT_EQ(v.groups[0].left_out, c.note);
    EXPECT_EQ(v.groups[1].left_out, std::nullopt);
  }
}

// The note comes from the last status the service sent, so it is shown only while the link is up.
// The steps run in order on one monitor, each starting from the state the previous one left.
TEST_F(RulesView, LeftOutNotesOnlyWhileConnected) {
  const records::StatusSnapshot listed{.left_out = {{4, records::LeftOutReason::ServiceMissing}}};
  int queries = 0;
  // Replaces the fixture's monitor with one whose steps are fixed: the service is reported as
  // stopped and starting it succeeds at once. The counter records how often the state was queried.
  app.service_monitor = std::make_shared<ServiceMonitor>(
      ServiceSteps{.query_service = [&]() -> Result<ServiceRunState> {
                     ++queries;
                     return ServiceRunState::Stopped;
                   },
                   .ensure_service_running = []() -> Result<> { return {}; }},
      std::make_shared<QuietNotifier>());
  groups({{.id = 4, .group_match_type = rules::Service{"OldAgent", ""}}});
  struct Step {
    const char* label;
    std::function<void()> act;
    bool noted;
  };
  // The last two steps have the same link state and differ only in the list received, so a note
  // that outlives its entry would be caught. In the third step the list is still the one from
  // before, and only the lost link hides the note.
  const Step steps[] = {
      {"unknown", [] {}, false},
      {"connected", [&] { connect(listed); }, true},
      {"disconnected after it", [&] { app.service_monitor->status_disconnected(); }, false},
      {"checking", [&] { ASSERT_TRUE(app.service_monitor->ensure_service_with_progress()); },
       false},
      {"connected again", [&] { connect(listed); }, true},
      {"connected without the group", [&] { connect({}); }, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    s.act();
    EXPECT_EQ(only_card().left_out.has_value(), s.noted);
  }
  // Confirms that the note went away in the last step because of the empty list and not because
  // the connection was lost.
  EXPECT_TRUE(std::holds_alternative<LinkConnected>(*app.service_monitor->current_link_state()));
  // The full sequence, with its two connections and one disconnect, asks for the service state a
  // single time.
  EXPECT_EQ(queries, 1);
}

// Tunnels: Virtual, up, with a usable address and a default route of a family.
network::InterfaceInfo tunnel(std::uint64_t luid, std::string guid, std::string name,
                              std::string address, bool default_v4 = true) {
  network::InterfaceInfo i{
      .adapter = {.luid = luid,
                  .guid = std::move(guid),
                  .name = std::move(name),
                  .is_virtual = true,
                  .is_enabled = true,
                  .adapter_type = network::AdapterType::Virtual},
  };
  // Address, route and the covers_default flag are set together for one family. The snapshot is
  // put together by hand, so nothing derives the flag from the route; a test that changes one has
  // to keep the other in mind.
  if (default_v4) {
    i.adapter.ipv4_addresses = {v4(address)};
    i.routes_v4 = {net4("0.0.0.0/0")};
    i.covers_default_v4 = true;
  } else {
    i.adapter.ipv6_addresses = {global6(address)};
    i.routes_v6 = {net6("::/0")};
    i.covers_default_v6 = true;
  }
  return i;
}

// Keeps the given order, and the tunnel names are expected in that order.
network::NetworkSnapshot with_interfaces(std::vector<network::InterfaceInfo> interfaces) {
  return {.interfaces = std::move(interfaces)};
}

// Taken from the shared rich network by position: its first interface is the Ethernet adapter.
network::InterfaceInfo ethernet_of_rich() { return rich_network().interfaces[0]; }

// To count, an interface has to be virtual, enabled, hold a usable address and cover a default
// route. Each of the odd ones below breaks one of these conditions, and two that pass are needed
// for a result.
TEST_F(RulesView, TunnelContentionNeedsTwoTunnelsThatEachCarryAllTraffic) {
  const auto a = tunnel(101, "{A}", "Alpha", "10.1.0.2");
  const auto b = tunnel(102, "{B}", "Bravo", "10.2.0.2");
  const auto c = tunnel(103, "{C}", "Charlie", "fd00:3::2", false);
  const auto d = tunnel(104, "{D}", "Delta", "10.4.0.2");
  auto down = tunnel(105, "{E}", "Echo", "10.5.0.2");
  down.adapter.is_enabled = false;
  auto no_default = tunnel(106, "{F}", "Foxtrot", "10.6.0.2");
  no_default.covers_default_v4 = false;
  auto link_local_only = tunnel(107, "{G}", "Golf", "169.254.7.2");
  auto cable = ethernet_of_rich();  // carries both defaults but is no tunnel
  struct Case {
    const char* label;
    std::optional<network::NetworkSnapshot> network;
    std::optional<std::vector<std::string>> tunnels;
  };
  // With b listed before a, the names come out as Bravo, Alpha: they follow the snapshot and are
  // not sorted. Alpha with Charlie shows that the two defaults may belong to different families.
  const Case cases[] = {
      {"no network", std::nullopt, std::nullopt},
      {"one tunnel", with_interfaces({cable, a}), std::nullopt},
      {"one tunnel beside ones that cannot carry all traffic",
       with_interfaces({a, down, no_default, link_local_only, cable}), std::nullopt},
      {"two tunnels", with_interfaces({cable, b, a}), std::vector<std::string>{"Bravo", "Alpha"}},
      {"an IPv6 default counts", with_interfaces({a, c}),
       std::vector<std::string>{"Alpha", "Charlie"}},
      {"four tunnels", with_interfaces({a, b, c, d}),
       std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    const auto found = detect_tunnel_contention(k.network, InterfaceRegistry{}, nullptr);
    EXPECT_EQ(found.has_value(), k.tunnels.has_value());
    // Both have to be present before the names can be compared; a mismatch in presence has already
    // been reported above.
    if (found && k.tunnels) {
      EXPECT_EQ(found->tunnels, *k.tunnels);
      // Without activity there is no evidence of a loop, so the flag stays false even with two
      // tunnels.
      EXPECT_FALSE(found->looping);
    }
  }
  // The remembered names, custom first, never marked offline.
  InterfaceRegistry registry;
  // Registry entries are found by GUID. Alpha has a custom name, "Office", which wins; Bravo has
  // none, so the remembered "Bravo old" is shown instead of the adapter's current name.
  registry.interfaces["{A}"] = {"Alpha", "Office", 1};
  registry.interfaces["{B}"] = {"Bravo old", std::nullopt, 1};
  EXPECT_EQ(detect_tunnel_contention(with_interfaces({a, b}), registry, nullptr)->tunnels,
            (std::vector<std::string>{"Office", "Bravo old"}));
}

// Checks the milder alert, the one shown when tunnels could loop but no activity says that they
// do. Names are separated by commas, with "and" before the last and no comma in front of it; the
// rest of the sentence is the same for any number.
TEST_F(RulesView, TheContentionAlertJoinsTheTunnelNames) {
  const std::string rest =
      " each have a route for all traffic. That works on its own, but tunnels like these can "
      "pick each other as their way out and loop, so their traffic never leaves your computer. "
      "If you run several at once, you may need a host route to each tunnel's server.";
  struct Case {
    const char* label;
    std::vector<network::InterfaceInfo> interfaces;
    std::string names;
  };
  const Case cases[] = {
      {"two",
       {tunnel(101, "{A}", "Alpha", "10.1.0.2"), tunnel(102, "{B}", "Bravo", "10.2.0.2")},
       "Alpha and Bravo"},
      {"three",
       {tunnel(101, "{A}", "Alpha", "10.1.0.2"), tunnel(102, "{B}", "Bravo", "10.2.0.2"),
        tunnel(103, "{C}", "Charlie", "10.3.0.2")},
       "Alpha, Bravo and Charlie"},
      {"four",
       {tunnel(101, "{A}", "Alpha", "10.1.0.2"), tunnel(102, "{B}", "Bravo", "10.2.0.2"),
        tunnel(103, "{C}", "Charlie", "10.3.0.2"), tunnel(104, "{D}", "Delta", "10.4.0.2")},
       "Alpha, Bravo, Charlie and Delta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    network(with_interfaces(c.interfaces));
    EXPECT_EQ(view().contention,
              (ContentionAlert{"More than one interface is set to carry all your traffic",
                               c.names + rest, false}));
  }
  // One tunnel is no conflict, and neither is an unknown network. The alert from the loop above
  // has to be gone in both.
  network(with_interfaces({tunnel(101, "{A}", "Alpha", "10.1.0.2")}));
  EXPECT_EQ(view().contention, std::nullopt);
  network(std::nullopt);
  EXPECT_EQ(view().contention, std::nullopt);
}

// A loop is reported when a record has the PktInfo decision, its source was stated by the sender,
// and the interface it left by is one of the contending tunnels. The cases take away one condition
// at a time.
TEST_F(RulesView, TunnelsLoopWhenOneSendsWithAStatedSourceThroughAnother) {
  // One tunnel per family, so that a lookup by source address is tried with both IPv4 and IPv6.
  const auto a = tunnel(101, "{AAAA-1}", "Alpha", "10.1.0.2");
  const auto b = tunnel(102, "{BBBB-2}", "Bravo", "fd00:2::2", false);
  const auto cable = ethernet_of_rich();
  const auto snapshot = with_interfaces({cable, a, b});
  // Builds a record in which only the four values that matter vary. The interface can be given by
  // GUID, by source address, by both or by neither.
  auto record = [](records::Decision decision, bool stated, std::optional<std::string> guid,
                   std::optional<std::string> via) {
    return records::ActivityRecord{.key = {.rule_id = 1,
                                           .process = R"(C:\VPN\client.exe)",
                                           .protocol = "UDP",
                                           .remote_ip = "198.51.100.1",
                                           .remote_port = 51820,
                                           .decision = decision,
                                           .via = std::move(via)},
                                   .local_interface_guid = std::move(guid),
                                   .sender_stated_source = stated,
                                   .count = 1};
  };
  using D = records::Decision;
  struct Case {
    const char* label;
    std::vector<records::ActivityRecord> records;
    bool looping;
  };
  const Case cases[] = {
      {"no activity", {}, false},
      {"by the tunnel's GUID, in any case",
       {record(D::PktInfo, true, "{aaaa-1}", std::nullopt)},
       true},
      {"by the tunnel's IPv4 source", {record(D::PktInfo, true, std::nullopt, "10.1.0.2")}, true},
      {"by the tunnel's IPv6 source", {record(D::PktInfo, true, std::nullopt, "fd00:2::2")}, true},
      {"an IPv4-mapped source", {record(D::PktInfo, true, std::nullopt, "::ffff:10.1.0.2")}, true},
      {"through the cable",
       {record(D::PktInfo, true, std::string(kEthernetGuid), "10.1.0.2")},
       false},
      {"the cable's source", {record(D::PktInfo, true, std::nullopt, "192.168.1.23")}, false},
      // A GUID that names no interface is not looked up by the source.
      {"an unknown GUID", {record(D::PktInfo, true, "{ZZZZ}", "10.1.0.2")}, false},
      {"a source no interface holds", {record(D::PktInfo, true, std::nullopt, "10.9.9.9")}, false},
      {"a source that is no address",
       {record(D::PktInfo, true, std::nullopt, "10.1.0.2:500")},
       false},
      {"neither", {record(D::PktInfo, true, std::nullopt, std::nullopt)}, false},
      {"not stated by the sender", {record(D::PktInfo, false, "{AAAA-1}", std::nullopt)}, false},
      {"another decision",
       {record(D::Redirect, true, "{AAAA-1}", std::nullopt),
        record(D::SystemRouted, true, "{AAAA-1}", std::nullopt)},
       false},
      {"one among others",
       {record(D::Redirect, true, "{AAAA-1}", std::nullopt),
        record(D::PktInfo, true, "{BBBB-2}", std::nullopt)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const records::ActivitySnapshot activity{.records = c.records};
    const auto found = detect_tunnel_contention(snapshot, InterfaceRegistry{}, &activity);
    // Both tunnels are there in each case, so contention is always found; what the records change
    // is the looping flag alone.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->looping, c.looping);
  }

  // The alert as the view shows it.
  network(snapshot);
  // The same finding taken through the activity feed and the view. The alert then has its own
  // heading and text, and its last field turns true.
  activity({.records = {record(D::PktInfo, true, "{AAAA-1}", std::nullopt)}});
  EXPECT_EQ(view().contention,
            (ContentionAlert{"Your tunnels are looping traffic into each other",
                             "Alpha and Bravo are each sending their traffic out through the "
                             "other, so it never leaves your computer. A host route to each "
                             "tunnel's server, through your network adapter, stops the loop.",
                             true}));
}

// An unknown network switches off the contention alert, even with recorded activity, but not the
// cards. The rich mirror still supplies the automatic rules.
TEST_F(RulesView, WithoutANetworkTheCardsStillBuild) {
  groups({view_app_group(1, {rule(1, {RemoteIpv4Address{v4("8.8.8.8")}}), catchall(2)}),
          catchall_group()});
  network(std::nullopt, rich_mirror());  // a mirror alone still resolves
  activity(rich_activity());
  const auto v = view();
  EXPECT_EQ(v.contention, std::nullopt);
  ASSERT_EQ(v.groups.size(), 2u);
  // Group 1 has a stored catch-all, rule 2, so no automatic 1199 is added beside it. Its other
  // automatic rules take their places among the stored ones.
  EXPECT_EQ(section_outline(v.groups[0]),
            "category:Internet open [1 1100 1101]; category:CGNAT open [1102]; "
            "category:Local network open [1104 1103 1105]; category:System traffic closed [1106]; "
            "catchall open [2]");
  EXPECT_EQ(v.groups[1].sections.back().key, "catchall");
  // Group 0 has no rules of its own and therefore gets the automatic catch-all: 1000 + 100 * 0 +
  // 99.
  EXPECT_EQ(row_ids(v.groups[1].sections.back()), std::vector<std::uint32_t>{1099});
}

// The first check runs before any file exists and expects the default, false. After that each save
// is followed by a new view, which shows that the value is read again and not remembered from the
// first time.
TEST_F(RulesView, HideSystemRulesComesFromTheSettingsFile) {
  EXPECT_FALSE(view().hide_system_rules);  // no file
  AppSettings settings;
  settings.hide_system_rules = true;
  ASSERT_TRUE(save_settings(app.ports.files, app.ports.environment, app.ports.clock, settings));
  EXPECT_TRUE(view().hide_system_rules);
  settings.hide_system_rules = false;
  ASSERT_TRUE(save_settings(app.ports.files, app.ports.environment, app.ports.clock, settings));
  EXPECT_FALSE(view().hide_system_rules);
}

// Runs the shared, fully filled app state through the whole page at once, so that naming, order,
// notes, automatic rules and the alert are checked together.
TEST_F(RulesView, TheRichPicture) {
  // Sets groups, network, mirror, activity and status in one go, so none of the fixture's own
  // setters is needed here.
  fill(app);
  const auto v = view();
  // One string per card: id and name, path, the title of the left-out note or "-", and the section
  // outline. A failure then prints the page as a short list.
  std::vector<std::string> cards;
  for (const auto& card : v.groups)
    cards.push_back(fmt::format("{} {} | {} | {} | {}", card.id, card.name, card.path,
                                card.left_out ? card.left_out->title : "-", section_outline(card)));
  // Groups 3 and 4 are left out by the service and still show all their sections. Groups 1 to 3
  // have their own catch-all rules, while groups 4 and 0 have none and get the automatic 1499 and
  // 1099. Group 0 comes last.
  EXPECT_EQ(cards,
            (std::vector<std::string>{
                R"(1 steam | C:\Program Files (x86)\Steam\steam.exe | - | )"
                "category:Internet open [1 3 1101]; category:CGNAT open [1102 4]; "
                "category:Local network open [2 1103 6 1105]; category:System traffic closed "
                "[1106 5]; catchall open [7 8]",
                R"(2 Games | D:\Games | - | )"
                "category:Internet open [9 1200 1201]; category:CGNAT open [1202]; "
                "category:Local network open [1204 1203 1205]; category:System traffic closed "
                "[1206]; catchall open [10]",
                "3 ContosoAgent | ContosoAgent | This service isn't on this PC | "
                "category:Internet open [1300 1301]; category:CGNAT open [1302]; "
                "category:Local network open [1304 1303 1305]; category:System traffic closed "
                "[1306]; catchall open [11]",
                "4 Contoso Notes | Contoso.Notes_8wekyb3d8bbwe | This app isn't on this PC | "
                "category:Internet open [12 1400 1401]; category:CGNAT open [1402]; "
                "category:Local network open [1404 1403 1405]; category:System traffic closed "
                "[1406]; catchall open [1499]",
                "0 All Other Apps | Rules for all apps without a specific rule | - | "
                "category:Internet open [1000 1001]; category:CGNAT open [1002]; "
                "category:Local network open [1004 1003 1005]; category:System traffic closed "
                "[1006]; catchall open [1099]",
            }));
  // Stops the test if there is no alert, because the lines below dereference it.
  ASSERT_TRUE(v.contention.has_value());
  EXPECT_TRUE(v.contention->looping);
  EXPECT_EQ(v.contention->heading, "Your tunnels are looping traffic into each other");
  // Only the beginning is compared: it holds the tunnel names in snapshot order, and the full
  // wording is checked in the looping test.
  EXPECT_TRUE(v.contention->body.starts_with("Work VPN and wg-home are each sending"));
  EXPECT_FALSE(v.hide_system_rules);
}

}  // namespace
}  // namespace pivane::core
