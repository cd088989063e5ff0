#include "common/network/range_algebra.hpp"

#include <algorithm>
#include <numeric>

namespace pivane::network {
namespace {

void sort_unique(std::vector<AddressRange>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

unsigned trailing_zeros(u128 v) {
  if (v == 0) return 128;
  auto low = static_cast<std::uint64_t>(v);
  if (low != 0) return static_cast<unsigned>(__builtin_ctzll(low));
  return 64 + static_cast<unsigned>(__builtin_ctzll(static_cast<std::uint64_t>(v >> 64)));
}

// Indexes of the members no other member contains strictly (sorted input, no duplicates).
std::vector<bool> maximal_flags(const std::vector<AddressRange>& list) {
  // Visit by lo ascending, hi descending: every earlier member starts at or before this
  // one, and one of them contains it exactly when the largest hi seen so far reaches it.
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (list[a].lo != list[b].lo) return list[a].lo < list[b].lo;
    return list[a].hi > list[b].hi;
  });
  std::vector<bool> maximal(list.size(), true);
  std::optional<u128> max_hi;
  for (std::size_t i : order) {
    if (max_hi && *max_hi >= list[i].hi) maximal[i] = false;
    if (!max_hi || list[i].hi > *max_hi) max_hi = list[i].hi;
  }
  return maximal;
}

template <class Net>
std::vector<AddressRange> ranges_of(const std::vector<Net>& prefixes) {
  std::vector<AddressRange> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) out.push_back(range_of_prefix(p));
  return out;
}

}  // namespace

AddressRange range_of_prefix(u128 address, unsigned length, Family family) {
  const unsigned bits = family == Family::Ipv4 ? 32 : 128;
  const unsigned host = bits - std::min(length, bits);
  const u128 top = family == Family::Ipv4 ? kIpv4Top : kIpv6Top;
  const u128 mask = host == 128 ? kIpv6Top : ((u128{1} << host) - 1);
  address &= top;
  return {address & ~mask & top, (address | mask) & top};
}

AddressRange range_of_prefix(const rules::Ipv4Net& p) { return range_of_prefix(value_of(p.addr), p.prefix, Family::Ipv4); }
AddressRange range_of_prefix(const rules::Ipv6Net& p) { return range_of_prefix(value_of(p.addr), p.prefix, Family::Ipv6); }

std::optional<FamilyRange> range_of_match(const rules::RuleMatchType& match) {
  using namespace rules;
  auto ordered = [](u128 a, u128 b) { return AddressRange{std::min(a, b), std::max(a, b)}; };
  return std::visit(
      [&](const auto& m) -> std::optional<FamilyRange> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, RemoteIpv4Address>) return FamilyRange{Family::Ipv4, {value_of(m.addr), value_of(m.addr)}};
        else if constexpr (std::is_same_v<T, RemoteIpv4Subnet>) return FamilyRange{Family::Ipv4, range_of_prefix(m.net)};
        else if constexpr (std::is_same_v<T, RemoteIpv4Range>)
          return FamilyRange{Family::Ipv4, ordered(value_of(m.range.start), value_of(m.range.end))};
        else if constexpr (std::is_same_v<T, RemoteIpv6Address>) return FamilyRange{Family::Ipv6, {value_of(m.addr), value_of(m.addr)}};
        else if constexpr (std::is_same_v<T, RemoteIpv6Subnet>) return FamilyRange{Family::Ipv6, range_of_prefix(m.net)};
        else if constexpr (std::is_same_v<T, RemoteIpv6Range>)
          return FamilyRange{Family::Ipv6, ordered(value_of(m.range.start), value_of(m.range.end))};
        else return std::nullopt;
      },
      match);
}

rules::RuleMatchType match_of_range(const AddressRange& r, Family family) {
  using namespace rules;
  const bool v4 = family == Family::Ipv4;
  auto v4addr = [](u128 v) { return Ipv4Addr{static_cast<std::uint32_t>(v)}; };
  if (r.lo == r.hi) {
    if (v4) return RemoteIpv4Address{v4addr(r.lo)};
    return RemoteIpv6Address{Ipv6Addr::from_u128(r.lo)};
  }
  const u128 size = r.hi - r.lo + 1;  // the whole IPv6 space wraps to 0
  if (((r.hi - r.lo) & (size | r.lo)) == 0) {
    const unsigned t = trailing_zeros(size);
    if (v4) return RemoteIpv4Subnet{{v4addr(r.lo), static_cast<std::uint8_t>(32 - std::min(t, 32u))}};
    return RemoteIpv6Subnet{{Ipv6Addr::from_u128(r.lo), static_cast<std::uint8_t>(128 - t)}};
  }
  if (v4) return RemoteIpv4Range{{v4addr(r.lo), v4addr(r.hi)}};
  return RemoteIpv6Range{{Ipv6Addr::from_u128(r.lo), Ipv6Addr::from_u128(r.hi)}};
}

std::vector<AddressRange> union_of(std::vector<AddressRange> list) {
  std::sort(list.begin(), list.end());
  std::vector<AddressRange> out;
  for (const auto& m : list) {
    if (!out.empty() && (m.lo <= out.back().hi || (out.back().hi != kIpv6Top && m.lo == out.back().hi + 1))) {
      out.back().hi = std::max(out.back().hi, m.hi);
    } else {
      out.push_back(m);
    }
  }
  return out;
}

std::vector<AddressRange> subtract_union(const AddressRange& range, const std::vector<AddressRange>& disjoint) {
  std::vector<AddressRange> out;
  // The first member that ends at or after the range's start; the members are disjoint and
  // ascending, so their ends ascend too.
  auto it = std::lower_bound(disjoint.begin(), disjoint.end(), range.lo,
                             [](const AddressRange& m, u128 lo) { return m.hi < lo; });
  u128 cursor = range.lo;
  for (; it != disjoint.end() && it->lo <= range.hi; ++it) {
    if (it->lo > cursor) out.push_back({cursor, it->lo - 1});
    if (it->hi >= range.hi) return out;
    cursor = it->hi + 1;
  }
  out.push_back({cursor, range.hi});
  return out;
}

std::vector<AddressRange> subtract_ranges(const AddressRange& range, const std::vector<AddressRange>& remove) {
  // What is left of the range is its maximal runs that no member touches: the same whether
  // the members are taken one by one or as their union.
  return subtract_union(range, union_of(remove));
}

std::vector<AddressRange> ranges_overlapping(const std::vector<AddressRange>& list, u128 lo, u128 hi) {
  std::vector<AddressRange> out;
  for (const auto& m : list)
    if (m.lo <= hi && m.hi >= lo) out.push_back(m);
  return out;
}

bool ranges_cover(const std::vector<AddressRange>& list, u128 lo, u128 hi) {
  auto selected = ranges_overlapping(list, lo, hi);
  if (selected.empty()) return false;
  std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) { return a.lo < b.lo; });
  u128 cursor = lo;
  for (const auto& m : selected) {
    if (m.lo > cursor) return false;
    if (m.hi >= hi) return true;
    cursor = std::max(cursor, m.hi + 1);
  }
  return false;
}

std::vector<AddressRange> maximal_ranges(const std::vector<AddressRange>& list) {
  auto flags = maximal_flags(list);
  std::vector<AddressRange> out;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (flags[i]) out.push_back(list[i]);
  return out;
}

std::vector<AddressRange> peel_full_cover_layers(const std::vector<AddressRange>& input, u128 top) {
  std::vector<AddressRange> list = input;
  sort_unique(list);
  for (;;) {
    auto flags = maximal_flags(list);
    std::vector<AddressRange> layer, rest;
    for (std::size_t i = 0; i < list.size(); ++i) (flags[i] ? layer : rest).push_back(list[i]);
    if (layer.empty() || !ranges_cover(layer, 0, top)) return list;
    list = std::move(rest);  // still sorted: a subsequence of a sorted list
  }
}

std::vector<AddressRange> peel_full_cover_layers(const std::vector<rules::Ipv4Net>& prefixes) {
  return peel_full_cover_layers(ranges_of(prefixes), kIpv4Top);
}
std::vector<AddressRange> peel_full_cover_layers(const std::vector<rules::Ipv6Net>& prefixes) {
  return peel_full_cover_layers(ranges_of(prefixes), kIpv6Top);
}

bool ipv4_prefixes_cover_all(const std::vector<rules::Ipv4Net>& prefixes) {
  return ranges_cover(ranges_of(prefixes), 0, kIpv4Top);
}
bool ipv6_prefixes_cover_all(const std::vector<rules::Ipv6Net>& prefixes) {
  return ranges_cover(ranges_of(prefixes), 0, kIpv6Top);
}

std::vector<AddressRange> elementary_segments(const std::vector<AddressRange>& list) {
  if (list.empty()) return {};
  // Boundaries with the change of coverage at each: +1 where a member starts, -1 one past
  // where it ends. Between two boundaries coverage is constant.
  std::vector<std::pair<u128, int>> events;
  events.reserve(2 * list.size());
  u128 top = 0;
  for (const auto& m : list) {
    events.push_back({m.lo, +1});
    if (m.hi != kIpv6Top) events.push_back({m.hi + 1, -1});
    top = std::max(top, m.hi);
  }
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AddressRange> out;
  long depth = 0;
  for (std::size_t i = 0; i < events.size();) {
    const u128 b = events[i].first;
    while (i < events.size() && events[i].first == b) depth += events[i++].second;
    const bool last = i == events.size();
    const u128 end = last ? top : events[i].first - 1;
    if (end < b) continue;
    if (depth > 0) out.push_back({b, end});
  }
  return out;
}

std::optional<u128> first_uncovered_address(const std::vector<AddressRange>& input, u128 lo, u128 hi) {
  std::vector<AddressRange> list = input;
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.lo < b.lo; });
  u128 cursor = lo;
  for (const auto& m : list) {
    if (m.lo > cursor) return cursor <= hi ? std::optional<u128>(cursor) : std::nullopt;
    if (m.hi >= cursor) {
      if (m.hi == kIpv6Top) return std::nullopt;
      cursor = m.hi + 1;
    }
  }
  return cursor <= hi ? std::optional<u128>(cursor) : std::nullopt;
}

std::vector<MirroredRange> merge_adjacent_mirrored_ranges(std::vector<MirroredRange> list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.lo < b.lo; });
  std::vector<MirroredRange> out;
  for (const auto& m : list) {
    if (!out.empty() && out.back().target_luid == m.target_luid && out.back().hi != kIpv6Top &&
        out.back().hi + 1 == m.lo) {
      out.back().hi = m.hi;
    } else {
      out.push_back(m);
    }
  }
  return out;
}

}  // namespace pivane::network
