/*
 * Refreshes the adapter identities held in the rules' targets from a network snapshot, then saves
 * the rules under the same lock.
 */
#include "app/core/follow_interfaces.hpp"

#include "common/log.hpp"
#include "common/rules/edits.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kFollowInterfacesTarget = "pivane::core::app";

}  // namespace

void follow_renamed_interfaces(SharedRules& rules, const rules::RulesFiles& where,
                               const network::NetworkSnapshot& snapshot) {
  std::lock_guard lock(rules.mutex);
  // The refresh edits the groups in memory and reports whether it did, so an unchanged set returns
  // here without a disk write.
  if (!rules::refresh_target_identities(rules.config.rule_groups, snapshot)) return;
  log::info(kFollowInterfacesTarget,
            "A rule's interface was renamed or recreated - updating rules.json to follow it");
  if (auto saved = rules::save_rules_config(where, rules.config); !saved)
    log::error(kFollowInterfacesTarget, "Failed to save rules.json: {}", saved.error().chain());
}

}  // namespace pivane::core
