// The network snapshot: the machine's adapters with the route prefixes through each, and the
// queries the rules model asks of it. Capturing one from IP Helper belongs to the network
// model; here are the records and the identity lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/rules/address.hpp"
#include "common/rules/model.hpp"

namespace pivane::network {

enum class AdapterType { Ethernet, Wireless, Virtual, Loopback, Other };

struct Ipv6AddrInfo {
  rules::Ipv6Addr addr;
  std::uint32_t scope_id = 0;
  bool preferred = false;
  bool temporary = false;
  bool operator==(const Ipv6AddrInfo&) const = default;
};

struct NetworkAdapter {
  std::uint64_t luid = 0;
  std::string guid;
  std::string name;
  std::string description;
  std::string device_kind;
  bool is_virtual = false;
  bool is_enabled = false;
  std::vector<rules::Ipv4Addr> ipv4_addresses;
  std::vector<Ipv6AddrInfo> ipv6_addresses;
  AdapterType adapter_type = AdapterType::Other;
  bool operator==(const NetworkAdapter&) const = default;
};

using Ipv4Prefix = rules::Ipv4Net;
using Ipv6Prefix = rules::Ipv6Net;

struct InterfaceInfo {
  NetworkAdapter adapter;
  std::vector<Ipv4Prefix> routes_v4;
  std::vector<Ipv6Prefix> routes_v6;
  bool covers_default_v4 = false;
  bool covers_default_v6 = false;
  bool operator==(const InterfaceInfo&) const = default;
};

struct NetworkSnapshot {
  std::vector<InterfaceInfo> interfaces;
  std::optional<std::uint64_t> gateway_v4_luid;
  std::optional<std::uint64_t> gateway_v6_luid;
  bool operator==(const NetworkSnapshot&) const = default;
};

// Captures the live network; the error's text is the network model's display text.
using CaptureNetwork = std::function<Result<NetworkSnapshot>()>;

rules::AdapterIdentity adapter_identity_of(const NetworkAdapter& adapter);
const InterfaceInfo* find_adapter_by_luid(const NetworkSnapshot& snapshot, std::uint64_t luid);
// The first interface whose GUID equals the text ignoring ASCII case; none for "".
const InterfaceInfo* find_adapter_by_guid(const NetworkSnapshot& snapshot, std::string_view guid);
// The name test (with description and device kind unless both are empty) that the lookup
// by identity falls back to; the GUID takes no part.
bool adapter_identity_matches(const rules::AdapterIdentity& wanted,
                              const NetworkAdapter& candidate);
// The GUID first, then the one adapter the name test picks (two matches: none).
const InterfaceInfo* find_adapter_for_identity(const NetworkSnapshot& snapshot,
                                               const rules::AdapterIdentity& wanted);

using IpAddress = std::variant<rules::Ipv4Addr, rules::Ipv6Addr>;
// An IPv4 address, else an IPv6 address, in its usual text; none for anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The first interface holding the address (an IPv4-mapped IPv6 address is looked up as IPv4).
std::optional<std::uint64_t> find_interface_for_address(const NetworkSnapshot& snapshot,
                                                        const IpAddress& address);
// Not 127/8, not 169.254/16, not 0.0.0.0.
bool is_usable_ipv4(rules::Ipv4Addr a);
// Preferred, not temporary, outside fe80::/10.
bool is_usable_ipv6(const Ipv6AddrInfo& a);
bool adapter_has_usable_ipv4(const InterfaceInfo& i);
bool adapter_has_usable_ipv6(const InterfaceInfo& i);
bool interface_carries_default_v4(const InterfaceInfo& i);
bool interface_carries_default_v6(const InterfaceInfo& i);
bool interface_carries_match(const InterfaceInfo& i, const rules::RuleMatchType& match);
// The source address toward a destination range (lo, hi as 128-bit values).
std::optional<rules::Ipv6Addr> pick_ipv6_address(const InterfaceInfo& i, unsigned __int128 lo,
                                                 unsigned __int128 hi);
std::optional<rules::Ipv6Addr> usable_ipv6_source_address(const InterfaceInfo& i,
                                                          unsigned __int128 lo,
                                                          unsigned __int128 hi);

// The interface that carries a family's default traffic: of the enabled interfaces with a
// usable address whose routes cover the whole family, the one whose covering routes are the
// most specific (as the routing table prefers longer prefixes), the first of equals.
std::optional<std::uint64_t> choose_gateway(const NetworkSnapshot& snapshot, bool ipv6);
// Builds the snapshot from adapters and their route prefixes.
NetworkSnapshot build_snapshot(std::vector<NetworkAdapter> adapters,
                               const std::map<std::uint64_t, std::vector<Ipv4Prefix>>& v4,
                               const std::map<std::uint64_t, std::vector<Ipv6Prefix>>& v6);

std::string_view adapter_type_name(AdapterType t);  // "Ethernet", "Wireless", ...
// The compact JSON form the status pipe carries; LUIDs as plain unsigned numbers.
std::string network_snapshot_json(const NetworkSnapshot& snapshot);

}  // namespace pivane::network
