#include "common/network/range_algebra.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>

namespace pivane::network {
namespace {

// The 64-bit words of a sort key, least significant first.
struct ByLo {
  static constexpr std::size_t kWords = 2;
  static std::array<std::uint64_t, 2> words(const AddressRange& r) {
    return {static_cast<std::uint64_t>(r.lo), static_cast<std::uint64_t>(r.lo >> 64)};
  }
  static bool less(const AddressRange& a, const AddressRange& b) { return a.lo < b.lo; }
};
struct ByLoThenHi {
  static constexpr std::size_t kWords = 4;
  static std::array<std::uint64_t, 4> words(const AddressRange& r) {
    return {static_cast<std::uint64_t>(r.hi), static_cast<std::uint64_t>(r.hi >> 64),
            static_cast<std::uint64_t>(r.lo), static_cast<std::uint64_t>(r.lo >> 64)};
  }
  static bool less(const AddressRange& a, const AddressRange& b) { return a < b; }
};
struct ByValue {
  static constexpr std::size_t kWords = 2;
  static std::array<std::uint64_t, 2> words(u128 v) {
    return {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64)};
  }
  static bool less(u128 a, u128 b) { return a < b; }
};

// Below this a comparison sort costs less than the radix sort's bucket passes.
constexpr std::size_t kRadixSortMin = 1024;
constexpr unsigned kDigitBits = 11;
constexpr std::uint64_t kDigitMask = (1u << kDigitBits) - 1;

// Sorts by the key's order; a list already in order is left alone. Large lists take a
// least-significant-digit radix sort, which is linear, passing only over the key bits that
// differ somewhere in the list (an IPv4 list differs in at most 32 bits of each value).
template <class Key, class T>
void sort_by(std::vector<T>& list) {
  if (std::is_sorted(list.begin(), list.end(), Key::less)) return;
  if (list.size() < kRadixSortMin) {
    std::sort(list.begin(), list.end(), Key::less);
    return;
  }
  constexpr std::size_t kWords = Key::kWords;
  const auto first = Key::words(list.front());
  std::array<std::uint64_t, kWords> differs{};
  for (const auto& m : list) {
    const auto w = Key::words(m);
    for (std::size_t i = 0; i < kWords; ++i) differs[i] |= w[i] ^ first[i];
  }
  struct Digit {
    unsigned word;
    unsigned shift;
  };
  std::vector<Digit> digits;  // least significant first
  for (unsigned w = 0; w < kWords; ++w) {
    if (differs[w] == 0) continue;
    const auto low = static_cast<unsigned>(__builtin_ctzll(differs[w]));
    const auto high = 63 - static_cast<unsigned>(__builtin_clzll(differs[w]));
    for (unsigned shift = low; shift <= high; shift += kDigitBits) digits.push_back({w, shift});
  }
  // The counts do not depend on the order, so one pass counts every digit.
  std::vector<std::size_t> starts(digits.size() << kDigitBits);
  for (const auto& m : list) {
    const auto w = Key::words(m);
    for (std::size_t k = 0; k < digits.size(); ++k)
      ++starts[(k << kDigitBits) | ((w[digits[k].word] >> digits[k].shift) & kDigitMask)];
  }
  std::vector<T> buffer(list.size());
  for (std::size_t k = 0; k < digits.size(); ++k) {
    std::size_t* start = starts.data() + (k << kDigitBits);
    std::size_t sum = 0;
    for (std::size_t b = 0; b <= kDigitMask; ++b) sum += std::exchange(start[b], sum);
    const Digit d = digits[k];
    for (const auto& m : list) buffer[start[(Key::words(m)[d.word] >> d.shift) & kDigitMask]++] = m;
    list.swap(buffer);
  }
}

void sort_unique(std::vector<AddressRange>& list) {
  sort_by<ByLoThenHi>(list);
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

unsigned trailing_zeros(u128 v) {
  if (v == 0) return 128;
  auto low = static_cast<std::uint64_t>(v);
  if (low != 0) return static_cast<unsigned>(__builtin_ctzll(low));
  return 64 + static_cast<unsigned>(__builtin_ctzll(static_cast<std::uint64_t>(v >> 64)));
}

// Indexes by lo ascending, hi descending: every member comes after all that contain it. A
// sorted list is that order with each run of one lo reversed.
std::vector<std::size_t> containers_first_order(const std::vector<AddressRange>& list) {
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), 0);
  if (std::is_sorted(list.begin(), list.end())) {
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && list[j].lo == list[i].lo) ++j;
      std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i),
                   order.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
    return order;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (list[a].lo != list[b].lo) return list[a].lo < list[b].lo;
    return list[a].hi > list[b].hi;
  });
  return order;
}

// Indexes of the members no other member contains strictly (sorted input, no duplicates).
std::vector<bool> maximal_flags(const std::vector<AddressRange>& list) {
  // Every earlier member in this order starts at or before this one, and one of them contains
  // it exactly when the largest hi seen so far reaches it.
  std::vector<bool> maximal(list.size(), true);
  std::optional<u128> max_hi;
  for (std::size_t i : containers_first_order(list)) {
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

// Calls f with the members that meet [lo, hi] in lo order: the list itself when it is in lo
// order already (f passes over the others), else a sorted copy of just those members.
template <class F>
auto with_overlapping_in_lo_order(const std::vector<AddressRange>& list, u128 lo, u128 hi, F&& f) {
  if (std::is_sorted(list.begin(), list.end(), ByLo::less)) return f(list);
  // Short-lived, so sized for the whole list once rather than regrown.
  std::vector<AddressRange> selected(list.size());
  std::size_t n = 0;
  for (const auto& m : list)
    if (m.lo <= hi && m.hi >= lo) selected[n++] = m;
  selected.resize(n);
  sort_by<ByLo>(selected);
  return f(selected);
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

AddressRange range_of_prefix(const rules::Ipv4Net& p) {
  return range_of_prefix(value_of(p.addr), p.prefix, Family::Ipv4);
}
AddressRange range_of_prefix(const rules::Ipv6Net& p) {
  return range_of_prefix(value_of(p.addr), p.prefix, Family::Ipv6);
}

std::optional<FamilyRange> range_of_match(const rules::RuleMatchType& match) {
  using namespace rules;
  auto ordered = [](u128 a, u128 b) { return AddressRange{std::min(a, b), std::max(a, b)}; };
  return std::visit(
      [&](const auto& m) -> std::optional<FamilyRange> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, RemoteIpv4Address>)
          return FamilyRange{Family::Ipv4, {value_of(m.addr), value_of(m.addr)}};
        else if constexpr (std::is_same_v<T, RemoteIpv4Subnet>)
          return FamilyRange{Family::Ipv4, range_of_prefix(m.net)};
        else if constexpr (std::is_same_v<T, RemoteIpv4Range>)
          return FamilyRange{Family::Ipv4, ordered(value_of(m.range.start), value_of(m.range.end))};
        else if constexpr (std::is_same_v<T, RemoteIpv6Address>)
          return FamilyRange{Family::Ipv6, {value_of(m.addr), value_of(m.addr)}};
        else if constexpr (std::is_same_v<T, RemoteIpv6Subnet>)
          return FamilyRange{Family::Ipv6, range_of_prefix(m.net)};
        else if constexpr (std::is_same_v<T, RemoteIpv6Range>)
          return FamilyRange{Family::Ipv6, ordered(value_of(m.range.start), value_of(m.range.end))};
        else
          return std::nullopt;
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
    if (v4)
      return RemoteIpv4Subnet{{v4addr(r.lo), static_cast<std::uint8_t>(32 - std::min(t, 32u))}};
    return RemoteIpv6Subnet{{Ipv6Addr::from_u128(r.lo), static_cast<std::uint8_t>(128 - t)}};
  }
  if (v4) return RemoteIpv4Range{{v4addr(r.lo), v4addr(r.hi)}};
  return RemoteIpv6Range{{Ipv6Addr::from_u128(r.lo), Ipv6Addr::from_u128(r.hi)}};
}

std::vector<AddressRange> union_of(std::vector<AddressRange> list) {
  // Members of one lo may come in any order: each only widens the run it starts or joins.
  sort_by<ByLo>(list);
  std::size_t n = 0;
  for (const auto& m : list) {
    if (n > 0 &&
        (m.lo <= list[n - 1].hi || (list[n - 1].hi != kIpv6Top && m.lo == list[n - 1].hi + 1))) {
      list[n - 1].hi = std::max(list[n - 1].hi, m.hi);
    } else {
      list[n++] = m;
    }
  }
  list.resize(n);
  return list;
}

std::vector<AddressRange> subtract_union(const AddressRange& range,
                                         const std::vector<AddressRange>& disjoint) {
  std::vector<AddressRange> out;
  subtract_union_into(range, disjoint, out);
  return out;
}

void subtract_union_into(const AddressRange& range, const std::vector<AddressRange>& disjoint,
                         std::vector<AddressRange>& out) {
  // The first member that ends at or after the range's start; the members are disjoint and
  // ascending, so their ends ascend too.
  auto it = std::lower_bound(disjoint.begin(), disjoint.end(), range.lo,
                             [](const AddressRange& m, u128 lo) { return m.hi < lo; });
  u128 cursor = range.lo;
  for (; it != disjoint.end() && it->lo <= range.hi; ++it) {
    if (it->lo > cursor) out.push_back({cursor, it->lo - 1});
    if (it->hi >= range.hi) return;
    cursor = it->hi + 1;
  }
  out.push_back({cursor, range.hi});
}

std::vector<AddressRange> subtract_ranges(const AddressRange& range,
                                          const std::vector<AddressRange>& remove) {
  // What is left of the range is its maximal runs that no member touches: the same whether
  // the members are taken one by one or as their union.
  return subtract_union(range, union_of(remove));
}

std::vector<AddressRange> ranges_overlapping(const std::vector<AddressRange>& list, u128 lo,
                                             u128 hi) {
  std::vector<AddressRange> out;
  for (const auto& m : list)
    if (m.lo <= hi && m.hi >= lo) out.push_back(m);
  return out;
}

bool ranges_cover(const std::vector<AddressRange>& list, u128 lo, u128 hi) {
  // A backwards window is covered by any member that spans it.
  if (lo > hi)
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& m) { return m.lo <= hi && m.hi >= lo; });
  return with_overlapping_in_lo_order(list, lo, hi, [&](const std::vector<AddressRange>& sorted) {
    // cursor, the first address not yet covered, stays within [lo, hi].
    u128 cursor = lo;
    for (const auto& m : sorted) {
      if (m.hi < cursor) continue;
      if (m.lo > cursor) return false;
      if (m.hi >= hi) return true;
      cursor = m.hi + 1;
    }
    return false;
  });
}

std::vector<AddressRange> maximal_ranges(const std::vector<AddressRange>& list) {
  auto flags = maximal_flags(list);
  std::vector<AddressRange> out;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (flags[i]) out.push_back(list[i]);
  return out;
}

namespace {

std::vector<AddressRange> peel_layers(std::vector<AddressRange> list, u128 top) {
  sort_unique(list);
  // 1. A member's depth is the length of the longest chain of members strictly containing
  //    it. Taking off the maximal members again and again takes off the members of depth 0,
  //    then 1, and so on, so one pass finds every layer. In containers-first order, a
  //    member's containers are the members before it whose hi reaches its own. A layer's
  //    reach, the largest hi seen at its depth or deeper, falls as the depth rises, so the
  //    member's depth is the number of layers whose reach gets to its hi.
  // 2. In the same pass each layer's members arrive by ascending lo, so each layer's cover
  //    of [0, top] is swept as ranges_cover would: its next uncovered address, or settled.
  enum class Cover : std::uint8_t { Open, Full, Gap };
  struct Layer {
    u128 reach = 0;
    u128 cursor = 0;
    Cover cover = Cover::Open;
  };
  std::vector<Layer> layers;
  std::vector<std::uint32_t> depth(list.size());
  for (std::size_t i : containers_first_order(list)) {
    const AddressRange& m = list[i];
    const auto reaching = std::partition_point(layers.begin(), layers.end(),
                                               [&](const Layer& l) { return l.reach >= m.hi; });
    const auto d = static_cast<std::size_t>(reaching - layers.begin());
    if (d == layers.size()) layers.emplace_back();
    Layer& layer = layers[d];
    layer.reach = m.hi;
    depth[i] = static_cast<std::uint32_t>(d);
    if (layer.cover != Cover::Open) continue;
    if (m.lo > layer.cursor)
      layer.cover = Cover::Gap;
    else if (m.hi >= top)
      layer.cover = Cover::Full;
    else
      layer.cursor = std::max(layer.cursor, m.hi + 1);
  }
  // 3. The layers that cover everything go, from the outside in; the rest stays sorted.
  std::uint32_t peeled = 0;
  while (peeled < layers.size() && layers[peeled].cover == Cover::Full) ++peeled;
  if (peeled == 0) return list;
  std::size_t n = 0;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (depth[i] >= peeled) list[n++] = list[i];
  list.resize(n);
  return list;
}

}  // namespace

std::vector<AddressRange> peel_full_cover_layers(const std::vector<AddressRange>& input, u128 top) {
  return peel_layers(input, top);
}

std::vector<AddressRange> peel_full_cover_layers(const std::vector<rules::Ipv4Net>& prefixes) {
  return peel_layers(ranges_of(prefixes), kIpv4Top);
}
std::vector<AddressRange> peel_full_cover_layers(const std::vector<rules::Ipv6Net>& prefixes) {
  return peel_layers(ranges_of(prefixes), kIpv6Top);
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
  // where it ends. Between two boundaries coverage is constant. Starts of a sorted list are
  // already in order; the ends are sorted on their own and the two merged.
  std::vector<u128> starts, ends;
  starts.reserve(list.size());
  ends.reserve(list.size());
  u128 top = 0;
  for (const auto& m : list) {
    starts.push_back(m.lo);
    if (m.hi != kIpv6Top) ends.push_back(m.hi + 1);
    top = std::max(top, m.hi);
  }
  sort_by<ByValue>(starts);
  sort_by<ByValue>(ends);
  std::vector<AddressRange> out;
  long depth = 0;
  std::size_t s = 0, e = 0;
  auto more = [&] { return s < starts.size() || e < ends.size(); };
  auto next = [&] {
    return e == ends.size() || (s < starts.size() && starts[s] < ends[e]) ? starts[s] : ends[e];
  };
  while (more()) {
    const u128 b = next();
    for (; s < starts.size() && starts[s] == b; ++s) ++depth;
    for (; e < ends.size() && ends[e] == b; ++e) --depth;
    const u128 end = more() ? next() - 1 : top;
    if (end < b) continue;
    if (depth > 0) out.push_back({b, end});
  }
  return out;
}

std::optional<u128> first_uncovered_address(const std::vector<AddressRange>& list, u128 lo,
                                            u128 hi) {
  if (lo > hi) return std::nullopt;
  using Sorted = const std::vector<AddressRange>&;
  return with_overlapping_in_lo_order(list, lo, hi, [&](Sorted sorted) -> std::optional<u128> {
    // cursor stays within [lo, hi]: a member reaching hi leaves nothing uncovered.
    u128 cursor = lo;
    for (const auto& m : sorted) {
      if (m.lo > cursor) break;
      if (m.hi < cursor) continue;
      if (m.hi >= hi) return std::nullopt;
      cursor = m.hi + 1;
    }
    return cursor;
  });
}

std::vector<MirroredRange> merge_adjacent_mirrored_ranges(std::vector<MirroredRange> list) {
  auto by_lo = [](const auto& a, const auto& b) { return a.lo < b.lo; };
  if (!std::is_sorted(list.begin(), list.end(), by_lo))
    std::stable_sort(list.begin(), list.end(), by_lo);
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
