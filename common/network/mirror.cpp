/*
 * Works out which interface carries each destination by combining the snapshot's routes with live
 * best-route look-ups. For each family, the interfaces' specific routes are pooled and cut into
 * segments, each segment is probed once, and neighbours with the same answer are joined. The
 * finished mirror then yields an address it leaves unclaimed, and the look-up for that address
 * names the default target. Values travel as 128-bit integers and become address bytes just before
 * a look-up.
 */
#include "common/network/mirror.hpp"

#include <algorithm>

namespace pivane::network {
namespace {

platform::RawAddress raw_address(u128 value, Family family) {
  platform::RawAddress a;
  a.family = family == Family::Ipv4 ? platform::kAfInet : platform::kAfInet6;
  const int n = family == Family::Ipv4 ? 4 : 16;
  // Bytes are filled from the last to the first, giving network order: 16777216 becomes 1, 0, 0,
  // 0.
  for (int i = n - 1; i >= 0; --i) {
    a.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return a;
}

template <class Prefix>
std::vector<MirroredRange> mirror_family(const NetworkSnapshot& snapshot, Family family,
                                         platform::IpHelper& ip) {
  // 1-2. Every interface's specific routes, whole-space layers peeled off.
  std::vector<AddressRange> candidates;
  for (const auto& i : snapshot.interfaces) {
    std::vector<AddressRange> specific;
    if constexpr (std::is_same_v<Prefix, Ipv4Prefix>)
      specific = peel_full_cover_layers(i.routes_v4);
    else
      specific = peel_full_cover_layers(i.routes_v6);
    // Each interface's list comes back ascending, so merging it in keeps the whole ascending.
    const auto mid = static_cast<std::ptrdiff_t>(candidates.size());
    candidates.insert(candidates.end(), specific.begin(), specific.end());
    std::inplace_merge(candidates.begin(), candidates.begin() + mid, candidates.end());
  }
  // Equal ranges are neighbours in ascending order, so a prefix held by several interfaces is kept
  // once.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // 3-5. Split where any route starts or ends, ask Windows about each piece, join neighbours.
  return merge_adjacent_mirrored_ranges(
      probe_route_interfaces(elementary_segments(candidates), family, ip));
}

std::optional<std::uint64_t> default_target(const std::vector<MirroredRange>& mirrored, u128 lo,
                                            u128 hi, Family family, platform::IpHelper& ip) {
  std::vector<AddressRange> claimed;
  claimed.reserve(mirrored.size());
  for (const auto& m : mirrored) claimed.push_back({m.lo, m.hi});
  auto probe = first_uncovered_address(claimed, lo, hi);
  if (!probe) return std::nullopt;
  auto answer = ip.get_best_route(raw_address(*probe, family));
  if (answer.code != 0) return std::nullopt;
  return answer.luid;
}

}  // namespace

std::vector<MirroredRange> probe_route_interfaces(const std::vector<AddressRange>& segments,
                                                  Family family, platform::IpHelper& ip) {
  std::vector<MirroredRange> out;
  out.reserve(segments.size());
  for (const auto& s : segments) {
    auto answer = ip.get_best_route(raw_address(s.lo, family));
    if (answer.code == 0) out.push_back({s.lo, s.hi, answer.luid});
  }
  return out;
}

ResolvedMirror resolve_system_routes(const NetworkSnapshot& snapshot, platform::IpHelper& ip) {
  ResolvedMirror m;
  m.routes.v4 = mirror_family<Ipv4Prefix>(snapshot, Family::Ipv4, ip);
  m.routes.v6 = mirror_family<Ipv6Prefix>(snapshot, Family::Ipv6, ip);
  // 7-8. The lowest ordinary unicast address no specific route claims: 1.0.0.0 to
  // 223.255.255.255, and the global unicast block 2000::/3.
  m.default_target_v4 = default_target(m.routes.v4, 16777216u, 3758096383u, Family::Ipv4, ip);
  // The shift puts 0x2000 in the top 16 of the 128 bits; the upper end is one below 4000::.
  const u128 v6_lo = u128{0x2000} << 112;
  const u128 v6_hi = (u128{0x4000} << 112) - 1;
  m.default_target_v6 = default_target(m.routes.v6, v6_lo, v6_hi, Family::Ipv6, ip);
  return m;
}

std::string to_decimal(u128 value) {
  // The loop below yields no digits for zero.
  if (value == 0) return "0";
  std::string digits;
  while (value) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

std::string resolved_mirror_json(const ResolvedMirror& mirror) {
  auto list = [](const std::vector<MirroredRange>& ranges) {
    std::string out = "[";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (i) out += ',';
      out += "{\"lo\":" + to_decimal(ranges[i].lo) + ",\"hi\":" + to_decimal(ranges[i].hi) +
             ",\"target_luid\":" + std::to_string(ranges[i].target_luid) + "}";
    }
    return out + "]";
  };
  auto optional = [](const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  return "{\"routes\":{\"v4\":" + list(mirror.routes.v4) + ",\"v6\":" + list(mirror.routes.v6) +
         "},\"default_target_v4\":" + optional(mirror.default_target_v4) +
         ",\"default_target_v6\":" + optional(mirror.default_target_v6) + "}";
}

}  // namespace pivane::network
