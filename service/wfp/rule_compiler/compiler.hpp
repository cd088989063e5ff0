// The rule compiler: the resolved rule groups, the network and its IPv4 sources in, the
// complete list of wanted filters out, in a fixed order with fixed weights, so that the same
// inputs always give the same list and an apply changes only the difference.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  // One tier's six counters: the plain ones of its three bands, then the mapped ones.
  using TierCounters = std::array<std::uint64_t, 6>;
  static int counter_of(int list, FilterFamily family) {
    return (family == FilterFamily::Ipv4Mapped ? 3 : 0) + list;
  }
  TierCounters counters(int tier) const;
  void set_counters(int tier, const TierCounters& counters);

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

// Asked between groups and between batches of filters: once it answers true the work is
// abandoned with the error stopping_error() makes, and nothing of it is kept or installed.
using Stopping = std::function<bool()>;
inline bool is_stopping(const Stopping& stopping) { return stopping && stopping(); }
Error stopping_error();

// One wanted filter of an incremental compile and its hash.
struct CompiledFilter {
  const FilterSpec* spec = nullptr;
  std::uint64_t hash = 0;
};

// compile_rules with memory: each group's filters and their hashes are kept from one compile
// to the next, keyed by the group's content, its resolved member and the network the compile
// read, so a change in one group builds that group only. The members are looked up afresh
// every time, as compile_rules does. Weights still count by position: when the groups before
// one take more or fewer weights, its kept filters are moved by the difference and hashed
// again. The result, and every log line, is what compile_rules gives for the same inputs.
class IncrementalCompiler {
 public:
  IncrementalCompiler();
  ~IncrementalCompiler();
  IncrementalCompiler(const IncrementalCompiler&) = delete;
  IncrementalCompiler& operator=(const IncrementalCompiler&) = delete;

  // The filters stay valid until the next compile. An error, a stop among them, keeps
  // nothing.
  [[nodiscard]] Result<std::span<const CompiledFilter>> compile(
      const std::vector<rules::RuleGroup>& groups, const Ipv4SourceMap& sources,
      const network::NetworkSnapshot& snapshot, IdentityPorts ports, const Stopping& stopping = {});

  // What the last compile did with each group.
  struct Counts {
    std::size_t built = 0;  // compiled afresh
    std::size_t kept = 0;   // taken as they were
    std::size_t moved = 0;  // taken with their weights moved
    bool operator==(const Counts&) const = default;
  };
  Counts last_counts() const { return counts_; }

 private:
  struct Group;
  std::vector<std::unique_ptr<Group>> groups_;
  std::optional<network::NetworkSnapshot> snapshot_;
  Ipv4SourceMap sources_;
  std::vector<CompiledFilter> result_;
  std::vector<std::pair<FilterSpec, std::uint64_t>> outbound_;  // both pairs, IPv4 first
  Counts counts_;
};

[[nodiscard]] Result<std::vector<FilterSpec>> build_flow_established_filters(
    const FilterPlan& plan);
std::vector<FilterSpec> build_outbound_transport_filters(const FilterPlan& plan);

}  // namespace pivane::service::wfp
