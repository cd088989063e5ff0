/*
 * Reads typed destination lists, compares them with the matches of a rule group, and sorts
 * destinations into categories. Text is cut into pieces and each piece becomes an entry holding
 * its typed text and a match. From there on nearly everything works on numeric ranges:
 * range_of_match gives a family with an inclusive lo and hi, and IPv4 and IPv6 are never compared
 * with each other. Overlap, coverage and category are then questions about intervals, and a match
 * without a range takes no part in the first two and counts as Internet in the third.
 */
#include "common/rules/destinations.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace pivane::rules {
namespace {

using network::AddressRange;
using network::Family;
using network::u128;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// For the literals of the tables below only: the result is dereferenced unchecked, so the text
// must parse.
u128 v4(const char* text) { return parse_ipv4(text)->value; }
u128 v6(const char* text) { return parse_ipv6(text)->to_u128(); }

// Splits at the first dash; any further dash stays in the right half, where the address parsers
// refuse it. The order of the two ends is left to the caller to check.
template <class Addr, class Parse>
std::optional<std::pair<Addr, Addr>> parse_range(std::string_view piece, Parse parse) {
  auto dash = piece.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = parse(trim(piece.substr(0, dash)));
  auto b = parse(trim(piece.substr(dash + 1)));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

}  // namespace

std::string_view category_name(DestinationCategory c) {
  switch (c) {
    case DestinationCategory::Internet:
      return "internet";
    case DestinationCategory::Cgnat:
      return "cgnat";
    case DestinationCategory::LocalNetwork:
      return "local_network";
    case DestinationCategory::System:
      return "system";
  }
  // Reached only by a value that is none of the enumerators.
  return "internet";
}

// Both ends of a row belong to it. Addresses in no row count as Internet, for instance 240.0.0.0.
// The table is built on the first call and the same one is returned from then on.
const std::vector<SpecialRange>& ipv4_special_ranges() {
  // Rows in order of their first address.
  static const std::vector<SpecialRange> table = {
      {v4("10.0.0.0"), v4("10.255.255.255"), DestinationCategory::LocalNetwork},
      {v4("100.64.0.0"), v4("100.127.255.255"), DestinationCategory::Cgnat},
      {v4("127.0.0.0"), v4("127.255.255.255"), DestinationCategory::System},
      {v4("169.254.0.0"), v4("169.254.255.255"), DestinationCategory::System},
      {v4("172.16.0.0"), v4("172.31.255.255"), DestinationCategory::LocalNetwork},
      {v4("192.168.0.0"), v4("192.168.255.255"), DestinationCategory::LocalNetwork},
      {v4("224.0.0.0"), v4("239.255.255.255"), DestinationCategory::System},
      {v4("255.255.255.255"), v4("255.255.255.255"), DestinationCategory::System},
  };
  return table;
}

// Neither "::" nor the IPv4-mapped addresses fall in a row, so they count as Internet.
const std::vector<SpecialRange>& ipv6_special_ranges() {
  static const std::vector<SpecialRange> table = {
      {v6("::1"), v6("::1"), DestinationCategory::System},
      {v6("fc00::"), v6("fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
       DestinationCategory::LocalNetwork},
      {v6("fe80::"), v6("febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), DestinationCategory::System},
      {v6("ff00::"), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), DestinationCategory::System},
  };
  return table;
}

// Tries IPv4 network, range and address, then the same three for IPv6, and keeps the piece as
// typed beside the match. A dashed piece whose halves are not both IPv4 falls through and gets its
// chance as an IPv6 range.
std::optional<AddressEntry> parse_address_entry(std::string_view piece) {
  std::string text(piece);
  if (auto n = parse_ipv4_net(piece)) return AddressEntry{text, RemoteIpv4Subnet{*n}};
  if (piece.find('-') != std::string_view::npos) {
    if (auto r = parse_range<Ipv4Addr>(piece, parse_ipv4)) {
      // A backwards range is not read as anything else either.
      if (r->first > r->second) return std::nullopt;
      return AddressEntry{text, RemoteIpv4Range{{r->first, r->second}}};
    }
  }
  if (auto a = parse_ipv4(piece)) return AddressEntry{text, RemoteIpv4Address{*a}};
  if (auto n = parse_ipv6_net(piece)) return AddressEntry{text, RemoteIpv6Subnet{*n}};
  if (piece.find('-') != std::string_view::npos) {
    if (auto r = parse_range<Ipv6Addr>(piece, parse_ipv6)) {
      if (r->first > r->second) return std::nullopt;
      return AddressEntry{text, RemoteIpv6Range{{r->first, r->second}}};
    }
  }
  if (auto a = parse_ipv6(piece)) return AddressEntry{text, RemoteIpv6Address{*a}};
  return std::nullopt;
}

// An invalid piece clears all_valid but does not stop the reading, so the valid ones around it are
// still returned. Blank text returns early with is_empty set; text of separators only, such as
// ",,", counts as not empty and yields no entries.
ParsedAddressList parse_address_list(std::string_view text) {
  ParsedAddressList out;
  if (trim(text).empty()) return out;
  out.is_empty = false;
  std::size_t start = 0;
  // The <= lets a trailing separator give one last empty piece, which is skipped. When the last
  // piece ends at text.size(), start becomes one more and the loop ends before substr could throw.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\n ,", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty()) {
      if (auto entry = parse_address_entry(piece))
        out.entries.push_back(std::move(*entry));
      else
        out.all_valid = false;
    }
    start = end + 1;
  }
  return out;
}

bool match_covers_whole_family(const AddressEntry& entry) {
  auto r = network::range_of_match(entry.match);
  if (!r) return false;
  const u128 top = r->family == Family::Ipv4 ? network::kIpv4Top : network::kIpv6Top;
  // With lo at 0, a hi of 0 is also taken as the whole family, not only a hi at the top.
  return r->range.lo == 0 && (r->range.hi == top || r->range.hi == 0);
}

bool matches_overlap(const RuleMatchType& a, const RuleMatchType& b) {
  auto ra = network::range_of_match(a);
  auto rb = network::range_of_match(b);
  if (!ra || !rb || ra->family != rb->family) return false;
  // Ends are inclusive, so ranges that share a single address overlap: 1-5 and 5-9 do, 1-5 and 6-9
  // do not.
  return ra->range.lo <= rb->range.hi && rb->range.lo <= ra->range.hi;
}

namespace {

struct StoredSpan {
  u128 lo;
  u128 hi;
  std::size_t position;  // in the order the group's rules and their matches are listed
};

// `entry` is the index in the caller's list, so the IPv4 and IPv6 passes can fill the same
// first_hit vector without touching each other's slots.
struct TypedSpan {
  u128 lo;
  u128 hi;
  std::size_t entry;
};

// The largest possible value, so that std::min replaces it with any real position.
constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// For each typed span, the first position of a stored span it overlaps, written to
// first_hit[entry]. Typed spans are taken by ascending hi; stored spans whose lo lies at or
// below it are added to a minimum tree indexed by their hi, so the answer is the minimum over
// stored his at or above the typed lo.
void first_overlapping_positions(std::vector<StoredSpan> stored, std::vector<TypedSpan> typed,
                                 std::vector<std::size_t>& first_hit) {
  // Leaves first_hit as it is, so the caller must have filled it with kNoPosition.
  if (stored.empty() || typed.empty()) return;
  std::sort(stored.begin(), stored.end(),
            [](const StoredSpan& a, const StoredSpan& b) { return a.lo < b.lo; });
  std::sort(typed.begin(), typed.end(),
            [](const TypedSpan& a, const TypedSpan& b) { return a.hi < b.hi; });
  std::vector<u128> his;
  his.reserve(stored.size());
  for (const auto& s : stored) his.push_back(s.hi);
  std::sort(his.begin(), his.end());
  his.erase(std::unique(his.begin(), his.end()), his.end());
  // A Fenwick tree of minimums over his taken from the top down, so "at or above" is a prefix.
  const std::size_t n = his.size();
  std::vector<std::size_t> tree(n + 1, kNoPosition);
  // Slots count from 1 at the greatest hi. With his {5, 9, 20}, 20 has slot 1, 9 slot 2 and 5 slot
  // 3; a typed lo of 7 gives slot 2, whose prefix holds 20 and 9. A lo of 21 gives slot 0, an
  // empty prefix.
  const auto slot_of = [&](u128 v) {
    return n - static_cast<std::size_t>(std::lower_bound(his.begin(), his.end(), v) - his.begin());
  };
  // Never moves back: typed spans come by ascending hi, so a stored span that begins early enough
  // for one also does for all later ones. Nothing has to be removed, which a tree of minimums
  // could not do.
  std::size_t next = 0;
  for (const auto& t : typed) {
    for (; next < stored.size() && stored[next].lo <= t.hi; ++next)
      for (std::size_t k = slot_of(stored[next].hi); k <= n; k += k & (~k + 1))
        tree[k] = std::min(tree[k], stored[next].position);
    std::size_t best = kNoPosition;
    // k & (~k + 1) is the lowest set bit of k. For stored 10-20 at position 0 and 15-30 at
    // position 1, a typed 18-25 reads slot 2 and gets 0, while a typed 25-40 reads only slot 1 and
    // gets 1.
    for (std::size_t k = slot_of(t.lo); k > 0; k -= k & (~k + 1)) best = std::min(best, tree[k]);
    first_hit[t.entry] = best;
  }
}

}  // namespace

std::vector<std::string> find_entries_covered_by_group(
    const std::vector<AddressEntry>& entries, const RuleGroup& group,
    std::optional<std::uint32_t> editing_rule_id) {
  // An entry is reported at the first stored match it overlaps, taken rule by rule and match
  // by match, and entries meeting the same match keep their typed order; each text once.
  std::vector<StoredSpan> stored_v4, stored_v6;
  // One counter runs over both families and also counts matches without a range, so positions from
  // the two passes can be compared with each other.
  std::size_t position = 0;
  for (const auto& rule : group.rules) {
    // The rule being edited must not conflict with its own stored matches. An empty
    // editing_rule_id equals no id, so then no rule is left out for that reason.
    if (has_all_other_traffic_match(rule) || rule.id == editing_rule_id) continue;
    for (const auto& m : matches_of(rule.action_type)) {
      if (auto r = network::range_of_match(m))
        (r->family == Family::Ipv4 ? stored_v4 : stored_v6)
            .push_back({r->range.lo, r->range.hi, position});
      ++position;
    }
  }
  std::vector<TypedSpan> typed_v4, typed_v6;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (auto r = network::range_of_match(entries[i].match))
      (r->family == Family::Ipv4 ? typed_v4 : typed_v6).push_back({r->range.lo, r->range.hi, i});
  std::vector<std::size_t> first_hit(entries.size(), kNoPosition);
  first_overlapping_positions(std::move(stored_v4), std::move(typed_v4), first_hit);
  first_overlapping_positions(std::move(stored_v6), std::move(typed_v6), first_hit);
  std::vector<std::pair<std::size_t, std::size_t>> hits;  // (first position, entry)
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (first_hit[i] != kNoPosition) hits.emplace_back(first_hit[i], i);
  // Pairs sort by position first and by entry index second, which gives the order promised above.
  std::sort(hits.begin(), hits.end());
  std::vector<std::string> out;
  // The views point into `entries`, which outlives the set.
  std::unordered_set<std::string_view> seen;
  for (const auto& [pos, i] : hits)
    if (seen.insert(entries[i].text).second) out.push_back(entries[i].text);
  return out;
}

bool matches_cover_families(const std::vector<AddressEntry>& entries) {
  std::vector<AddressRange> v4s, v6s;
  for (const auto& e : entries)
    if (auto r = network::range_of_match(e.match))
      (r->family == Family::Ipv4 ? v4s : v6s).push_back(r->range);
  return network::ranges_cover(v4s, 0, network::kIpv4Top) ||
         network::ranges_cover(v6s, 0, network::kIpv6Top);
}

DestinationCategory category_in_special_ranges(u128 first, u128 last,
                                               const std::vector<SpecialRange>& table) {
  auto by_first = [](const SpecialRange& a, const SpecialRange& b) { return a.first < b.first; };
  // The built-in tables are kept in order, so the common case sorts nothing.
  std::vector<SpecialRange> sorted;
  const std::vector<SpecialRange>* rows = &table;
  if (!std::is_sorted(table.begin(), table.end(), by_first)) {
    sorted = table;
    std::sort(sorted.begin(), sorted.end(), by_first);
    rows = &sorted;
  }
  std::optional<DestinationCategory> found;
  u128 cursor = first;
  for (const auto& row : *rows) {
    if (row.last < cursor) continue;
    if (row.first > cursor) return DestinationCategory::Internet;
    // A span across several adjoining rows takes the smallest enumerator value among them.
    found = found ? std::min(*found, row.category) : row.category;
    if (row.last >= last) return *found;
    // Cannot wrap around, because row.last is below `last` here.
    cursor = row.last + 1;
  }
  // The rows ran out before `last` was reached, so the end of the span is in none of them.
  return DestinationCategory::Internet;
}

DestinationCategory destination_category_of_match(const RuleMatchType& match) {
  auto r = network::range_of_match(match);
  if (!r) return DestinationCategory::Internet;
  return category_in_special_ranges(
      r->range.lo, r->range.hi,
      r->family == Family::Ipv4 ? ipv4_special_ranges() : ipv6_special_ranges());
}

DestinationCategory destination_category_of_matches(const std::vector<RuleMatchType>& matches) {
  // Without this test an empty list would keep the starting value below and come out as System.
  if (matches.empty()) return DestinationCategory::Internet;
  // Relies on System being the greatest enumerator value, so that any other category lowers the
  // result. One Internet match among local ones is thus enough to lower the whole list.
  DestinationCategory lowest = DestinationCategory::System;
  for (const auto& m : matches) lowest = std::min(lowest, destination_category_of_match(m));
  return lowest;
}

}  // namespace pivane::rules
