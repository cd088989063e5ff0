/*
 * Builds small in-memory network interfaces and checks which source address, interface or gateway
 * the snapshot queries select, then compares the JSON form of a snapshot character by character.
 * The helpers turn address and route text into interface records, so the tests need nothing from
 * the machine's real adapters. Tests that need several interfaces, or a particular identifier,
 * overwrite the shared default LUID after construction. Most negative cases keep one condition
 * satisfied, such as a default route, and break another, such as a usable address.
 */
#include "common/network/snapshot.hpp"

#include <gtest/gtest.h>

#include "common/network/range_algebra.hpp"

namespace pivane::network {
namespace {

using rules::parse_ipv4;
using rules::parse_ipv4_net;
using rules::parse_ipv6;
using rules::parse_ipv6_net;

// The 12 is the scope id given to every address, global ones included, and the JSON test expects
// it literally. The parse result is dereferenced unchecked, so the text must be a valid address.
Ipv6AddrInfo v6(const char* text, bool preferred = true, bool temporary = false) {
  return {*parse_ipv6(text), 12, preferred, temporary};
}
u128 value(const char* text) { return parse_ipv6(text)->to_u128(); }

// The coverage flags are derived from the routes here, once. A test that edits the routes
// afterwards must recompute them, or the queries see stale flags.
InterfaceInfo interface_with(std::vector<const char*> v4s, std::vector<Ipv6AddrInfo> v6s,
                             std::vector<const char*> routes4, std::vector<const char*> routes6,
                             bool enabled = true) {
  InterfaceInfo i;
  i.adapter.luid = 19984723380011008ULL;
  i.adapter.is_enabled = enabled;
  for (auto a : v4s) i.adapter.ipv4_addresses.push_back(*parse_ipv4(a));
  i.adapter.ipv6_addresses = std::move(v6s);
  for (auto r : routes4) i.routes_v4.push_back(*parse_ipv4_net(r));
  for (auto r : routes6) i.routes_v6.push_back(*parse_ipv6_net(r));
  i.covers_default_v4 = ipv4_prefixes_cover_all(i.routes_v4);
  i.covers_default_v6 = ipv6_prefixes_cover_all(i.routes_v6);
  return i;
}

// In `both`, 2001:db8::1 is temporary and 2001:db8::2 is not preferred, so the lowest eligible
// global address is 2001:db8::3, ahead of 2001:db8::9. Listing the higher address first shows that
// list order does not decide.
TEST(SnapshotQueries, PickIpv6SourceAddress) {
  const auto both =
      interface_with({},
                     {v6("fe80::9"), v6("fe80::2"), v6("fd00::5"), v6("2001:db8::9"),
                      v6("2001:db8::3"), v6("2001:db8::1", true, true), v6("2001:db8::2", false)},
                     {}, {"::/0"});
  const auto link_only =
      interface_with({}, {v6("fe80::7"), v6("2001:db8::1", true, true)}, {}, {"::/0"});
  const auto unique_local = interface_with({}, {v6("fe80::7"), v6("fd00::1")}, {}, {"::/0"});
  struct Case {
    const InterfaceInfo* info;
    const char* destination;
    // Empty means that no address may be picked.
    std::optional<const char*> source;
  };
  const Case cases[] = {
      {&both, "fe80::1", "fe80::2"},  // link-local toward link-local, even with a global one
      {&both, "2001:db8::77", "2001:db8::3"},  // global before unique-local, lowest of equals
      {&unique_local, "2001:db8::1", "fd00::1"},
      {&link_only, "2001:db8::77", std::nullopt},  // temporary addresses take no part
      {&link_only, "ff02::1", "fe80::7"},          // multicast may use a link-local source
      {&both, "ff02::1", "2001:db8::3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto picked = pick_ipv6_address(*c.info, value(c.destination), value(c.destination));
    if (c.source)
      EXPECT_EQ(picked, parse_ipv6(*c.source));
    else
      EXPECT_EQ(picked, std::nullopt);
  }
  // The copy keeps all its addresses and routes, so the disabled flag is what must empty the
  // result.
  auto down = both;
  down.adapter.is_enabled = false;
  EXPECT_EQ(usable_ipv6_source_address(down, value("2001:db8::1"), value("2001:db8::1")),
            std::nullopt);
}

TEST(SnapshotQueries, UsableAddressesAndWhatAnInterfaceCarries) {
  const auto apipa = interface_with({"169.254.10.20"}, {}, {"0.0.0.0/0"}, {});
  const auto lan =
      interface_with({"127.0.0.1", "192.168.1.5"}, {}, {"0.0.0.0/1", "128.0.0.0/1"}, {});
  const auto v6_link_temp =
      interface_with({}, {v6("fe80::1"), v6("2001:db8::1", true, true)}, {}, {"::/0"});
  const auto off = interface_with({"192.168.1.5"}, {}, {"0.0.0.0/0"}, {}, false);
  EXPECT_FALSE(adapter_has_usable_ipv4(apipa));
  EXPECT_FALSE(interface_carries_default_v4(apipa));
  EXPECT_TRUE(interface_carries_default_v4(lan));
  EXPECT_FALSE(adapter_has_usable_ipv6(v6_link_temp));
  EXPECT_FALSE(interface_carries_default_v6(v6_link_temp));
  EXPECT_FALSE(interface_carries_match(v6_link_temp, rules::AllOtherTraffic{}));
  EXPECT_FALSE(interface_carries_match(off, rules::AllOtherTraffic{}));
  EXPECT_TRUE(interface_carries_match(lan, rules::AllOtherTraffic{}));
  EXPECT_TRUE(interface_carries_match(lan, rules::RemoteIpv4Subnet{*parse_ipv4_net("10.0.0.0/8")}));
  EXPECT_FALSE(interface_carries_match(apipa, rules::RemoteIpv4Address{*parse_ipv4("8.8.8.8")}));
  const auto partial = interface_with({"10.8.0.2"}, {}, {"10.8.0.0/24"}, {});
  EXPECT_TRUE(interface_carries_match(
      partial, rules::RemoteIpv4Range{{*parse_ipv4("10.8.0.1"), *parse_ipv4("10.8.0.9")}}));
  EXPECT_FALSE(
      interface_carries_match(partial, rules::RemoteIpv4Subnet{*parse_ipv4_net("10.8.0.0/23")}));
  // 2001:db8:1::/48 lies inside the /32 route, while 2001:db9::1 falls just past its end.
  const auto global6 = interface_with({}, {v6("2001:db8::5")}, {}, {"2001:db8::/32"});
  EXPECT_TRUE(interface_carries_match(global6,
                                      rules::RemoteIpv6Subnet{*parse_ipv6_net("2001:db8:1::/48")}));
  EXPECT_FALSE(
      interface_carries_match(global6, rules::RemoteIpv6Address{*parse_ipv6("2001:db9::1")}));
}

TEST(SnapshotQueries, FindInterfaceForAddressAndGateways) {
  NetworkSnapshot s;
  s.interfaces.push_back(interface_with({"192.168.1.5"}, {v6("2001:db8::5")}, {}, {}));
  s.interfaces[0].adapter.luid = 7;
  EXPECT_EQ(find_interface_for_address(s, *parse_ipv4("192.168.1.5")), 7u);
  // An IPv4-mapped IPv6 address must find the interface holding the plain IPv4 one.
  EXPECT_EQ(find_interface_for_address(s, *parse_ipv6("::ffff:192.168.1.5")), 7u);
  EXPECT_EQ(find_interface_for_address(s, *parse_ipv6("2001:db8::5")), 7u);
  EXPECT_EQ(find_interface_for_address(s, *parse_ipv4("192.168.1.6")), std::nullopt);

  // A down interface that covers the default is passed over for the next one that qualifies.
  NetworkSnapshot g;
  g.interfaces.push_back(interface_with({"192.168.1.5"}, {}, {"0.0.0.0/0"}, {}, false));
  g.interfaces.push_back(interface_with({"10.0.0.5"}, {}, {"0.0.0.0/0"}, {}));
  // Both interfaces start with the same LUID from the helper, so distinct values are needed to
  // tell which one was chosen.
  g.interfaces[0].adapter.luid = 1;
  g.interfaces[1].adapter.luid = 2;
  EXPECT_EQ(choose_gateway(g, false), 2u);
  // Neither interface has an IPv6 address or route, so the IPv6 choice is empty.
  EXPECT_EQ(choose_gateway(g, true), std::nullopt);
}

TEST(SnapshotJson, WritesTheRecordsInOrderWithExactLuids) {
  NetworkSnapshot s;
  InterfaceInfo i = interface_with({"192.168.1.5"}, {v6("fe80::1", true, false)},
                                   {"192.168.1.0/24"}, {"fe80::/64"});
  i.adapter.guid = "{G}";
  // The embedded quotes check that strings are escaped in the output.
  i.adapter.name = "Wi-Fi \"2\"";
  i.adapter.description = "Intel";
  i.adapter.device_kind = "PCI";
  i.adapter.adapter_type = AdapterType::Wireless;
  s.interfaces.push_back(i);
  // The value exceeds 2^53 and must appear as plain integer digits. The IPv4 gateway stays unset
  // and is written as null, not omitted.
  s.gateway_v6_luid = 19984723380011008ULL;
  EXPECT_EQ(
      network_snapshot_json(s),
      R"({"interfaces":[{"adapter":{"luid":19984723380011008,"guid":"{G}","name":"Wi-Fi \"2\"",)"
      R"("description":"Intel","device_kind":"PCI","is_virtual":false,"is_enabled":true,)"
      R"("ipv4_addresses":["192.168.1.5"],"ipv6_addresses":[{"addr":"fe80::1","scope_id":12,)"
      R"("preferred":true,"temporary":false}],"adapter_type":"Wireless"},"routes_v4":["192.168.1.0/24"],)"
      R"("routes_v6":["fe80::/64"],"covers_default_v4":false,"covers_default_v6":false}],)"
      R"("gateway_v4_luid":null,"gateway_v6_luid":19984723380011008})");
}

}  // namespace
}  // namespace pivane::network
