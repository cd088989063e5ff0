// The rule editor's verdict on a typed address list: whether it may be saved, which usable
// interfaces can carry it, and the hints and the interface to preselect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/network.hpp"
#include "app/core/shared_rules.hpp"
#include "common/interface_registry.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/destinations.hpp"
#include "common/rules/model.hpp"

namespace pivane::core {

struct HintText {
  std::string text;
  bool error = false;
  bool operator==(const HintText&) const = default;
};

struct InterfaceRouteCheck {
  std::string luid;  // unsigned decimal
  std::string name;
  bool available = false;
  std::optional<std::string> blocked;
  std::vector<std::string> routes;  // IPv4 prefixes, then IPv6 ones
  bool operator==(const InterfaceRouteCheck&) const = default;
};

struct AddressEvaluation {
  HintText ip_hint;
  std::vector<InterfaceRouteCheck> interfaces;
  std::optional<HintText> interfaces_hint;
  bool valid = false;
  std::optional<std::string> preselect;
  bool operator==(const AddressEvaluation&) const = default;
};

struct AddressQuery {
  std::string_view text;
  std::uint32_t group_id = 0;
  std::optional<std::uint32_t> edited_rule_id;
  std::optional<std::uint64_t> edit_target;  // the LUID the edited rule is shown routed via
};

// Runs on the UI thread. The network picture is copied out under the KnownNetwork lock and
// that lock released before the rules lock is taken, so the two are never held together here.
AddressEvaluation evaluate_address_rule(KnownNetwork& known, SharedRules& rules,
                                        const AddressQuery& query);

// The same evaluation over copies the caller holds; `group` is the stored group of the query's
// id, null when there is none.
AddressEvaluation evaluate_address_text(const std::optional<network::NetworkSnapshot>& snapshot,
                                        const InterfaceRegistry& registry,
                                        const rules::RuleGroup* group, const AddressQuery& query);

// Enabled, not loopback, holding a usable IPv4 or IPv6 address; in snapshot order.
std::vector<network::InterfaceInfo> collect_usable_adapters(
    const std::vector<network::InterfaceInfo>& interfaces);
std::vector<InterfaceRouteCheck> build_interface_route_checks(
    const std::vector<network::InterfaceInfo>& usable, bool valid,
    const std::vector<rules::AddressEntry>& entries);
// "No route for this traffic", "IPv4 would be blocked", "IPv6 would be blocked", or none when
// nothing typed is blocked.
std::optional<std::string> describe_blocked_families(
    const network::InterfaceInfo& interface, const std::vector<rules::AddressEntry>& entries);
std::vector<std::string> format_route_prefixes(const network::InterfaceInfo& interface);

// {"text","error"}
void append_hint_text(std::string& out, const HintText& hint);
// {"luid","name","available","blocked","routes"}
void append_interface_route_check(std::string& out, const InterfaceRouteCheck& check);
// {"ipHint","interfaces","interfacesHint","valid","preselect"}
void append_address_evaluation(std::string& out, const AddressEvaluation& evaluation);

}  // namespace pivane::core
