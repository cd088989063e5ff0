#include "service/wfp/rule_compiler/compiler.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/steering_keys.hpp"
#include "service/wfp/rule_compiler/layers.hpp"

namespace pivane::service::wfp {
namespace {

constexpr std::string_view kLog = "pivane_service::wfp::rule_compiler::compiler";

// Band starts, tier by tier: specific system-routed, specific divert, catch-alls.
constexpr std::array<std::uint64_t, 9> kPlainStarts = {
    13000000000000000ull, 12000000000000000ull, 9000000000000000ull,
    8600000000000000ull,  8200000000000000ull,  7800000000000000ull,
    7000000000000000ull,  6000000000000000ull,  3000000000000000ull,
};
constexpr std::array<std::uint64_t, 9> kMappedStarts = {
    13500000000000000ull, 12500000000000000ull, 9500000000000000ull,
    8750000000000000ull,  8350000000000000ull,  7950000000000000ull,
    7500000000000000ull,  6500000000000000ull,  3500000000000000ull,
};

enum class Pass { AuthConnect, ConnectRedirect, FlowEstablished };

int tier_of(const rules::RuleGroup& group) {
  if (std::holds_alternative<rules::AllOtherApps>(group.group_match_type)) return 2;
  if (std::holds_alternative<rules::PackagedApp>(group.group_match_type)) return 1;
  return 0;
}

bool is_ipv4_match(const rules::RuleMatchType& m) {
  return std::holds_alternative<rules::RemoteIpv4Address>(m) ||
         std::holds_alternative<rules::RemoteIpv4Subnet>(m) ||
         std::holds_alternative<rules::RemoteIpv4Range>(m);
}

void plan_system_routed(TierPlan& tier, std::size_t group, const MemberScope* scope,
                        const rules::Rule& rule, const std::vector<rules::RuleMatchType>& matches) {
  for (const auto& m : matches) {
    auto add = [&](std::optional<rules::RuleMatchType> match, bool aot, FilterFamily family) {
      tier.system_routed.push_back({.group = group,
                                    .scope = scope,
                                    .match = std::move(match),
                                    .rule_id = rule.id,
                                    .all_other_traffic = aot,
                                    .family = family});
    };
    if (std::holds_alternative<rules::AllOtherTraffic>(m)) {
      add(std::nullopt, true, FilterFamily::Ipv4);
      add(std::nullopt, true, FilterFamily::Ipv6);
      add(std::nullopt, true, FilterFamily::Ipv4Mapped);
    } else if (is_ipv4_match(m)) {
      add(m, false, FilterFamily::Ipv4);
      add(m, false, FilterFamily::Ipv4Mapped);
    } else {
      add(m, false, FilterFamily::Ipv6);
    }
  }
}

void plan_divert(TierPlan& tier, std::size_t group, const MemberScope* scope,
                 const rules::Rule& rule, const rules::DivertAction& action,
                 const Ipv4SourceMap& sources, const network::NetworkSnapshot& snapshot) {
  auto decide = [&](const std::optional<rules::RuleMatchType>& match, TargetFamily family) {
    if (scope) return decide_target(snapshot, sources, rule, action, *scope, match, family);
    return examine_target(snapshot, sources, action, match, family).source;
  };
  auto add = [&](std::vector<DivertEntry>& list, const RouteSource& source,
                 std::optional<rules::RuleMatchType> match, FilterFamily family) {
    list.push_back({.group = group,
                    .scope = scope,
                    .source = source,
                    .match = std::move(match),
                    .rule_id = rule.id,
                    .family = family});
  };
  for (const auto& m : action.matches) {
    if (std::holds_alternative<rules::AllOtherTraffic>(m)) {
      RouteSource v4 = decide(std::nullopt, TargetFamily::Ipv4);
      RouteSource v6 = decide(std::nullopt, TargetFamily::Ipv6);
      add(tier.divert_all_other, v4, std::nullopt, FilterFamily::Ipv4);
      add(tier.divert_all_other, v4, std::nullopt, FilterFamily::Ipv4Mapped);
      add(tier.divert_all_other, v6, std::nullopt, FilterFamily::Ipv6);
    } else if (is_ipv4_match(m)) {
      RouteSource v4 = decide(m, TargetFamily::Ipv4);
      add(tier.divert_specific, v4, m, FilterFamily::Ipv4);
      add(tier.divert_specific, v4, m, FilterFamily::Ipv4Mapped);
    } else {
      RouteSource v6 = decide(m, TargetFamily::Ipv6);
      add(tier.divert_specific, v6, m, FilterFamily::Ipv6);
    }
  }
}

std::optional<std::variant<SourceV4, SourceV6>> usable(const RouteSource& source) {
  if (const auto* v4 = std::get_if<SourceV4>(&source)) return *v4;
  if (const auto* v6 = std::get_if<SourceV6>(&source)) return *v6;
  return std::nullopt;
}

Result<FilterSpec> system_routed_spec(const SystemRoutedEntry& e, std::uint64_t weight, Pass pass) {
  EntryFilter f{.scope = e.scope, .match = e.match, .family = e.family, .weight = weight};
  switch (pass) {
    case Pass::AuthConnect:
      f.name = auth_connect_name(e.family, true);
      return build_auth_connect_spec(f, Permit{});
    case Pass::ConnectRedirect:
      f.name = connect_redirect_name(e.family, true);
      return build_connect_redirect_spec(f, build_system_routed_payload(e.rule_id));
    case Pass::FlowEstablished:
      f.name = flow_established_name(e.family, true);
      return build_flow_established_spec(f, build_system_routed_payload(e.rule_id));
  }
  return fail("unknown pass");
}

Result<FilterSpec> divert_spec(const DivertEntry& e, std::uint64_t weight, Pass pass) {
  EntryFilter f{.scope = e.scope, .match = e.match, .family = e.family, .weight = weight};
  auto source = usable(e.source);
  switch (pass) {
    case Pass::AuthConnect:
      f.name = auth_connect_name(e.family, source.has_value());
      if (source) return build_auth_connect_spec(f, Permit{});
      return build_auth_connect_spec_with_payload(
          f,
          CalloutTerminating{e.family == FilterFamily::Ipv4 ? steering::kCalloutAuthConnectV4
                                                            : steering::kCalloutAuthConnectV6},
          build_block_payload(e.rule_id));
    case Pass::ConnectRedirect:
      f.name = connect_redirect_name(e.family, false);
      return build_connect_redirect_spec(f, build_divert_payload(*source, e.rule_id));
    case Pass::FlowEstablished:
      f.name = flow_established_name(e.family, false);
      return build_flow_established_spec(f, build_divert_payload(*source, e.rule_id));
  }
  return fail("unknown pass");
}

// One of the first three passes, with counters of its own.
Result<> run_pass(const FilterPlan& plan, Pass pass, std::vector<FilterSpec>& out) {
  return for_each_weighted_entry(
      plan, pass == Pass::AuthConnect, [&](const WeightedEntry& w) -> Result<> {
        auto spec = w.system_routed ? system_routed_spec(*w.system_routed, w.weight, pass)
                                    : divert_spec(*w.divert, w.weight, pass);
        if (!spec) return fail(std::move(spec.error()));
        out.push_back(std::move(*spec));
        return {};
      });
}

}  // namespace

bool FilterPlan::empty() const {
  for (const auto& t : tiers)
    if (!t.system_routed.empty() || !t.divert_specific.empty() || !t.divert_all_other.empty())
      return false;
  return true;
}

WeightBands::WeightBands() : plain_(kPlainStarts), mapped_(kMappedStarts) {}

std::uint64_t WeightBands::take(int tier, int list, FilterFamily family) {
  auto& counter = (family == FilterFamily::Ipv4Mapped ? mapped_ : plain_)[tier * 3 + list];
  counter -= 10;
  return counter;
}

void plan_rule_entries(FilterPlan& plan, const std::vector<rules::RuleGroup>& groups,
                       const Ipv4SourceMap& sources, const network::NetworkSnapshot& snapshot) {
  const bool scoped = plan.scopes.size() == groups.size();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    TierPlan& tier = plan.tiers[tier_of(group)];
    const MemberScope* scope = scoped ? &plan.scopes[g] : nullptr;
    for (const auto& rule : group.rules) {
      const auto* divert = std::get_if<rules::DivertAction>(&rule.action_type);
      // A disabled divert rule keeps its destinations on the system routes rather than
      // letting them fall through to the group's later rules.
      if (!divert || !rule.enabled)
        plan_system_routed(tier, g, scope, rule, rules::matches_of(rule.action_type));
      else
        plan_divert(tier, g, scope, rule, *divert, sources, snapshot);
    }
  }
}

Result<> for_each_weighted_entry(const FilterPlan& plan, bool unusable_take_weight,
                                 const std::function<Result<>(const WeightedEntry&)>& visit) {
  WeightBands bands;
  for (int t = 0; t < 3; ++t) {
    const TierPlan& tier = plan.tiers[t];
    for (const auto& e : tier.system_routed) {
      const WeightedEntry w{.tier = t,
                            .weight = bands.take(t, e.all_other_traffic ? 2 : 0, e.family),
                            .system_routed = &e};
      if (auto ok = visit(w); !ok) return ok;
    }
    for (int list = 1; list <= 2; ++list) {
      for (const auto& e : list == 1 ? tier.divert_specific : tier.divert_all_other) {
        if (!unusable_take_weight && std::holds_alternative<Unusable>(e.source)) continue;
        const WeightedEntry w{.tier = t, .weight = bands.take(t, list, e.family), .divert = &e};
        if (auto ok = visit(w); !ok) return ok;
      }
    }
  }
  return {};
}

Result<FilterPlan> build_filter_plan(const std::vector<rules::RuleGroup>& groups,
                                     const Ipv4SourceMap& sources,
                                     const network::NetworkSnapshot& snapshot,
                                     IdentityPorts ports) {
  auto app_ids = resolve_app_ids(groups, ports);
  if (!app_ids) return fail(std::move(app_ids.error()));
  auto services = resolve_group_scopes(groups, ports);
  if (!services) return fail(std::move(services.error()));
  auto packages = resolve_package_sids(groups, ports);
  if (!packages) return fail(std::move(packages.error()));

  FilterPlan plan;
  plan.scopes.reserve(groups.size());
  for (const auto& group : groups) {
    auto scope = member_scope_of(group, *app_ids, *services, *packages);
    if (!scope) return fail(std::move(scope.error()));
    plan.scopes.push_back(std::move(*scope));
  }
  plan_rule_entries(plan, groups, sources, snapshot);
  return plan;
}

Result<std::vector<FilterSpec>> build_flow_established_filters(const FilterPlan& plan) {
  std::vector<FilterSpec> out;
  if (auto ok = run_pass(plan, Pass::FlowEstablished, out); !ok) return fail(std::move(ok.error()));
  return out;
}

std::vector<FilterSpec> build_outbound_transport_filters(const FilterPlan& plan) {
  bool v4 = false, v6 = false;
  auto see = [&](FilterFamily f) { (f == FilterFamily::Ipv4 ? v4 : v6) = true; };
  for (const auto& t : plan.tiers) {
    for (const auto& e : t.system_routed) see(e.family);
    for (const auto& e : t.divert_specific) see(e.family);
    for (const auto& e : t.divert_all_other) see(e.family);
  }
  std::vector<FilterSpec> out;
  if (v4) out = build_outbound_transport_pair(false);
  if (v6)
    for (auto& s : build_outbound_transport_pair(true)) out.push_back(std::move(s));
  return out;
}

Result<std::vector<FilterSpec>> compile_rules(const std::vector<rules::RuleGroup>& groups,
                                              const Ipv4SourceMap& sources,
                                              const network::NetworkSnapshot& snapshot,
                                              IdentityPorts ports) {
  // 1. At most one catch-all group, checked before anything is resolved.
  std::size_t all_other = 0, total = 0, enabled = 0;
  for (const auto& g : groups) {
    if (std::holds_alternative<rules::AllOtherApps>(g.group_match_type)) ++all_other;
    for (const auto& r : g.rules) {
      ++total;
      if (r.enabled) ++enabled;
    }
  }
  if (all_other >= 2) return fail("Multiple AllOtherApps rule groups found");
  log::info(kLog, "{} of {} rules enabled across {} groups", enabled, total, groups.size());

  // 2. Members and plan.
  auto plan = build_filter_plan(groups, sources, snapshot, ports);
  if (!plan) return fail(std::move(plan.error()));
  if (plan->empty()) {
    log::info(kLog, "No enabled rules - no traffic will be steered");
    return std::vector<FilterSpec>{};
  }

  // 3. The four passes, in layer order, into one list sized for all of them.
  std::size_t entries = 0;
  for (const auto& t : plan->tiers)
    entries += t.system_routed.size() + t.divert_specific.size() + t.divert_all_other.size();
  std::vector<FilterSpec> out;
  out.reserve(3 * entries + 4);
  if (auto ok = run_pass(*plan, Pass::AuthConnect, out); !ok) return fail(std::move(ok.error()));
  if (auto ok = run_pass(*plan, Pass::ConnectRedirect, out); !ok)
    return fail(std::move(ok.error()));
  if (auto ok = run_pass(*plan, Pass::FlowEstablished, out); !ok)
    return fail(std::move(ok.error()));
  for (auto& s : build_outbound_transport_filters(*plan)) out.push_back(std::move(s));
  return out;
}

}  // namespace pivane::service::wfp
