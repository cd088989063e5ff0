/*
 * Checks how activity records and entries become the rows of the activity page, and that the two
 * writers of that page give the same bytes. A test fills a controller's state with a fixed
 * network, registry, mirror and rules, puts a snapshot in view with show() and reads the rows back
 * through build(). Records become the collapsed rows and entries the raw ones. The clock stands at
 * kNow, so ages and golden output do not depend on when the tests run. fill() comes before
 * build(); a test then changes one part of that state, such as dropping the network or adding a
 * rule.
 */
#include "app/core/view_model/activity_view.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/core/tests/controller_machine.hpp"
#include "app/core/tests/golden.hpp"
#include "common/rules/edits.hpp"
#include "common/rules/tests/address_literals.hpp"
#include "common/text.hpp"
#include "platform/sim/testing/edit_machine.hpp"

namespace pivane::core::testing::activity_views {
namespace {

using records::ActivityEntry;
using records::ActivityRecord;
using records::ActivitySnapshot;
using records::Decision;
using records::RecordKey;
using records::RecordWarning;
using records::WarningKind;

// 2026-12-15 19:36:45 UTC.
constexpr FileTime kSecond = 10'000'000;
// FileTime counts ticks of 100 ns, so the Unix seconds are scaled by kSecond and added to the tick
// at which 1970 starts. The expected ages, atMillis values and golden files all hang on this
// instant.
constexpr FileTime kNow = kUnixEpochAs100ns + 1'797'363'405ULL * kSecond;

// These ids tie the fixtures together: the interfaces of rich_network(), the routes of
// rich_mirror() and the targets in rich_rules() have to use the same ones.
constexpr std::uint64_t kEthernet = 1;
constexpr std::uint64_t kTunnel = 2;
constexpr std::uint64_t kWifi = 3;
// The GUIDs are written in upper case on purpose. Tests pass them through lower() to show that a
// record's GUID is matched whatever its ASCII case.
const std::string kEthernetGuid = "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}";
const std::string kTunnelGuid = "{7A1D2C3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
const std::string kWifiGuid = "{3F5A0C9E-1B2D-4C3E-9F4A-5B6C7D8E9F0A}";
// Remembered in interfaces.json, no longer on the PC.
const std::string kGoneGuid = "{0FF1CE00-AAAA-4BBB-8CCC-DDDDEEEEFFFF}";

const std::string kTally = R"(C:\Program Files\Tally\tally.exe)";
const std::string kCode = R"(C:\Users\alex\AppData\Local\Programs\Microsoft VS Code\Code.exe)";
const std::string kSteam = R"(C:\Program Files (x86)\Steam\steam.exe)";
const std::string kEdge = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
const std::string kVpnClient = R"(C:\Program Files\Contoso VPN\vpnclient.exe)";
const std::string kSvchost = R"(C:\Windows\System32\svchost.exe)";
// The family name is the first and last part of the package folder's name in kTerminal. Split at
// "_", that folder gives name, version, architecture, an empty part and publisher id, five parts
// in all. The two constants have to agree, or no group covers the program.
const std::string kTerminalFamily = "Microsoft.WindowsTerminal_8wekyb3d8bbwe";
const std::string kTerminal =
    R"(C:\Program Files\WindowsApps\Microsoft.WindowsTerminal_1.21.3231.0_x64__8wekyb3d8bbwe\WindowsTerminal.exe)";

using rules::testing::v4;
using rules::testing::v6;
// Meant for literals in tests: a text that does not parse as a subnet fails at value() instead of
// giving an empty match.
rules::RuleMatchType net4(std::string_view text) {
  return rules::RemoteIpv4Subnet{rules::parse_ipv4_net(text).value()};
}
rules::RuleMatchType host4(std::string_view text) { return rules::RemoteIpv4Address{v4(text)}; }

// Makes an adapter whose is_virtual follows from its type, so the two cannot disagree. The up flag
// only sets is_enabled; a down adapter keeps the addresses it is given.
network::InterfaceInfo interface_of(std::uint64_t luid, const std::string& guid,
                                    const std::string& name, network::AdapterType type, bool up,
                                    std::vector<rules::Ipv4Addr> v4s,
                                    std::vector<rules::Ipv6Addr> v6s = {}) {
  network::InterfaceInfo i;
  i.adapter = {.luid = luid,
               .guid = guid,
               .name = name,
               .description = name + " adapter",
               .device_kind = "PCI",
               .is_virtual = type == network::AdapterType::Virtual,
               .is_enabled = up,
               .ipv4_addresses = std::move(v4s),
               .adapter_type = type};
  // IPv6 addresses carry flags of their own, so they are added one at a time; each is a preferred,
  // lasting address.
  for (const auto& a : v6s)
    i.adapter.ipv6_addresses.push_back({.addr = a, .preferred = true, .temporary = false});
  return i;
}

// A tunnel, Ethernet and a Wi-Fi adapter that is down.
network::NetworkSnapshot rich_network() {
  using network::AdapterType;
  network::NetworkSnapshot s;
  s.interfaces.push_back(interface_of(kTunnel, kTunnelGuid, "WireGuard", AdapterType::Virtual, true,
                                      {v4("10.8.0.17")}));
  s.interfaces.push_back(interface_of(kEthernet, kEthernetGuid, "Ethernet", AdapterType::Ethernet,
                                      true, {v4("192.168.1.23")}, {v6("2a02:8108:1240:3c00::23")}));
  // Wi-Fi is down yet still holds 192.168.5.4. The egress test needs both facts: named by GUID it
  // reads "Wi-Fi (offline)", found through its address it reads "Wi-Fi".
  s.interfaces.push_back(
      interface_of(kWifi, kWifiGuid, "Wi-Fi", AdapterType::Wireless, false, {v4("192.168.5.4")}));
  s.gateway_v4_luid = kEthernet;
  return s;
}

// Ethernet renamed by the user, and an adapter that is gone but remembered.
InterfaceRegistry rich_registry() {
  InterfaceRegistry r;
  // The custom name wins over the observed one, so Ethernet rows read "Home LAN". Wi-Fi has no
  // entry here, so its name has to come from the adapter itself.
  r.interfaces[kEthernetGuid] = {.observed_name = "Ethernet", .custom_name = "Home LAN"};
  r.interfaces[kTunnelGuid] = {.observed_name = "WireGuard"};
  r.interfaces[kGoneGuid] = {.observed_name = "Old VPN"};
  return r;
}

// Windows routes 192.168.1.0/24 and the default route to Ethernet.
network::ResolvedMirror rich_mirror() {
  network::ResolvedMirror m;
  m.routes.v4.push_back({.lo = 0xC0A80100, .hi = 0xC0A801FF, .target_luid = kEthernet});
  m.default_target_v4 = kEthernet;
  return m;
}

rules::AdapterIdentity identity_of(const network::NetworkSnapshot& s, std::uint64_t luid) {
  // The lookup result is used without a check, so luid has to be one of the snapshot's interfaces.
  // The identity is returned by value, which lets callers pass a temporary snapshot.
  return network::adapter_identity_of(network::find_adapter_by_luid(s, luid)->adapter);
}

// A rule without a name gets its label from its matches, so most callers pass std::nullopt to
// exercise that path.
rules::Rule divert(std::uint32_t id, std::optional<std::string> name,
                   const rules::AdapterIdentity& to, std::vector<rules::RuleMatchType> matches) {
  return {.id = id,
          .name = std::move(name),
          .action_type = rules::make_divert_action(to, std::move(matches))};
}

// Unlike divert(), this stores only the LUID that was observed, not an adapter identity, and
// leaves the name unset.
rules::Rule system_routed(std::uint32_t id, std::uint64_t luid,
                          std::vector<rules::RuleMatchType> matches) {
  return {.id = id,
          .action_type =
              rules::SystemRoutedAction{.observed_luid = luid, .matches = std::move(matches)}};
}

// The group's own name stays unset. Tests find groups by id or by position, never by name.
rules::RuleGroup group(std::uint32_t id, rules::GroupMatchType target,
                       std::vector<rules::Rule> rules) {
  return {.id = id, .group_match_type = std::move(target), .rules = std::move(rules)};
}

// Groups of every target kind; ids 1 to 7 are the stored rules the records name.
rules::RulesConfig rich_rules() {
  const auto net = rich_network();
  const auto tunnel = identity_of(net, kTunnel);
  const auto ethernet = identity_of(net, kEthernet);
  const auto wifi = identity_of(net, kWifi);
  rules::RulesConfig c;
  // The catch-all group goes in first, and groups 1 to 4 follow in id order, so a group's index
  // equals its id. Tests rely on this when they write rule_groups[1] or groups[4]; a group
  // inserted in between would shift them.
  c.rule_groups.push_back({.id = 0,
                           .name = "All Other Apps",
                           .is_deletable = false,
                           .group_match_type = rules::AllOtherApps{}});
  // Three ways to get a label: a name of its own, a single public address, and the match for all
  // other traffic. Rule 1 steers to the tunnel, which makes it the usual rule for comparing a
  // record's interface with its target.
  c.rule_groups.push_back(group(1, rules::AppPath{kTally},
                                {divert(1, "Work sites", tunnel, {net4("10.20.0.0/16")}),
                                 divert(2, std::nullopt, wifi, {host4("1.1.1.1")}),
                                 divert(3, std::nullopt, tunnel, {rules::AllOtherTraffic{}})}));
  c.rule_groups.push_back(group(2, rules::Service{"Dnscache", "DNS Client"},
                                {divert(4, std::nullopt, tunnel, {rules::AllOtherTraffic{}})}));
  // This rule points at Ethernet, while the Terminal record in rich_activity() left by the tunnel.
  // That mismatch is deliberate and makes the record read as "App chose".
  c.rule_groups.push_back(group(3, rules::PackagedApp{kTerminalFamily, "Windows Terminal"},
                                {divert(6, std::nullopt, ethernet, {rules::AllOtherTraffic{}})}));
  c.rule_groups.push_back(group(4, rules::FolderPath{R"(C:\Program Files\Contoso VPN)"},
                                {system_routed(7, kEthernet, {net4("203.0.113.0/24")})}));
  return c;
}

class ActivityViewTest : public ControllerMachine {
 protected:
  // The rich network, registry, mirror and rules, no services listed, nothing in view.
  void fill() {
    // Each part is assigned whole, so calling fill() again drops what a test added. The listed
    // services are not touched; a test that needs them sets them itself.
    view.rules_config->config = rich_rules();
    view.known_network->network = rich_network();
    view.known_network->mirror = rich_mirror();
    view.known_network->registry = rich_registry();
  }
  // Setting the snapshot hands it to the feed, and taking the change brings it into view; build()
  // reads what is in view. A new call replaces the earlier snapshot, so tests can call it in a
  // loop.
  void show(ActivitySnapshot snapshot) {
    view.activity_feed->set_latest(std::move(snapshot));
    view.activity_feed->take_changed_activity();
  }
  ActivityPageView build() { return build_activity_view(view); }
  // Puts this one record in view, with no entries, and returns its collapsed row. Whatever a test
  // had shown before is gone afterwards.
  ActivityRow row_of(ActivityRecord record) {
    show({.records = {std::move(record)}});
    return build().collapsed.at(0);
  }
  // Builds the view afresh on each call, so the keys belong to the snapshot shown last.
  std::vector<std::string> raw_keys() {
    std::vector<std::string> keys;
    for (const auto& row : build().raw) keys.push_back(row.key);
    return keys;
  }
  // Edits the simulated machine's description on disk under sim.root(). The test that needs
  // another build calls it before anything is built, so no row is made under the old version.
  void set_windows_build(std::uint32_t build) {
    platform::sim::testing::edit_machine(sim.root(), [&](json::Json& m) {
      m["windows_version"] = {{"major", 10}, {"minor", 0}, {"build", build}};
    });
  }

  // Declared before view because members are initialised in order and view's ports are made from
  // this clock. Destruction runs the other way round, so the clock also outlives the controller.
  StoppedClock clock_{kNow};
  // The controller whose views the tests build: the machine's, but with a clock that stands.
  AppController view{ports_with_clock(clock_), {packages, exe_facts, folders, icons}};
};

// Leaves service and via unset. Tests that need them set them on the returned key before they make
// a record or entry from it.
RecordKey key_of(std::uint32_t rule_id, std::string process, Decision decision) {
  return {.rule_id = rule_id,
          .process = std::move(process),
          .protocol = "TCP",
          .remote_ip = "203.0.113.9",
          .remote_port = 443,
          .decision = decision};
}

// With these defaults a row reads "30s ago" and has a count of 2, which sets it apart from a raw
// row, whose count is 1.
ActivityRecord record_of(RecordKey key, std::optional<std::string> guid = std::nullopt) {
  return {.key = std::move(key),
          .local_interface_guid = std::move(guid),
          .local_port = 50000,
          .first_seen = kNow - 90 * kSecond,
          .last_seen = kNow - 30 * kSecond,
          .count = 2};
}

std::string lower(std::string_view guid) { return text::to_ascii_lower(guid); }

TEST(ActivityAges, AgesReadAsTheirLargestWholeUnit) {
  struct Case {
    FileTime age;  // ticks before now
    const char* seen;
  };
  // The cases sit on both sides of each step. Under ten seconds is "just now", so 9.9 s has no
  // number yet. Parts of a unit are dropped, not rounded: 59.9 s is "59s ago" and 3599 s is "59m
  // ago". Hours are the largest unit, so 50 hours stay "50h ago" and do not become days.
  const Case cases[] = {
      {0, "just now"},
      {99 * kSecond / 10, "just now"},
      {10 * kSecond, "10s ago"},
      {599 * kSecond / 10, "59s ago"},
      {60 * kSecond, "1m ago"},
      {3599 * kSecond, "59m ago"},
      {3600 * kSecond, "1h ago"},
      {50 * 3600 * kSecond, "50h ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    EXPECT_EQ(relative_age_text(kNow, kNow - c.age), c.seen);
  }
  // A time a little in the future, and one far ahead.
  EXPECT_EQ(relative_age_text(kNow, kNow + kSecond), "just now");
  // A sighting later than the clock has to be caught before the subtraction is read as an age;
  // otherwise an hour ahead could show as a huge or negative number.
  EXPECT_EQ(relative_age_text(kNow, kNow + 3600 * kSecond), "just now");
}

TEST_F(ActivityViewTest, NothingInViewGivesTwoEmptyLists) {
  fill();
  std::string out;
  append_activity_page_view(out, build());
  // Both lists are written even when they are empty, so the reader of the JSON finds arrays and
  // never a missing field or null.
  EXPECT_EQ(out, R"({"collapsed":[],"raw":[]})");
}

TEST_F(ActivityViewTest, TheTimeIsTheRecordsLastSightingOrTheEntrysOwnAgainstOneClock) {
  fill();
  auto record = record_of(key_of(1, kTally, Decision::Redirect));
  // Set to 42 s to differ from the times of all entries below, so a collapsed row that took its
  // time from an entry would be noticed.
  record.last_seen = kNow - 42 * kSecond;
  // The four entries share the record's key and differ only in time: an hour ago, a second ahead,
  // 12,345 ticks after 1970 began, and 5 ticks after FileTime's own start, long before 1970.
  ActivitySnapshot s{.records = {record},
                     .entries = {{.key = record.key, .at = kNow - 3600 * kSecond},
                                 {.key = record.key, .at = kNow + kSecond},
                                 {.key = record.key, .at = kUnixEpochAs100ns + 12'345},
                                 {.key = record.key, .at = 5}}};
  show(s);
  const auto view_now = build();
  EXPECT_EQ(view_now.collapsed.at(0).seen, "42s ago");
  EXPECT_EQ(view_now.collapsed.at(0).count, 2u);
  // kNow is 1,797,363,405 s after 1970; less 42 s that is 1,797,363,363 s, or 1,797,363,363,000
  // ms.
  EXPECT_EQ(view_now.collapsed.at(0).at_millis, 1'797'363'363'000.0);
  struct Expected {
    const char* seen;
    double at_millis;
  };
  // 12,345 ticks of 100 ns are 1.2345 ms, so the part below a millisecond is kept. The last two
  // ages run to hundreds of thousands of hours, and only their ending is given.
  const Expected raw[] = {{"1h ago", 1'797'359'805'000.0},
                          {"just now", 1'797'363'406'000.0},
                          {"h ago", 1.2345},
                          {"h ago", 0}};
  ASSERT_EQ(view_now.raw.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Compared by ending because the entry near 1970 reads "499267h ago", a number that says
    // nothing about the rule under test.
    EXPECT_TRUE(view_now.raw[i].seen.ends_with(raw[i].seen)) << view_now.raw[i].seen;
    EXPECT_EQ(view_now.raw[i].at_millis, raw[i].at_millis);
    // A raw row stands for one sighting, so its count is 1 although the record with the same key
    // counts 2.
    EXPECT_EQ(view_now.raw[i].count, 1u);
  }
  // Before 1970 the time is written as 0, never negative.
  std::string out;
  append_activity_row(out, view_now.raw[3]);
  EXPECT_NE(out.find(R"("atMillis":0.0,)"), std::string::npos) << out;
}

TEST_F(ActivityViewTest, EachDecisionGivesItsActionToneAndDetail) {
  constexpr const char* kBind =
      "The app bound this connection to a specific interface itself, so Pivane left it on the "
      "route the app picked.";
  constexpr const char* kPktInfo =
      "The app set the source address for each packet itself, so Pivane left it self-routing.";
  constexpr const char* kAppSource =
      "The app chose its own source for this connection, which the network stack won't let "
      "Pivane override, so Pivane left it alone.";
  constexpr const char* kIncoming =
      "Another device started this connection, so Pivane answered it on the connection it "
      "arrived on. Pivane steers the connections your apps start.";
  constexpr const char* kBlockedWarned =
      "Pivane blocked this connection: Windows wouldn't send it out of the interface its rule "
      "points at, so Pivane dropped it rather than let it leak out over one you didn't choose.";
  constexpr const char* kBlocked =
      "Pivane blocked this connection: the interface its rule points at can't carry this "
      "traffic, so Pivane dropped it rather than let it leak out over one you didn't choose.";
  constexpr const char* kLeftOver =
      "This left over a different interface than its rule names. The app pinned its own source "
      "or interface - a socket choice Pivane doesn't override - so Pivane left it be.";
  // The status has no part in the wording; for a blocked connection it is the presence of this
  // warning that selects kBlockedWarned over kBlocked.
  const std::optional<RecordWarning> warned =
      RecordWarning{.kind = WarningKind::RedirectInjectFailed, .status = -1};
  const std::optional<std::string> none;

  struct Case {
    Decision decision;
    // Rule 99 is also used and is in no group, so there is no target to compare with.
    std::uint32_t rule_id;  // 1 steers to the tunnel, 8 to an adapter not on the PC
    std::optional<std::string> guid;
    std::optional<RecordWarning> warning;
    bool network = true;
    const char* action;
    ActionTone tone;
    std::optional<std::string> detail;
  };
  // System routed, on-target and reset records turn into "App chose" only when both sides are
  // known and differ: the record has a GUID, the rule's target is found on the PC, and the two are
  // not the same. If either side is absent the decision keeps its own wording. Redirect, block,
  // incoming and the three app-made decisions do not depend on that comparison.
  const std::vector<Case> cases = {
      // A redirect left by another interface than the rule's still reads as diverted.
      {Decision::Redirect, 1, kEthernetGuid, {}, true, "Diverted", ActionTone::Good, none},
      {Decision::Block, 1, {}, {}, true, "Blocked", ActionTone::Danger, kBlocked},
      {Decision::Block, 1, {}, warned, true, "Blocked", ActionTone::Danger, kBlockedWarned},
      {Decision::ExplicitBind, 1, kEthernetGuid, {}, true, "App chose", ActionTone::Warn, kBind},
      {Decision::PktInfo, 1, {}, {}, true, "App chose", ActionTone::Warn, kPktInfo},
      {Decision::AppSource, 1, {}, {}, true, "App chose", ActionTone::Warn, kAppSource},
      {Decision::Incoming, 1, kEthernetGuid, {}, true, "Incoming", ActionTone::Neutral, kIncoming},
      {Decision::SystemRouted, 1, {}, {}, true, "System routed", ActionTone::Neutral, none},
      {Decision::SystemRouted,
       1,
       kTunnelGuid,
       {},
       true,
       "System routed",
       ActionTone::Neutral,
       none},
      {Decision::SystemRouted,
       1,
       kEthernetGuid,
       {},
       true,
       "App chose",
       ActionTone::Warn,
       kLeftOver},
      {Decision::OnTarget, 1, kTunnelGuid, {}, true, "Already correct", ActionTone::Good, none},
      // GUIDs compare ignoring ASCII case.
      {Decision::OnTarget,
       1,
       lower(kTunnelGuid),
       {},
       true,
       "Already correct",
       ActionTone::Good,
       none},
      {Decision::OnTarget, 1, kEthernetGuid, {}, true, "App chose", ActionTone::Warn, kLeftOver},
      {Decision::OnTarget, 1, {}, {}, true, "Already correct", ActionTone::Good, none},
      // No target guid to differ from: a rule not in the view, a target not on the PC, no
      // network at all.
      {Decision::OnTarget, 99, kEthernetGuid, {}, true, "Already correct", ActionTone::Good, none},
      {Decision::OnTarget, 8, kEthernetGuid, {}, true, "Already correct", ActionTone::Good, none},
      {Decision::OnTarget, 1, kEthernetGuid, {}, false, "Already correct", ActionTone::Good, none},
      {Decision::Reset, 1, kTunnelGuid, {}, true, "Reset connection", ActionTone::Neutral, none},
      {Decision::Reset, 1, kWifiGuid, {}, true, "App chose", ActionTone::Warn, kLeftOver},
  };
  fill();
  // Added to the group of kTally after fill(), with a GUID that no interface of rich_network()
  // has. It gives a stored rule whose target cannot be found, unlike rule 99, which is not stored.
  view.rules_config->config.rule_groups[1].rules.push_back(
      divert(8, std::nullopt, {.guid = "{DEAD0000-0000-4000-8000-000000000000}", .name = "Gone"},
             {host4("9.9.9.9")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << records::decision_name(c.decision) << " rule " << c.rule_id
                                      << " guid " << c.guid.value_or("none"));
    // Set again for each case, because a case that drops the network would otherwise leave it
    // absent for the ones after it.
    if (c.network)
      view.known_network->network = rich_network();
    else
      view.known_network->network.reset();
    auto record = record_of(key_of(c.rule_id, kTally, c.decision), c.guid);
    record.warning = c.warning;
    const auto row = row_of(record);
    EXPECT_EQ(row.action, c.action);
    EXPECT_EQ(row.action_tone, c.tone);
    EXPECT_EQ(row.action_detail, c.detail);
  }
}

TEST_F(ActivityViewTest, WarningsAreNamedByKind) {
  struct Case {
    std::optional<RecordWarning> warning;
    std::optional<std::string> text;
  };
  // The two statuses differ in sign and size but do not show in the text; only the kind picks the
  // words.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {RecordWarning{WarningKind::RedirectHeaderConstructFailed, -1073741823}, "Redirect rejected"},
      {RecordWarning{WarningKind::RedirectInjectFailed, 5}, "Redirect send failed"},
  };
  fill();
  for (const auto& c : cases) {
    auto record = record_of(key_of(1, kTally, Decision::Redirect));
    record.warning = c.warning;
    // The warning is given to the record and to the entry separately, since each row takes it from
    // its own source and not from the shared key.
    ActivityEntry entry{.key = record.key, .warning = c.warning, .at = kNow};
    show({.records = {record}, .entries = {entry}});
    const auto v = build();
    EXPECT_EQ(v.collapsed.at(0).warning, c.text);
    EXPECT_EQ(v.raw.at(0).warning, c.text);
  }
}

TEST_F(ActivityViewTest, TheRuleLabelComesFromTheResolvedRules) {
  fill();
  auto& groups = view.rules_config->config.rule_groups;
  const auto tunnel = identity_of(rich_network(), kTunnel);
  groups[4].rules.push_back(divert(20, std::nullopt, tunnel, {host4("100.64.1.1")}));
  groups[4].rules.push_back(divert(21, std::nullopt, tunnel, {host4("224.0.0.251")}));
  // Named, yet its label is still "All other traffic": for a rule that matches all other traffic
  // the name is passed over.
  groups[4].rules.push_back(divert(22, "Everything", tunnel, {rules::AllOtherTraffic{}}));
  // The same id twice: the later rule is the one shown.
  groups[2].rules.push_back(divert(30, "first", tunnel, {host4("8.8.8.8")}));
  // Group 3 is stored after group 2, so its rule 30 overwrites the earlier one when ids are looked
  // up, whatever app the record belongs to.
  groups[3].rules.push_back(divert(30, "second", tunnel, {host4("8.8.8.8")}));

  struct Case {
    std::uint32_t rule_id;
    bool mirror;
    const char* label;
  };
  // A label comes from the rule's name if it has one, else from its matches. An id that no rule
  // has gives an empty label, never null, and the row still carries the id. Rules 1000 and 1099
  // are made from the mirror's route and default target, so they vanish with it.
  const Case cases[] = {
      {1, true, "Work sites"},
      {2, true, "Internet"},
      {7, true, "Internet"},
      {20, true, "CGNAT"},
      {21, true, "System traffic"},
      {22, true, "All other traffic"},
      {3, true, "All other traffic"},
      {30, true, "second"},
      // The automatic rules of the catch-all group exist only with the mirror.
      {1000, true, "Local network"},
      {1099, true, "All other traffic"},
      {1000, false, ""},
      {1099, false, ""},
      {424242, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule_id);
    if (c.mirror)
      view.known_network->mirror = rich_mirror();
    else
      view.known_network->mirror.reset();
    // The process stays kTally even for rules of other groups, which shows that the label is found
    // by rule id alone.
    const auto row = row_of(record_of(key_of(c.rule_id, kTally, Decision::Redirect)));
    EXPECT_EQ(row.rule_id, c.rule_id);
    EXPECT_EQ(row.rule_label, c.label);
  }
}

TEST_F(ActivityViewTest, EgressNamesTheInterfaceTheConnectionLeftBy) {
  struct Case {
    const char* what;
    std::optional<std::string> guid;
    std::optional<std::string> via;
    bool network;
    std::optional<std::string> egress;
    bool mono;
  };
  const std::vector<Case> cases = {
      {"live adapter by guid", kTunnelGuid, "10.8.0.17", true, "WireGuard", false},
      {"renamed adapter", lower(kEthernetGuid), std::nullopt, true, "Home LAN", false},
      {"adapter that is down", kWifiGuid, std::nullopt, true, "Wi-Fi (offline)", false},
      {"gone but remembered", kGoneGuid, "10.8.0.17", true, "Old VPN (offline)", false},
      {"remembered, no network", kGoneGuid, std::nullopt, false, "Old VPN (offline)", false},
      {"unknown guid, via held by Ethernet", "{00000000-0000-0000-0000-000000000000}",
       "192.168.1.23", true, "Home LAN", false},
      {"via held by the down adapter", std::nullopt, "192.168.5.4", true, "Wi-Fi", false},
      {"IPv6 via", std::nullopt, "2a02:8108:1240:3c00::23", true, "Home LAN", false},
      {"IPv4-mapped via", std::nullopt, "::ffff:10.8.0.17", true, "WireGuard", false},
      {"neither", std::nullopt, std::nullopt, true, std::nullopt, false},
      {"unknown guid, no via", kTunnelGuid + "x", std::nullopt, true, std::nullopt, false},
      {"via no interface holds", std::nullopt, "198.51.100.7", true, "198.51.100.7", true},
      {"via not an address", std::nullopt, "not-an-address", true, "not-an-address", true},
      {"via without a network", std::nullopt, "192.168.1.23", false, "192.168.1.23", true},
      {"live guid without a network", kTunnelGuid, "10.8.0.17", false, "WireGuard (offline)",
       false},
      {"unknown guid without a network", "{00000000-0000-0000-0000-000000000000}", "10.8.0.17",
       false, "10.8.0.17", true},
  };
  fill();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.network)
      view.known_network->network = rich_network();
    else
      view.known_network->network.reset();
    auto record = record_of(key_of(1, kTally, Decision::Redirect), c.guid);
    // Set before the entry below copies the key, so the record and the entry share one via.
    record.key.via = c.via;
    ActivityEntry entry{.key = record.key, .local_interface_guid = c.guid, .at = kNow};
    show({.records = {record}, .entries = {entry}});
    // The braces copy both rows into a list that lives as long as the loop, so it does not matter
    // that the views they come from are temporaries.
    for (const auto& row : {build().collapsed.at(0), build().raw.at(0)}) {
      EXPECT_EQ(row.egress, c.egress);
      EXPECT_EQ(row.egress_mono, c.mono);
    }
  }
}

TEST_F(ActivityViewTest, AServiceIsShownByItsListedNameOnceThePageListedServices) {
  fill();
  auto key = key_of(4, kSvchost, Decision::Redirect);
  // Without this the same process would be a bare svchost.exe, which no group can claim; the
  // service name is what leads to group 2.
  key.service = "Dnscache";
  const auto never_listed = row_of(record_of(key));
  // With no list to look in, the display name falls back to the service's own name, so the row is
  // never left without one.
  EXPECT_EQ(never_listed.service, "Dnscache");
  EXPECT_EQ(never_listed.service_display_name, "Dnscache");
  EXPECT_EQ(never_listed.app_label, "svchost.exe (Dnscache)");
  EXPECT_EQ(never_listed.subject, SubjectKind::Service);
  EXPECT_EQ(never_listed.owning_group_id, 2u);

  // Looked up by the lower-cased name; a later entry of the same name wins.
  view.listed_services.replace({{.name = "dnscache", .display_name = "DNS"},
                                {.name = "DNSCACHE", .display_name = "DNS Client"},
                                {.name = "Spooler", .display_name = "Print Spooler"}});
  const auto listed = row_of(record_of(key));
  EXPECT_EQ(listed.service_display_name, "DNS Client");
  // The label keeps the service name from the record even when a nicer display name is known; only
  // service_display_name changes.
  EXPECT_EQ(listed.app_label, "svchost.exe (Dnscache)");

  const auto without_service = row_of(record_of(key_of(4, kSvchost, Decision::Redirect)));
  EXPECT_EQ(without_service.service, std::nullopt);
  EXPECT_EQ(without_service.service_display_name, std::nullopt);
  EXPECT_EQ(without_service.app_label, "svchost.exe");
}

TEST_F(ActivityViewTest, TheProgramsSubjectFolderAndFactsBeforeWindows24H2) {
  struct Case {
    std::string process;
    std::optional<std::string> service;
    SubjectKind subject;
    const char* app;
    std::optional<std::string> folder;
    std::optional<std::string> description;
    std::optional<std::string> packaged_name;
  };
  const std::vector<Case> cases = {
      {kTally, {}, SubjectKind::App, "tally.exe", R"(C:\Program Files\Tally)", "Tally", {}},
      {kSvchost,
       {},
       SubjectKind::Unclaimable,
       "svchost.exe",
       R"(C:\Windows\System32)",
       "Host Process for Windows Services",
       {}},
      {R"(C:\WINDOWS\SysWOW64\SVCHOST.EXE)",
       {},
       SubjectKind::Unclaimable,
       "SVCHOST.EXE",
       R"(C:\WINDOWS\SysWOW64)",
       {},
       {}},
      {kSvchost,
       "Dnscache",
       SubjectKind::Service,
       "svchost.exe",
       R"(C:\Windows\System32)",
       "Host Process for Windows Services",
       {}},
      // Before 24H2 a packaged program is an app like any other, still named by its package.
      {kTerminal,
       {},
       SubjectKind::App,
       "WindowsTerminal.exe",
       R"(C:\Program Files\WindowsApps\Microsoft.WindowsTerminal_1.21.3231.0_x64__8wekyb3d8bbwe)",
       {},
       "Windows Terminal"},
      {"  " + kTally + " ",
       {},
       SubjectKind::App,
       "tally.exe ",
       "  C:\\Program Files\\Tally",
       {},
       {}},
      {"tally.exe", {}, SubjectKind::Unclaimable, "tally.exe", {}, {}, {}},
      {"", {}, SubjectKind::Unclaimable, "", {}, {}, {}},
      {R"(C:\)", {}, SubjectKind::App, R"(C:\)", {}, {}, {}},
      {R"(\\server\share\tool.exe)", {}, SubjectKind::App, "tool.exe", R"(\\server\share)", {}, {}},
  };
  fill();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.process);
    auto key = key_of(1, c.process, Decision::Redirect);
    key.service = c.service;
    const auto row = row_of(record_of(key));
    EXPECT_EQ(row.subject, c.subject);
    // Stays null for the Terminal too: its package is known by name, but it is not offered as a
    // packaged app on this Windows build.
    EXPECT_EQ(row.packaged_app, std::nullopt);
    EXPECT_EQ(row.app, c.app);
    EXPECT_EQ(row.process_path, c.process);
    EXPECT_EQ(row.folder, c.folder);
    EXPECT_EQ(row.process_description, c.description);
    EXPECT_EQ(row.packaged_app_name, c.packaged_name);
  }
}

TEST_F(ActivityViewTest, OnWindows24H2AProgramOfAPackageIsThatPackagedApp) {
  // 26100 is the build number of Windows 11 24H2, the first on which these rows may be of the
  // packaged kind. It is set before fill() and the first row.
  set_windows_build(26100);
  fill();
  const auto packaged = row_of(record_of(key_of(6, kTerminal, Decision::Redirect)));
  EXPECT_EQ(packaged.subject, SubjectKind::PackagedApp);
  EXPECT_EQ(packaged.packaged_app, kTerminalFamily);
  EXPECT_EQ(packaged.packaged_app_name, "Windows Terminal");
  EXPECT_EQ(packaged.owning_group_id, 3u);

  struct Case {
    std::string process;
    SubjectKind subject;
  };
  // All use rule 6, the Terminal's rule, so the rule a record names does not make its program a
  // packaged app; only the path decides.
  const Case others[] = {
      {kTally, SubjectKind::App},
      // Not a package folder (the name has no five parts), and a path that is not absolute.
      {R"(C:\Program Files\WindowsApps\Deleted\tool.exe)", SubjectKind::App},
      {R"(WindowsApps\Microsoft.WindowsTerminal_1.21.3231.0_x64__8wekyb3d8bbwe\wt.exe)",
       SubjectKind::Unclaimable},
      {kSvchost, SubjectKind::Unclaimable},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.process);
    const auto row = row_of(record_of(key_of(6, c.process, Decision::Redirect)));
    EXPECT_EQ(row.subject, c.subject);
    EXPECT_EQ(row.packaged_app, std::nullopt);
  }
}

TEST_F(ActivityViewTest, TheOwningGroupIsTheFirstStoredGroupCoveringTheProgram) {
  fill();
  // A second folder group over the same program, stored later, never wins.
  view.rules_config->config.rule_groups.push_back(
      group(5, rules::FolderPath{R"(C:\Program Files)"}, {}));
  struct Case {
    std::string process;
    std::optional<std::string> service;
    std::optional<std::uint32_t> group;
  };
  // Paths and service names match whatever their case. A program that no group covers gets null,
  // not the id of the catch-all group: kCode is an example. The Terminal belongs to group 3 even
  // though this test leaves the older Windows build in place.
  const Case cases[] = {
      {kTally, {}, 1},
      {R"(c:\program files\TALLY\Tally.EXE)", {}, 1},
      {kVpnClient, {}, 4},
      {kTerminal, {}, 3},
      {kSvchost, "dnscache", 2},
      // A service is covered only by its service group, even inside a covered folder.
      {kVpnClient, "ContosoVpn", {}},
      {R"(C:\Program Files\Other\other.exe)", {}, 5},
      {kCode, {}, {}},
      {kSvchost, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.process);
    // The rule id is 1 for all cases, so the group cannot be coming from the rule; it is worked
    // out from the process and service.
    auto key = key_of(1, c.process, Decision::Redirect);
    key.service = c.service;
    EXPECT_EQ(row_of(record_of(key)).owning_group_id, c.group);
  }
}

TEST_F(ActivityViewTest, PortsOfZeroAreNull) {
  struct Case {
    std::uint16_t remote_port;
    std::uint16_t local_port;
    std::optional<std::string> remote_ip;
    const char* json;
  };
  // Each port is judged alone: a missing remote port does not hide the local one, and the other
  // way round. 65535 checks the top of the range. The text also fixes the order of the three
  // fields.
  const Case cases[] = {
      {0, 0, std::nullopt, R"("destination":null,"destinationPort":null,"localPort":null,)"},
      {443, 0, "1.1.1.1", R"("destination":"1.1.1.1","destinationPort":443,"localPort":null,)"},
      {0, 65535, "::1", R"("destination":"::1","destinationPort":null,"localPort":65535,)"},
  };
  fill();
  for (const auto& c : cases) {
    auto record = record_of(key_of(1, kTally, Decision::Redirect));
    record.key.remote_port = c.remote_port;
    record.key.remote_ip = c.remote_ip;
    record.local_port = c.local_port;
    // The local port is not part of the key, so it has to be given to the entry as well as to the
    // record.
    ActivityEntry entry{.key = record.key, .local_port = c.local_port, .at = kNow};
    show({.records = {record}, .entries = {entry}});
    const auto v = build();
    for (const auto& row : {v.collapsed.at(0), v.raw.at(0)}) {
      std::string out;
      append_activity_row(out, row);
      EXPECT_NE(out.find(c.json), std::string::npos) << out;
    }
  }
}

TEST_F(ActivityViewTest, RecordsDifferingInAnyFieldOfTheirKeyGetDistinctRowKeys) {
  // Every field is set except service, so the cases below can change one field at a time, and can
  // also take remote_ip and via away.
  const RecordKey base{.rule_id = 1,
                       .process = kTally,
                       .service = std::nullopt,
                       .protocol = "TCP",
                       .remote_ip = "203.0.113.9",
                       .remote_port = 80,
                       .decision = Decision::Redirect,
                       .via = "10.8.0.17"};
  std::vector<std::pair<const char*, RecordKey>> keys = {{"base", base}};
  // Works on a copy, so the changes do not add up and each key differs from base in exactly one
  // field.
  const auto vary = [&](const char* what, auto change) {
    RecordKey k = base;
    change(k);
    keys.emplace_back(what, k);
  };
  vary("port", [](RecordKey& k) { k.remote_port = 443; });
  vary("protocol", [](RecordKey& k) { k.protocol = "UDP"; });
  vary("service", [](RecordKey& k) { k.service = "Dnscache"; });
  vary("other service", [](RecordKey& k) { k.service = "Spooler"; });
  // An empty service and an absent one are different keys: the first leaves nothing between its
  // bars, the second is written as \-.
  vary("empty service", [](RecordKey& k) { k.service = ""; });
  vary("rule", [](RecordKey& k) { k.rule_id = 2; });
  vary("remote ip", [](RecordKey& k) { k.remote_ip = "203.0.113.10"; });
  vary("no remote ip", [](RecordKey& k) { k.remote_ip.reset(); });
  vary("decision", [](RecordKey& k) { k.decision = Decision::OnTarget; });
  vary("via", [](RecordKey& k) { k.via.reset(); });
  vary("process", [](RecordKey& k) { k.process = kCode; });
  // A "|" or "\" inside a text cannot move the boundary between two fields.
  vary("bar in process", [](RecordKey& k) { k.process = kTally + "|1"; });
  vary("bar in ip", [](RecordKey& k) { k.remote_ip = "1|203.0.113.9"; });
  vary("bar in service", [](RecordKey& k) { k.service = "|TCP"; });
  vary("escaped bar in service", [](RecordKey& k) { k.service = "\\|TCP"; });
  // A backslash right before a separator could be read as escaping it. Doubling the backslashes in
  // a text keeps the bar after it a separator.
  vary("backslash at the end", [](RecordKey& k) { k.process = kTally + "\\"; });
  vary("bar after backslash", [](RecordKey& k) { k.process = kTally + "\\|"; });
  // The service's text here is the very mark for an absent field. Its backslash is doubled in the
  // key, giving \\-, so it differs from base's \-.
  vary("absent as text", [](RecordKey& k) { k.service = "\\-"; });

  fill();
  ActivitySnapshot s;
  for (const auto& [what, k] : keys) s.records.push_back(record_of(k));
  // Entries of the same keys at one time and local port.
  for (const auto& [what, k] : keys) s.entries.push_back({.key = k, .local_port = 5, .at = kNow});
  show(s);
  const auto v = build();
  std::set<std::string> collapsed, raw;
  for (const auto& row : v.collapsed) collapsed.insert(row.key);
  for (const auto& row : v.raw) raw.insert(row.key);
  EXPECT_EQ(collapsed.size(), keys.size());
  EXPECT_EQ(raw.size(), keys.size());
  // Pins the format: rule id, process, service, protocol, remote address, remote port, decision
  // and via, joined by bars. Backslashes from the path are doubled, and the single one in \- marks
  // the missing service.
  EXPECT_EQ(v.collapsed.at(0).key,
            R"(1|C:\\Program Files\\Tally\\tally.exe|\-|TCP|203.0.113.9|80|redirect|10.8.0.17)");
}

TEST_F(ActivityViewTest, RawRowsKeepTheirKeysWhileTheListMoves) {
  fill();
  const auto key = key_of(1, kTally, Decision::Redirect);
  // The entries are listed newest first. newest and other_port share a time but not a port; newest
  // and older share a port but not a time. Either difference is enough for a separate key.
  const ActivityEntry newest{.key = key, .local_port = 50001, .at = kNow - kSecond};
  const ActivityEntry twin = newest;  // alike in every field
  const ActivityEntry other_port{.key = key, .local_port = 50002, .at = kNow - kSecond};
  const ActivityEntry older{.key = key, .local_port = 50001, .at = kNow - 2 * kSecond};
  const ActivityEntry oldest{.key = key, .local_port = 50001, .at = kNow - 3 * kSecond};

  show({.entries = {newest, twin, other_port, older, oldest}});
  const auto first = raw_keys();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 5u);
  // A raw key ends in the local port and then a count of the like entries before it, so the first
  // twin ends in 0 and the second in 1.
  EXPECT_TRUE(first[0].ends_with("|50001|0")) << first[0];
  EXPECT_TRUE(first[1].ends_with("|50001|1")) << first[1];

  // The oldest leaves: the others keep their keys.
  show({.entries = {newest, twin, other_port, older}});
  // Counting starts at the front of the list, so an entry that drops off the end cannot change the
  // numbers of those before it.
  EXPECT_EQ(raw_keys(), std::vector<std::string>(first.begin(), first.begin() + 4));

  // A newer sighting arrives in front and the oldest of the twins is the next to go.
  const ActivityEntry latest{.key = key, .local_port = 50001, .at = kNow};
  show({.entries = {latest, newest, twin, other_port}});
  const auto moved = raw_keys();
  // The new entry has its own time, so it starts a count of its own and does not push the twins to
  // 1 and 2.
  EXPECT_EQ(std::vector<std::string>(moved.begin() + 1, moved.end()),
            std::vector<std::string>(first.begin(), first.begin() + 3));
  show({.entries = {latest, newest}});
  // Of two twins the one further back goes, which is the one numbered 1. The one that stays is
  // still 0 and keeps its key.
  EXPECT_EQ(raw_keys(), std::vector<std::string>(moved.begin(), moved.begin() + 2));
}

// Alike entries are told apart wherever they stand: side by side in a run of one time, as the
// service sends them newest first, or apart in a list out of time order.
TEST_F(ActivityViewTest, AlikeEntriesAreCountedWhereverTheyStand) {
  fill();
  const auto key = key_of(1, kTally, Decision::Redirect);
  // The record key is the same for all entries, so port and time alone decide which of them are
  // alike.
  const auto entry = [&](std::uint16_t port, FileTime seconds_ago) {
    return ActivityEntry{.key = key, .local_port = port, .at = kNow - seconds_ago * kSecond};
  };
  struct Case {
    const char* name;
    std::vector<ActivityEntry> entries;
    std::vector<int> occurrences;
  };
  // An occurrence is the number of earlier entries with the same key, port and time. In the second
  // case port 1 at one second gives 0, 1 and, past the entry for port 2, 2; the entry at two
  // seconds starts again at 0. In the last case the twins are not neighbours, so comparing with
  // the previous entry alone would give the wrong numbers.
  const Case cases[] = {
      {"newest first, each time once", {entry(1, 1), entry(1, 2), entry(1, 3)}, {0, 0, 0}},
      {"newest first, another port inside a run",
       {entry(1, 1), entry(1, 1), entry(2, 1), entry(1, 1), entry(1, 2)},
       {0, 1, 0, 2, 0}},
      {"newest first, runs one after another",
       {entry(1, 1), entry(1, 1), entry(1, 2), entry(1, 2), entry(1, 2), entry(1, 3)},
       {0, 1, 0, 1, 2, 0}},
      {"out of time order, twins apart",
       {entry(1, 1), entry(1, 2), entry(1, 1), entry(1, 3), entry(1, 2), entry(1, 1)},
       {0, 0, 1, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    show({.entries = c.entries});
    const auto keys = raw_keys();
    ASSERT_EQ(keys.size(), c.occurrences.size());
    // The ending is built from the port and the expected count, such as "|1|2" for the third like
    // entry on port 1. Rows are matched by index, so this also checks that they keep the order of
    // the entries.
    for (std::size_t i = 0; i < keys.size(); ++i)
      EXPECT_TRUE(keys[i].ends_with("|" + std::to_string(c.entries[i].local_port) + "|" +
                                    std::to_string(c.occurrences[i])))
          << keys[i];
  }
}

// One snapshot with a record of every decision and a few entries, over the rich network.
ActivitySnapshot rich_activity() {
  ActivitySnapshot s;
  const auto at = [](FileTime seconds_ago) { return kNow - seconds_ago * kSecond; };
  // Each record was first seen 600 s before its last sighting. The times grow from 5 s to 7200 s,
  // so the golden rows run from "just now" through seconds and minutes to "2h ago".
  const auto rec = [&](RecordKey key, std::optional<std::string> guid, std::uint16_t local_port,
                       FileTime seconds_ago, std::uint32_t count) {
    return ActivityRecord{.key = std::move(key),
                          .local_interface_guid = std::move(guid),
                          .local_port = local_port,
                          .first_seen = at(seconds_ago + 600),
                          .last_seen = at(seconds_ago),
                          .count = count};
  };
  const RecordKey work{.rule_id = 1,
                       .process = kTally,
                       .protocol = "TCP",
                       .remote_ip = "10.20.4.12",
                       .remote_port = 443,
                       .decision = Decision::Redirect,
                       .via = "10.8.0.17"};
  s.records.push_back(rec(work, kTunnelGuid, 52011, 5, 12));

  const RecordKey blocked{.rule_id = 2,
                          .process = kTally,
                          .protocol = "TCP",
                          .remote_ip = "1.1.1.1",
                          .remote_port = 443,
                          .decision = Decision::Block};
  // No GUID, no via and port 0, so egress and local port are both null; the warning added below
  // selects the longer explanation of the block.
  auto block = rec(blocked, std::nullopt, 0, 42, 3);
  block.warning = RecordWarning{.kind = WarningKind::RedirectInjectFailed, .status = -1073741823};
  s.records.push_back(block);

  // The Wi-Fi adapter is down, so this row's egress carries "(offline)".
  s.records.push_back(rec({.rule_id = 1099,
                           .process = kCode,
                           .protocol = "UDP",
                           .remote_ip = "8.8.8.8",
                           .remote_port = 53,
                           .decision = Decision::ExplicitBind},
                          kWifiGuid, 61000, 75, 1));

  // No GUID here, so the egress has to be found through the via address, which Ethernet holds.
  auto pkt = rec({.rule_id = 1099,
                  .process = kSteam,
                  .protocol = "UDP",
                  .remote_ip = "162.254.196.84",
                  .remote_port = 27019,
                  .decision = Decision::PktInfo,
                  .via = "192.168.1.23"},
                 std::nullopt, 27036, 130, 40);
  pkt.sender_stated_source = true;
  s.records.push_back(pkt);

  // The GUID is in lower case, so both the interface name and the comparison with the rule's
  // target depend on matching it without regard to case.
  s.records.push_back(rec({.rule_id = 1000,
                           .process = kEdge,
                           .protocol = "TCP",
                           .remote_ip = "192.168.1.1",
                           .remote_port = 80,
                           .decision = Decision::SystemRouted},
                          lower(kEthernetGuid), 51500, 200, 7));

  const RecordKey terminal{.rule_id = 6,
                           .process = kTerminal,
                           .protocol = "TCP",
                           .remote_ip = "140.82.121.4",
                           .remote_port = 443,
                           .decision = Decision::OnTarget};
  // Rule 6 steers to Ethernet but the GUID is the tunnel's, so this on-target record is shown as
  // "App chose".
  s.records.push_back(rec(terminal, kTunnelGuid, 51734, 300, 2));

  s.records.push_back(rec({.rule_id = 4,
                           .process = kSvchost,
                           .service = "Dnscache",
                           .protocol = "UDP",
                           .remote_ip = "2001:4860:4860::8888",
                           .remote_port = 53,
                           .decision = Decision::AppSource,
                           .via = "2a02:8108:1240:3c00::23"},
                          std::nullopt, 0, 900, 5));

  // The GUID is known only to the registry, so the name comes from there. At 3599 s the age is the
  // last that still reads in minutes.
  s.records.push_back(rec({.rule_id = 7,
                           .process = kVpnClient,
                           .protocol = "TCP",
                           .remote_ip = "203.0.113.9",
                           .remote_port = 50123,
                           .decision = Decision::Incoming},
                          kGoneGuid, 443, 3599, 1));

  // Collects the fallbacks in one row: a rule that is not stored, no remote address or port, a
  // GUID nobody knows and a via that no interface holds, which leaves the bare address as egress.
  s.records.push_back(rec({.rule_id = 99,
                           .process = kSvchost,
                           .protocol = "TCP",
                           .remote_ip = std::nullopt,
                           .remote_port = 0,
                           .decision = Decision::Reset,
                           .via = "198.51.100.7"},
                          "{12345678-0000-4000-8000-000000000000}", 0, 7200, 1));

  const ActivityEntry first{
      .key = work, .local_port = 52011, .local_interface_guid = kTunnelGuid, .at = at(5)};
  // The same entry twice gives two raw rows whose keys differ only in the count at the end. The
  // last entry's time is not its record's, so the two lists show different ages for one
  // connection.
  s.entries = {
      first,
      first,
      {.key = blocked,
       .warning = RecordWarning{.kind = WarningKind::RedirectInjectFailed, .status = -1073741823},
       .at = at(42)},
      {.key = terminal, .local_port = 51734, .local_interface_guid = kTunnelGuid, .at = at(600)}};
  return s;
}

// The push writes each row as it is made: the same bytes as the view written whole.
TEST_F(ActivityViewTest, TheRowByRowWriterGivesTheViewsBytes) {
  struct Case {
    const char* name;
    std::optional<ActivitySnapshot> snapshot;
  };
  // The order matters. The first case needs a feed that has not been shown anything, and the last
  // leaves the rich snapshot in view for the golden check after the loop.
  const Case cases[] = {
      {"nothing in view", std::nullopt},
      {"an empty snapshot", ActivitySnapshot{}},
      {"the rich snapshot", rich_activity()},
  };
  fill();
  view.listed_services.replace({{.name = "Dnscache", .display_name = "DNS Client"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.snapshot) show(*c.snapshot);
    std::string whole;
    append_activity_page_view(whole, build());
    // Starts with a character already in the buffer, to show that the writer appends and neither
    // clears the string nor relies on it being empty.
    std::string streamed = "[";
    append_activity_page(streamed, view);
    EXPECT_EQ(streamed, "[" + whole);
  }
  std::string streamed;
  append_activity_page(streamed, view);
  // Compared with the same golden file as the test below, so the two writers cannot drift away
  // together without a failure here.
  EXPECT_EQ(streamed, golden("activity-view-rich.json"));
}

TEST_F(ActivityViewTest, ARichSnapshotIsShownByteForByte) {
  fill();
  // Needed to match the golden file, which is shared with the test above; without the list the
  // display name would fall back to "Dnscache".
  view.listed_services.replace({{.name = "Dnscache", .display_name = "DNS Client"}});
  show(rich_activity());
  std::string out;
  append_activity_page_view(out, build());
  EXPECT_EQ(out, golden("activity-view-rich.json"));
}

}  // namespace
}  // namespace pivane::core::testing::activity_views
