#include "service/wfp/rule_compiler/targets.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/network/range_algebra.hpp"

namespace pivane::service::wfp {
namespace {

constexpr std::string_view kTargetsLog = "pivane_service::wfp::rule_compiler::targets";

using u128 = unsigned __int128;

// The destination range a source is picked toward.
std::pair<u128, u128> ipv6_destination(const std::optional<rules::RuleMatchType>& match) {
  if (match) {
    if (auto r = network::range_of_match(*match)) return {r->range.lo, r->range.hi};
  }
  return {0, ~u128{0}};
}

std::uint32_t scope_id_of(const network::InterfaceInfo& i, const rules::Ipv6Addr& address) {
  for (const auto& a : i.adapter.ipv6_addresses)
    if (a.addr == address) return a.scope_id;
  return 0;
}

}  // namespace

Ipv4SourceMap build_ipv4_source_map(const network::NetworkSnapshot& snapshot) {
  Ipv4SourceMap map;
  for (const auto& i : snapshot.interfaces) {
    std::optional<rules::Ipv4Addr> source;
    if (i.adapter.is_enabled) {
      for (const auto& a : i.adapter.ipv4_addresses) {
        if (network::is_usable_ipv4(a)) {
          source = a;
          break;
        }
      }
    }
    map[i.adapter.luid] = source;
  }
  return map;
}

TargetDecision examine_target(const network::NetworkSnapshot& snapshot,
                              const Ipv4SourceMap& sources, const rules::DivertAction& action,
                              const std::optional<rules::RuleMatchType>& match,
                              TargetFamily family) {
  const auto& target =
      family == TargetFamily::Ipv4 ? action.target_interface_ipv4 : action.target_interface_ipv6;
  TargetDecision d{.source = Unusable{}, .target = target ? &target->adapter : nullptr};
  const network::InterfaceInfo* found =
      d.target ? network::find_adapter_for_identity(snapshot, *d.target) : nullptr;

  std::optional<RouteSource> source;
  if (found && family == TargetFamily::Ipv4) {
    if (auto it = sources.find(found->adapter.luid); it != sources.end() && it->second)
      source = SourceV4{*it->second};
    d.carries = match ? network::interface_carries_match(*found, *match)
                      : network::interface_carries_default_v4(*found);
  } else if (found) {
    auto [lo, hi] = ipv6_destination(match);
    if (auto address = network::usable_ipv6_source_address(*found, lo, hi))
      source = SourceV6{*address, scope_id_of(*found, *address)};
    d.carries = match ? network::interface_carries_match(*found, *match)
                      : network::interface_carries_default_v6(*found);
  }
  d.source_found = source.has_value();
  if (source && d.carries) d.source = *source;
  return d;
}

RouteSource decide_target(const network::NetworkSnapshot& snapshot, const Ipv4SourceMap& sources,
                          const rules::Rule& rule, const rules::DivertAction& action,
                          const MemberScope& scope,
                          const std::optional<rules::RuleMatchType>& match, TargetFamily family) {
  TargetDecision d = examine_target(snapshot, sources, action, match, family);
  report_blocked_target(snapshot, rule, scope, d.target, d.source_found, d.carries, family);
  return d.source;
}

std::optional<std::string> blocked_target_warning(const network::NetworkSnapshot& snapshot,
                                                  const rules::Rule& rule, const MemberScope& scope,
                                                  const rules::AdapterIdentity* target,
                                                  bool source_found, bool carries,
                                                  TargetFamily family) {
  if (source_found && carries) return std::nullopt;
  std::string continuation;
  const network::InterfaceInfo* found =
      target ? network::find_adapter_for_identity(snapshot, *target) : nullptr;
  if (!target)
    continuation = ": no interface is set to carry it";
  else if (!found)
    continuation = fmt::format(": \"{}\" is not connected", target->name);
  else if (!source_found)
    continuation =
        fmt::format(": \"{}\" cannot carry it - it has no usable address", found->adapter.name);
  else
    continuation = fmt::format(": \"{}\" cannot carry it - it has no route for that traffic",
                               found->adapter.name);
  return fmt::format("Blocking {} traffic for {} (rule \"{}\"){}",
                     family == TargetFamily::Ipv4 ? "IPv4" : "IPv6", member_label(scope),
                     rule.name.value_or("unnamed"), continuation);
}

void log_blocked_target(std::string_view warning) { log::warn(kTargetsLog, "{}", warning); }

void report_blocked_target(const network::NetworkSnapshot& snapshot, const rules::Rule& rule,
                           const MemberScope& scope, const rules::AdapterIdentity* target,
                           bool source_found, bool carries, TargetFamily family) {
  if (auto warning =
          blocked_target_warning(snapshot, rule, scope, target, source_found, carries, family))
    log_blocked_target(*warning);
}

}  // namespace pivane::service::wfp
