#include "app/core/view_model/rule_rows.hpp"

#include <fmt/format.h>

namespace pivane::core {

namespace {

constexpr std::string_view kUnknownInterface = "Unknown interface";

std::string offline(std::string_view name) { return fmt::format("{} (offline)", name); }

// The remembered name for the adapter's GUID, else the adapter's own.
std::string known_name(const InterfaceRegistry& registry, const network::NetworkAdapter& adapter) {
  return remembered_interface_name(registry, adapter.guid).value_or(adapter.name);
}

}  // namespace

std::string interface_plain_name(const std::optional<network::NetworkSnapshot>& network,
                                 const InterfaceRegistry& registry, std::uint64_t luid) {
  if (!network) return std::string(kUnknownInterface);
  const auto* found = network::find_adapter_by_luid(*network, luid);
  return found ? known_name(registry, found->adapter) : std::string(kUnknownInterface);
}

std::string interface_display_name(const std::optional<network::NetworkSnapshot>& network,
                                   const InterfaceRegistry& registry, std::uint64_t luid) {
  if (!network) return std::string(kUnknownInterface);
  const auto* found = network::find_adapter_by_luid(*network, luid);
  if (!found) return offline(kUnknownInterface);
  std::string name = known_name(registry, found->adapter);
  return found->adapter.is_enabled ? name : offline(name);
}

std::string target_display_name(const std::optional<network::NetworkSnapshot>& network,
                                const InterfaceRegistry& registry,
                                const rules::AdapterIdentity& target) {
  if (!network) return target.name;
  const auto* live = network::find_adapter_for_identity(*network, target);
  if (!live) return offline(target.name);
  const auto* by_luid = network::find_adapter_by_luid(*network, live->adapter.luid);
  if (!by_luid) return offline(kUnknownInterface);
  std::string name = known_name(registry, by_luid->adapter);
  return by_luid->adapter.is_enabled ? name : offline(name);
}

// placeholder: the rows' own builder replaces these three at the merge.
RuleOrigin rule_origin(const rules::ResolvedRules& resolved, std::uint32_t rule_id) {
  if (resolved.automatic_rule_ids.contains(rule_id)) return RuleOrigin::Automatic;
  if (resolved.overlapping_rule_ids.contains(rule_id)) return RuleOrigin::Overlapping;
  return RuleOrigin::Ordinary;
}

RecordCounts count_records_by_rule(const records::ActivitySnapshot* snapshot) {
  RecordCounts counts;
  if (!snapshot) return counts;
  for (const auto& record : snapshot->records) ++counts[record.key.rule_id];
  return counts;
}

RuleRow build_rule_row(const RowInputs&, const rules::Rule& rule, std::uint32_t group_id,
                       std::size_t destination_count) {
  RuleRow row{.id = rule.id, .group_id = group_id, .name = rule.name.value_or("")};
  if (rules::has_all_other_traffic_match(rule))
    row.chips = {destination_count > 0 ? "Everything without a specific rule"
                                       : "Every destination"};
  return row;
}

}  // namespace pivane::core
