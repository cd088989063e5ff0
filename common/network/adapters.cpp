/*
 * Reads the machine's adapters and routes through the IpHelper and Registry interfaces and turns
 * them into a NetworkSnapshot. network_capture() wraps capture_network_snapshot(), which lists the
 * adapters, then reads the routing table and hands both to build_snapshot(); the first failure
 * ends the capture. Adapters carry their interface LUID, and route prefixes are grouped by it.
 * Failures travel as NetworkError and become a plain Error only in the callback that
 * network_capture() returns.
 */
#include "common/network/adapters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "common/network/range_algebra.hpp"
#include "common/text.hpp"

namespace pivane::network {
namespace {

constexpr std::uint32_t kSkipAnycastMulticastDns = 14;
constexpr std::size_t kFirstBufferSize = 15000;
constexpr std::size_t kPnpBufferBytes = 1024;

using text::trim;

// Empty whenever the kind cannot be learnt: no GUID, a missing or non-string value, or one that is
// too long. The adapter is listed all the same.
std::string device_kind_for(const std::string& guid, const platform::Registry& registry) {
  if (guid.empty()) return {};
  auto value = registry.get_value(
      fmt::format("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Network\\"
                  "{{4D36E972-E325-11CE-BFC1-08002BE10318}}\\{}\\Connection",
                  guid),
      "PnPInstanceId");
  if (!value || value->type != platform::RegType::Sz || !value->text()) return {};
  // The value and its terminating NUL must fit the 1024-byte buffer, or the read fails.
  std::u16string units = text::to_utf16(*value->text());
  // At two bytes a unit, 511 units and the NUL make exactly 1024 bytes and pass; 512 units are
  // refused.
  if ((units.size() + 1) * 2 > kPnpBufferBytes) return {};
  return device_kind_of(units);
}

rules::Ipv4Addr ipv4_of(const platform::RawAddress& a) {
  return rules::Ipv4Addr{(std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
                         (std::uint32_t{a.bytes[2]} << 8) | a.bytes[3]};
}
rules::Ipv6Addr ipv6_of(const platform::RawAddress& a) {
  rules::Ipv6Addr out;
  std::copy(a.bytes.begin(), a.bytes.end(), out.bytes.begin());
  return out;
}

}  // namespace

// The text completes a sentence, so its form depends on the kind: PermissionDenied needs the
// action that was refused, and NoAdapters ignores it.
std::string NetworkError::display() const {
  switch (kind) {
    case Kind::AdapterDetection:
      return "Failed to detect network adapters: " + text;
    case Kind::RoutingTable:
      return "Failed to read routing table: " + text;
    case Kind::ChangeMonitor:
      return "Failed to monitor network changes: " + text;
    case Kind::PermissionDenied:
      return fmt::format("Permission denied while {}. Try running as administrator.", text);
    case Kind::NoAdapters:
      return "No network adapters were found on this system.";
    case Kind::Internal:
      return "An internal error occurred: " + text;
  }
  return text;
}

// Only the message crosses over; a caller that needs the kind or the code must look at the
// NetworkError before this.
Error NetworkError::to_error() const {
  Error e(display());
  return e;
}

AdapterType adapter_type_of(std::uint32_t if_type) {
  switch (if_type) {
    case 6:
      return AdapterType::Ethernet;
    case 71:
      return AdapterType::Wireless;
    // enumerate_adapters() tests the same two values for is_virtual, so both places must change
    // together.
    case 53:
    case 131:
      return AdapterType::Virtual;
    case 24:
      return AdapterType::Loopback;
    default:
      return AdapterType::Other;
  }
}

std::optional<std::string> utf16_strict(std::u16string_view text) {
  return text::from_utf16_strict(text);
}

// "Ethernet Controller #2" becomes "Ethernet Controller", while "Controller #2a" and "Controller
// #" stay whole. The last case needs its own test because all_of is true for an empty range.
std::string clean_description(std::string_view description) {
  std::string_view d = trim(description);
  auto mark = d.rfind(" #");
  if (mark != std::string_view::npos) {
    std::string_view rest = d.substr(mark + 2);
    if (!rest.empty() &&
        std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      d = d.substr(0, mark);
  }
  return std::string(d);
}

// Takes the part before the first backslash, so "PCI\VEN_1234" gives "PCI"; text without a
// backslash comes back whole. Whatever follows the first NUL is cut off beforehand.
std::string device_kind_of(std::u16string_view instance_id) {
  auto nul = instance_id.find(u'\0');
  if (nul != std::u16string_view::npos) instance_id = instance_id.substr(0, nul);
  std::string decoded = text::from_utf16_lossy(instance_id);
  std::string_view kind = trim(decoded);
  return std::string(kind.substr(0, kind.find('\\')));
}

NetResult<std::vector<NetworkAdapter>> enumerate_adapters(platform::IpHelper& ip,
                                                          const platform::Registry& registry) {
  // 1-3. At most three calls: the first buffer, then twice the size the call asks for.
  std::size_t size = kFirstBufferSize;
  platform::AdaptersAnswer answer;
  for (int call = 0; call < 3; ++call) {
    answer = ip.get_adapters_addresses(platform::kAfUnspec, kSkipAnycastMulticastDns, size);
    // Only an overflow is worth another call, as the adapters can change between calls. A third
    // overflow leaves its code in the answer and is reported below as a detection failure.
    if (answer.code != platform::kErrorBufferOverflow) break;
    size = (answer.size + 7) / 8 * 8;
  }
  // A machine without adapters answers "no data": that is no adapters, not a failure.
  if (answer.code == platform::kErrorNoData)
    return std::unexpected(NetworkError{NetworkError::Kind::NoAdapters});
  if (answer.code != 0)
    return std::unexpected(
        NetworkError{NetworkError::Kind::AdapterDetection, answer.code,
                     fmt::format("GetAdaptersAddresses failed with code {}", answer.code)});
  if (answer.size == 0) return std::unexpected(NetworkError{NetworkError::Kind::NoAdapters});

  std::vector<NetworkAdapter> out;
  for (const auto& raw : answer.adapters) {
    NetworkAdapter a;
    a.luid = raw.luid;
    // A name that is not valid UTF-8 leaves the GUID empty, which also skips the registry lookup,
    // and is no candidate for the display name.
    const bool guid_ok = text::is_valid_utf8(raw.adapter_name);
    a.guid = guid_ok ? raw.adapter_name : std::string();
    // 5.1 The first name that converts and is not blank, kept untrimmed.
    std::vector<std::optional<std::string>> candidates = {
        utf16_strict(raw.friendly_name), utf16_strict(raw.description),
        guid_ok ? std::optional(raw.adapter_name) : std::nullopt};
    a.name = "Unknown";
    for (const auto& c : candidates) {
      if (c && !trim(*c).empty()) {
        a.name = *c;
        break;
      }
    }
    a.description = clean_description(utf16_strict(raw.description).value_or(""));
    a.device_kind = device_kind_for(a.guid, registry);
    a.adapter_type = adapter_type_of(raw.if_type);
    a.is_virtual = raw.if_type == 53 || raw.if_type == 131;
    a.is_enabled = raw.oper_status == 1;
    // One pass per family keeps each list in the order of raw.unicast; the IPv6 entries also take
    // the adapter's IPv6 interface index.
    for (const auto& u : raw.unicast)
      if (u.address.family == platform::kAfInet) a.ipv4_addresses.push_back(ipv4_of(u.address));
    for (const auto& u : raw.unicast)
      if (u.address.family == platform::kAfInet6)
        a.ipv6_addresses.push_back(
            {ipv6_of(u.address), raw.ipv6_if_index, u.dad_state == 4, u.suffix_origin == 5});
    out.push_back(std::move(a));
  }
  if (out.empty()) return std::unexpected(NetworkError{NetworkError::Kind::NoAdapters});
  return out;
}

NetResult<RoutePrefixes> read_routing_table(platform::IpHelper& ip) {
  auto answer = ip.get_ip_forward_table(platform::kAfUnspec);
  if (answer.code != 0)
    return std::unexpected(NetworkError{
        NetworkError::Kind::RoutingTable, answer.code,
        fmt::format("GetIpForwardTable2(AF_UNSPEC) failed: WIN32_ERROR({})", answer.code)});
  if (!answer.rows)
    return std::unexpected(NetworkError{NetworkError::Kind::RoutingTable, std::nullopt,
                                        "Routing table pointer is null"});
  RoutePrefixes out;
  // Each prefix once per interface, in the order of its first row.
  std::set<std::tuple<std::uint64_t, int, std::array<std::uint8_t, 16>, std::uint8_t>> seen;
  for (const auto& row : *answer.rows) {
    const bool v4 = row.prefix.family == platform::kAfInet && row.prefix_length <= 32;
    const bool v6 = row.prefix.family == platform::kAfInet6 && row.prefix_length <= 128;
    if (!v4 && !v6) continue;
    // An IPv4 prefix is its first four bytes; whatever follows them must not split duplicates.
    auto key_bytes = row.prefix.bytes;
    if (v4) std::fill(key_bytes.begin() + 4, key_bytes.end(), std::uint8_t{0});
    if (!seen.insert({row.luid, row.prefix.family, key_bytes, row.prefix_length}).second) continue;
    if (v4)
      out.v4[row.luid].push_back(Ipv4Prefix{ipv4_of(row.prefix), row.prefix_length});
    else
      out.v6[row.luid].push_back(Ipv6Prefix{ipv6_of(row.prefix), row.prefix_length});
  }
  return out;
}

NetResult<NetworkSnapshot> capture_network_snapshot(platform::IpHelper& ip,
                                                    const platform::Registry& registry) {
  // Having no adapters comes back as an error, so the routing table is not read then. The two
  // reads are separate calls, so a change in between can leave routes whose LUID matches no listed
  // adapter.
  auto adapters = enumerate_adapters(ip, registry);
  if (!adapters) return std::unexpected(std::move(adapters.error()));
  auto routes = read_routing_table(ip);
  if (!routes) return std::unexpected(std::move(routes.error()));
  return build_snapshot(std::move(*adapters), routes->v4, routes->v6);
}

CaptureNetwork network_capture(platform::IpHelper& ip, const platform::Registry& registry) {
  // The callback holds references, so ip and registry must outlive it; each call reads the system
  // afresh.
  return [&ip, &registry]() -> Result<NetworkSnapshot> {
    auto snapshot = capture_network_snapshot(ip, registry);
    if (!snapshot) return fail(snapshot.error().to_error());
    return std::move(*snapshot);
  };
}

}  // namespace pivane::network
