/*
 * Changes rule groups held in memory and answers with a bool whether the edit took hold or altered
 * anything. Both edits work against a network snapshot handed in by the caller: adopting a rule
 * looks its adapter up by LUID, refreshing looks adapters up by stored identity.
 * make_divert_action links the two sides by turning one adapter identity and a match list into a
 * divert with a target for each address family the list can touch.
 */
#include "common/rules/edits.hpp"

#include <algorithm>

namespace pivane::rules {
namespace {

// AllOtherTraffic fails this test and the IPv6 one, which is why make_divert_action asks for "not
// IPv6" instead of "is IPv4".
bool is_ipv4_match(const RuleMatchType& m) {
  return std::holds_alternative<RemoteIpv4Address>(m) ||
         std::holds_alternative<RemoteIpv4Subnet>(m) || std::holds_alternative<RemoteIpv4Range>(m);
}
bool is_ipv6_match(const RuleMatchType& m) {
  return std::holds_alternative<RemoteIpv6Address>(m) ||
         std::holds_alternative<RemoteIpv6Subnet>(m) || std::holds_alternative<RemoteIpv6Range>(m);
}

}  // namespace

DivertAction make_divert_action(const AdapterIdentity& identity,
                                std::vector<RuleMatchType> matches) {
  DivertAction d;
  if (std::any_of(matches.begin(), matches.end(), [](const auto& m) { return !is_ipv6_match(m); }))
    d.target_interface_ipv4 = TargetInterface{identity};
  if (std::any_of(matches.begin(), matches.end(), [](const auto& m) { return !is_ipv4_match(m); }))
    d.target_interface_ipv6 = TargetInterface{identity};
  // Moved last because both tests above still read the list.
  d.matches = std::move(matches);
  return d;
}

bool adopt_automatic_rule(std::vector<RuleGroup>& groups, std::uint32_t group_id,
                          const Rule& automatic, const network::NetworkSnapshot& snapshot) {
  // 1. The action to store: a divert as it is; a system-routed rule diverts to the adapter
  //    its routes used.
  ActionType action = automatic.action_type;
  // The pointer goes into the automatic rule, not into the local action, so it stays valid when
  // action is assigned below.
  if (const auto* routed = std::get_if<SystemRoutedAction>(&automatic.action_type)) {
    const auto* live = network::find_adapter_by_luid(snapshot, routed->observed_luid);
    // Without a live adapter there is no identity to store; the groups are still untouched at this
    // point.
    if (!live) return false;
    action = make_divert_action(network::adapter_identity_of(live->adapter), routed->matches);
  }
  // 2. The group.
  auto group = std::find_if(groups.begin(), groups.end(),
                            [&](const RuleGroup& g) { return g.id == group_id; });
  if (group == groups.end()) return false;
  // 3. Already adopted.
  auto& rules = group->rules;
  // A repeated call leaves the stored copy alone, so edits made to it since then survive.
  if (std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == automatic.id; }))
    return true;
  // 4. Before the first catch-all rule, else at the end.
  auto place = std::find_if(rules.begin(), rules.end(),
                            [](const Rule& r) { return has_all_other_traffic_match(r); });
  // 5. The stored copy keeps the automatic id, which holds its slot.
  rules.insert(place, Rule{.id = automatic.id,
                           .name = automatic.name,
                           .enabled = automatic.enabled,
                           .is_deletable = true,
                           .action_type = std::move(action)});
  return true;
}

bool refresh_target_identities(std::vector<RuleGroup>& groups,
                               const network::NetworkSnapshot& snapshot) {
  bool changed = false;
  auto refresh = [&](std::optional<TargetInterface>& target) {
    if (!target) return;
    const auto* live = network::find_adapter_for_identity(snapshot, target->adapter);
    // An adapter missing from the snapshot keeps its stored identity, so a later refresh can still
    // look it up.
    if (!live) return;
    AdapterIdentity current = network::adapter_identity_of(live->adapter);
    // Assigning only on a difference keeps the answer false when each identity is current.
    if (current != target->adapter) {
      target->adapter = std::move(current);
      changed = true;
    }
  };
  for (auto& g : groups)
    for (auto& r : g.rules)
      if (auto* d = std::get_if<DivertAction>(&r.action_type)) {
        // Each family holds its own copy of the identity, so both need the refresh.
        refresh(d->target_interface_ipv4);
        refresh(d->target_interface_ipv6);
      }
  return changed;
}

}  // namespace pivane::rules
