// The rule compiler: the resolved rule groups, the network and its IPv4 sources in, the
// complete list of wanted filters out, in a fixed order with fixed weights, so that the same
// inputs always give the same list and an apply changes only the difference.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "service/wfp/provider_context.hpp"
#include "service/wfp/rule_compiler/scopes.hpp"
#include "service/wfp/rule_compiler/targets.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

struct SystemRoutedEntry {
  std::size_t group = 0;  // index in the groups compiled
  const MemberScope* scope = nullptr;
  std::optional<rules::RuleMatchType> match;  // none: "All Other Traffic"
  std::uint32_t rule_id = 0;
  bool all_other_traffic = false;
  FilterFamily family = FilterFamily::Ipv4;
};

struct DivertEntry {
  std::size_t group = 0;
  const MemberScope* scope = nullptr;
  RouteSource source;
  std::optional<rules::RuleMatchType> match;
  std::uint32_t rule_id = 0;
  FilterFamily family = FilterFamily::Ipv4;
};

struct TierPlan {
  std::vector<SystemRoutedEntry> system_routed;
  std::vector<DivertEntry> divert_specific;
  std::vector<DivertEntry> divert_all_other;
};

// Tier 0: programs, folders and services; 1: packaged apps; 2: All Other Apps.
struct FilterPlan {
  std::vector<MemberScope> scopes;  // one per group; entries point into it
  std::array<TierPlan, 3> tiers;
  bool empty() const;
};

// The filters of the nine weight bands: each band counts down by 10 from its start, with a
// separate counter for IPv4-mapped filters that starts above the band's own.
class WeightBands {
 public:
  WeightBands();
  std::uint64_t take(int tier, int list,
                     FilterFamily family);  // list: 0 specific SR, 1 divert, 2 catch-all

 private:
  std::array<std::uint64_t, 9> plain_{};
  std::array<std::uint64_t, 9> mapped_{};
};

// Fills the plan's lists from the groups in file order (groups, rules, matches, families), each
// divert entry with its target decided. When the plan holds one scope per group (the compile)
// the entries point at their group's scope and the blocking warnings are written; a plan
// without scopes (the teardown's, after the compile of the same apply has warned) logs nothing.
void plan_rule_entries(FilterPlan& plan, const std::vector<rules::RuleGroup>& groups,
                       const Ipv4SourceMap& sources, const network::NetworkSnapshot& snapshot);

// One entry as the filter of one of the first three layers takes it.
struct WeightedEntry {
  int tier = 0;
  std::uint64_t weight = 0;
  const SystemRoutedEntry* system_routed = nullptr;  // exactly one of the two is set
  const DivertEntry* divert = nullptr;
};

// The plan's entries in the order their filters are built, each with its weight: tier by tier,
// the system-routed list, then the specific diverts, then the catch-all diverts, every band
// counting down afresh. Without `unusable_take_weight` (the connect-redirect and
// flow-established layers, which have no filter for them) unusable divert entries are passed
// over and take no weight. The first error of `visit` ends the walk.
[[nodiscard]] Result<> for_each_weighted_entry(
    const FilterPlan& plan, bool unusable_take_weight,
    const std::function<Result<>(const WeightedEntry&)>& visit);

[[nodiscard]] Result<FilterPlan> build_filter_plan(const std::vector<rules::RuleGroup>& groups,
                                                   const Ipv4SourceMap& sources,
                                                   const network::NetworkSnapshot& snapshot,
                                                   IdentityPorts ports);

// Every wanted filter: all auth-connect filters, then connect-redirect, flow-established and
// outbound-transport. An error installs nothing.
[[nodiscard]] Result<std::vector<FilterSpec>> compile_rules(
    const std::vector<rules::RuleGroup>& groups, const Ipv4SourceMap& sources,
    const network::NetworkSnapshot& snapshot, IdentityPorts ports);

[[nodiscard]] Result<std::vector<FilterSpec>> build_flow_established_filters(
    const FilterPlan& plan);
std::vector<FilterSpec> build_outbound_transport_filters(const FilterPlan& plan);

}  // namespace pivane::service::wfp
