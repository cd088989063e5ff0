// Interface targets: whether a divert rule's adapter can carry one match's traffic right
// now and from which source address. Traffic it cannot carry is blocked, with a warning
// saying why, never left to the system routes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "service/wfp/provider_context.hpp"
#include "service/wfp/rule_compiler/scopes.hpp"

namespace pivane::service::wfp {

// For every interface, by LUID: the first usable IPv4 address of an enabled adapter.
using Ipv4SourceMap = std::map<std::uint64_t, std::optional<rules::Ipv4Addr>>;

Ipv4SourceMap build_ipv4_source_map(const network::NetworkSnapshot& snapshot);

enum class TargetFamily { Ipv4, Ipv6 };

// What one target decision found.
struct TargetDecision {
  RouteSource source;                              // Unusable unless found and carrying
  const rules::AdapterIdentity* target = nullptr;  // the action's target for the family
  bool source_found = false;
  bool carries = false;
};

// The decision for one match (none: "All Other Traffic") of an enabled divert rule, in one
// family, without its warning.
TargetDecision examine_target(const network::NetworkSnapshot& snapshot,
                              const Ipv4SourceMap& sources, const rules::DivertAction& action,
                              const std::optional<rules::RuleMatchType>& match,
                              TargetFamily family);

// The same source, writing the blocking warning when the answer is Unusable.
RouteSource decide_target(const network::NetworkSnapshot& snapshot, const Ipv4SourceMap& sources,
                          const rules::Rule& rule, const rules::DivertAction& action,
                          const MemberScope& scope,
                          const std::optional<rules::RuleMatchType>& match, TargetFamily family);

// The blocking warning's text, none when a source was found and the target carries the traffic.
std::optional<std::string> blocked_target_warning(const network::NetworkSnapshot& snapshot,
                                                  const rules::Rule& rule, const MemberScope& scope,
                                                  const rules::AdapterIdentity* target,
                                                  bool source_found, bool carries,
                                                  TargetFamily family);
// Writes a blocking warning as the compile does.
void log_blocked_target(std::string_view warning);

// Writes the warning unless a source was found and the target carries the traffic.
void report_blocked_target(const network::NetworkSnapshot& snapshot, const rules::Rule& rule,
                           const MemberScope& scope, const rules::AdapterIdentity* target,
                           bool source_found, bool carries, TargetFamily family);

}  // namespace pivane::service::wfp
