// The system-route mirror: which destinations Windows sends to which interface, per family,
// and the interface that carries what no specific route claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/network/range_algebra.hpp"
#include "common/network/snapshot.hpp"
#include "platform/ip_helper.hpp"

namespace pivane::network {

struct MirroredRoutes {
  std::vector<MirroredRange> v4;
  std::vector<MirroredRange> v6;
  bool operator==(const MirroredRoutes&) const = default;
};

struct ResolvedMirror {
  MirroredRoutes routes;
  std::optional<std::uint64_t> default_target_v4;
  std::optional<std::uint64_t> default_target_v6;
  bool operator==(const ResolvedMirror&) const = default;
};

// Never fails: a piece Windows cannot route is left out, a default it cannot route is none.
ResolvedMirror resolve_system_routes(const NetworkSnapshot& snapshot, platform::IpHelper& ip);
// One best-route look-up per segment, at the segment's first address.
std::vector<MirroredRange> probe_route_interfaces(const std::vector<AddressRange>& segments,
                                                  Family family, platform::IpHelper& ip);

std::string to_decimal(u128 value);
// The compact JSON form; range ends as plain decimal numbers of up to 39 digits.
std::string resolved_mirror_json(const ResolvedMirror& mirror);

}  // namespace pivane::network
