// One rule of a group card as the rules page shows it, and the one way an interface is named
// to the user. Runs inside the view builders, which hold the rules lock and the KnownNetwork
// lock meanwhile; nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/core/view_records.hpp"
#include "common/interface_registry.hpp"
#include "common/network/snapshot.hpp"
#include "common/pipe_records.hpp"
#include "common/rules/model.hpp"
#include "common/rules/resolution.hpp"

namespace pivane::core {

enum class RuleOrigin { Automatic, Overlapping, Ordinary };
// The automatic set is tested first.
RuleOrigin rule_origin(const rules::ResolvedRules& resolved, std::uint32_t rule_id);

// The activity records of the snapshot in view per rule id, counted once per view.
using RecordCounts = std::unordered_map<std::uint32_t, std::uint32_t>;
RecordCounts count_records_by_rule(const records::ActivitySnapshot* snapshot);

// The live adapter of each target identity, looked up once per view: the lookup compares the
// identity's texts ignoring case with every adapter's, and each row asks several times.
class AdapterLookup {
 public:
  explicit AdapterLookup(const std::optional<network::NetworkSnapshot>& network)
      : network_(network) {}
  const network::InterfaceInfo* find(const rules::AdapterIdentity& identity) const;

 private:
  const std::optional<network::NetworkSnapshot>& network_;
  mutable std::string key_;
  mutable std::unordered_map<std::string, const network::InterfaceInfo*> found_;
};

// What every row of one build reads, gathered under the build's locks.
struct RowInputs {
  const rules::ResolvedRules& resolved;
  const std::optional<network::NetworkSnapshot>& network;
  const InterfaceRegistry& registry;
  const RecordCounts& record_counts;
  const AdapterLookup& adapters;
};

// `destination_count` is the number of entries of the group's other rules for its catch-all
// row, zero for every other row.
RuleRow build_rule_row(const RowInputs& in, const rules::Rule& rule, std::uint32_t group_id,
                       std::size_t destination_count);

// The remembered name (custom, else observed) or the adapter's own, marked " (offline)" when
// the interface is missing or down; "Unknown interface" without a network.
std::string interface_display_name(const std::optional<network::NetworkSnapshot>& network,
                                   const InterfaceRegistry& registry, std::uint64_t luid);
// The same without the offline mark ("Unknown interface" when the LUID is not found).
std::string interface_plain_name(const std::optional<network::NetworkSnapshot>& network,
                                 const InterfaceRegistry& registry, std::uint64_t luid);
// A rule target's name: the live adapter's as above, else the name stored in the rule.
std::string target_display_name(const std::optional<network::NetworkSnapshot>& network,
                                const InterfaceRegistry& registry,
                                const rules::AdapterIdentity& target);

std::string match_chip_text(const rules::RuleMatchType& match);  // "a - b" for a range
std::string match_edit_text(const rules::RuleMatchType& match);  // "a-b" for a range

}  // namespace pivane::core
