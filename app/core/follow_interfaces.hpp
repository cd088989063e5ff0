// Rule targets follow an adapter that shows a new name or was recreated, so a divert rule
// keeps steering to the same adapter after Windows renames it.
#pragma once

#include "app/core/shared_rules.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/store.hpp"

namespace pivane::core {

// Takes the rules mutex; when a target changed, rules.json is written with the mutex still
// held, so the write never overlaps a rule edit. A failed save is logged and the change
// stays in memory for the next save.
void follow_renamed_interfaces(SharedRules& rules, const rules::RulesFiles& where,
                               const network::NetworkSnapshot& snapshot);

}  // namespace pivane::core
