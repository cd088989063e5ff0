/*
 * Joins adapters with their route prefixes into a snapshot, then answers which interface holds an
 * address, can carry a destination, or serves as a family's gateway. Prefixes are turned into
 * 128-bit ranges, so coverage becomes interval arithmetic. build_snapshot has to fill each
 * interface's routes, coverage flags and adapter before choose_gateway runs, because that choice
 * reads all three. The find_adapter lookups return pointers into the snapshot's interface vector,
 * which stay valid only while that vector is alive and unchanged.
 */
#include "common/network/snapshot.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/json.hpp"
#include "common/network/range_algebra.hpp"
#include "common/text.hpp"

namespace pivane::network {
namespace {

using text::equals_ascii_ci;

}  // namespace

rules::AdapterIdentity adapter_identity_of(const NetworkAdapter& adapter) {
  return {adapter.guid, adapter.name, adapter.description, adapter.device_kind};
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = rules::parse_ipv4(text)) return *v4;
  if (auto v6 = rules::parse_ipv6(text)) return *v6;
  return std::nullopt;
}

const InterfaceInfo* find_adapter_by_luid(const NetworkSnapshot& snapshot, std::uint64_t luid) {
  for (const auto& i : snapshot.interfaces)
    if (i.adapter.luid == luid) return &i;
  return nullptr;
}

const InterfaceInfo* find_adapter_by_guid(const NetworkSnapshot& snapshot, std::string_view guid) {
  // Adapters can carry an empty GUID themselves, so without this test "" would match the first of
  // them.
  if (guid.empty()) return nullptr;
  for (const auto& i : snapshot.interfaces)
    if (equals_ascii_ci(i.adapter.guid, guid)) return &i;
  return nullptr;
}

bool adapter_identity_matches(const rules::AdapterIdentity& wanted,
                              const NetworkAdapter& candidate) {
  // An identity without a name matches nothing here, even a candidate whose name is empty too.
  if (wanted.name.empty() || !equals_ascii_ci(wanted.name, candidate.name)) return false;
  // The name alone decides only when both other fields are empty. With one of them set, both are
  // compared: a wanted kind "PCI" with an empty description refuses a candidate described as
  // "Intel NIC".
  if (wanted.description.empty() && wanted.device_kind.empty()) return true;
  return equals_ascii_ci(wanted.description, candidate.description) &&
         equals_ascii_ci(wanted.device_kind, candidate.device_kind);
}

const InterfaceInfo* find_adapter_for_identity(const NetworkSnapshot& snapshot,
                                               const rules::AdapterIdentity& wanted) {
  // A GUID hit wins even if the name has changed since; a miss falls through to the name test, so
  // an adapter that came back under a new GUID can still be found.
  if (const InterfaceInfo* by_guid = find_adapter_by_guid(snapshot, wanted.guid)) return by_guid;
  const InterfaceInfo* found = nullptr;
  // The loop cannot stop at the first hit, since a second one turns the answer into none.
  for (const auto& i : snapshot.interfaces) {
    if (!adapter_identity_matches(wanted, i.adapter)) continue;
    if (found) return nullptr;  // ambiguous
    found = &i;
  }
  return found;
}

}  // namespace pivane::network

namespace pivane::network {
namespace {

using u128 = unsigned __int128;

// Bounds for comparing destination ranges: fe80:: begins link-local, fec0:: is the first address
// past it, and ff00:: begins multicast. The shift puts the 16-bit group at the top of the value.
const u128 kFe80 = u128{0xFE80} << 112;
const u128 kFec0 = u128{0xFEC0} << 112;
const u128 kFf00 = u128{0xFF00} << 112;

// Shifting by 118 leaves the top ten bits: febf::1 gives 0x3FA like fe80::, while fec0:: gives
// 0x3FB.
bool is_link_local(const rules::Ipv6Addr& a) { return (a.to_u128() >> 118) == (u128{0xFE80} >> 6); }
// The mask drops the lowest bit of the first byte, so both fc and fd match.
bool is_unique_local(const rules::Ipv6Addr& a) { return (a.bytes[0] & 0xFE) == 0xFC; }
int scope_class(const rules::Ipv6Addr& a) {
  return is_link_local(a) ? 0 : is_unique_local(a) ? 1 : 2;
}

// The lowest over the address space of the longest route prefix that holds each address; the
// routing table sends an address along its longest matching prefix, so of two interfaces that
// both cover the family, the one with the higher value wins wherever no specific route decides.
template <class Prefix>
int default_depth(const std::vector<Prefix>& prefixes) {
  std::vector<std::tuple<u128, int, int>> events;  // position, +1 start / -1 end, length
  constexpr bool v4 = std::is_same_v<Prefix, Ipv4Prefix>;
  for (const auto& p : prefixes) {
    AddressRange r = range_of_prefix(p);
    events.emplace_back(r.lo, +1, p.prefix);
    // A prefix that reaches the family's top gets no end event. For IPv6, hi + 1 would wrap to 0
    // and close the prefix before it opened.
    if (r.hi != (v4 ? kIpv4Top : kIpv6Top)) events.emplace_back(r.hi + 1, -1, p.prefix);
  }
  // Ties may fall in any order: a prefix ends above its own start, so its length is already in the
  // set when the end is handled.
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::multiset<int> active;
  int lowest = 129;
  for (std::size_t i = 0; i < events.size();) {
    const u128 at = std::get<0>(events[i]);
    for (; i < events.size() && std::get<0>(events[i]) == at; ++i) {
      if (std::get<1>(events[i]) > 0)
        active.insert(std::get<2>(events[i]));
      else
        active.erase(active.find(std::get<2>(events[i])));
    }
    // The last element is the longest prefix open here. An empty set is a gap and is skipped, so
    // callers check coverage first.
    if (!active.empty()) lowest = std::min(lowest, *active.rbegin());
  }
  return lowest;
}

void append_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

void append_string(std::string& out, std::string_view s) { json::append_quoted(out, s); }

void append_optional(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v)
    append_u64(out, *v);
  else
    out += "null";
}

}  // namespace

bool is_usable_ipv4(rules::Ipv4Addr a) {
  return (a.value >> 24) != 127 && (a.value >> 16) != 0xA9FE && a.value != 0;
}

bool is_usable_ipv6(const Ipv6AddrInfo& a) {
  return a.preferred && !a.temporary && !is_link_local(a.addr);
}

bool adapter_has_usable_ipv4(const InterfaceInfo& i) {
  return i.adapter.is_enabled && std::any_of(i.adapter.ipv4_addresses.begin(),
                                             i.adapter.ipv4_addresses.end(), is_usable_ipv4);
}
bool adapter_has_usable_ipv6(const InterfaceInfo& i) {
  return i.adapter.is_enabled && std::any_of(i.adapter.ipv6_addresses.begin(),
                                             i.adapter.ipv6_addresses.end(), is_usable_ipv6);
}
bool interface_carries_default_v4(const InterfaceInfo& i) {
  return adapter_has_usable_ipv4(i) && i.covers_default_v4;
}
bool interface_carries_default_v6(const InterfaceInfo& i) {
  return adapter_has_usable_ipv6(i) && i.covers_default_v6;
}

std::optional<std::uint64_t> find_interface_for_address(const NetworkSnapshot& snapshot,
                                                        const IpAddress& address) {
  if (const auto* v6 = std::get_if<rules::Ipv6Addr>(&address)) {
    // The recursion goes one level deep, as the unwrapped address is IPv4. The IPv6 lists are not
    // consulted for a mapped address.
    if (v6->is_ipv4_mapped()) return find_interface_for_address(snapshot, v6->mapped_ipv4());
    for (const auto& i : snapshot.interfaces)
      for (const auto& a : i.adapter.ipv6_addresses)
        if (a.addr == *v6) return i.adapter.luid;
    return std::nullopt;
  }
  const auto v4 = std::get<rules::Ipv4Addr>(address);
  // Disabled interfaces are searched as well.
  for (const auto& i : snapshot.interfaces)
    for (const auto& a : i.adapter.ipv4_addresses)
      if (a == v4) return i.adapter.luid;
  return std::nullopt;
}

// With preferred fe80::5, fd00::7, 2001:db8::2 and 2001:db8::1, a global destination gets
// 2001:db8::1 and fe80::1 gets fe80::5. Multicast ff02::1 also gets 2001:db8::1, since link-local
// is its last resort.
std::optional<rules::Ipv6Addr> pick_ipv6_address(const InterfaceInfo& i, u128 lo, u128 hi) {
  std::optional<rules::Ipv6Addr> lowest_link_local, best;
  for (const auto& a : i.adapter.ipv6_addresses) {
    if (!a.preferred || a.temporary) continue;
    if (is_link_local(a.addr)) {
      if (!lowest_link_local || a.addr < *lowest_link_local) lowest_link_local = a.addr;
      continue;
    }
    if (!best || scope_class(a.addr) > scope_class(*best) ||
        (scope_class(a.addr) == scope_class(*best) && a.addr < *best))
      best = a.addr;
  }
  // 1. A destination wholly in fe80::/10 takes a link-local source.
  if (lo >= kFe80 && hi < kFec0) return lowest_link_local;
  // 2. Otherwise the widest scope, then the lowest address.
  if (best) return best;
  // 3. Multicast may still go out from a link-local source.
  if (lo >= kFf00) return lowest_link_local;
  // A link-local address alone cannot serve ::/0: lo is 0, so neither the fe80::/10 test nor the
  // multicast test holds.
  return std::nullopt;
}

std::optional<rules::Ipv6Addr> usable_ipv6_source_address(const InterfaceInfo& i, u128 lo,
                                                          u128 hi) {
  // pick_ipv6_address does not look at the enabled state, so it is tested here.
  if (!i.adapter.is_enabled) return std::nullopt;
  return pick_ipv6_address(i, lo, hi);
}

bool interface_carries_match(const InterfaceInfo& i, const rules::RuleMatchType& match) {
  if (!i.adapter.is_enabled) return false;
  auto r = range_of_match(match);
  // For all traffic, carrying the default of one family is enough.
  if (!r) return interface_carries_default_v4(i) || interface_carries_default_v6(i);
  if (r->family == Family::Ipv4) {
    std::vector<AddressRange> routes;
    for (const auto& p : i.routes_v4) routes.push_back(range_of_prefix(p));
    return adapter_has_usable_ipv4(i) && ranges_cover(routes, r->range.lo, r->range.hi);
  }
  std::vector<AddressRange> routes;
  for (const auto& p : i.routes_v6) routes.push_back(range_of_prefix(p));
  // The source is picked for this very range, so an interface with only a link-local address can
  // carry fe80::/64 although it never carries the IPv6 default.
  return pick_ipv6_address(i, r->range.lo, r->range.hi).has_value() &&
         ranges_cover(routes, r->range.lo, r->range.hi);
}

std::optional<std::uint64_t> choose_gateway(const NetworkSnapshot& snapshot, bool ipv6) {
  std::optional<std::uint64_t> chosen;
  int chosen_depth = -1;
  for (const auto& i : snapshot.interfaces) {
    if (!(ipv6 ? interface_carries_default_v6(i) : interface_carries_default_v4(i))) continue;
    const int depth = ipv6 ? default_depth(i.routes_v6) : default_depth(i.routes_v4);
    if (depth > chosen_depth) {
      chosen = i.adapter.luid;
      chosen_depth = depth;
    }
  }
  return chosen;
}

NetworkSnapshot build_snapshot(std::vector<NetworkAdapter> adapters,
                               const std::map<std::uint64_t, std::vector<Ipv4Prefix>>& v4,
                               const std::map<std::uint64_t, std::vector<Ipv6Prefix>>& v6) {
  NetworkSnapshot s;
  for (auto& a : adapters) {
    InterfaceInfo info;
    // Routes are joined by LUID; entries for a LUID without an adapter are dropped, and an adapter
    // without entries keeps empty lists.
    if (auto it = v4.find(a.luid); it != v4.end()) info.routes_v4 = it->second;
    if (auto it = v6.find(a.luid); it != v6.end()) info.routes_v6 = it->second;
    info.covers_default_v4 = ipv4_prefixes_cover_all(info.routes_v4);
    info.covers_default_v6 = ipv6_prefixes_cover_all(info.routes_v6);
    info.adapter = std::move(a);
    s.interfaces.push_back(std::move(info));
  }
  s.gateway_v4_luid = choose_gateway(s, false);
  s.gateway_v6_luid = choose_gateway(s, true);
  return s;
}

std::string_view adapter_type_name(AdapterType t) {
  switch (t) {
    case AdapterType::Ethernet:
      return "Ethernet";
    case AdapterType::Wireless:
      return "Wireless";
    case AdapterType::Virtual:
      return "Virtual";
    case AdapterType::Loopback:
      return "Loopback";
    case AdapterType::Other:
      return "Other";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "Other";
}

// Texts go through append_string for quoting, while LUIDs are bare numbers: a reader needs full
// 64-bit integers, as 19984723380011008 already exceeds 2^53.
std::string network_snapshot_json(const NetworkSnapshot& s) {
  std::string out = "{\"interfaces\":[";
  for (std::size_t n = 0; n < s.interfaces.size(); ++n) {
    const auto& i = s.interfaces[n];
    const auto& a = i.adapter;
    if (n) out += ',';
    out += "{\"adapter\":{\"luid\":";
    append_u64(out, a.luid);
    out += ",\"guid\":";
    append_string(out, a.guid);
    out += ",\"name\":";
    append_string(out, a.name);
    out += ",\"description\":";
    append_string(out, a.description);
    out += ",\"device_kind\":";
    append_string(out, a.device_kind);
    out += a.is_virtual ? ",\"is_virtual\":true" : ",\"is_virtual\":false";
    out += a.is_enabled ? ",\"is_enabled\":true" : ",\"is_enabled\":false";
    out += ",\"ipv4_addresses\":[";
    for (std::size_t k = 0; k < a.ipv4_addresses.size(); ++k) {
      if (k) out += ',';
      append_string(out, rules::to_string(a.ipv4_addresses[k]));
    }
    out += "],\"ipv6_addresses\":[";
    for (std::size_t k = 0; k < a.ipv6_addresses.size(); ++k) {
      const auto& v = a.ipv6_addresses[k];
      if (k) out += ',';
      out += "{\"addr\":";
      append_string(out, rules::to_string(v.addr));
      out += ",\"scope_id\":";
      append_u64(out, v.scope_id);
      out += v.preferred ? ",\"preferred\":true" : ",\"preferred\":false";
      out += v.temporary ? ",\"temporary\":true}" : ",\"temporary\":false}";
    }
    out += "],\"adapter_type\":";
    append_string(out, adapter_type_name(a.adapter_type));
    out += "},\"routes_v4\":[";
    for (std::size_t k = 0; k < i.routes_v4.size(); ++k) {
      if (k) out += ',';
      append_string(out, rules::to_string(i.routes_v4[k]));
    }
    out += "],\"routes_v6\":[";
    for (std::size_t k = 0; k < i.routes_v6.size(); ++k) {
      if (k) out += ',';
      append_string(out, rules::to_string(i.routes_v6[k]));
    }
    // Both literals begin with the bracket that closes routes_v6, so the array ends whichever
    // branch is taken.
    out += i.covers_default_v4 ? "],\"covers_default_v4\":true" : "],\"covers_default_v4\":false";
    out += i.covers_default_v6 ? ",\"covers_default_v6\":true}" : ",\"covers_default_v6\":false}";
  }
  out += "],\"gateway_v4_luid\":";
  append_optional(out, s.gateway_v4_luid);
  out += ",\"gateway_v6_luid\":";
  append_optional(out, s.gateway_v6_luid);
  out += '}';
  return out;
}

}  // namespace pivane::network
