/*
 * Joins each stored rule group with the mirrored system routes. What the group's own rules claim
 * is cut out of the mirror, and what remains is grouped by destination category, family and target
 * and inserted as automatic rules. Preferred slots are worked out once from the whole mirror,
 * while claims and used slots are tracked group by group. The mirrored lists must be disjoint and
 * ascending, because the overlap test is a binary search.
 */
#include "common/rules/resolution.hpp"

#include <algorithm>
#include <array>

#include "common/log.hpp"

namespace pivane::rules {
namespace {

// Groups resolved between two looks for a stop.
constexpr std::size_t kGroupsPerStopCheck = 256;

constexpr std::string_view kResolutionLog = "pivane_common::rules::resolution";
using network::AddressRange;
using network::Family;
using network::MirroredRange;

// Whether a range meets any of the disjoint, ascending mirrored ranges.
bool overlaps_mirror(const std::vector<MirroredRange>& mirrored, const AddressRange& r) {
  // Finds the first mirrored range that ends at or after r.lo; later ones start higher still, so
  // testing this one is enough. With 10-20 and 30-40 mirrored, a query of 21-29 lands on 30-40,
  // and 30 <= 29 is false: no overlap.
  auto it = std::lower_bound(mirrored.begin(), mirrored.end(), r.lo,
                             [](const MirroredRange& m, network::u128 lo) { return m.hi < lo; });
  return it != mirrored.end() && it->lo <= r.hi;
}

std::vector<MirroredRange> unclaimed(const std::vector<MirroredRange>& mirrored,
                                     const std::vector<AddressRange>& claims) {
  const auto claimed = network::union_of(claims);
  std::vector<MirroredRange> out;
  std::vector<AddressRange> pieces;  // reused for every range
  for (const auto& m : mirrored) {
    pieces.clear();
    network::subtract_union_into({m.lo, m.hi}, claimed, pieces);
    // Each leftover piece keeps the target of the range it was cut from: 0-255 with 10-19 claimed
    // gives 0-9 and 20-255, both with the same target_luid.
    for (const auto& piece : pieces) out.push_back({piece.lo, piece.hi, m.target_luid});
  }
  return out;
}

// Only the catch-all carries a name; the others are named by their destinations.
Rule automatic_rule(std::uint32_t id, std::uint64_t luid, std::vector<RuleMatchType> matches,
                    std::optional<std::string> name = std::nullopt) {
  return Rule{
      .id = id,
      .name = std::move(name),
      .enabled = true,
      .is_deletable = false,
      .action_type = SystemRoutedAction{.observed_luid = luid, .matches = std::move(matches)}};
}

}  // namespace

std::map<AutomaticRuleKey, std::vector<RuleMatchType>> group_mirrored_matches(
    const std::vector<MirroredRange>& v4, const std::vector<MirroredRange>& v6) {
  std::map<AutomaticRuleKey, std::vector<RuleMatchType>> out;
  for (const auto& r : v4) {
    // Bounds are wide enough for either family, so an IPv4 entry ending above the IPv4 top is
    // dropped before a match is made from it.
    if (r.hi > network::kIpv4Top) continue;
    RuleMatchType m = network::match_of_range({r.lo, r.hi}, Family::Ipv4);
    out[{destination_category_of_match(m), Family::Ipv4, r.target_luid}].push_back(std::move(m));
  }
  for (const auto& r : v6) {
    RuleMatchType m = network::match_of_range({r.lo, r.hi}, Family::Ipv6);
    out[{destination_category_of_match(m), Family::Ipv6, r.target_luid}].push_back(std::move(m));
  }
  return out;
}

std::map<AutomaticRuleKey, int> automatic_slot_map(const network::ResolvedMirror& mirror) {
  std::map<AutomaticRuleKey, int> slots;
  int next = 0;
  for (const auto& [key, matches] : group_mirrored_matches(mirror.routes.v4, mirror.routes.v6)) {
    // Slots run from 0 to 98 in key order, which keeps 99 for the catch-all. Keys past the first
    // 99 get no preferred slot.
    if (next > 98) break;
    slots[key] = next++;
  }
  return slots;
}

bool is_automatic_rule(const ResolvedRules& resolved, std::uint32_t rule_id) {
  return resolved.automatic_rule_ids.contains(rule_id);
}

ResolvedRules resolve_rules(const RulesConfig& config, const network::ResolvedMirror& mirror,
                            const std::function<bool()>& stopping) {
  // 1.
  ResolvedRules out{mirror.default_target_v4, mirror.default_target_v6, config, {}, {}};
  const auto preferred = automatic_slot_map(mirror);

  std::size_t resolved = 0;
  for (auto& group : out.config.rule_groups) {
    // With a stop callback, it is asked before groups 0, 256, 512 and so on. The group list is
    // emptied so that a half-resolved configuration is not returned.
    if (stopping && resolved++ % kGroupsPerStopCheck == 0 && stopping()) {
      out.config.rule_groups.clear();
      return out;
    }
    // Ids are 1000 + 100 g + slot; a group id too large for 32-bit ids gets no automatic
    // rules rather than ids that wrap onto other groups'.
    const std::uint64_t base = 1000 + 100 * static_cast<std::uint64_t>(group.id);
    // The highest id of the group must fit too: group 42949661 ends at 4294967199 and passes,
    // while 42949662 would end at 4294967299.
    const bool ids_fit = base + kCatchAllSlot <= UINT32_MAX;

    // 2.1 Claims of every rule but the catch-alls, enabled or not.
    std::vector<AddressRange> claims_v4, claims_v6;
    for (const auto& rule : group.rules) {
      if (has_all_other_traffic_match(rule)) continue;
      for (const auto& m : matches_of(rule.action_type))
        if (auto r = network::range_of_match(m))
          (r->family == Family::Ipv4 ? claims_v4 : claims_v6).push_back(r->range);
    }
    // 2.2
    const auto free_v4 = unclaimed(mirror.routes.v4, claims_v4);
    const auto free_v6 = unclaimed(mirror.routes.v6, claims_v6);
    // 2.3 Overlaps against the whole mirror.
    for (const auto& rule : group.rules) {
      if (has_all_other_traffic_match(rule)) continue;
      for (const auto& m : matches_of(rule.action_type)) {
        auto r = network::range_of_match(m);
        if (r && overlaps_mirror(r->family == Family::Ipv4 ? mirror.routes.v4 : mirror.routes.v6,
                                 r->range)) {
          // One overlapping match is enough to mark the rule, so the rest are not looked at.
          out.overlapping_rule_ids.insert(rule.id);
          break;
        }
      }
    }
    // Tested only now, so that a group with an oversized id still has its overlaps recorded.
    if (!ids_fit) {
      log::warn(
          kResolutionLog,
          "Rule group {} has an id too large for automatic rules; its system routes are not shown.",
          group.id);
      continue;
    }
    // 2.4 Slots held by stored rules, and the catch-all's.
    std::array<bool, 100> used{};
    // Reserved up front so that the fallback search and stored ids cannot leave it free for a
    // destination rule.
    used[kCatchAllSlot] = true;
    for (const auto& rule : group.rules)
      if (rule.id >= base && rule.id < base + 100) used[rule.id - base] = true;
    // 2.5-2.6
    std::vector<Rule> made;
    for (auto& [key, matches] : group_mirrored_matches(free_v4, free_v6)) {
      int slot = -1;
      // The preferred slot wins if it is free, otherwise the lowest free one. A fallback can
      // displace a later key: with slot 0 stored, the key preferring 0 takes 1, and the key
      // preferring 1 then takes 2.
      if (auto p = preferred.find(key);
          p != preferred.end() && !used[static_cast<std::size_t>(p->second)])
        slot = p->second;
      for (int s = 0; slot < 0 && s < kCatchAllSlot; ++s)
        if (!used[static_cast<std::size_t>(s)]) slot = s;
      // Slots 0 to 98 are all held, so these matches get no automatic rule.
      if (slot < 0) continue;
      used[static_cast<std::size_t>(slot)] = true;
      made.push_back(automatic_rule(static_cast<std::uint32_t>(base + slot), key.target_luid,
                                    std::move(matches)));
    }
    // 2.7 The catch-all, when the group has none and a default target exists.
    const bool has_catch_all =
        std::any_of(group.rules.begin(), group.rules.end(), has_all_other_traffic_match);
    if (!has_catch_all && (mirror.default_target_v4 || mirror.default_target_v6)) {
      made.push_back(automatic_rule(
          static_cast<std::uint32_t>(base + kCatchAllSlot),
          mirror.default_target_v4 ? *mirror.default_target_v4 : *mirror.default_target_v6,
          {AllOtherTraffic{}}, std::string(kCatchAllRuleName)));
    }
    // 2.8-2.9
    for (const auto& r : made) out.automatic_rule_ids.insert(r.id);
    // The new rules go before the group's first catch-all, or at the end if it has none; a
    // catch-all made above is last in the batch, so it stays last.
    auto place = std::find_if(group.rules.begin(), group.rules.end(), has_all_other_traffic_match);
    group.rules.insert(place, std::make_move_iterator(made.begin()),
                       std::make_move_iterator(made.end()));
  }
  return out;
}

}  // namespace pivane::rules
