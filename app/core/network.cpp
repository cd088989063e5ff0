/*
 * Compares each new network picture with the stored one and, only on a difference, refreshes the
 * remembered interface names and takes the picture over. A failed save sets a flag in the shared
 * KnownNetwork that makes the next call write again, even for an equal picture. Resolving rules is
 * separate: it reads just the config and mirror it is handed.
 */
#include "app/core/network.hpp"

#include "common/log.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kNetworkTarget = "pivane::core::network";

void save_registry(KnownNetwork& known, const RegistryFiles& where) {
  if (auto saved = save_interface_registry(where, known.registry); !saved) {
    log::warn(kNetworkTarget, "Could not save remembered interface names: {}",
              saved.error().chain());
    known.registry_save_pending = true;
    return;
  }
  known.registry_save_pending = false;
}

}  // namespace

bool same_network(const std::optional<network::NetworkSnapshot>& stored,
                  const network::NetworkSnapshot& next) {
  return stored && *stored == next;
}

bool same_mirror(const std::optional<network::ResolvedMirror>& stored,
                 const std::optional<network::ResolvedMirror>& next) {
  return stored == next;
}

void update_remembered_interfaces(KnownNetwork& known, const RegistryFiles& where,
                                  network::NetworkSnapshot network,
                                  std::optional<network::ResolvedMirror> mirror) {
  if (same_network(known.network, network) && same_mirror(known.mirror, mirror)) {
    if (known.registry_save_pending) save_registry(known, where);
    return;
  }
  // Must run before the moves below, since it reads the network that is then moved from. A save
  // still owed is made here too, even when this picture changed nothing in the registry.
  const bool changed = refresh_interface_registry(known.registry, network, where.clock.now());
  if (changed || known.registry_save_pending) save_registry(known, where);
  // Taken over whether or not the save worked: the pending flag carries the file's debt.
  known.network = std::move(network);
  known.mirror = std::move(mirror);
}

rules::ResolvedRules resolve_known_rules(const rules::RulesConfig& config,
                                         const std::optional<network::ResolvedMirror>& mirror) {
  if (mirror) return rules::resolve_rules(config, *mirror);
  return rules::ResolvedRules{.config = config};
}

}  // namespace pivane::core
