// Inclusive ranges of destinations as two unsigned 128-bit values (an IPv4 address in the low
// 32 bits), and the set operations the network model takes every decision with. All are pure.
// Each sorts at most once (a linear radix sort on large lists, nothing for a list already in
// order) and sweeps, so large route tables cost little more than their length; lists come
// back ascending, so callers need not sort them again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/rules/model.hpp"

namespace pivane::network {

using u128 = unsigned __int128;

inline constexpr u128 kIpv4Top = 0xFFFFFFFFu;
inline constexpr u128 kIpv6Top = ~u128{0};

enum class Family { Ipv4, Ipv6 };

struct AddressRange {
  u128 lo = 0;
  u128 hi = 0;
  bool operator==(const AddressRange&) const = default;
  auto operator<=>(const AddressRange& o) const {
    if (lo != o.lo) return lo < o.lo ? std::strong_ordering::less : std::strong_ordering::greater;
    if (hi != o.hi) return hi < o.hi ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
};

struct MirroredRange {
  u128 lo = 0;
  u128 hi = 0;
  std::uint64_t target_luid = 0;
  bool operator==(const MirroredRange&) const = default;
};

inline u128 value_of(rules::Ipv4Addr a) { return a.value; }
inline u128 value_of(const rules::Ipv6Addr& a) { return a.to_u128(); }

AddressRange range_of_prefix(u128 address, unsigned length, Family family);
AddressRange range_of_prefix(const rules::Ipv4Net& prefix);
AddressRange range_of_prefix(const rules::Ipv6Net& prefix);

struct FamilyRange {
  Family family;
  AddressRange range;
};
// None for AllOtherTraffic. A range stored backwards is taken in its ordered form, so no
// operation ever meets a range whose lo lies above its hi.
std::optional<FamilyRange> range_of_match(const rules::RuleMatchType& match);
// One match for one range: an address, a prefix when the range is exactly one, else a range.
rules::RuleMatchType match_of_range(const AddressRange& range, Family family);

// The pieces of `range` that no member of `remove` touches, ascending.
std::vector<AddressRange> subtract_ranges(const AddressRange& range,
                                          const std::vector<AddressRange>& remove);
// The union of a list as disjoint ascending ranges (touching members joined).
std::vector<AddressRange> union_of(std::vector<AddressRange> list);
// subtract_ranges against a union_of result, for callers that subtract one list from many ranges.
std::vector<AddressRange> subtract_union(const AddressRange& range,
                                         const std::vector<AddressRange>& disjoint);
// The same pieces appended to `out`, so one buffer serves many ranges.
void subtract_union_into(const AddressRange& range, const std::vector<AddressRange>& disjoint,
                         std::vector<AddressRange>& out);
std::vector<AddressRange> ranges_overlapping(const std::vector<AddressRange>& list, u128 lo,
                                             u128 hi);
bool ranges_cover(const std::vector<AddressRange>& list, u128 lo, u128 hi);
// The members that lie strictly inside no other member, in list order. The list is sorted
// and without duplicates.
std::vector<AddressRange> maximal_ranges(const std::vector<AddressRange>& list);
std::vector<AddressRange> peel_full_cover_layers(const std::vector<AddressRange>& list, u128 top);
std::vector<AddressRange> peel_full_cover_layers(const std::vector<rules::Ipv4Net>& prefixes);
std::vector<AddressRange> peel_full_cover_layers(const std::vector<rules::Ipv6Net>& prefixes);
bool ipv4_prefixes_cover_all(const std::vector<rules::Ipv4Net>& prefixes);
bool ipv6_prefixes_cover_all(const std::vector<rules::Ipv6Net>& prefixes);
// Disjoint ascending segments covering exactly the union; no member begins or ends inside one.
std::vector<AddressRange> elementary_segments(const std::vector<AddressRange>& list);
std::optional<u128> first_uncovered_address(const std::vector<AddressRange>& list, u128 lo,
                                            u128 hi);
std::vector<MirroredRange> merge_adjacent_mirrored_ranges(std::vector<MirroredRange> list);

}  // namespace pivane::network
