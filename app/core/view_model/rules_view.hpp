// The rules page: one card per rule group with its target, what the target covers, a note
// when the group cannot be enforced here, and its rules sorted into destination sections;
// above them a warning when several tunnels each carry all traffic.
#pragma once

#include <cstddef>
#include <optional>

#include "app/core/app.hpp"
#include "app/core/view_records.hpp"
#include "common/network/range_algebra.hpp"
#include "common/pipe_records.hpp"
#include "common/rules/destinations.hpp"
#include "common/rules/resolution.hpp"

namespace pivane::core {

// Takes the rules lock, then the KnownNetwork lock, for the whole build.
RulesPageView build_rules_view(const AppController& app);

// What a group's catch-all rows are told: the number of entries of its other rules.
std::size_t group_destination_count(const rules::RuleGroup& group);

// "Internet", "CGNAT", "Local network", "System traffic": a section's title and a rule's
// label when it has no name.
std::string_view category_label(rules::DestinationCategory category);

// Family (IPv4 before IPv6, no address entry after both), then the lowest address.
struct RuleSortKey {
  int family = 2;  // 0: IPv4, 1: IPv6, 2: neither
  network::u128 lowest = 0;
  auto operator<=>(const RuleSortKey&) const = default;
};
RuleSortKey rule_sort_key(const rules::Rule& rule);

// Two or more virtual interfaces each carrying a default route; looping when some pkt_info
// record with a sender-stated source left by one of them.
std::optional<TunnelContention> detect_tunnel_contention(
    const std::optional<network::NetworkSnapshot>& network, const InterfaceRegistry& registry,
    const records::ActivitySnapshot* activity);

}  // namespace pivane::core
