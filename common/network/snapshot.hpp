// The network snapshot: the machine's adapters with the route prefixes through each, and the
// queries the rules model asks of it. Capturing one from IP Helper belongs to the network
// model; here are the records and the identity lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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
bool adapter_identity_matches(const rules::AdapterIdentity& wanted, const NetworkAdapter& candidate);
// The GUID first, then the one adapter the name test picks (two matches: none).
const InterfaceInfo* find_adapter_for_identity(const NetworkSnapshot& snapshot, const rules::AdapterIdentity& wanted);

}  // namespace pivane::network
