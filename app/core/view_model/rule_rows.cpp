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

}  // namespace pivane::core
