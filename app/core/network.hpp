// The latest network picture the app knows of (from the status line, or captured by the
// app itself before onboarding), with the remembered interface names kept current with it.
#pragma once

#include <mutex>
#include <optional>

#include "common/interface_registry.hpp"
#include "common/network/mirror.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/resolution.hpp"

namespace pivane::core {

// Shared behind its own mutex, the KnownNetwork lock. Where the rules mutex is held as well,
// it was taken first.
struct KnownNetwork {
  std::mutex mutex;
  std::optional<network::NetworkSnapshot> network;
  std::optional<network::ResolvedMirror> mirror;
  InterfaceRegistry registry;
  // The registry in memory holds a change that interfaces.json does not have yet.
  bool registry_save_pending = false;
};

// An absent stored network equals nothing; otherwise every interface field by field and both
// gateways.
bool same_network(const std::optional<network::NetworkSnapshot>& stored,
                  const network::NetworkSnapshot& next);
// Both absent, or both present with equal routes and default targets.
bool same_mirror(const std::optional<network::ResolvedMirror>& stored,
                 const std::optional<network::ResolvedMirror>& next);

// Takes the picture over (the caller holds the KnownNetwork lock, the file write included).
// A repeat of the stored picture changes nothing. A registry change that could not be saved
// is logged and saved again with the next picture, even an equal one, so a renamed adapter
// is never lost from the file.
void update_remembered_interfaces(KnownNetwork& known, const RegistryFiles& where,
                                  network::NetworkSnapshot network,
                                  std::optional<network::ResolvedMirror> mirror);

// The rules with the automatic rules of the known mirror; without a mirror, the rules as they
// are, with no default targets and no automatic or overlapping rules.
rules::ResolvedRules resolve_known_rules(const rules::RulesConfig& config,
                                         const std::optional<network::ResolvedMirror>& mirror);

}  // namespace pivane::core
