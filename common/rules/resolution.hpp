// Rules resolution: the stored rules joined with the system-route mirror. Each group gains
// automatic rules for the mirrored destinations its own rules leave unclaimed, and a
// catch-all when it has none. Automatic rules are rebuilt on every resolution, never stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/network/mirror.hpp"
#include "common/rules/destinations.hpp"
#include "common/rules/model.hpp"

namespace pivane::rules {

struct ResolvedRules {
  std::optional<std::uint64_t> default_target_v4;
  std::optional<std::uint64_t> default_target_v6;
  RulesConfig config;  // the stored rules with the automatic rules inserted
  std::set<std::uint32_t> overlapping_rule_ids;
  std::set<std::uint32_t> automatic_rule_ids;
};

struct AutomaticRuleKey {
  DestinationCategory category;
  network::Family family;
  std::uint64_t target_luid;
  auto operator<=>(const AutomaticRuleKey&) const = default;
};

inline constexpr int kCatchAllSlot = 99;
inline constexpr std::string_view kCatchAllRuleName = "All Other Traffic";

// A `stopping` that answers true, asked between groups, ends the work early with no groups.
ResolvedRules resolve_rules(const RulesConfig& config, const network::ResolvedMirror& mirror,
                            const std::function<bool()>& stopping = {});
bool is_automatic_rule(const ResolvedRules& resolved, std::uint32_t rule_id);
std::map<AutomaticRuleKey, std::vector<RuleMatchType>> group_mirrored_matches(
    const std::vector<network::MirroredRange>& v4, const std::vector<network::MirroredRange>& v6);
std::map<AutomaticRuleKey, int> automatic_slot_map(const network::ResolvedMirror& mirror);

}  // namespace pivane::rules
