// Small edits of the in-memory rules that the desktop app's rule changes are built from.
#pragma once

#include <cstdint>
#include <vector>

#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"

namespace pivane::rules {

// Stores a copy of an automatic rule in its group (before the group's first catch-all rule)
// so the user can edit it. A system-routed rule becomes a divert to the adapter it used.
// True when the group then holds a rule with that id.
bool adopt_automatic_rule(std::vector<RuleGroup>& groups, std::uint32_t group_id,
                          const Rule& automatic, const network::NetworkSnapshot& snapshot);
// Sends the matches to the adapter: the IPv4 target when any match is not IPv6-only, the
// IPv6 target when any is not IPv4-only.
DivertAction make_divert_action(const AdapterIdentity& identity,
                                std::vector<RuleMatchType> matches);
// Replaces stored identities by the live adapter's where any of the four texts changed.
bool refresh_target_identities(std::vector<RuleGroup>& groups,
                               const network::NetworkSnapshot& snapshot);

}  // namespace pivane::rules
