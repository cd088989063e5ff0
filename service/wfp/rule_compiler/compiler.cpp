#include "service/wfp/rule_compiler/compiler.hpp"

#include <fmt/format.h>

#include <map>

#include "common/log.hpp"
#include "common/steering_keys.hpp"
#include "service/wfp/rule_compiler/layers.hpp"

namespace pivane::service::wfp {
namespace {

constexpr std::string_view kCompilerLog = "pivane_service::wfp::rule_compiler::compiler";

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

// With a scope the blocking warnings are written, and kept in `warnings` when it is given.
void plan_divert(TierPlan& tier, std::size_t group, const MemberScope* scope,
                 const rules::Rule& rule, const rules::DivertAction& action,
                 const Ipv4SourceMap& sources, const network::NetworkSnapshot& snapshot,
                 std::vector<std::string>* warnings) {
  auto decide = [&](const std::optional<rules::RuleMatchType>& match, TargetFamily family) {
    TargetDecision d = examine_target(snapshot, sources, action, match, family);
    if (!scope) return d.source;
    if (auto warning = blocked_target_warning(snapshot, rule, *scope, d.target, d.source_found,
                                              d.carries, family)) {
      log_blocked_target(*warning);
      if (warnings) warnings->push_back(std::move(*warning));
    }
    return d.source;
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

// One group's entries, in the order plan_rule_entries gives them.
void plan_group(FilterPlan& plan, std::size_t g, const rules::RuleGroup& group,
                const MemberScope* scope, const Ipv4SourceMap& sources,
                const network::NetworkSnapshot& snapshot, std::vector<std::string>* warnings) {
  TierPlan& tier = plan.tiers[tier_of(group)];
  for (const auto& rule : group.rules) {
    const auto* divert = std::get_if<rules::DivertAction>(&rule.action_type);
    // A disabled divert rule keeps its destinations on the system routes rather than
    // letting them fall through to the group's later rules.
    if (!divert || !rule.enabled)
      plan_system_routed(tier, g, scope, rule, rules::matches_of(rule.action_type));
    else
      plan_divert(tier, g, scope, rule, *divert, sources, snapshot, warnings);
  }
}

// Step 1 of a compile: at most one catch-all group, checked before anything is resolved.
Result<> check_groups(const std::vector<rules::RuleGroup>& groups) {
  std::size_t all_other = 0, total = 0, enabled = 0;
  for (const auto& g : groups) {
    if (std::holds_alternative<rules::AllOtherApps>(g.group_match_type)) ++all_other;
    for (const auto& r : g.rules) {
      ++total;
      if (r.enabled) ++enabled;
    }
  }
  if (all_other >= 2) return fail("Multiple AllOtherApps rule groups found");
  log::info(kCompilerLog, "{} of {} rules enabled across {} groups", enabled, total, groups.size());
  return {};
}

// Every group's member scope, looked up on the platform.
Result<std::vector<MemberScope>> resolve_scopes(const std::vector<rules::RuleGroup>& groups,
                                                IdentityPorts ports) {
  auto app_ids = resolve_app_ids(groups, ports);
  if (!app_ids) return fail(std::move(app_ids.error()));
  auto services = resolve_group_scopes(groups, ports);
  if (!services) return fail(std::move(services.error()));
  auto packages = resolve_package_sids(groups, ports);
  if (!packages) return fail(std::move(packages.error()));
  std::vector<MemberScope> scopes;
  scopes.reserve(groups.size());
  for (const auto& group : groups) {
    auto scope = member_scope_of(group, *app_ids, *services, *packages);
    if (!scope) return fail(std::move(scope.error()));
    scopes.push_back(std::move(*scope));
  }
  return scopes;
}

void log_nothing_enabled() {
  log::info(kCompilerLog, "No enabled rules - no traffic will be steered");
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

WeightBands::TierCounters WeightBands::counters(int tier) const {
  TierCounters out{};
  for (int list = 0; list < 3; ++list) {
    out[list] = plain_[tier * 3 + list];
    out[3 + list] = mapped_[tier * 3 + list];
  }
  return out;
}

void WeightBands::set_counters(int tier, const TierCounters& counters) {
  for (int list = 0; list < 3; ++list) {
    plain_[tier * 3 + list] = counters[list];
    mapped_[tier * 3 + list] = counters[3 + list];
  }
}

void plan_rule_entries(FilterPlan& plan, const std::vector<rules::RuleGroup>& groups,
                       const Ipv4SourceMap& sources, const network::NetworkSnapshot& snapshot) {
  const bool scoped = plan.scopes.size() == groups.size();
  for (std::size_t g = 0; g < groups.size(); ++g)
    plan_group(plan, g, groups[g], scoped ? &plan.scopes[g] : nullptr, sources, snapshot, nullptr);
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
  auto scopes = resolve_scopes(groups, ports);
  if (!scopes) return fail(std::move(scopes.error()));
  FilterPlan plan;
  plan.scopes = std::move(*scopes);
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
  if (auto ok = check_groups(groups); !ok) return fail(std::move(ok.error()));

  // 2. Members and plan.
  auto plan = build_filter_plan(groups, sources, snapshot, ports);
  if (!plan) return fail(std::move(plan.error()));
  if (plan->empty()) {
    log_nothing_enabled();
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

// ---- The incremental compile ------------------------------------------------------------

namespace {

// One list's filters of one group in one pass, with the counters they started from.
struct Segment {
  bool built = false;
  WeightBands::TierCounters start{};
  WeightBands::TierCounters taken{};  // how far each counter went down
  std::vector<FilterSpec> specs;
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint8_t> counters;  // the counter each spec's weight came from
};

}  // namespace

// One group as the last compile left it.
struct IncrementalCompiler::Group {
  Group(const rules::RuleGroup& g, MemberScope s)
      : group(g), scope(std::move(s)), tier(tier_of(g)) {}

  rules::RuleGroup group;
  MemberScope scope;  // the entries point at it
  int tier;
  FilterPlan plan;  // only this tier's lists are used
  std::vector<std::string> warnings;
  std::array<std::array<Segment, 3>, 3> segments;  // by pass, then list

  bool empty() const { return plan.empty(); }
  const TierPlan& entries() const { return plan.tiers[tier]; }
};

namespace {

// Builds one list's filters of a group for one pass from the counters where `bands` stands,
// and moves them on, as run_pass would for the group's place in the list.
Result<> build_segment(const TierPlan& entries, int tier, Pass pass, int list, WeightBands& bands,
                       Segment& segment) {
  segment.start = bands.counters(tier);
  segment.specs.clear();
  segment.hashes.clear();
  segment.counters.clear();
  auto keep = [&](Result<FilterSpec> spec, int counter) -> Result<> {
    if (!spec) return fail(std::move(spec.error()));
    segment.hashes.push_back(hash_filter_spec(*spec));
    segment.specs.push_back(std::move(*spec));
    segment.counters.push_back(static_cast<std::uint8_t>(counter));
    return {};
  };
  if (list == 0) {
    for (const auto& e : entries.system_routed) {
      const int band = e.all_other_traffic ? 2 : 0;
      const std::uint64_t weight = bands.take(tier, band, e.family);
      if (auto ok =
              keep(system_routed_spec(e, weight, pass), WeightBands::counter_of(band, e.family));
          !ok)
        return ok;
    }
  } else {
    for (const auto& e : list == 1 ? entries.divert_specific : entries.divert_all_other) {
      if (pass != Pass::AuthConnect && std::holds_alternative<Unusable>(e.source)) continue;
      const std::uint64_t weight = bands.take(tier, list, e.family);
      if (auto ok = keep(divert_spec(e, weight, pass), WeightBands::counter_of(list, e.family));
          !ok)
        return ok;
    }
  }
  const auto end = bands.counters(tier);
  for (std::size_t c = 0; c < end.size(); ++c) segment.taken[c] = segment.start[c] - end[c];
  segment.built = true;
  return {};
}

// A kept segment in the place where `bands` stands: when the groups before took other weights,
// every filter moves by its counter's difference and is hashed again. Answers whether it moved.
bool place_segment(int tier, WeightBands& bands, Segment& segment) {
  const auto now = bands.counters(tier);
  const bool moved = now != segment.start;
  if (moved) {
    for (std::size_t i = 0; i < segment.specs.size(); ++i) {
      const int c = segment.counters[i];
      segment.specs[i].weight += now[c] - segment.start[c];
      segment.hashes[i] = hash_filter_spec(segment.specs[i]);
    }
    segment.start = now;
  }
  auto next = now;
  for (std::size_t c = 0; c < next.size(); ++c) next[c] -= segment.taken[c];
  bands.set_counters(tier, next);
  return moved;
}

}  // namespace

IncrementalCompiler::IncrementalCompiler() {
  for (bool v6 : {false, true})
    for (auto& spec : build_outbound_transport_pair(v6)) {
      const std::uint64_t h = hash_filter_spec(spec);
      outbound_.emplace_back(std::move(spec), h);
    }
}

IncrementalCompiler::~IncrementalCompiler() = default;

Error stopping_error() { return Error("abandoned: the service is stopping"); }

Result<std::span<const CompiledFilter>> IncrementalCompiler::compile(
    const std::vector<rules::RuleGroup>& groups, const Ipv4SourceMap& sources,
    const network::NetworkSnapshot& snapshot, IdentityPorts ports, const Stopping& stopping) {
  auto abandon = [&]() -> Result<std::span<const CompiledFilter>> {
    groups_.clear();
    result_.clear();
    return fail(stopping_error());
  };
  result_.clear();
  counts_ = {};
  // 1, 2. As compile_rules: the check, then every member looked up afresh.
  if (auto ok = check_groups(groups); !ok) return fail(std::move(ok.error()));
  auto scopes = resolve_scopes(groups, ports);
  if (!scopes) return fail(std::move(scopes.error()));

  // 3. Another network may move any target: every group starts afresh.
  if (!snapshot_ || *snapshot_ != snapshot || sources_ != sources) {
    groups_.clear();
    snapshot_ = snapshot;
    sources_ = sources;
  }

  // 4. Each group kept when its content and member are what they were, else planned anew, in
  // file order, so the blocking warnings come (again) in the order compile_rules writes them.
  std::multimap<std::uint32_t, std::unique_ptr<Group>> earlier;
  for (auto& g : groups_) earlier.emplace(g->group.id, std::move(g));
  groups_.clear();
  groups_.reserve(groups.size());
  std::vector<bool> fresh;
  bool any = false;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (is_stopping(stopping)) return abandon();
    std::unique_ptr<Group> kept;
    for (auto [it, end] = earlier.equal_range(groups[i].id); it != end; ++it) {
      if (it->second->group == groups[i] && it->second->scope == (*scopes)[i]) {
        kept = std::move(it->second);
        earlier.erase(it);
        break;
      }
    }
    if (kept) {
      for (const auto& w : kept->warnings) log_blocked_target(w);
    } else {
      kept = std::make_unique<Group>(groups[i], std::move((*scopes)[i]));
      plan_group(kept->plan, i, kept->group, &kept->scope, sources, snapshot, &kept->warnings);
    }
    fresh.push_back(!kept->segments[0][0].built);
    any = any || !kept->empty();
    groups_.push_back(std::move(kept));
  }
  if (!any) {
    for (bool f : fresh) ++(f ? counts_.built : counts_.kept);
    log_nothing_enabled();
    return std::span<const CompiledFilter>{};
  }

  // 5. The three passes in layer order, tier by tier, list by list, each group's part in file
  // order, the counters running on through the groups as run_pass has them.
  std::vector<bool> moved(groups_.size(), false);
  for (int p = 0; p < 3; ++p) {
    const Pass pass = static_cast<Pass>(p);
    WeightBands bands;
    for (int t = 0; t < 3; ++t) {
      for (int list = 0; list < 3; ++list) {
        for (std::size_t i = 0; i < groups_.size(); ++i) {
          Group& g = *groups_[i];
          if (g.tier != t) continue;
          if (is_stopping(stopping)) return abandon();
          Segment& segment = g.segments[p][list];
          if (!segment.built) {
            if (auto ok = build_segment(g.entries(), t, pass, list, bands, segment); !ok) {
              groups_.clear();
              result_.clear();
              return fail(std::move(ok.error()));
            }
          } else if (place_segment(t, bands, segment)) {
            moved[i] = true;
          }
          for (std::size_t k = 0; k < segment.specs.size(); ++k)
            result_.push_back({&segment.specs[k], segment.hashes[k]});
        }
      }
    }
  }

  // 6. The outbound-transport pair of each family some entry has.
  bool v4 = false, v6 = false;
  for (const auto& g : groups_) {
    const TierPlan& e = g->entries();
    auto see = [&](FilterFamily f) { (f == FilterFamily::Ipv4 ? v4 : v6) = true; };
    for (const auto& x : e.system_routed) see(x.family);
    for (const auto& x : e.divert_specific) see(x.family);
    for (const auto& x : e.divert_all_other) see(x.family);
  }
  for (std::size_t k = 0; k < outbound_.size(); ++k)
    if (k < 2 ? v4 : v6) result_.push_back({&outbound_[k].first, outbound_[k].second});

  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (fresh[i])
      ++counts_.built;
    else if (moved[i])
      ++counts_.moved;
    else
      ++counts_.kept;
  }
  return std::span<const CompiledFilter>(result_);
}

}  // namespace pivane::service::wfp
