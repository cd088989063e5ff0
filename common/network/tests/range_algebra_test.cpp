/*
 * Checks the range operations on inclusive 128-bit address intervals in three ways: against a
 * bitset model of 4096 addresses, against simpler sort-based reference versions, and against
 * hand-written examples. Gen draws inputs in the small space; check_space moves them to a base
 * address, runs the tested functions there and compares with the model's answer moved the same
 * way. The prefix tests reuse that model with one bit standing for a block of addresses. WideGen
 * draws long lists in real address regions for the comparison with namespace earlier. Seeds are
 * constants, so a failing input comes back on the next run.
 */
#include "common/network/range_algebra.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace pivane::network {

// Readable failure output for the 128-bit values.
std::string hex(u128 v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  // The body runs before the test so that zero prints as 0x0 and not as a bare prefix.
  do {
    // Digits come out lowest first and are put in front: 0x1f gives "f", then "1f".
    s.insert(s.begin(), kDigits[static_cast<unsigned>(v & 0xF)]);
    v >>= 4;
  } while (v != 0);
  return "0x" + s;
}
// GoogleTest finds PrintTo by argument-dependent lookup, so an overload has to stand in a
// namespace tied to its argument type and not in the anonymous namespace below. If it is not
// found, failures show raw bytes or a generic form.
void PrintTo(const AddressRange& r, std::ostream* os) {
  *os << "[" << hex(r.lo) << ", " << hex(r.hi) << "]";
}
void PrintTo(const MirroredRange& r, std::ostream* os) {
  *os << "[" << hex(r.lo) << ", " << hex(r.hi) << "]@" << r.target_luid;
}

}  // namespace pivane::network

namespace pivane::rules {
// This overload needs a block of its own because the lookup for a rule match goes through
// pivane::rules.
void PrintTo(const RuleMatchType& m, std::ostream* os) { *os << diagnostic_text(m); }
}  // namespace pivane::rules

namespace pivane::network {
namespace {

using Ranges = std::vector<AddressRange>;

// ---------------------------------------------------------------------------------------------
// A brute-force model: a small space of 4096 addresses as a bitset. Inputs are drawn in the
// small space; the operations run on them shifted to a base, and the model's answers are
// shifted the same way.

constexpr std::size_t kN = 4096;
// Highest address of the small space, inclusive: 4095. Generators clip to it, and mask_of rejects
// anything above it.
constexpr u128 kSmallTop = kN - 1;
using Bits = std::bitset<kN>;

// Turns one inclusive range into set bits. It makes len ones at the bottom of the bitset and moves
// them up to lo: {3, 5} has len 3, so bits 0 to 2 are set and then shifted to 3 to 5.
Bits mask_of(const AddressRange& r) {
  // The check comes before the casts and shifts, which need an ordered range inside the space. A
  // bad range fails the test but still returns, with an empty mask.
  if (r.lo > r.hi || r.hi > kSmallTop) {
    ADD_FAILURE() << "generator made a bad range";
    return {};
  }
  const auto lo = static_cast<std::size_t>(r.lo);
  // Both ends belong to the range, hence the 1. The whole space gives 4096, and the right shift
  // below is then by 0.
  const auto len = static_cast<std::size_t>(r.hi - r.lo) + 1;
  return (~Bits() >> (kN - len)) << lo;
}

// The union of the members as bits; order, duplicates and overlaps of the list are lost here,
// which is what union and cover checks want.
Bits bits_of(const Ranges& list) {
  Bits b;
  for (const auto& r : list) b |= mask_of(r);
  return b;
}

// Reads a bitset back as its longest runs, so the result is ascending, disjoint and never
// touching. It relies on the libstdc++ searches _Find_first and _Find_next, which return kN when
// nothing is found. Bits 0, 1 and 5 give {0, 1}, then {5, 5}.
Ranges runs_of(const Bits& b) {
  Ranges out;
  const Bits inv = ~b;
  std::size_t i = b._Find_first();
  while (i < kN) {
    const std::size_t j = inv._Find_next(i);  // one past the run, or kN
    out.push_back({i, j - 1});
    if (j >= kN) break;
    // Bit j is known to be clear, so looking strictly after it misses no run.
    i = b._Find_next(j);
  }
  return out;
}

// Equal ranges contain each other, so a caller looking for a strictly larger container has to rule
// out equality itself, as naive_maximal does.
bool contains(const AddressRange& outer, const AddressRange& inner) {
  return outer.lo <= inner.lo && inner.hi <= outer.hi;
}

// std::unique removes only neighbouring equals, so the sort has to come first. Taking the list by
// value leaves the caller's order alone.
Ranges sorted_unique(Ranges list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// The stepwise removal, one listed range at a time, exactly as first described.
Ranges stepwise_subtract(const AddressRange& range, const Ranges& remove) {
  // The pieces stay ascending and apart: a cut replaces a piece, in its place, by at most two
  // smaller ones with a gap between them. The result can therefore be compared directly with
  // runs_of.
  Ranges parts{range};
  for (const auto& s : remove) {
    Ranges next;
    for (const auto& q : parts) {
      if (q.hi < s.lo || s.hi < q.lo) {
        next.push_back(q);
        continue;
      }
      // The two comparisons also guard the arithmetic: q.lo < s.lo means s.lo is at least 1, and
      // q.hi > s.hi means s.hi + 1 still fits. Cutting {10, 20} from {0, 100} leaves {0, 9} and
      // {21, 100}; a removal that covers the piece leaves nothing.
      if (q.lo < s.lo) next.push_back({q.lo, s.lo - 1});
      if (q.hi > s.hi) next.push_back({s.hi + 1, q.hi});
    }
    parts = std::move(next);
  }
  return parts;
}

// Keeps the members that no different member contains, in list order. Equal copies do not knock
// each other out, so duplicates survive unless the caller removed them. From {0, 10}, {0, 20}, {5,
// 20} only {0, 20} stays.
Ranges naive_maximal(const Ranges& list) {
  Ranges out;
  for (const auto& p : list) {
    bool inside = false;
    for (const auto& q : list)
      if (q != p && contains(q, p)) inside = true;
    if (!inside) out.push_back(p);
  }
  return out;
}

// The quadratic layer loop over the small space, whose whole space is [0, kSmallTop].
Ranges naive_peel(const Ranges& input) {
  // Works on a sorted copy without duplicates. Each round takes the maximal members as one layer
  // and drops them if they cover the space by themselves. With {0, 4095} and {10, 20}, the first
  // layer is {0, 4095} and goes; the second is {10, 20}, which leaves gaps, so {10, 20} is
  // returned.
  Ranges list = sorted_unique(input);
  for (;;) {
    const Ranges layer = naive_maximal(list);
    if (layer.empty() || !bits_of(layer).all()) return list;
    Ranges rest;
    // The survivors are copied in list order, so the list stays sorted and needs no new sort for
    // the next round.
    for (const auto& m : list)
      if (std::find(layer.begin(), layer.end(), m) == layer.end()) rest.push_back(m);
    list = std::move(rest);
  }
}

// Boundaries, candidate segments and a search for a container, as first described.
Ranges naive_elementary(const Ranges& list) {
  if (list.empty()) return {};
  std::vector<u128> bounds;
  u128 top = 0;
  for (const auto& m : list) {
    bounds.push_back(m.lo);
    // The address after a member's end is where the set of covering members can change, so it is a
    // boundary just as lo is.
    bounds.push_back(m.hi + 1);  // no overflow in the small space
    top = std::max(top, m.hi);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  Ranges out;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const AddressRange seg{bounds[i], i + 1 < bounds.size() ? bounds[i + 1] - 1 : top};
    // The member with the largest hi adds the boundary top + 1, whose segment would be {top + 1,
    // top}. This line skips it.
    if (seg.hi < seg.lo) continue;
    // No member starts or ends inside a segment, so a member holds either all of it or none, and
    // one container is enough. The break keeps a segment from being added once per container. {0,
    // 10} and {5, 20} have boundaries 0, 5, 11, 21 and give {0, 4}, {5, 10}, {11, 20}.
    for (const auto& m : list)
      if (contains(m, seg)) {
        out.push_back(seg);
        break;
      }
  }
  return out;
}

// Places the small space in the 128-bit one: model address a stands for base + a. The base must
// leave room for kSmallTop above it, or the shifted ends would wrap.
struct Space {
  const char* name;
  u128 base;
};

AddressRange shift(const Space& s, const AddressRange& r) { return {s.base + r.lo, s.base + r.hi}; }
Ranges shift(const Space& s, const Ranges& list) {
  Ranges out;
  for (const auto& r : list) out.push_back(shift(s, r));
  return out;
}
// An empty value means that no address was found and must stay empty; adding the base to it would
// invent an address.
std::optional<u128> shift(const Space& s, std::optional<u128> v) {
  if (!v) return std::nullopt;
  return s.base + *v;
}

// For the layer peel, which always tests against [0, top]: the small space is stretched so
// that 0 stays 0 and kSmallTop becomes top. Order, containment and adjacency are kept.
AddressRange stretch(const Space& s, const AddressRange& r, u128 top) {
  // Only ends lying exactly on 0 or kSmallTop jump to the ends of the space; others move by the
  // base. {0, 9} and {10, 4095} become {0, base + 9} and {base + 10, top}: still touching, still a
  // full cover. With base 0 and top kSmallTop nothing changes.
  return {r.lo == 0 ? 0 : s.base + r.lo, r.hi == kSmallTop ? top : s.base + r.hi};
}
Ranges stretch(const Space& s, const Ranges& list, u128 top) {
  Ranges out;
  for (const auto& r : list) out.push_back(stretch(s, r, top));
  return out;
}

std::string describe(const Ranges& list) {
  std::string s;
  for (const auto& r : list) s += "[" + hex(r.lo) + "," + hex(r.hi) + "] ";
  return s;
}

// Draws small-space inputs from one seeded engine, so the inputs depend on the order of the calls;
// an added draw changes all that follow. std::uniform_int_distribution may also map the engine's
// output differently in another standard library.
class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  // Uniform in 0 to n - 1. n must be at least 1, because n - 1 wraps for 0.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool one_in(std::size_t n) { return below(n) == 0; }
  std::mt19937& rng() { return rng_; }

  // The distance from lo to hi, so 0 means a single address. Half of the draws stay below 16 and
  // three in ten below 256, which leaves room for gaps and touching neighbours between the long
  // ranges.
  u128 length() {
    switch (below(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        return below(16);
      case 5:
      case 6:
      case 7:
        return below(256);
      default:
        return below(kN);
    }
  }

  AddressRange from(u128 lo) { return {lo, std::min<u128>(lo + length(), kSmallTop)}; }
  // The length is capped at hi so that the subtraction stops at 0 instead of wrapping.
  AddressRange ending(u128 hi) { return {hi - std::min(length(), hi), hi}; }

  // Biased towards duplicates, touching neighbours, shared starts and the ends of the space.
  AddressRange range(const Ranges& earlier) {
    // About a third of the draws are derived from an earlier member: a copy, a range starting
    // right after it, one ending right before it, or one with the same start. Independent draws
    // would seldom hit these cases.
    if (!earlier.empty() && one_in(3)) {
      const auto& p = earlier[below(earlier.size())];
      switch (below(4)) {
        case 0:
          return p;
        case 1:
          // A member at the end of the space has no address after it. The draw then leaves the
          // switch and falls through to an independent range below; case 2 does the same at
          // address 0.
          if (p.hi < kSmallTop) return from(p.hi + 1);
          break;
        case 2:
          if (p.lo > 0) return ending(p.lo - 1);
          break;
        default:
          // The new end is uniform from p.lo to kSmallTop, so the range may be shorter than p,
          // equal to it or longer.
          return {p.lo, p.lo + below(static_cast<std::size_t>(kSmallTop - p.lo) + 1)};
      }
    }
    AddressRange r = from(below(kN));
    // Moving lo down to 0 or hi up to the top cannot invert the range. When both happen, the
    // member is the whole space.
    if (one_in(10)) r.lo = 0;
    if (one_in(10)) r.hi = kSmallTop;
    return r;
  }

  // Members are added one by one, and each sees those before it, which is what gives the bias in
  // range something to work on. The size may be 0, so empty lists are tested too.
  Ranges list(std::size_t max_size = 12) {
    Ranges out;
    const std::size_t n = below(max_size + 1);
    while (out.size() < n) out.push_back(range(out));
    return out;
  }

  // A window whose ends often sit on or next to a member's ends.
  AddressRange window(const Ranges& list) {
    // Picks one end of the window: anywhere when the list is empty or in a third of the draws,
    // else a member's own end or the address just outside it. The outside cases are clipped at 0
    // and kSmallTop because mask_of needs the window inside the space.
    auto end = [&]() -> u128 {
      if (list.empty() || one_in(3)) return below(kN);
      const auto& m = list[below(list.size())];
      switch (below(4)) {
        case 0:
          return m.lo;
        case 1:
          return m.hi;
        case 2:
          return m.lo == 0 ? 0 : m.lo - 1;
        default:
          return m.hi == kSmallTop ? kSmallTop : m.hi + 1;
      }
    };
    // The two ends are drawn independently, perhaps from different members, and then put in order.
    const u128 a = end(), b = end();
    return {std::min(a, b), std::max(a, b)};
  }

  // Whole-space layers (some with a hole) under random narrower ranges.
  Ranges layered() {
    Ranges out;
    // Zero layers is a valid draw: the list then holds only the extras, and usually nothing can be
    // peeled.
    const std::size_t layers = below(4);
    for (std::size_t l = 0; l < layers; ++l) {
      std::vector<u128> cuts;
      const std::size_t k = below(3);
      // Cuts run from 1 to 4095. A cut at 0 would make the first piece end at -1, which wraps.
      for (std::size_t i = 0; i < k; ++i) cuts.push_back(1 + below(kN - 1));
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
      u128 lo = 0;
      Ranges parts;
      // Each cut closes one piece and starts the next: cuts 100 and 200 give {0, 99}, {100, 199}
      // and, after the loop, {200, 4095}.
      for (u128 c : cuts) {
        parts.push_back({lo, c - 1});
        lo = c;
      }
      parts.push_back({lo, kSmallTop});
      // Any piece but the last grows 1 to 8 addresses into the next, so the layer still covers the
      // space but is no longer a clean tiling.
      if (parts.size() > 1 && one_in(3)) {  // overlap a neighbour
        auto& p = parts[below(parts.size() - 1)];
        p.hi = std::min<u128>(p.hi + 1 + below(8), kSmallTop);
      }
      if (one_in(5))
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(below(parts.size())));
      else if (one_in(8)) {  // one address short at an end
        // The conditions keep lo <= hi: a first piece that is just {0, 0} cannot start at 1, and a
        // last piece that is just the top address cannot end before it.
        if (one_in(2) && parts.front().hi >= 1)
          parts.front().lo = 1;
        else if (parts.back().lo < kSmallTop)
          parts.back().hi = kSmallTop - 1;
      }
      out.insert(out.end(), parts.begin(), parts.end());
    }
    const std::size_t extras = below(6);
    for (std::size_t i = 0; i < extras; ++i) out.push_back(range(out));
    // The layers were appended one after the other; shuffling mixes them, so the peel cannot lean
    // on their order.
    std::shuffle(out.begin(), out.end(), rng_);
    return out;
  }

  // Disjoint ranges, often touching, with targets 1 to 3, shuffled.
  std::vector<MirroredRange> disjoint_mirrored() {
    std::vector<MirroredRange> out;
    u128 cursor = 0;
    const std::size_t n = below(13);
    while (out.size() < n && cursor <= kSmallTop) {
      // cursor is the first address after the last piece. Half of the pieces start right there and
      // touch it; the others leave a gap of 1 to 64 addresses, which may run past the end of the
      // space.
      const u128 lo = cursor + (one_in(2) ? 0 : 1 + below(64));
      if (lo > kSmallTop) break;
      const u128 hi = std::min<u128>(lo + (one_in(2) ? below(16) : below(1024)), kSmallTop);
      // Targets start at 1 because check_space uses 0 for an address that no range holds.
      out.push_back({lo, hi, 1 + below(3)});
      cursor = hi + 1;
    }
    std::shuffle(out.begin(), out.end(), rng_);
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Each iteration draws inputs in the small space, works out the answers there with bitsets and
// naive loops, and runs the tested functions on the same inputs moved to space.base. Results are
// compared as lists, so their order and the way they are split count, not just the addresses they
// hold.
void check_space(const Space& space, unsigned seed, int iterations) {
  SCOPED_TRACE(space.name);
  Gen g(seed);
  for (int it = 0; it < iterations; ++it) {
    const Ranges small = g.list();
    const Ranges list = shift(space, small);
    const Bits all = bits_of(small);

    // subtract_ranges, subtract_union and union_of
    const AddressRange whole = g.one_in(5) ? AddressRange{0, kSmallTop} : g.range(small);
    // What remains of whole is its bits that no listed member has.
    const Ranges left = runs_of(mask_of(whole) & ~all);
    // Two independent models are compared first, so a mistake in the test's own code is reported
    // as such and not blamed on the tested function.
    EXPECT_EQ(stepwise_subtract(whole, small), left) << "model disagrees with itself";
    EXPECT_EQ(subtract_ranges(shift(space, whole), list), shift(space, left));
    const Ranges joined = union_of(list);
    EXPECT_EQ(joined, shift(space, runs_of(all)));
    // The joined list goes in here because it is ascending and disjoint; the answer must equal
    // that of subtract_ranges on the raw list.
    EXPECT_EQ(subtract_union(shift(space, whole), joined), shift(space, left));

    for (int w = 0; w < 3; ++w) {
      const AddressRange window = g.window(small);
      const Bits wbits = mask_of(window);
      // A window is covered when cutting the union down to the window loses none of the window's
      // bits.
      EXPECT_EQ(ranges_cover(list, space.base + window.lo, space.base + window.hi),
                (all & wbits) == wbits)
          << "window " << hex(window.lo) << "-" << hex(window.hi);

      // Built in the order of the drawn list with duplicates kept, so the comparison also fixes
      // the order in which ranges_overlapping returns members.
      Ranges overlapping;
      for (const auto& m : small)
        if ((mask_of(m) & wbits).any()) overlapping.push_back(m);
      EXPECT_EQ(ranges_overlapping(list, space.base + window.lo, space.base + window.hi),
                shift(space, overlapping));

      // An inverted window now and then: nothing in it can be uncovered.
      const bool inverted = window.lo != window.hi && g.one_in(8);
      const u128 wlo = inverted ? window.hi : window.lo;
      const u128 whi = inverted ? window.lo : window.hi;
      std::optional<u128> first;
      if (!inverted) {
        // The lowest address that is in the window and in no member. kN means there is none, and
        // first stays empty.
        const std::size_t i = (~all & wbits)._Find_first();
        if (i < kN) first = i;
      }
      EXPECT_EQ(first_uncovered_address(list, space.base + wlo, space.base + whi),
                shift(space, first))
          << "window " << hex(wlo) << "-" << hex(whi);
    }

    // elementary_segments and maximal_ranges take a sorted list without duplicates.
    const Ranges sorted_small = sorted_unique(small);
    const Ranges sorted = shift(space, sorted_small);
    const Ranges segments = elementary_segments(sorted);
    EXPECT_EQ(segments, shift(space, naive_elementary(sorted_small)));
    // Checks the naive segments themselves: together they must hold exactly the addresses of the
    // list.
    EXPECT_EQ(runs_of(bits_of(naive_elementary(sorted_small))), runs_of(all));
    // These checks do not use the naive result: segments are ordered and apart, and no member
    // begins or ends within one. A wrong idea of segments shared by both versions would show up
    // here.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_LE(segments[i].lo, segments[i].hi);
      if (i + 1 < segments.size()) {
        EXPECT_LT(segments[i].hi, segments[i + 1].lo);
      }
      for (const auto& m : sorted) {
        EXPECT_FALSE(m.lo > segments[i].lo && m.lo <= segments[i].hi)
            << "a member begins inside a segment";
        EXPECT_FALSE(m.hi >= segments[i].lo && m.hi < segments[i].hi)
            << "a member ends inside a segment";
      }
    }
    EXPECT_EQ(maximal_ranges(sorted), shift(space, naive_maximal(sorted_small)));

    // The layer peel, on lists that often cover the whole space.
    const Ranges layered = g.layered();
    // At base 0 the peel runs on the small space itself with kSmallTop as its top. At the other
    // bases the lists are stretched, so the same layers have to cover all of the IPv6 space.
    const u128 top = space.base == 0 ? kSmallTop : kIpv6Top;
    EXPECT_EQ(peel_full_cover_layers(stretch(space, layered, top), top),
              stretch(space, naive_peel(layered), top));

    // Touching ranges of one target join; the model is the runs of one target per address.
    const auto mirrored = g.disjoint_mirrored();
    // Holds the target for each model address, with 0 for none. One slot is enough because the
    // drawn ranges are disjoint.
    std::array<std::uint64_t, kN> target{};
    std::vector<MirroredRange> shifted;
    for (const auto& m : mirrored) {
      for (auto a = m.lo; a <= m.hi; ++a) target[static_cast<std::size_t>(a)] = m.target_luid;
      shifted.push_back({space.base + m.lo, space.base + m.hi, m.target_luid});
    }
    std::vector<MirroredRange> runs;
    for (std::size_t a = 0; a < kN; ++a) {
      if (target[a] == 0) continue;
      // A run grows only while the target stays the same and the addresses follow on; a gap or a
      // new target starts another. The empty() test comes first, so base + a - 1 is not evaluated
      // at the first address, where it would wrap at base 0.
      if (!runs.empty() && runs.back().target_luid == target[a] &&
          runs.back().hi == space.base + a - 1)
        runs.back().hi = space.base + a;
      else
        runs.push_back({space.base + a, space.base + a, target[a]});
    }
    EXPECT_EQ(merge_adjacent_mirrored_ranges(shifted), runs);

    // Stops at the first bad iteration, so one mistake does not flood the log, and prints the
    // small-space inputs, which are easier to read than the shifted ones.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "iteration " << it << "\n list: " << describe(small)
                    << "\n subtracted from: " << describe({whole})
                    << "\n layered: " << describe(layered);
      return;
    }
  }
}

// Here model address 0 is the real address 0, where any lo - 1 would wrap.
TEST(RangeAlgebraProperty, MatchesBitsetModelAtTheBottom) { check_space({"bottom", 0}, 11, 400); }

TEST(RangeAlgebraProperty, MatchesBitsetModelAcrossTheLow64BitWord) {
  // The base is 2^64 - 2048, so model address 2048 is exactly 2^64. Additions and comparisons have
  // to carry between the two 64-bit halves in the middle of the space.
  check_space({"across 2^64", (u128{1} << 64) - kN / 2}, 12, 300);
}

TEST(RangeAlgebraProperty, MatchesBitsetModelAtTheTop) {
  // Model address 4095 is kIpv6Top, so hi + 1 wraps to 0 for members that reach the end.
  check_space({"top", kIpv6Top - kSmallTop}, 13, 400);
}

// ---------------------------------------------------------------------------------------------
// Prefix lists: prefixes of length 0 to 12 cut the space into 4096 blocks, so the bitset
// model still applies, with block b standing for [b << shift, ((b + 1) << shift) - 1].

struct V4 {
  using Net = rules::Ipv4Net;
  // V4 and V6 have the same member names, so the templates below can be written once for both
  // families.
  static constexpr unsigned kBits = 32;
  static constexpr u128 kTop = kIpv4Top;
  // The cast drops anything above 32 bits, so callers mask the value with kTop first.
  static Net net(u128 v, unsigned len) {
    return {rules::Ipv4Addr{static_cast<std::uint32_t>(v)}, static_cast<std::uint8_t>(len)};
  }
  static bool cover_all(const std::vector<Net>& p) { return ipv4_prefixes_cover_all(p); }
};
// For check_match_round_trip a kBits of 128 also means that a shift by the full width can come up.
// That is undefined for u128, hence the separate tests for 128 below.
struct V6 {
  using Net = rules::Ipv6Net;
  static constexpr unsigned kBits = 128;
  static constexpr u128 kTop = kIpv6Top;
  static Net net(u128 v, unsigned len) {
    return {rules::Ipv6Addr::from_u128(v), static_cast<std::uint8_t>(len)};
  }
  static bool cover_all(const std::vector<Net>& p) { return ipv6_prefixes_cover_all(p); }
};

// std::mt19937 yields 32 bits per call, so four calls fill the value.
u128 random_u128(std::mt19937& rng) {
  u128 v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 32) | rng();
  return v;
}

template <class F>
void check_prefix_lists(unsigned seed, int iterations) {
  // Address bits below a block number: 20 for IPv4 and 116 for IPv6, since 12 bits number the 4096
  // blocks.
  constexpr unsigned kShift = F::kBits - 12;
  // Turns a range of blocks into addresses: the first block's start, and the last block's start
  // with all low bits set. In IPv4, block 1 alone becomes 0x00100000 to 0x001FFFFF.
  auto widen = [](const AddressRange& blocks) {
    return AddressRange{blocks.lo << kShift, (blocks.hi << kShift) | ((u128{1} << kShift) - 1)};
  };
  Gen g(seed);
  for (int it = 0; it < iterations; ++it) {
    std::vector<typename F::Net> prefixes;
    Ranges blocks;
    // Adds one prefix and, at the same index, the blocks it covers. block must be a multiple of
    // 2^(12 - len), or the two would describe different ranges.
    auto emit = [&](u128 block, unsigned len) {
      const unsigned host = F::kBits - len;
      // The host bits are random, so the tested functions have to ignore them. A host width of 128
      // takes the full mask because shifting by 128 is undefined.
      const u128 host_bits =
          random_u128(g.rng()) & (host == 128 ? kIpv6Top : (u128{1} << host) - 1);
      prefixes.push_back(F::net(((block << kShift) | host_bits) & F::kTop, len));
      // Length 12 is a single block, and length 0 is blocks 0 to 4095.
      blocks.push_back({block, block + (u128{1} << (12 - len)) - 1});
    };
    // A random tree of splits from the whole space gives a cover; dropping leaves opens gaps.
    auto split = [&](auto& self, u128 block, unsigned len) -> void {
      // A node becomes a leaf at length 12, by chance, or once ten prefixes exist. The limit does
      // not cut the tree off: nodes still waiting become leaves too, so the tree would still cover
      // the space but for the dropped leaves.
      if (len == 12 || prefixes.size() >= 10 || g.one_in(len == 0 ? 4 : 2)) {
        if (!g.one_in(8)) emit(block, len);
        return;
      }
      // The lambda has no name it could call from its own body, so it is handed itself as self.
      self(self, block, len + 1);
      // The second half starts half a node further on: from length 0 at block 2048, from length 1
      // another 1024 blocks in.
      self(self, block + (u128{1} << (11 - len)), len + 1);
    };
    const std::size_t layers = g.below(3);
    for (std::size_t l = 0; l < layers; ++l) split(split, 0, 0);
    const std::size_t extras = g.below(5);
    for (std::size_t i = 0; i < extras; ++i) {
      const unsigned len = static_cast<unsigned>(g.below(13));
      // Clears the low 12 - len bits to align the block: with len 10, block 7 becomes 4 and the
      // prefix covers blocks 4 to 7.
      emit(g.below(kN) & ~((std::size_t{1} << (12 - len)) - 1), len);
    }

    for (std::size_t i = 0; i < prefixes.size(); ++i)
      EXPECT_EQ(range_of_prefix(prefixes[i]), widen(blocks[i]));
    EXPECT_EQ(F::cover_all(prefixes), bits_of(blocks).all());
    // The peel can be worked out on whole blocks because no prefix here is finer than one block.
    // Widening keeps the order, so the expected list stays sorted.
    Ranges expected;
    for (const auto& b : naive_peel(blocks)) expected.push_back(widen(b));
    EXPECT_EQ(peel_full_cover_layers(prefixes), expected);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "iteration " << it << " blocks: " << describe(blocks);
      return;
    }
  }
}

TEST(RangeAlgebraProperty, Ipv4PrefixListsMatchBlockModel) { check_prefix_lists<V4>(21, 300); }
TEST(RangeAlgebraProperty, Ipv6PrefixListsMatchBlockModel) { check_prefix_lists<V6>(22, 300); }

// One range becomes an address, the one prefix equal to it, or else a range; and back.
template <class F>
void check_match_round_trip(unsigned seed, int iterations) {
  const Family family = F::kBits == 32 ? Family::Ipv4 : Family::Ipv6;
  Gen g(seed);
  // Last address of a block with t host bits. For t = 128 the shift would be undefined; lo is then
  // 0 and the end is kIpv6Top.
  auto block_hi = [](u128 lo, unsigned t) {
    return t == 128 ? kIpv6Top : lo + ((u128{1} << t) - 1);
  };
  for (int it = 0; it < iterations; ++it) {
    // t runs from 0 to kBits, so single addresses and the whole space both occur.
    const unsigned t = static_cast<unsigned>(g.below(F::kBits + 1));
    const u128 align = t == 128 ? kIpv6Top : (u128{1} << t) - 1;
    // Clearing the low t bits aligns the start; hi is filled in on the next line.
    AddressRange r{random_u128(g.rng()) & F::kTop & ~align, 0};
    r.hi = block_hi(r.lo, t);
    // Two cases in five move one end inwards by 1 to 4 addresses, but never past the other end.
    // One takes an arbitrary pair, and the remaining two keep the prefix as drawn.
    switch (g.below(5)) {
      case 0:
        if (r.lo < r.hi)
          r.lo += 1 + g.below(static_cast<std::size_t>(std::min<u128>(r.hi - r.lo, 4)));
        break;
      case 1:
        if (r.lo < r.hi)
          r.hi -= 1 + g.below(static_cast<std::size_t>(std::min<u128>(r.hi - r.lo, 4)));
        break;
      case 2: {
        const u128 a = random_u128(g.rng()) & F::kTop, b = random_u128(g.rng()) & F::kTop;
        r = {std::min(a, b), std::max(a, b)};
        break;
      }
      default:
        break;
    }
    // Looked up afresh because a moved end can still leave a prefix: {8, 11} with lo raised by 2
    // is {10, 11}, a block with one host bit. At most one k fits, since for a given lo each k ends
    // at a different address.
    std::optional<unsigned> prefix_bits;  // host bits of the prefix equal to r, if any
    for (unsigned k = 0; k <= F::kBits; ++k) {
      const u128 mask = k == 128 ? kIpv6Top : (u128{1} << k) - 1;
      if ((r.lo & mask) == 0 && r.hi == block_hi(r.lo, k)) prefix_bits = k;
    }
    rules::RuleMatchType expected;
    // The two branches build different types, and F::net returns only its own family's, so the
    // unused branch must not be instantiated.
    if constexpr (F::kBits == 32) {
      const rules::Ipv4Addr lo{static_cast<std::uint32_t>(r.lo)},
          hi{static_cast<std::uint32_t>(r.hi)};
      // The single address is tested before the prefix, because it also matches a prefix with 0
      // host bits and would otherwise be expected as a subnet.
      if (r.lo == r.hi)
        expected = rules::RemoteIpv4Address{lo};
      else if (prefix_bits)
        expected = rules::RemoteIpv4Subnet{F::net(r.lo, 32 - *prefix_bits)};
      else
        expected = rules::RemoteIpv4Range{{lo, hi}};
    } else {
      const auto lo = rules::Ipv6Addr::from_u128(r.lo), hi = rules::Ipv6Addr::from_u128(r.hi);
      if (r.lo == r.hi)
        expected = rules::RemoteIpv6Address{lo};
      else if (prefix_bits)
        expected = rules::RemoteIpv6Subnet{F::net(r.lo, 128 - *prefix_bits)};
      else
        expected = rules::RemoteIpv6Range{{lo, hi}};
    }
    const auto match = match_of_range(r, family);
    EXPECT_EQ(match, expected) << hex(r.lo) << "-" << hex(r.hi);
    const auto back = range_of_match(match);
    // ASSERT leaves the function on failure, so the lines below do not read an empty optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->family, family);
    EXPECT_EQ(back->range, r);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RangeAlgebraProperty, Ipv4MatchRoundTrip) { check_match_round_trip<V4>(31, 500); }
TEST(RangeAlgebraProperty, Ipv6MatchRoundTrip) { check_match_round_trip<V6>(32, 500); }

// ---------------------------------------------------------------------------------------------
// Against the earlier implementations, which sorted a copy on every call and sorted again for
// every peeled layer: kept here as they were, they are the reference for lists long enough to
// take the radix sort, in the full IPv4 and IPv6 spaces, with sorted and unsorted inputs.

namespace earlier {

// Sweeps the members by lo and grows the last run while the next member overlaps or touches it.
// {0, 9} and {10, 20} join, while {0, 9} and {11, 20} stay apart because 10 is missing. The test
// against kIpv6Top keeps hi + 1 from wrapping to 0.
Ranges union_of(Ranges list) {
  std::sort(list.begin(), list.end());
  Ranges out;
  for (const auto& m : list) {
    if (!out.empty() &&
        (m.lo <= out.back().hi || (out.back().hi != kIpv6Top && m.lo == out.back().hi + 1))) {
      // The larger end wins because the member may lie wholly inside the run.
      out.back().hi = std::max(out.back().hi, m.hi);
    } else {
      out.push_back(m);
    }
  }
  return out;
}

// Walks the removed ranges once and emits the gaps between them. disjoint must be ascending and
// without overlaps: the binary search for the first member that reaches range.lo depends on ends
// that rise with the starts.
Ranges subtract_union(const AddressRange& range, const Ranges& disjoint) {
  Ranges out;
  auto it = std::lower_bound(disjoint.begin(), disjoint.end(), range.lo,
                             [](const AddressRange& m, u128 lo) { return m.hi < lo; });
  u128 cursor = range.lo;
  for (; it != disjoint.end() && it->lo <= range.hi; ++it) {
    if (it->lo > cursor) out.push_back({cursor, it->lo - 1});
    // Leaves before the addition below: nothing of the range remains, and hi may be kIpv6Top,
    // where adding 1 would wrap.
    if (it->hi >= range.hi) return out;
    cursor = it->hi + 1;
  }
  out.push_back({cursor, range.hi});
  return out;
}

Ranges subtract_ranges(const AddressRange& range, const Ranges& remove) {
  // The earlier:: qualifier matters: a plain call could also find the tested functions of the same
  // name through the argument types.
  return earlier::subtract_union(range, earlier::union_of(remove));
}

// Sorts the members that meet the window and moves cursor, the first address still to be covered,
// across them. For {0, 9} and {11, 20} over 0 to 20 the cursor stands at 10 when the next member
// starts at 11, so the answer is false.
bool ranges_cover(const Ranges& list, u128 lo, u128 hi) {
  Ranges selected;
  for (const auto& m : list)
    if (m.lo <= hi && m.hi >= lo) selected.push_back(m);
  if (selected.empty()) return false;
  std::sort(selected.begin(), selected.end(),
            [](const auto& a, const auto& b) { return a.lo < b.lo; });
  u128 cursor = lo;
  for (const auto& m : selected) {
    if (m.lo > cursor) return false;
    if (m.hi >= hi) return true;
    // A nested member may end before the cursor, which must not move back. The addition cannot
    // wrap, because m.hi < hi at this point.
    cursor = std::max(cursor, m.hi + 1);
  }
  return false;
}

// Sorts indices and not the list, so that the flags follow the caller's positions. With the wider
// range first among equal starts, a member is contained exactly when one before it reaches at
// least as far. Of several equal ranges one stays flagged.
std::vector<bool> maximal_flags(const Ranges& list) {
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (list[a].lo != list[b].lo) return list[a].lo < list[b].lo;
    return list[a].hi > list[b].hi;
  });
  std::vector<bool> maximal(list.size(), true);
  // Optional because 0 is a possible end: starting from 0 would mark a first member {0, 0} as
  // contained.
  std::optional<u128> max_hi;
  for (std::size_t i : order) {
    if (max_hi && *max_hi >= list[i].hi) maximal[i] = false;
    if (!max_hi || list[i].hi > *max_hi) max_hi = list[i].hi;
  }
  return maximal;
}

Ranges maximal_ranges(const Ranges& list) {
  auto flags = earlier::maximal_flags(list);
  Ranges out;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (flags[i]) out.push_back(list[i]);
  return out;
}

// Does the same as naive_peel for any top, with sorted sweeps in place of pairwise comparisons.
// The split keeps the order, so what is returned is sorted and free of duplicates.
Ranges peel_full_cover_layers(const Ranges& input, u128 top) {
  Ranges list = sorted_unique(input);
  for (;;) {
    auto flags = earlier::maximal_flags(list);
    Ranges layer, rest;
    for (std::size_t i = 0; i < list.size(); ++i) (flags[i] ? layer : rest).push_back(list[i]);
    if (layer.empty() || !earlier::ranges_cover(layer, 0, top)) return list;
    list = std::move(rest);
  }
}

// Counts open members along the addresses: +1 at a start and -1 just after an end. {0, 10} and {5,
// 20} give events at 0, 5, 11 and 21, so the segments are {0, 4}, {5, 10} and {11, 20}. A depth of
// 0 is a gap and yields nothing.
Ranges elementary_segments(const Ranges& list) {
  if (list.empty()) return {};
  std::vector<std::pair<u128, int>> events;
  u128 top = 0;
  for (const auto& m : list) {
    events.push_back({m.lo, +1});
    // A member that reaches kIpv6Top gets no closing event, as hi + 1 would wrap to 0 and sort
    // first. It simply stays open to the end.
    if (m.hi != kIpv6Top) events.push_back({m.hi + 1, -1});
    top = std::max(top, m.hi);
  }
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Ranges out;
  long depth = 0;
  for (std::size_t i = 0; i < events.size();) {
    // All events at one address are added up before the depth is used, so their order among
    // themselves, which the sort leaves open, does not matter.
    const u128 b = events[i].first;
    while (i < events.size() && events[i].first == b) depth += events[i++].second;
    const u128 end = i == events.size() ? top : events[i].first - 1;
    // True for the closing event at top + 1, after which no address is left.
    if (end < b) continue;
    if (depth > 0) out.push_back({b, end});
  }
  return out;
}

// cursor is the lowest address not yet known to be covered. The first member starting above it
// proves a gap, which counts only if it lies within hi.
std::optional<u128> first_uncovered_address(const Ranges& input, u128 lo, u128 hi) {
  Ranges list = input;
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.lo < b.lo; });
  u128 cursor = lo;
  for (const auto& m : list) {
    if (m.lo > cursor) return cursor <= hi ? std::optional<u128>(cursor) : std::nullopt;
    if (m.hi >= cursor) {
      // Nothing lies above such a member, and moving the cursor on would wrap it to 0 and report a
      // covered address.
      if (m.hi == kIpv6Top) return std::nullopt;
      cursor = m.hi + 1;
    }
  }
  return cursor <= hi ? std::optional<u128>(cursor) : std::nullopt;
}

// Joins neighbours with the same target only when one ends right before the other starts;
// overlapping ranges stay separate. The stable sort keeps ranges with equal starts in input order,
// which makes the result well defined.
std::vector<MirroredRange> merge_adjacent_mirrored_ranges(std::vector<MirroredRange> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.lo < b.lo; });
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

}  // namespace earlier

// Where the values lie: [base, base + span - 1] inside the family's space [0, top].
struct Region {
  const char* name;
  u128 top;
  u128 base;
  // u128 ends at 2^128 - 1 and cannot hold this size, so 0 stands for it. any, last and
  // region_bits each test for it before using span.
  u128 span;  // 0 for the whole 2^128
};

enum class Shape {
  Prefixes,    // aligned blocks of every length, nested or apart
  Ranges,      // arbitrary ranges, short and long
  Tilings,     // whole-region tilings: touching pieces, many layers of them
  Duplicates,  // few distinct ranges, each many times
};

// Applied as the last step of WideGen::list, after the members at the region's ends are written
// in, so the promised order holds for the finished list.
enum class Order {
  Shuffled,
  Sorted,  // by (lo, hi), the order the functions hand back
  LoOnly,  // by lo, hi descending within one lo
  Reversed,
};

struct LargeCase {
  const char* name;
  Region region;
  Shape shape;
  Order order;
  std::size_t size;  // at most; duplicates and clipping may leave fewer distinct ranges
};

// Draws long lists and query windows inside one Region. list has to run first, since its call to
// new_list sets the width that host_bits uses for that list; the class starts with width 0.
class WideGen {
 public:
  WideGen(const Region& region, unsigned seed) : region_(region), rng_(seed) {}

  u128 any() {
    u128 v = (u128{rng_()} << 64) | rng_();
    return region_.span == 0 ? v : region_.base + v % region_.span;
  }
  u128 last() const { return region_.span == 0 ? kIpv6Top : region_.base + region_.span - 1; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  unsigned region_bits() const {
    if (region_.span == 0) return 128;
    // The base-2 logarithm of span: 32 for 2^32 and 12 for 0x1000. It is exact for powers of two,
    // and the cast needs any span other than 0 to fit in 64 bits.
    return 63 - static_cast<unsigned>(__builtin_clzll(static_cast<std::uint64_t>(region_.span)));
  }
  // Host bits of one member: each list keeps to a width of its own, from one that leaves
  // the region mostly bare to one that covers it many times over, so that windows are
  // covered and not; a few members are far wider, none the whole region.
  unsigned host_bits() {
    const unsigned bits = region_bits();
    // One member in 128 may have up to bits - 2 host bits, a quarter of the region at most. In
    // IPv4 that is up to 30 bits.
    if (below(128) == 0) return static_cast<unsigned>(below(bits - 1));
    return static_cast<unsigned>(below(width_ + 1));
  }
  void new_list(std::size_t size) {
    const int bits = static_cast<int>(region_bits());
    // The logarithm of size, rounded up: 2500 gives 12. Sizes 0 and 1 are handled apart because
    // __builtin_clzll is undefined for 0.
    const int log_size = size < 2 ? 0 : 64 - __builtin_clzll(size - 1);
    // For 2500 members in IPv4 the width falls between 32 - 12 - 6 = 14 and 24. In a narrow region
    // the sum can go below 0, hence the clamp; its upper bound keeps usual members to half of the
    // region.
    width_ = static_cast<unsigned>(
        std::clamp(bits - log_size - 6 + static_cast<int>(below(11)), 0, bits - 1));
  }

  AddressRange range_from(u128 lo) {
    const unsigned k = host_bits();
    const u128 length =
        k == 0 ? 0 : (any() - region_.base) & ((k == 128 ? kIpv6Top : (u128{1} << k) - 1));
    // Compares against the room that is left and does not form lo + length first, since that sum
    // could wrap near kIpv6Top.
    return {lo, last() - lo < length ? last() : lo + length};
  }

  // The block is aligned relative to the region's base and not to address 0, which matters for a
  // region whose base is not itself aligned to the block size.
  AddressRange prefix() {
    const unsigned host = host_bits();
    const u128 mask = host == 128 ? kIpv6Top : (u128{1} << host) - 1;
    const u128 lo = (any() - region_.base) & ~mask;
    return {region_.base + lo, std::min(region_.base + (lo | mask), last())};
  }

  // The whole region cut into touching pieces, with a piece dropped or stretched now and then.
  void tiling(Ranges& out) {
    std::vector<u128> cuts;
    const std::size_t k = below(24);
    for (std::size_t i = 0; i < k; ++i) cuts.push_back(any());
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // out may already hold earlier tilings; first marks where this one begins, so the changes
    // below touch its own pieces only.
    const std::size_t first = out.size();
    u128 lo = region_.base;
    for (u128 c : cuts) {
      // A cut on the region's base would make an empty piece whose end lies before its start.
      if (c <= lo) continue;
      out.push_back({lo, c - 1});
      lo = c;
    }
    out.push_back({lo, last()});
    const std::size_t pieces = out.size() - first;
    if (pieces > 1 && below(4) == 0) {  // overlap the next piece
      auto& p = out[first + below(pieces - 1)];
      // Grows by 1 to 8 addresses, limited to the room before the end of the region.
      p.hi += std::min<u128>(last() - p.hi, 1 + below(8));
    }
    if (below(6) == 0) out.erase(out.begin() + static_cast<std::ptrdiff_t>(first + below(pieces)));
  }

  Ranges list(const LargeCase& c) {
    new_list(c.size);
    Ranges out;
    switch (c.shape) {
      case Shape::Prefixes:
        while (out.size() < c.size) out.push_back(prefix());
        break;
      case Shape::Ranges:
        while (out.size() < c.size) {
          // One range in eight starts at the base, so many members share a start and differ only
          // in hi.
          const u128 lo = below(8) == 0 ? region_.base : any();
          out.push_back(range_from(lo));
          // Without the test the neighbour would start past the region or, at kIpv6Top, at 0.
          if (below(4) == 0 && out.back().hi != last())
            out.push_back(range_from(out.back().hi + 1));  // adjacent
        }
        break;
      case Shape::Tilings:
        while (out.size() < c.size) {
          tiling(out);
          for (std::size_t i = below(16); i > 0; --i) out.push_back(prefix());
        }
        break;
      case Shape::Duplicates: {
        Ranges distinct;
        // One to six distinct ranges fill the whole list, so sorting and deduplication meet long
        // stretches of equal values.
        for (std::size_t i = 1 + below(6); i > 0; --i)
          distinct.push_back(below(2) ? prefix() : range_from(any()));
        while (out.size() < c.size) out.push_back(distinct[below(distinct.size())]);
        break;
      }
    }
    // Tilings and adjacent pairs add several members at a time and can overshoot the size.
    if (out.size() > c.size) out.resize(c.size);
    // The ends of the region, alone and at the ends of longer ranges.
    if (c.size >= 8) {
      // These writes replace random members, so the size stays as asked; a later write may hit the
      // slot of an earlier one.
      out[below(out.size())] = {region_.base, region_.base};
      out[below(out.size())] = {last(), last()};
      out[below(out.size())] = range_from(region_.base);
      out[below(out.size())] = {
          last() - std::min<u128>(last() - region_.base, any() - region_.base), last()};
    }
    switch (c.order) {
      case Order::Shuffled:
        std::shuffle(out.begin(), out.end(), rng_);
        break;
      case Order::Sorted:
        std::sort(out.begin(), out.end());
        break;
      case Order::LoOnly:
        // Sorted by lo, but with the reverse of the (lo, hi) order among equal starts. Code that
        // checks only lo would wrongly take this list as sorted.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
          return a.lo != b.lo ? a.lo < b.lo : a.hi > b.hi;
        });
        break;
      case Order::Reversed:
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return b < a; });
        break;
    }
    return out;
  }

  // Windows over the region, over one member, and from one member's end to another's.
  std::vector<AddressRange> windows(const Ranges& list) {
    std::vector<AddressRange> out{
        {region_.base, last()}, {region_.base, region_.base}, {last(), last()}, {0, region_.top}};
    for (int i = 0; i < 3; ++i) {
      const u128 a = any(), b = any();
      out.push_back({std::min(a, b), std::max(a, b)});
    }
    if (!list.empty()) {
      for (int i = 0; i < 5; ++i) {
        const auto& m = list[below(list.size())];
        const auto& n = list[below(list.size())];
        out.push_back(m);
        // Runs from the start of one member to the end of another, in whichever order they lie, so
        // both ends fall on boundaries.
        out.push_back({std::min(m.lo, n.hi), std::max(m.lo, n.hi)});
        // One address more than the member on one side, to catch mistakes by one at its ends. The
        // tests keep the window inside the region and the arithmetic from wrapping.
        if (m.lo > region_.base) out.push_back({m.lo - 1, m.hi});
        if (m.hi < last()) out.push_back({m.lo, m.hi + 1});
      }
    }
    out.push_back({last(), region_.base});  // backwards
    return out;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  Region region_;
  std::mt19937_64 rng_;
  // Upper limit of the usual host bits for the current list; new_list sets it and host_bits reads
  // it.
  unsigned width_ = 0;
};

// The system lists are sorted and once each; the functions also take any list as it comes.
const Region kV4{"IPv4", kIpv4Top, 0, kIpv4Top + 1};
// The last 4096 IPv4 addresses: small enough for dense overlaps, with its end on the family's top.
const Region kV4Top{"IPv4 top /20", kIpv4Top, kIpv4Top - 0xFFF, 0x1000};
const Region kV6{"IPv6", kIpv6Top, 0, 0};
// 2^32 addresses centred on 2^64, so members lie on both sides of the 64-bit word boundary and
// across it.
const Region kV6Across64{"IPv6 across 2^64", kIpv6Top, (u128{1} << 64) - (u128{1} << 31),
                         u128{1} << 32};
// The last 2^28 IPv6 addresses, where ends at kIpv6Top are common and hi + 1 wraps.
const Region kV6Top{"IPv6 top /100", kIpv6Top, kIpv6Top - 0xFFFFFFF, 0x10000000};

// By their names, sizes 1023 and 1024 lie on either side of the switch to the radix sort and
// should move with it. Sizes 0 and 1 check the trivial lists.
const LargeCase kLargeCases[] = {
    {"empty", kV4, Shape::Ranges, Order::Shuffled, 0},
    {"one", kV6, Shape::Ranges, Order::Shuffled, 1},
    {"v4 prefixes, small", kV4, Shape::Prefixes, Order::Shuffled, 40},
    {"v4 prefixes, just under the radix sort", kV4, Shape::Prefixes, Order::Shuffled, 1023},
    {"v4 prefixes, at the radix sort", kV4, Shape::Prefixes, Order::Shuffled, 1024},
    {"v4 prefixes", kV4, Shape::Prefixes, Order::Shuffled, 2500},
    {"v4 prefixes, sorted", kV4, Shape::Prefixes, Order::Sorted, 2000},
    {"v4 prefixes, by lo only", kV4, Shape::Prefixes, Order::LoOnly, 2000},
    {"v4 prefixes, reversed", kV4, Shape::Prefixes, Order::Reversed, 2000},
    {"v4 ranges", kV4, Shape::Ranges, Order::Shuffled, 2500},
    {"v4 tilings", kV4, Shape::Tilings, Order::Shuffled, 2500},
    {"v4 tilings, sorted", kV4, Shape::Tilings, Order::Sorted, 2500},
    {"v4 duplicates", kV4, Shape::Duplicates, Order::Shuffled, 2000},
    {"v4 top, ranges", kV4Top, Shape::Ranges, Order::Shuffled, 2000},
    {"v4 top, tilings", kV4Top, Shape::Tilings, Order::LoOnly, 2000},
    {"v6 prefixes", kV6, Shape::Prefixes, Order::Shuffled, 2500},
    {"v6 prefixes, sorted", kV6, Shape::Prefixes, Order::Sorted, 2000},
    {"v6 ranges", kV6, Shape::Ranges, Order::Shuffled, 2500},
    {"v6 tilings", kV6, Shape::Tilings, Order::Reversed, 2500},
    {"v6 duplicates", kV6, Shape::Duplicates, Order::Sorted, 2000},
    {"v6 across 2^64, ranges", kV6Across64, Shape::Ranges, Order::Shuffled, 2500},
    {"v6 across 2^64, tilings", kV6Across64, Shape::Tilings, Order::Shuffled, 2500},
    {"v6 top, prefixes", kV6Top, Shape::Prefixes, Order::Shuffled, 2000},
    {"v6 top, tilings", kV6Top, Shape::Tilings, Order::LoOnly, 2000},
};

TEST(RangeAlgebraProperty, LargeListsMatchTheEarlierImplementations) {
  // Counts on through cases and rounds, so a case put in the middle of the table changes the lists
  // of all cases after it.
  unsigned seed = 100;
  for (const auto& c : kLargeCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      WideGen g(c.region, seed++);
      const Ranges list = g.list(c);
      const u128 top = c.region.top;

      EXPECT_EQ(union_of(list), earlier::union_of(list));
      EXPECT_EQ(peel_full_cover_layers(list, top), earlier::peel_full_cover_layers(list, top));
      // The region stretched to the whole space, so that its tilings become layers to peel:
      // order, containment and touching stay as they were.
      Ranges stretched = list;
      // Only ends exactly on the region's ends move. For the regions that are a whole family space
      // this changes nothing.
      for (auto& m : stretched) {
        if (m.lo == c.region.base) m.lo = 0;
        if (m.hi == g.last()) m.hi = top;
      }
      EXPECT_EQ(peel_full_cover_layers(stretched, top),
                earlier::peel_full_cover_layers(stretched, top));
      const Ranges sorted = sorted_unique(list);
      EXPECT_EQ(elementary_segments(sorted), earlier::elementary_segments(sorted));
      // The raw list goes in as well: unsorted input and duplicates must give what the reference
      // gives.
      EXPECT_EQ(elementary_segments(list), earlier::elementary_segments(list));
      EXPECT_EQ(maximal_ranges(sorted), earlier::maximal_ranges(sorted));
      EXPECT_EQ(maximal_ranges(list), earlier::maximal_ranges(list));

      // Built with the reference, so an error in the tested union_of does not show up again as a
      // failure of subtract_union.
      const Ranges joined = earlier::union_of(list);
      for (const auto& w : g.windows(list)) {
        SCOPED_TRACE("window " + hex(w.lo) + "-" + hex(w.hi));
        EXPECT_EQ(subtract_ranges(w, list), earlier::subtract_ranges(w, list));
        EXPECT_EQ(ranges_cover(list, w.lo, w.hi), earlier::ranges_cover(list, w.lo, w.hi));
        EXPECT_EQ(first_uncovered_address(list, w.lo, w.hi),
                  earlier::first_uncovered_address(list, w.lo, w.hi));
        EXPECT_EQ(subtract_union(w, joined), earlier::subtract_union(w, joined));
        // A recognisable first element: it must still be there, in front, after the pieces are
        // added.
        Ranges appended{{7, 7}};
        subtract_union_into(w, joined, appended);
        Ranges expected{{7, 7}};
        for (const auto& piece : earlier::subtract_union(w, joined)) expected.push_back(piece);
        EXPECT_EQ(appended, expected) << "appends after what the buffer holds";
      }

      // The mirror's own lists: disjoint pieces of the elementary segments, a few targets.
      std::vector<MirroredRange> mirrored;
      // Elementary segments are ascending and disjoint and often touch. With just two targets,
      // many neighbours share one and have to be joined.
      for (const auto& s : earlier::elementary_segments(sorted))
        mirrored.push_back({s.lo, s.hi, 1 + g.below(2)});
      EXPECT_EQ(merge_adjacent_mirrored_ranges(mirrored),
                earlier::merge_adjacent_mirrored_ranges(mirrored));
      // The same pieces again in random order; the reference sorts by lo, and the starts are all
      // different, so the order of the input must not matter.
      std::shuffle(mirrored.begin(), mirrored.end(), g.rng());
      EXPECT_EQ(merge_adjacent_mirrored_ranges(mirrored),
                earlier::merge_adjacent_mirrored_ranges(mirrored));

      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "round " << round << ", " << list.size() << " ranges";
        return;
      }
    }
  }
}

// Lists whose peel goes many layers deep: nested whole-space tilings, each finer than the last.
TEST(RangeAlgebraProperty, DeepLayerPeelsMatchTheEarlierImplementation) {
  struct DeepCase {
    const char* name;
    u128 top;
    unsigned levels;
    bool hole;  // one level misses an address, so the peel stops there
  };
  const DeepCase cases[] = {
      {"IPv4, 20 levels", kIpv4Top, 20, false},
      {"IPv4, 20 levels, a hole", kIpv4Top, 20, true},
      {"IPv6, 40 levels", kIpv6Top, 40, false},
      {"IPv6, 40 levels, a hole", kIpv6Top, 40, true},
  };
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ranges list;
    const unsigned bits = c.top == kIpv4Top ? 32 : 128;
    const unsigned hole_level = static_cast<unsigned>(rng() % c.levels);
    for (unsigned level = 0; level < c.levels; ++level) {
      // Level k: the space as 2^k aligned blocks, less some blocks of a coarser level sprinkled in.
      const unsigned shift = bits - std::min(level / 2 + 1, bits);
      // Two levels share each block size: levels 0 and 1 cut the space in 2, levels 2 and 3 in 4,
      // and so on. The count stops at 1024, and beyond that the last block, which ends at c.top,
      // takes in all that remains.
      const std::size_t blocks = std::size_t{1} << std::min(level / 2 + 1, 10u);
      for (std::size_t b = 0; b < blocks; ++b) {
        const u128 lo = static_cast<u128>(b) << shift;
        const u128 hi = b + 1 == blocks ? c.top : (static_cast<u128>(b + 1) << shift) - 1;
        if (c.hole && level == hole_level && b == blocks / 2) {
          list.push_back({lo + 1, hi});
          continue;
        }
        list.push_back({lo, hi});
      }
      // Odd levels shift the cuts so that they overlap the level above rather than nest in it.
      if (level % 2 == 1)
        for (std::size_t i = list.size() - blocks; i + 1 < list.size(); ++i)
          list[i].hi += 1 + rng() % 3;
    }
    // Many short ranges, up to 4096 addresses long and clipped at the top, which the peel has to
    // carry along while it removes the wide layers.
    for (int i = 0; i < 2000; ++i) {
      const u128 lo = ((u128{rng()} << 64) | rng()) & c.top;
      list.push_back({lo, lo + std::min<u128>(c.top - lo, rng() % 4096)});
    }
    std::shuffle(list.begin(), list.end(), rng);
    EXPECT_EQ(peel_full_cover_layers(list, c.top), earlier::peel_full_cover_layers(list, c.top));
  }
}

// ---------------------------------------------------------------------------------------------
// Edge cases.

constexpr u128 ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}
rules::Ipv4Addr addr4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return {static_cast<std::uint32_t>(ip4(a, b, c, d))};
}
rules::Ipv4Net net4(unsigned a, unsigned b, unsigned c, unsigned d, unsigned len) {
  return {addr4(a, b, c, d), static_cast<std::uint8_t>(len)};
}
rules::Ipv6Net net6(u128 v, unsigned len) {
  return {rules::Ipv6Addr::from_u128(v), static_cast<std::uint8_t>(len)};
}
// The first address of the upper half of the IPv6 space, 8000::, where the two /1 prefixes meet.
constexpr u128 kHalf6 = u128{1} << 127;

TEST(RangeOfPrefix, Ipv4AndIpv6) {
  EXPECT_EQ(range_of_prefix(net4(10, 1, 2, 3, 8)),
            (AddressRange{ip4(10, 0, 0, 0), ip4(10, 255, 255, 255)}));
  EXPECT_EQ(range_of_prefix(net4(10, 1, 2, 3, 32)),
            (AddressRange{ip4(10, 1, 2, 3), ip4(10, 1, 2, 3)}));
  EXPECT_EQ(range_of_prefix(net4(0, 0, 0, 0, 0)), (AddressRange{0, 4294967295u}));
  EXPECT_EQ(range_of_prefix(net4(255, 255, 255, 255, 0)), (AddressRange{0, kIpv4Top}));
  EXPECT_EQ(range_of_prefix(net4(255, 255, 255, 255, 32)), (AddressRange{kIpv4Top, kIpv4Top}));
  EXPECT_EQ(range_of_prefix(ip4(10, 1, 2, 3), 8, Family::Ipv4),
            (AddressRange{ip4(10, 0, 0, 0), ip4(10, 255, 255, 255)}));
  EXPECT_EQ(range_of_prefix(net6(0, 0)), (AddressRange{0, kIpv6Top}));
  EXPECT_EQ(range_of_prefix(net6(kIpv6Top, 0)), (AddressRange{0, kIpv6Top}));
  EXPECT_EQ(range_of_prefix(net6(kIpv6Top, 128)), (AddressRange{kIpv6Top, kIpv6Top}));
  EXPECT_EQ(range_of_prefix(net6(kIpv6Top, 1)), (AddressRange{kHalf6, kIpv6Top}));
  const u128 p = (u128{0x20010db8} << 96) | 0x1234;  // 2001:db8::1234/64
  EXPECT_EQ(range_of_prefix(net6(p, 64)),
            (AddressRange{u128{0x20010db8} << 96, (u128{0x20010db8} << 96) | 0xFFFFFFFFFFFFFFFFu}));
}

TEST(RangeOfMatch, EachVariant) {
  using namespace rules;
  auto v6 = [](u128 v) { return Ipv6Addr::from_u128(v); };
  struct Case {
    RuleMatchType match;
    Family family;
    AddressRange range;
  };
  const std::vector<Case> cases = {
      {RemoteIpv4Address{addr4(10, 0, 0, 1)}, Family::Ipv4, {ip4(10, 0, 0, 1), ip4(10, 0, 0, 1)}},
      {RemoteIpv4Subnet{net4(10, 1, 2, 3, 16)},
       Family::Ipv4,
       {ip4(10, 1, 0, 0), ip4(10, 1, 255, 255)}},
      {RemoteIpv4Range{{addr4(10, 0, 0, 1), addr4(10, 0, 0, 9)}},
       Family::Ipv4,
       {ip4(10, 0, 0, 1), ip4(10, 0, 0, 9)}},
      // Stored backwards: taken in its ordered form.
      {RemoteIpv4Range{{addr4(10, 0, 0, 9), addr4(10, 0, 0, 1)}},
       Family::Ipv4,
       {ip4(10, 0, 0, 1), ip4(10, 0, 0, 9)}},
      {RemoteIpv4Range{{addr4(255, 255, 255, 255), addr4(0, 0, 0, 0)}},
       Family::Ipv4,
       {0, kIpv4Top}},
      {RemoteIpv6Address{v6(kIpv6Top)}, Family::Ipv6, {kIpv6Top, kIpv6Top}},
      {RemoteIpv6Subnet{net6(kHalf6 | 7, 1)}, Family::Ipv6, {kHalf6, kIpv6Top}},
      {RemoteIpv6Range{{v6(5), v6(kIpv6Top)}}, Family::Ipv6, {5, kIpv6Top}},
      {RemoteIpv6Range{{v6(kIpv6Top), v6(5)}}, Family::Ipv6, {5, kIpv6Top}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(diagnostic_text(c.match));
    const auto r = range_of_match(c.match);
    // Stops the test before the optional is read, should a match yield no range.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->family, c.family);
    EXPECT_EQ(r->range, c.range);
  }
  // Names no addresses, so there is no range to return.
  EXPECT_FALSE(range_of_match(AllOtherTraffic{}).has_value());
}

TEST(MatchOfRange, OneMatchPerRange) {
  using namespace rules;
  auto v6 = [](u128 v) { return Ipv6Addr::from_u128(v); };
  struct Case {
    AddressRange range;
    Family family;
    RuleMatchType match;
  };
  const std::vector<Case> cases = {
      {{ip4(10, 0, 0, 1), ip4(10, 0, 0, 1)}, Family::Ipv4, RemoteIpv4Address{addr4(10, 0, 0, 1)}},
      {{0, 0}, Family::Ipv4, RemoteIpv4Address{addr4(0, 0, 0, 0)}},
      {{kIpv4Top, kIpv4Top}, Family::Ipv4, RemoteIpv4Address{addr4(255, 255, 255, 255)}},
      {{ip4(10, 0, 0, 0), ip4(10, 255, 255, 255)},
       Family::Ipv4,
       RemoteIpv4Subnet{net4(10, 0, 0, 0, 8)}},
      {{ip4(10, 0, 0, 0), ip4(10, 0, 0, 1)}, Family::Ipv4, RemoteIpv4Subnet{net4(10, 0, 0, 0, 31)}},
      {{ip4(128, 0, 0, 0), kIpv4Top}, Family::Ipv4, RemoteIpv4Subnet{net4(128, 0, 0, 0, 1)}},
      {{0, kIpv4Top}, Family::Ipv4, RemoteIpv4Subnet{net4(0, 0, 0, 0, 0)}},
      {{ip4(10, 0, 0, 1), ip4(10, 0, 0, 2)},
       Family::Ipv4,
       RemoteIpv4Range{{addr4(10, 0, 0, 1), addr4(10, 0, 0, 2)}}},
      {{ip4(10, 0, 0, 0), ip4(10, 0, 0, 2)},
       Family::Ipv4,
       RemoteIpv4Range{{addr4(10, 0, 0, 0), addr4(10, 0, 0, 2)}}},
      // The union of 10.2.0.0/15 up to 10.128.0.0/9 stays one range.
      {{ip4(10, 2, 0, 0), ip4(10, 255, 255, 255)},
       Family::Ipv4,
       RemoteIpv4Range{{addr4(10, 2, 0, 0), addr4(10, 255, 255, 255)}}},
      {{1, kIpv4Top},
       Family::Ipv4,
       RemoteIpv4Range{{addr4(0, 0, 0, 1), addr4(255, 255, 255, 255)}}},
      {{kIpv6Top, kIpv6Top}, Family::Ipv6, RemoteIpv6Address{v6(kIpv6Top)}},
      {{0, kIpv6Top}, Family::Ipv6, RemoteIpv6Subnet{net6(0, 0)}},
      {{kHalf6, kIpv6Top}, Family::Ipv6, RemoteIpv6Subnet{net6(kHalf6, 1)}},
      {{0, kHalf6 - 1}, Family::Ipv6, RemoteIpv6Subnet{net6(0, 1)}},
      {{0, kIpv4Top}, Family::Ipv6, RemoteIpv6Subnet{net6(0, 96)}},
      {{0, kIpv6Top - 1}, Family::Ipv6, RemoteIpv6Range{{v6(0), v6(kIpv6Top - 1)}}},
      {{1, kIpv6Top}, Family::Ipv6, RemoteIpv6Range{{v6(1), v6(kIpv6Top)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(diagnostic_text(c.match));
    EXPECT_EQ(match_of_range(c.range, c.family), c.match);
  }
}

TEST(SubtractRanges, Examples) {
  // The removals overlap and act as one, {10, 30}.
  EXPECT_EQ(subtract_ranges({0, 100}, {{10, 20}, {15, 30}}), (Ranges{{0, 9}, {31, 100}}));
  EXPECT_EQ(subtract_ranges({0, 100}, {{0, 100}}), Ranges{});
  EXPECT_EQ(subtract_ranges({0, 100}, {{101, 200}, {300, 400}}), (Ranges{{0, 100}}));
  EXPECT_EQ(subtract_ranges({0, 100}, {}), (Ranges{{0, 100}}));
  // Removes both ends of the 128-bit space, where a plain lo - 1 or hi + 1 would wrap.
  EXPECT_EQ(subtract_ranges({0, kIpv6Top}, {{0, 0}, {kIpv6Top, kIpv6Top}}),
            (Ranges{{1, kIpv6Top - 1}}));
  EXPECT_EQ(subtract_ranges({0, kIpv6Top}, {{5, 9}}), (Ranges{{0, 4}, {10, kIpv6Top}}));
  // Out of order and adjacent removals leave the same runs, ascending.
  EXPECT_EQ(subtract_ranges({0, 100}, {{60, 70}, {20, 29}, {30, 39}}),
            (Ranges{{0, 19}, {40, 59}, {71, 100}}));
}

TEST(UnionOf, JoinsTouchingMembers) {
  EXPECT_EQ(union_of({}), Ranges{});
  EXPECT_EQ(union_of({{11, 20}, {0, 9}}), (Ranges{{0, 9}, {11, 20}}));
  EXPECT_EQ(union_of({{10, 20}, {0, 9}}), (Ranges{{0, 20}}));
  // {10, 20} lies inside {0, 50} and must not pull the run's end back to 20, or {51, 60} would no
  // longer touch it.
  EXPECT_EQ(union_of({{0, 50}, {10, 20}, {51, 60}}), (Ranges{{0, 60}}));
  EXPECT_EQ(union_of({{kIpv6Top, kIpv6Top}, {0, kIpv6Top - 1}}), (Ranges{{0, kIpv6Top}}));
  EXPECT_EQ(union_of({{5, kIpv6Top}, {kIpv6Top, kIpv6Top}}), (Ranges{{5, kIpv6Top}}));
  EXPECT_EQ(subtract_union({0, 100}, union_of({{10, 20}, {15, 30}})), (Ranges{{0, 9}, {31, 100}}));
  // The first member lies far below the range and has to be skipped without leaving a piece.
  EXPECT_EQ(subtract_union({kIpv6Top - 5, kIpv6Top}, {{0, 9}, {kIpv6Top - 3, kIpv6Top - 2}}),
            (Ranges{{kIpv6Top - 5, kIpv6Top - 4}, {kIpv6Top - 1, kIpv6Top}}));
}

TEST(RangesCover, Examples) {
  EXPECT_TRUE(ranges_cover({{0, 9}, {10, 20}}, 0, 20));
  EXPECT_TRUE(ranges_cover({{10, 20}, {0, 9}}, 0, 20));
  EXPECT_FALSE(ranges_cover({{0, 9}, {11, 20}}, 0, 20));
  EXPECT_FALSE(ranges_cover({}, 0, 20));
  EXPECT_FALSE(ranges_cover({{0, 19}}, 0, 20));
  EXPECT_FALSE(ranges_cover({{1, 20}}, 0, 20));
  for (const auto& [lo, hi] : std::vector<std::pair<u128, u128>>{
           {0, 0}, {kIpv6Top, kIpv6Top}, {0, kIpv6Top}, {12345, u128{1} << 100}}) {
    EXPECT_TRUE(ranges_cover({{0, kIpv6Top}}, lo, hi));
  }
  EXPECT_TRUE(ranges_cover({{0, kHalf6 - 1}, {kHalf6, kIpv6Top}}, 0, kIpv6Top));
  // Just one address is missing, kHalf6 itself.
  EXPECT_FALSE(ranges_cover({{0, kHalf6 - 1}, {kHalf6 + 1, kIpv6Top}}, 0, kIpv6Top));
}

TEST(RangesOverlapping, ListOrder) {
  const Ranges list{{30, 40}, {0, 9}, {10, 19}, {20, 25}};
  // Sharing one address is enough: 9 is the end of {0, 9} and 30 the start of {30, 40}. Members
  // come back in list order, not sorted.
  EXPECT_EQ(ranges_overlapping(list, 9, 30), (Ranges{{30, 40}, {0, 9}, {10, 19}, {20, 25}}));
  EXPECT_EQ(ranges_overlapping(list, 26, 29), Ranges{});
  EXPECT_EQ(ranges_overlapping(list, 10, 10), (Ranges{{10, 19}}));
}

TEST(MaximalRanges, DropsStrictlyContainedMembers) {
  EXPECT_EQ(maximal_ranges({}), Ranges{});
  EXPECT_EQ(maximal_ranges({{0, 10}, {0, 20}, {5, 20}, {21, 30}}), (Ranges{{0, 20}, {21, 30}}));
  // Overlapping is not containment, so both members stay.
  EXPECT_EQ(maximal_ranges({{0, 10}, {5, 15}}), (Ranges{{0, 10}, {5, 15}}));
  EXPECT_EQ(maximal_ranges({{0, kIpv6Top}, {kIpv6Top, kIpv6Top}}), (Ranges{{0, kIpv6Top}}));
}

TEST(PeelFullCoverLayers, Examples) {
  auto r = [](const rules::Ipv4Net& n) { return range_of_prefix(n); };
  using Nets = std::vector<rules::Ipv4Net>;
  EXPECT_EQ(peel_full_cover_layers(
                Nets{net4(0, 0, 0, 0, 0), net4(10, 0, 0, 0, 8), net4(10, 1, 0, 0, 16)}),
            (Ranges{r(net4(10, 0, 0, 0, 8)), r(net4(10, 1, 0, 0, 16))}));
  // Neither /1 covers the space, but they are maximal together and form one full layer.
  EXPECT_EQ(peel_full_cover_layers(
                Nets{net4(0, 0, 0, 0, 1), net4(128, 0, 0, 0, 1), net4(192, 168, 1, 0, 24)}),
            (Ranges{r(net4(192, 168, 1, 0, 24))}));
  EXPECT_EQ(peel_full_cover_layers(Nets{net4(0, 0, 0, 0, 0)}), Ranges{});
  EXPECT_EQ(peel_full_cover_layers(Nets{}), Ranges{});
  EXPECT_EQ(peel_full_cover_layers(Nets{net4(10, 0, 0, 0, 8)}), (Ranges{r(net4(10, 0, 0, 0, 8))}));
  // A duplicate occurs once; peeled duplicates leave nothing behind.
  EXPECT_EQ(peel_full_cover_layers(Nets{net4(10, 0, 0, 0, 8), net4(10, 9, 9, 9, 8),
                                        net4(0, 0, 0, 0, 0), net4(0, 0, 0, 0, 0)}),
            (Ranges{r(net4(10, 0, 0, 0, 8))}));
  // Two layers that each cover the whole space go; the narrower route stays.
  EXPECT_EQ(peel_full_cover_layers(Nets{net4(10, 0, 0, 0, 8), net4(128, 0, 0, 0, 1),
                                        net4(0, 0, 0, 0, 1), net4(0, 0, 0, 0, 0)}),
            (Ranges{r(net4(10, 0, 0, 0, 8))}));
  // Maximal members with a gap: nothing peeled, only sorted and deduplicated.
  EXPECT_EQ(peel_full_cover_layers(Nets{net4(192, 168, 0, 0, 16), net4(10, 0, 0, 0, 8),
                                        net4(0, 0, 0, 0, 1), net4(10, 0, 0, 0, 8),
                                        net4(10, 1, 0, 0, 16)}),
            (Ranges{r(net4(0, 0, 0, 0, 1)), r(net4(10, 0, 0, 0, 8)), r(net4(10, 1, 0, 0, 16)),
                    r(net4(192, 168, 0, 0, 16))}));
  // IPv6 uses the whole 128-bit space.
  using Nets6 = std::vector<rules::Ipv6Net>;
  // The address 2000::, used below as 2000::/3.
  const u128 p2000 = u128{0x2} << 124;
  EXPECT_EQ(peel_full_cover_layers(Nets6{net6(p2000, 3), net6(0, 0)}),
            (Ranges{range_of_prefix(net6(p2000, 3))}));
  EXPECT_EQ(peel_full_cover_layers(Nets6{net6(kHalf6, 1), net6(0, 1)}), Ranges{});
  EXPECT_EQ(peel_full_cover_layers(Nets6{net6(kHalf6, 1)}), (Ranges{{kHalf6, kIpv6Top}}));
  // One address short of the whole space at either end: nothing peeled.
  EXPECT_EQ(peel_full_cover_layers(Ranges{{0, kIpv4Top - 1}}, kIpv4Top),
            (Ranges{{0, kIpv4Top - 1}}));
  // Here {0, 0} supplies the one address the other range lacks, so the two form a full layer and
  // go.
  EXPECT_EQ(peel_full_cover_layers(Ranges{{1, kIpv4Top}, {0, 0}}, kIpv4Top), Ranges{});
  EXPECT_EQ(peel_full_cover_layers(Ranges{{1, kIpv6Top}}, kIpv6Top), (Ranges{{1, kIpv6Top}}));
  EXPECT_EQ(peel_full_cover_layers(Ranges{{0, kIpv6Top - 1}, {5, 6}}, kIpv6Top),
            (Ranges{{0, kIpv6Top - 1}, {5, 6}}));
  // The whole IPv4 space does not cover the IPv6 space.
  EXPECT_EQ(peel_full_cover_layers(Ranges{{0, kIpv4Top}}, kIpv6Top), (Ranges{{0, kIpv4Top}}));
  EXPECT_EQ(peel_full_cover_layers(Ranges{{0, kIpv4Top}}, kIpv4Top), Ranges{});
}

TEST(PrefixesCoverAll, Ipv4AndIpv6) {
  using Nets = std::vector<rules::Ipv4Net>;
  EXPECT_FALSE(ipv4_prefixes_cover_all(Nets{}));
  EXPECT_TRUE(ipv4_prefixes_cover_all(Nets{net4(0, 0, 0, 0, 0)}));
  EXPECT_TRUE(ipv4_prefixes_cover_all(Nets{net4(10, 0, 0, 0, 0)}));  // host bits ignored
  EXPECT_TRUE(ipv4_prefixes_cover_all(Nets{net4(128, 0, 0, 0, 1), net4(0, 0, 0, 0, 1)}));
  EXPECT_FALSE(ipv4_prefixes_cover_all(Nets{net4(0, 0, 0, 0, 1)}));
  EXPECT_TRUE(ipv4_prefixes_cover_all(
      Nets{net4(0, 0, 0, 0, 1), net4(128, 0, 0, 0, 2), net4(192, 0, 0, 0, 2)}));
  EXPECT_FALSE(ipv4_prefixes_cover_all(
      Nets{net4(0, 0, 0, 0, 1), net4(128, 0, 0, 0, 2), net4(224, 0, 0, 0, 3)}));
  // The last prefix, a /5, ends at 247.255.255.255. The next check makes it a /4 and closes the
  // gap.
  EXPECT_FALSE(ipv4_prefixes_cover_all(Nets{net4(0, 0, 0, 0, 1), net4(128, 0, 0, 0, 2),
                                            net4(192, 0, 0, 0, 3), net4(224, 0, 0, 0, 4),
                                            net4(240, 0, 0, 0, 5)}));
  EXPECT_TRUE(ipv4_prefixes_cover_all(Nets{net4(0, 0, 0, 0, 1), net4(128, 0, 0, 0, 2),
                                           net4(192, 0, 0, 0, 3), net4(224, 0, 0, 0, 4),
                                           net4(240, 0, 0, 0, 4)}));
  // Only the last address missing.
  EXPECT_FALSE(ipv4_prefixes_cover_all(
      Nets{net4(0, 0, 0, 0, 1),          net4(128, 0, 0, 0, 2),        net4(192, 0, 0, 0, 3),
           net4(224, 0, 0, 0, 4),        net4(240, 0, 0, 0, 5),        net4(248, 0, 0, 0, 6),
           net4(252, 0, 0, 0, 7),        net4(254, 0, 0, 0, 8),        net4(255, 0, 0, 0, 9),
           net4(255, 128, 0, 0, 10),     net4(255, 192, 0, 0, 11),     net4(255, 224, 0, 0, 12),
           net4(255, 240, 0, 0, 13),     net4(255, 248, 0, 0, 14),     net4(255, 252, 0, 0, 15),
           net4(255, 254, 0, 0, 16),     net4(255, 255, 0, 0, 17),     net4(255, 255, 128, 0, 18),
           net4(255, 255, 192, 0, 19),   net4(255, 255, 224, 0, 20),   net4(255, 255, 240, 0, 21),
           net4(255, 255, 248, 0, 22),   net4(255, 255, 252, 0, 23),   net4(255, 255, 254, 0, 24),
           net4(255, 255, 255, 0, 25),   net4(255, 255, 255, 128, 26), net4(255, 255, 255, 192, 27),
           net4(255, 255, 255, 224, 28), net4(255, 255, 255, 240, 29), net4(255, 255, 255, 248, 30),
           net4(255, 255, 255, 252, 31), net4(255, 255, 255, 254, 32)}));
  using Nets6 = std::vector<rules::Ipv6Net>;
  EXPECT_FALSE(ipv6_prefixes_cover_all(Nets6{}));
  EXPECT_TRUE(ipv6_prefixes_cover_all(Nets6{net6(0, 0)}));
  EXPECT_TRUE(ipv6_prefixes_cover_all(Nets6{net6(kHalf6, 1), net6(0, 1)}));
  EXPECT_FALSE(ipv6_prefixes_cover_all(Nets6{net6(0, 1)}));
  EXPECT_FALSE(ipv6_prefixes_cover_all(Nets6{net6(0, 1), net6(kHalf6, 2)}));
  EXPECT_FALSE(ipv6_prefixes_cover_all(Nets6{net6(0, 96)}));
  // ::/1, 8000::/2, ... up to a /128 that stops one short of the last address.
  Nets6 chain;
  // Each prefix takes the first half of what is left, so the /128 stands at kIpv6Top - 1. k = 1 is
  // written out because it would shift by 128, which is undefined.
  for (unsigned k = 1; k <= 128; ++k) chain.push_back(net6(k == 1 ? 0 : kIpv6Top << (129 - k), k));
  EXPECT_FALSE(ipv6_prefixes_cover_all(chain));
  // Adds the one address the chain leaves out.
  chain.push_back(net6(kIpv6Top, 128));
  EXPECT_TRUE(ipv6_prefixes_cover_all(chain));
  // No prefix in the chain contains another, so all 129 form a single layer and are peeled at
  // once.
  EXPECT_EQ(peel_full_cover_layers(chain), Ranges{});
}

TEST(ElementarySegments, Examples) {
  EXPECT_EQ(elementary_segments({}), Ranges{});
  EXPECT_EQ(elementary_segments({{0, 10}, {5, 20}}), (Ranges{{0, 4}, {5, 10}, {11, 20}}));
  EXPECT_EQ(elementary_segments({{0, 10}, {20, 30}}), (Ranges{{0, 10}, {20, 30}}));
  // Touching members remain two segments, whereas union_of would join them: a boundary between
  // members counts even where no address is missing.
  EXPECT_EQ(elementary_segments({{0, 10}, {11, 20}}), (Ranges{{0, 10}, {11, 20}}));
  EXPECT_EQ(elementary_segments({{0, 20}, {5, 10}}), (Ranges{{0, 4}, {5, 10}, {11, 20}}));
  // The last segment is the single address kIpv6Top, cut off because the second member starts
  // there.
  EXPECT_EQ(elementary_segments({{0, kIpv6Top}, {kIpv6Top, kIpv6Top}}),
            (Ranges{{0, kIpv6Top - 1}, {kIpv6Top, kIpv6Top}}));
  EXPECT_EQ(elementary_segments({{5, kIpv6Top}}), (Ranges{{5, kIpv6Top}}));
  EXPECT_EQ(elementary_segments({{0, 0}, {kIpv6Top, kIpv6Top}}),
            (Ranges{{0, 0}, {kIpv6Top, kIpv6Top}}));
}

TEST(FirstUncoveredAddress, Examples) {
  const u128 lo = ip4(1, 0, 0, 0), hi = ip4(223, 255, 255, 255);
  EXPECT_EQ(first_uncovered_address({{ip4(1, 0, 0, 0), ip4(9, 255, 255, 255)}}, lo, hi),
            ip4(10, 0, 0, 0));
  EXPECT_EQ(
      first_uncovered_address(
          {{ip4(5, 0, 0, 0), ip4(9, 255, 255, 255)}, {ip4(1, 0, 0, 0), ip4(6, 0, 0, 0)}}, lo, hi),
      ip4(10, 0, 0, 0));
  EXPECT_EQ(first_uncovered_address({{0, kIpv4Top}}, lo, hi), std::nullopt);
  EXPECT_EQ(
      first_uncovered_address(
          {{ip4(1, 0, 0, 0), ip4(223, 255, 255, 255)}, {ip4(240, 0, 0, 0), kIpv4Top}}, lo, hi),
      std::nullopt);
  EXPECT_EQ(first_uncovered_address({{ip4(2, 0, 0, 0), ip4(9, 0, 0, 0)}}, lo, hi), lo);
  EXPECT_EQ(first_uncovered_address({}, lo, hi), lo);
  // A backwards window holds no address, so nothing is uncovered even with an empty list.
  EXPECT_EQ(first_uncovered_address({}, hi, lo), std::nullopt);
  // A member reaching 2^128 - 1 leaves nothing above it.
  EXPECT_EQ(first_uncovered_address({{kIpv6Top - 10, kIpv6Top}}, kIpv6Top - 10, kIpv6Top),
            std::nullopt);
  EXPECT_EQ(first_uncovered_address({{0, 9}, {10, kIpv6Top}}, 0, kIpv6Top), std::nullopt);
  EXPECT_EQ(first_uncovered_address({{0, kIpv6Top}}, 0, kIpv6Top), std::nullopt);
  // Address 0 is a real answer here and must be told apart from an empty result.
  EXPECT_EQ(first_uncovered_address({{5, kIpv6Top}}, 0, kIpv6Top), u128{0});
  EXPECT_EQ(first_uncovered_address({{0, kIpv6Top - 1}}, 0, kIpv6Top), kIpv6Top);
  EXPECT_EQ(first_uncovered_address({{kIpv6Top, kIpv6Top}, {0, kIpv6Top - 2}}, 0, kIpv6Top),
            kIpv6Top - 1);
}

TEST(MergeAdjacentMirroredRanges, JoinsTouchingRangesOfOneTarget) {
  using Mirrored = std::vector<MirroredRange>;
  EXPECT_EQ(merge_adjacent_mirrored_ranges({}), Mirrored{});
  EXPECT_EQ(merge_adjacent_mirrored_ranges({{10, 20, 1}, {0, 9, 1}}), (Mirrored{{0, 20, 1}}));
  EXPECT_EQ(merge_adjacent_mirrored_ranges({{0, 9, 1}, {10, 20, 2}}),
            (Mirrored{{0, 9, 1}, {10, 20, 2}}));
  // Address 10 belongs to neither range, so the same target is not enough to join them.
  EXPECT_EQ(merge_adjacent_mirrored_ranges({{0, 9, 1}, {11, 20, 1}}),
            (Mirrored{{0, 9, 1}, {11, 20, 1}}));
  EXPECT_EQ(merge_adjacent_mirrored_ranges({{21, 30, 1}, {0, 9, 1}, {10, 20, 1}, {31, 40, 2}}),
            (Mirrored{{0, 30, 1}, {31, 40, 2}}));
  // The joined range ends at kIpv6Top, and the input is out of order.
  EXPECT_EQ(merge_adjacent_mirrored_ranges({{kIpv6Top - 9, kIpv6Top, 1}, {0, kIpv6Top - 10, 1}}),
            (Mirrored{{0, kIpv6Top, 1}}));
  // Overlapping ranges are sorted but not joined, even with one target; only exact touching joins
  // them.
  EXPECT_EQ(merge_adjacent_mirrored_ranges({{5, 20, 1}, {0, 10, 1}}),
            (Mirrored{{0, 10, 1}, {5, 20, 1}}));
}

}  // namespace
}  // namespace pivane::network
