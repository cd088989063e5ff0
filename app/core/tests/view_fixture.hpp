// One rich picture for the view tests: a PC with a cable, a Wi-Fi that is down, two tunnels
// that each carry all IPv4 traffic and a loopback; remembered names with a custom one and an
// adapter that is gone; rules of every group kind, two of them left out by the service; and
// activity of several decisions, one of them a tunnel sending through the other.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app.hpp"
#include "common/interface_registry.hpp"
#include "common/network/mirror.hpp"
#include "common/network/snapshot.hpp"
#include "common/pipe_records.hpp"
#include "common/rules/model.hpp"
#include "common/rules/tests/address_literals.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace pivane::core::testing {

// LUIDs as Windows builds them: the interface type above bit 48, the net index above bit 24.
inline constexpr std::uint64_t kEthernetLuid = (6ULL << 48) | (1ULL << 24);
// The parts do not overlap, so a bitwise or is enough to join them. The cable's value comes to
// 1688849877041152 in decimal.
inline constexpr std::uint64_t kWifiLuid = (71ULL << 48) | (2ULL << 24);
inline constexpr std::uint64_t kWorkVpnLuid = (53ULL << 48) | (4ULL << 24);
inline constexpr std::uint64_t kWireGuardLuid = (53ULL << 48) | (5ULL << 24);
// Shares net index 1 with the cable. Only the type part, 24 against 6, keeps the two LUIDs apart.
inline constexpr std::uint64_t kLoopbackLuid = (24ULL << 48) | (1ULL << 24);

// GUIDs as text, with braces and upper-case hex digits. rich_registry() uses these exact strings
// as map keys, while one record in rich_activity() carries the dock's in lower case.
inline constexpr std::string_view kEthernetGuid = "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}";
inline constexpr std::string_view kWifiGuid = "{A3D9F0B2-7C41-4B8E-8F6A-2E5D9C0B1A47}";
inline constexpr std::string_view kWorkVpnGuid = "{F0E1D2C3-B4A5-4968-8776-655443322110}";
inline constexpr std::string_view kWireGuardGuid = "{2C5A7E19-84D3-4F60-B1A2-9E8D7C6B5A43}";
inline constexpr std::string_view kLoopbackGuid = "{4F2B1C9E-0000-0000-0000-000000000001}";
// Remembered, but not in the snapshot: an unplugged dock.
inline constexpr std::string_view kDockGuid = "{9D8C7B6A-5F4E-4D3C-8B2A-1908F7E6D5C4}";

// Group ids of rich_rules().
inline constexpr std::uint32_t kCatchallGroup = 0;
// rich_status() names its left-out groups by these ids, and the golden test spells 3 and 4 out in
// the notes it expects, so renumbering here means changing that test as well.
inline constexpr std::uint32_t kSteamGroup = 1;
inline constexpr std::uint32_t kGamesGroup = 2;
inline constexpr std::uint32_t kAgentGroup = 3;
inline constexpr std::uint32_t kNotesGroup = 4;

using rules::testing::v4;
using rules::testing::v6;
// Takes the parsed value without a check of its own, so the literals passed here have to be
// well-formed prefixes.
inline rules::Ipv4Net net4(std::string_view text) { return rules::parse_ipv4_net(text).value(); }
inline rules::Ipv6Net net6(std::string_view text) { return rules::parse_ipv6_net(text).value(); }

// Sets the address and the preferred flag and nothing else, which is why it also serves for the
// VPN's fd00: address and for ::1.
inline network::Ipv6AddrInfo global6(std::string_view text) {
  return {.addr = v6(text), .preferred = true};
}

// Builds a new snapshot on each call. The covers_default flags are written by hand and not derived
// from the routes, so whoever edits a route list has to keep them in step. fill() and
// rich_status() both take the network from here, which makes the controller's own copy and the
// service's report agree.
inline network::NetworkSnapshot rich_network() {
  network::InterfaceInfo ethernet{
      .adapter = {.luid = kEthernetLuid,
                  .guid = std::string(kEthernetGuid),
                  .name = "Ethernet",
                  .description = "Intel(R) Ethernet Connection (17) I219-V",
                  .device_kind = "PCI",
                  .is_enabled = true,
                  .ipv4_addresses = {v4("192.168.1.23")},
                  .ipv6_addresses = {global6("2a02:8108:1240:3c00:5d1a:8c2f:11b4:7e29"),
                                     {.addr = v6("fe80::5d1a:8c2f:11b4:7e29"), .preferred = true}},
                  .adapter_type = network::AdapterType::Ethernet},
      .routes_v4 = {net4("0.0.0.0/0"), net4("192.168.1.0/24"), net4("203.0.113.7/32")},
      .routes_v6 = {net6("::/0"), net6("2a02:8108:1240:3c00::/64")},
      .covers_default_v4 = true,
      .covers_default_v6 = true};
  // Disabled and without routes, yet it still holds an address. Rules 9 and 10 target it: a target
  // that is in the snapshot but down, unlike the dock, which is not in the snapshot at all.
  network::InterfaceInfo wifi{.adapter = {.luid = kWifiLuid,
                                          .guid = std::string(kWifiGuid),
                                          .name = "Wi-Fi",
                                          .description = "Intel(R) Wi-Fi 6E AX211 160MHz",
                                          .device_kind = "PCI",
                                          .is_enabled = false,
                                          .ipv4_addresses = {v4("192.168.178.54")},
                                          .adapter_type = network::AdapterType::Wireless}};
  network::InterfaceInfo work_vpn{
      .adapter = {.luid = kWorkVpnLuid,
                  .guid = std::string(kWorkVpnGuid),
                  .name = "Work VPN",
                  .description = "Contoso VPN Virtual Adapter #2",
                  .device_kind = "ROOT",
                  .is_virtual = true,
                  .is_enabled = true,
                  .ipv4_addresses = {v4("10.8.0.17")},
                  .ipv6_addresses = {global6("fd00:8:0:1::17")},
                  .adapter_type = network::AdapterType::Virtual},
      .routes_v4 = {net4("0.0.0.0/1"), net4("128.0.0.0/1"), net4("10.8.0.0/24")},
      .routes_v6 = {net6("fd00:8:0:1::/64")},
      .covers_default_v4 = true};
  network::InterfaceInfo wireguard{.adapter = {.luid = kWireGuardLuid,
                                               .guid = std::string(kWireGuardGuid),
                                               .name = "wg-home",
                                               .description = "WireGuard Tunnel",
                                               .device_kind = "ROOT",
                                               .is_virtual = true,
                                               .is_enabled = true,
                                               .ipv4_addresses = {v4("100.96.4.2")},
                                               .adapter_type = network::AdapterType::Virtual},
                                   .routes_v4 = {net4("0.0.0.0/0"), net4("100.64.0.0/10")},
                                   .covers_default_v4 = true};
  // Stands in the snapshot only: rich_registry() has no entry for it and rich_mirror() no range,
  // and no rule targets it.
  network::InterfaceInfo loopback{.adapter = {.luid = kLoopbackLuid,
                                              .guid = std::string(kLoopbackGuid),
                                              .name = "Loopback Pseudo-Interface 1",
                                              .description = "Software Loopback Interface 1",
                                              .is_enabled = true,
                                              .ipv4_addresses = {v4("127.0.0.1")},
                                              .ipv6_addresses = {global6("::1")},
                                              .adapter_type = network::AdapterType::Loopback},
                                  .routes_v4 = {net4("127.0.0.0/8")},
                                  .routes_v6 = {net6("::1/128")}};
  // Three interfaces cover the IPv4 default, so the gateway has to be named: the VPN. For IPv6 the
  // cable is the only one that covers it. rich_mirror() repeats both choices as its default
  // targets.
  return {.interfaces = {ethernet, wifi, work_vpn, wireguard, loopback},
          .gateway_v4_luid = kWorkVpnLuid,
          .gateway_v6_luid = kEthernetLuid};
}

// The system's routes: the VPN's own network and its server's host route, the home network,
// the CGNAT range of the WireGuard peers, multicast; IPv4 defaults by the VPN, IPv6 by the
// cable.
inline network::ResolvedMirror rich_mirror() {
  auto range4 = [](std::string_view net, std::uint64_t luid) {
    const auto r = network::range_of_prefix(net4(net));
    return network::MirroredRange{r.lo, r.hi, luid};
  };
  auto range6 = [](std::string_view net, std::uint64_t luid) {
    const auto r = network::range_of_prefix(net6(net));
    return network::MirroredRange{r.lo, r.hi, luid};
  };
  return {.routes = {.v4 = {range4("10.8.0.0/24", kWorkVpnLuid),
                            range4("100.64.0.0/10", kWireGuardLuid),
                            range4("192.168.1.0/24", kEthernetLuid),
                            range4("203.0.113.7/32", kEthernetLuid),
                            range4("224.0.0.0/4", kEthernetLuid)},
                     .v6 = {range6("2a02:8108:1240:3c00::/64", kEthernetLuid),
                            range6("fd00:8:0:1::/64", kWorkVpnLuid)}},
          .default_target_v4 = kWorkVpnLuid,
          .default_target_v6 = kEthernetLuid};
}

// Each entry holds the remembered name, the custom name if there is one, and the time last seen.
// Only the cable has a custom name, so a view can be checked for both cases.
inline InterfaceRegistry rich_registry() {
  // About fourteen days before kRichNow; both count in steps of 100 ns.
  constexpr FileTime kSeen = 134'100'000'000'000'000ULL;
  InterfaceRegistry r;
  r.interfaces[std::string(kEthernetGuid)] = {"Ethernet", "Desk cable", kSeen};
  r.interfaces[std::string(kWifiGuid)] = {"Wi-Fi", std::nullopt, kSeen};
  r.interfaces[std::string(kWorkVpnGuid)] = {"Work VPN", std::nullopt, kSeen};
  r.interfaces[std::string(kWireGuardGuid)] = {"wg-home", std::nullopt, kSeen};
  // Last seen an hour before the others: 36'000'000'000 steps of 100 ns are 3600 seconds.
  r.interfaces[std::string(kDockGuid)] = {"USB Dock Ethernet", std::nullopt,
                                          kSeen - 36'000'000'000};
  return r;
}

// Finds the adapter in a new snapshot and returns its identity by value. A LUID that is not there
// gives an empty identity and no error, so a mistyped one would show up only as a rule with a
// blank target.
inline rules::AdapterIdentity identity_of(std::uint64_t luid) {
  // The temporary snapshot lives until the loop ends, because binding the range to its member
  // extends the life of the whole object. Going through a function that returns a reference into
  // it would not.
  for (const auto& i : rich_network().interfaces)
    if (i.adapter.luid == luid) return network::adapter_identity_of(i.adapter);
  return {};
}

// Written out by hand because identity_of() searches the snapshot, where the dock is missing, and
// would return an empty identity. The GUID and name are those of the dock's registry entry, so the
// adapter can still be recognised as a remembered one.
inline rules::AdapterIdentity dock_identity() {
  return {.guid = std::string(kDockGuid),
          .name = "USB Dock Ethernet",
          .description = "USB 3.0 Gigabit Ethernet Adapter",
          .device_kind = "USB"};
}

// Builds an enabled or disabled state into nothing: the flag keeps its default, and a caller who
// wants the rule off changes it afterwards. An empty target leaves that address family without an
// interface, as in rule 1, which names one for IPv4 alone.
inline rules::Rule divert_rule(std::uint32_t id, std::optional<std::string> name,
                               std::optional<rules::AdapterIdentity> target4,
                               std::optional<rules::AdapterIdentity> target6,
                               std::vector<rules::RuleMatchType> matches) {
  rules::DivertAction action{.matches = std::move(matches)};
  if (target4) action.target_interface_ipv4 = rules::TargetInterface{std::move(*target4)};
  if (target6) action.target_interface_ipv6 = rules::TargetInterface{std::move(*target6)};
  return {.id = id, .name = std::move(name), .action_type = std::move(action)};
}

// The catch-all group is stored first and still shows last.
inline rules::RulesConfig rich_rules() {
  using namespace rules;
  // Identities come from the same snapshot that the views see, so these targets match live
  // adapters field by field. Changing an adapter in rich_network() changes the rules with it.
  const AdapterIdentity ethernet = identity_of(kEthernetLuid);
  const AdapterIdentity wifi = identity_of(kWifiLuid);
  const AdapterIdentity vpn = identity_of(kWorkVpnLuid);
  const AdapterIdentity wireguard = identity_of(kWireGuardLuid);
  RulesConfig config;
  // Holds no rules, cannot be deleted, and matches whatever the other groups do not name.
  config.rule_groups.push_back({.id = kCatchallGroup,
                                .name = "All Other Apps",
                                .is_deletable = false,
                                .group_match_type = AllOtherApps{}});
  config.rule_groups.push_back(
      {.id = kSteamGroup,
       .group_match_type = AppPath{R"(C:\Program Files (x86)\Steam\steam.exe)"},
       .rules = {
           divert_rule(
               1, "Game servers", vpn, std::nullopt,
               {RemoteIpv4Subnet{net4("203.0.113.0/24")}, RemoteIpv4Address{v4("1.1.1.1")}}),
           divert_rule(
               2, std::nullopt, ethernet, ethernet,
               {RemoteIpv4Address{v4("192.168.1.5")}, RemoteIpv4Subnet{net4("10.0.0.0/8")}}),
           divert_rule(3, std::nullopt, vpn, std::nullopt,
                       {RemoteIpv6Subnet{net6("2001:db8::/32")}}),
           divert_rule(4, "Peers", wireguard, std::nullopt,
                       {RemoteIpv4Range{{v4("100.64.0.10"), v4("100.64.0.20")}}}),
           divert_rule(5, "Discovery", ethernet, std::nullopt,
                       {RemoteIpv4Address{v4("224.0.0.251")}}),
           divert_rule(6, "Dock printer", dock_identity(), std::nullopt,
                       {RemoteIpv4Subnet{net4("192.168.50.0/24")}}),
           divert_rule(7, std::nullopt, vpn, vpn, {AllOtherTraffic{}}),
           // A second catch-all, as an older file may hold: it is in force too.
           divert_rule(8, std::nullopt, ethernet, ethernet, {AllOtherTraffic{}}),
       }});
  // Both rules target the disabled Wi-Fi. Rule 9 is for IPv4 alone, rule 10 is a catch-all for
  // both families.
  RuleGroup games{.id = kGamesGroup,
                  .name = "Games",
                  .group_match_type = FolderPath{R"(D:\Games)"},
                  .rules = {divert_rule(9, std::nullopt, wifi, std::nullopt,
                                        {RemoteIpv4Address{v4("8.8.8.8")}}),
                            divert_rule(10, std::nullopt, wifi, wifi, {AllOtherTraffic{}})}};
  // Done before the group is moved into the config, after which `games` must not be read. Rule 9
  // is the only rule that is off.
  games.rules[0].enabled = false;
  config.rule_groups.push_back(std::move(games));
  // One of the two groups that rich_status() lists as left out, here because the service is
  // missing.
  config.rule_groups.push_back(
      {.id = kAgentGroup,
       .group_match_type = Service{"ContosoAgent", ""},
       .rules = {divert_rule(11, std::nullopt, ethernet, ethernet, {AllOtherTraffic{}})}});
  config.rule_groups.push_back(
      {.id = kNotesGroup,
       .group_match_type = PackagedApp{"Contoso.Notes_8wekyb3d8bbwe", "Contoso Notes"},
       .rules = {divert_rule(12, std::nullopt, wireguard, std::nullopt,
                             {RemoteIpv4Address{v4("1.0.0.1")}})}});
  return config;
}

// The activity times and the time the rules were applied are counted back from here, and the
// golden test stops its clock at this value. If the two differed, ages in the expected files would
// shift.
inline constexpr FileTime kRichNow = 134'112'345'670'000'000ULL;

// What a healthy service reports: driver installed and running, enforcement up, and rules applied
// 60 seconds ago (600'000'000 steps of 100 ns). The left-out ids have to be groups of
// rich_rules(), or no card could carry the note.
inline records::StatusSnapshot rich_status() {
  return {.driver = {.installed = true, .running = true},
          .rules = records::RulesApplied{kRichNow - 600'000'000},
          .enforcement = records::EnforcementUp{},
          .network = rich_network(),
          .mirror = rich_mirror(),
          .left_out = {{kAgentGroup, records::LeftOutReason::ServiceMissing},
                       {kNotesGroup, records::LeftOutReason::ProgramMissing}}};
}

// Eight records, and entries made from five of them. The rule ids refer to rich_rules(), whose
// rules run from 1 to 12; the two records with 1099 therefore belong to no rule listed there.
inline records::ActivitySnapshot rich_activity() {
  using records::Decision;
  constexpr std::string_view kSteam = R"(C:\Program Files (x86)\Steam\steam.exe)";
  constexpr std::string_view kEdge =
      R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
  // `via` is the local address the traffic left from. It is empty for the blocked, reset and
  // on-target records.
  auto key = [](std::uint32_t rule, std::string_view process, std::string protocol,
                std::optional<std::string> remote, std::uint16_t port, Decision decision,
                std::optional<std::string> via) {
    return records::RecordKey{.rule_id = rule,
                              .process = std::string(process),
                              .protocol = std::move(protocol),
                              .remote_ip = std::move(remote),
                              .remote_port = port,
                              .decision = decision,
                              .via = std::move(via)};
  };
  // First seen is set 5 seconds before last seen, whatever the count.
  auto record = [](records::RecordKey k, FileTime last, std::uint32_t count) {
    return records::ActivityRecord{
        .key = std::move(k), .first_seen = last - 50'000'000, .last_seen = last, .count = count};
  };
  // Newest first, from a second to two hours old.
  records::ActivityRecord redirect =
      record(key(1, kSteam, "TCP", "1.1.1.1", 443, Decision::Redirect, "10.8.0.17"),
             kRichNow - 10'000'000, 3);
  redirect.local_interface_guid = std::string(kWorkVpnGuid);
  redirect.local_port = 50122;
  records::ActivityRecord blocked =
      record(key(3, kSteam, "TCP", "2001:db8::5", 443, Decision::Block, std::nullopt),
             kRichNow - 120'000'000, 1);
  blocked.warning = records::RecordWarning{records::WarningKind::RedirectInjectFailed, -1073741823};
  // The VPN's own client sending through the other tunnel: the tunnels loop.
  records::ActivityRecord looping =
      record(key(7, R"(C:\Program Files\Contoso VPN\vpnclient.exe)", "UDP", "162.159.192.1", 2408,
                 Decision::PktInfo, "100.96.4.2"),
             kRichNow - 450'000'000, 12);
  looping.sender_stated_source = true;
  looping.local_interface_guid = std::string(kWireGuardGuid);
  records::ActivityRecord system_routed =
      record(key(1099, kEdge, "TCP", "203.0.113.7", 443, Decision::SystemRouted, "192.168.1.23"),
             kRichNow - 1'800'000'000, 5);
  // By the dock that is gone, its GUID in lower case: its rule has no live target.
  records::ActivityRecord on_target =
      record(key(6, kSteam, "TCP", "192.168.50.20", 9100, Decision::OnTarget, std::nullopt),
             kRichNow - 6'000'000'000, 1);
  // The registry key is in upper case, so a lookup that minds case would fail to find the dock's
  // name.
  on_target.local_interface_guid = text::to_ascii_lower(kDockGuid);
  // A service's lookup from an address no interface holds.
  records::ActivityRecord app_source = record(key(1099, R"(C:\Windows\System32\svchost.exe)", "UDP",
                                                  "9.9.9.9", 53, Decision::AppSource, "10.99.0.5"),
                                              kRichNow - 12'000'000'000, 4);
  // Set afterwards because the key helper has no parameter for a service.
  app_source.key.service = "Dnscache";
  // Left by the cable while its rule names the Wi-Fi.
  records::ActivityRecord reset = record(
      key(9, R"(D:\Games\Racer\racer.exe)", "TCP", "8.8.8.8", 443, Decision::Reset, std::nullopt),
      kRichNow - 35'990'000'000, 1);
  // At 3599 seconds this record is one second short of an hour, just below the point where an age
  // could turn from minutes to hours.
  reset.local_interface_guid = std::string(kEthernetGuid);
  records::ActivityRecord incoming =
      record(key(2, kSteam, "TCP", "192.168.1.5", 27036, Decision::Incoming, "192.168.1.23"),
             kRichNow - 72'000'000'000, 2);
  incoming.local_port = 27036;
  incoming.local_interface_guid = std::string(kEthernetGuid);

  // Copies from a record what a single event shares with it and adds its own time. The count and
  // the first and last times stay behind, since they sum up several events.
  auto entry = [](const records::ActivityRecord& r, FileTime at) {
    return records::ActivityEntry{.key = r.key,
                                  .local_port = r.local_port,
                                  .local_interface_guid = r.local_interface_guid,
                                  .sender_stated_source = r.sender_stated_source,
                                  .warning = r.warning,
                                  .at = at};
  };
  // The redirect gives two entries, at its last and its first time, so one key appears twice here
  // but once among the records. The system-routed, app-source and reset records have no entry.
  return {.records = {redirect, blocked, looping, system_routed, on_target, app_source, reset,
                      incoming},
          .entries = {entry(redirect, redirect.last_seen), entry(blocked, blocked.last_seen),
                      entry(looping, looping.last_seen), entry(redirect, redirect.first_seen),
                      entry(on_target, on_target.last_seen), entry(incoming, incoming.last_seen)}};
}

// Puts the whole picture into a controller that is built but not started: connected, with
// the activity in view.
inline void fill(AppController& app) {
  {
    // Each lock lives in its own block, so neither mutex is still held when the monitor and the
    // feed are called below.
    std::lock_guard lock(app.rules_config->mutex);
    app.rules_config->config = rich_rules();
  }
  {
    std::lock_guard lock(app.known_network->mutex);
    app.known_network->network = rich_network();
    app.known_network->mirror = rich_mirror();
    app.known_network->registry = rich_registry();
  }
  // This is what makes the link connected. It carries the same network and mirror as were stored
  // above.
  app.service_monitor->status_received(rich_status());
  app.activity_feed->set_latest(rich_activity());
  // Called for its effect on the feed, and after set_latest(), so that the fixture's activity is
  // what it takes.
  app.activity_feed->take_changed_activity();
}

}  // namespace pivane::core::testing
