#include "service/wfp/teardown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/log.hpp"
#include "common/network/range_algebra.hpp"
#include "common/target_scope.hpp"
#include "common/text.hpp"
#include "common/windows_services.hpp"
#include "service/wfp/rule_compiler/compiler.hpp"

namespace pivane::service::wfp {
namespace {

constexpr std::string_view kTeardownLog = "pivane_service::wfp::teardown";
constexpr std::uint32_t kFirstProcessId = 5;  // below: the idle process and the system
// NsiSetAllParameters also answers 317 for a connection it did reset.
constexpr std::uint32_t kNsiResetToo = 317;

using tcp_table::IpAddress;

// A row of either table with its addresses as the table holds them (an IPv6 row keeps even an
// IPv4-mapped address as IPv6) and its ports in host order.
struct Connection {
  std::uint32_t state = 0;
  std::uint32_t pid = 0;
  IpAddress local;
  std::uint16_t local_port = 0;
  IpAddress remote;
  std::uint16_t remote_port = 0;
};

Connection connection_of(const tcp_table::TcpRowV4& row) {
  return {row.state,
          row.owning_pid,
          tcp_table::ipv4_of(row.local_address),
          tcp_table::host_port(row.local_port),
          tcp_table::ipv4_of(row.remote_address),
          tcp_table::host_port(row.remote_port)};
}

Connection connection_of(const tcp_table::TcpRowV6& row) {
  return {row.state,
          row.owning_pid,
          rules::Ipv6Addr{row.local_address},
          tcp_table::host_port(row.local_port),
          rules::Ipv6Addr{row.remote_address},
          tcp_table::host_port(row.remote_port)};
}

using tcp_table::address_text;

std::string_view program_name(std::string_view image_path) {
  const auto slash = image_path.find_last_of("\\/");
  return slash == std::string_view::npos ? image_path : image_path.substr(slash + 1);
}

std::string connection_text(const ProcessIdentity& identity, const Connection& c) {
  const bool ipv6 = std::holds_alternative<rules::Ipv6Addr>(c.remote);
  const std::string remote =
      ipv6 ? fmt::format("[{}]", address_text(c.remote)) : address_text(c.remote);
  return fmt::format("{} (pid {}) \u2192 {}:{}", program_name(identity.image_path), c.pid, remote,
                     c.remote_port);
}

// The local address a placement expects, when it is a divert.
std::optional<IpAddress> expected_local(const Placement& p) {
  if (const auto* v4 = std::get_if<ViaIpv4>(&p)) return v4->address;
  if (const auto* v6 = std::get_if<ViaIpv6>(&p)) return v6->address;
  return std::nullopt;
}

bool in_range(const std::optional<network::FamilyRange>& r, network::Family family,
              network::u128 value) {
  return r && r->family == family && r->range.lo <= value && value <= r->range.hi;
}

// Whether the entry's filter catches a connection to `remote` on its layer. An IPv6
// "All Other Traffic" filter has no address condition, so it also catches IPv4-mapped remotes,
// below the IPv4-mapped filters of its band.
bool entry_contains(const RankedEntry& e, const IpAddress& remote) {
  if (const auto* v4 = std::get_if<rules::Ipv4Addr>(&remote))
    return !e.match || in_range(e.range, network::Family::Ipv4, v4->value);
  const auto& v6 = std::get<rules::Ipv6Addr>(remote);
  if (e.family == FilterFamily::Ipv4Mapped) {
    if (!v6.is_ipv4_mapped()) return false;
    return !e.match || in_range(e.range, network::Family::Ipv4, v6.mapped_ipv4().value);
  }
  return !e.match || in_range(e.range, network::Family::Ipv6, v6.to_u128());
}

bool member_matches(const rules::GroupMatchType& member, const std::string& program_path,
                    const MemberIndex& index, const ProcessIdentity& identity) {
  return std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, rules::AppPath>) {
          return program_path == identity.image_path;
        } else if constexpr (std::is_same_v<T, rules::FolderPath>) {
          auto it = index.folder_prefixes.find(m.path);
          return it != index.folder_prefixes.end() && identity.image_path.starts_with(it->second);
        } else if constexpr (std::is_same_v<T, rules::Service>) {
          auto it = index.service_sids.find(m.name);
          return it != index.service_sids.end() &&
                 std::ranges::find(identity.service_sids, it->second) !=
                     identity.service_sids.end();
        } else if constexpr (std::is_same_v<T, rules::PackagedApp>) {
          return identity.package_family_name &&
                 text::equals_ascii_ci(*identity.package_family_name, m.family_name);
        } else {
          return true;
        }
      },
      member);
}

// A divert's source on the connection's layer: an IPv4 source serves the IPv4-mapped filters
// of an IPv6 socket as its mapped form.
Placement divert_placement(const RouteSource& source, bool ipv4_layer) {
  if (const auto* v4 = std::get_if<SourceV4>(&source)) {
    if (ipv4_layer) return ViaIpv4{v4->address};
    return ViaIpv6{rules::Ipv6Addr::from_ipv4_mapped(v4->address)};
  }
  if (const auto* v6 = std::get_if<SourceV6>(&source)) return ViaIpv6{v6->address};
  return Blocked{};
}

// One family's pass over its connection table.
class TeardownPass {
 public:
  TeardownPass(const ConnectionRanking& now, const ConnectionRanking* before,
               const MemberIndex& index, const tcp_table::ListenerSet& listeners,
               TeardownPorts& ports, TeardownCounts& counts)
      : now_(now),
        before_(before),
        index_(index),
        listeners_(listeners),
        ports_(ports),
        counts_(counts) {}

  // `reset` makes the call and answers its result code.
  template <class Reset>
  void run(const Connection& c, Reset&& reset) {
    // 1-4. Established, outgoing connections of real processes.
    if (c.state != tcp_table::kStateEstablished) return;
    ++counts_.examined;
    if (c.pid < kFirstProcessId) return;
    if (listeners_.contains({c.pid, c.local_port})) return;
    // 5. Each process is identified once per pass.
    auto known = identities_.find(c.pid);
    if (known == identities_.end())
      known = identities_.emplace(c.pid, identify_process(ports_.processes, c.pid)).first;
    if (!known->second) return;
    const ProcessIdentity& identity = *known->second;
    // 6-7.
    auto verdict = decide(identity, c);
    if (!verdict) return;
    // 8-10.
    const std::string text = connection_text(identity, c);
    const bool ipv6 = std::holds_alternative<rules::Ipv6Addr>(c.remote);
    const std::uint32_t code = reset();
    if (ipv6 && code != 0 && code != kNsiResetToo) {
      log::error(kTeardownLog,
                 "Could not reset {} - {} (undocumented NsiSetAllParameters returned {:#x})", text,
                 verdict->reason, code);
      ++counts_.failed;
      return;
    }
    if (!ipv6 && code != 0) {
      log::warn(kTeardownLog, "Could not reset {} - {} (SetTcpEntry returned {:#x})", text,
                verdict->reason, code);
      ++counts_.failed;
      return;
    }
    log::info(kTeardownLog, "Reset {} - {}", text, verdict->reason);
    ++counts_.reset;
    if (verdict->rule_id && ports_.record_reset)
      ports_.record_reset(*verdict->rule_id, identity.program_path, c.remote, c.remote_port);
  }

 private:
  struct Verdict {
    std::string reason;
    std::optional<std::uint32_t> rule_id;
  };

  std::optional<Verdict> decide(const ProcessIdentity& identity, const Connection& c) const {
    const ConnectionPlacement placed = classify_connection(now_, index_, identity, c.remote);
    if (auto wanted = expected_local(placed.placement)) {
      if (*wanted == c.local) return std::nullopt;
      return Verdict{
          fmt::format("was on {}, should be {}", address_text(c.local), address_text(*wanted)),
          placed.rule_id};
    }
    if (std::holds_alternative<Blocked>(placed.placement))
      return Verdict{"target interface is down, blocking", placed.rule_id};
    // Left to the system routes: only a connection still on the interface the previous rules
    // diverted it to has moved.
    if (!before_) return std::nullopt;
    const ConnectionPlacement old = classify_connection(*before_, index_, identity, c.remote);
    auto was = expected_local(old.placement);
    if (!was || *was != c.local) return std::nullopt;
    return Verdict{
        fmt::format("was diverted to {}, which this rule no longer does", address_text(*was)),
        placed.rule_id ? placed.rule_id : old.rule_id};
  }

  const ConnectionRanking& now_;
  const ConnectionRanking* before_;
  const MemberIndex& index_;
  const tcp_table::ListenerSet& listeners_;
  TeardownPorts& ports_;
  TeardownCounts& counts_;
  std::map<std::uint32_t, std::optional<ProcessIdentity>> identities_;
};

// The members of both rule sets, so that a group the new rules dropped still tells which
// connections the previous rules diverted.
MemberIndex member_index_of(const rules::RulesConfig& new_rules,
                            const rules::RulesConfig* previous_rules, TeardownPorts& ports) {
  MemberIndex index = build_member_index(new_rules, ports.files, ports.accounts);
  if (previous_rules) add_to_member_index(index, *previous_rules, ports.files, ports.accounts);
  return index;
}

Result<> teardown_ipv6(const ConnectionRanking& now, const ConnectionRanking* before,
                       const rules::RulesConfig& new_rules,
                       const rules::RulesConfig* previous_rules,
                       const tcp_table::ListenerSet& listeners, TeardownPorts& ports,
                       TeardownCounts& counts) {
  auto rows = tcp_table::read_tcp_table_v6(ports.ip);
  if (!rows) return fail(std::move(rows.error()));
  // Released when the pass ends, however it ends.
  auto nsi = ports.libraries.load_nsi_set_all_parameters();
  if (!nsi)
    return fail(
        std::move(nsi.error())
            .context("could not resolve nsi.dll!NsiSetAllParameters - IPv6 teardown unavailable"));
  const MemberIndex index = member_index_of(new_rules, previous_rules, ports);
  TeardownPass pass(now, before, index, listeners, ports, counts);
  for (const auto& row : *rows) {
    pass.run(connection_of(row), [&] {
      const tcp_table::Ipv6ResetKey key = tcp_table::ipv6_reset_key(row);
      return (*nsi)->call(platform::kNsiActiveStore, platform::kNsiSetActionDelete,
                          platform::kNpiMsTcpModuleId, platform::kNsiTcpConnectionObject, key, {});
    });
  }
  return {};
}

}  // namespace

void add_to_member_index(MemberIndex& index, const rules::RulesConfig& rules,
                         platform::Files& files, platform::Accounts& accounts) {
  // A path or name met twice is looked up once, even when its lookup failed.
  std::set<std::string> tried_folders, tried_services;
  for (const auto& group : rules.rule_groups) {
    if (const auto* folder = std::get_if<rules::FolderPath>(&group.group_match_type)) {
      if (index.folder_prefixes.contains(folder->path) ||
          !tried_folders.insert(folder->path).second)
        continue;
      auto path = scope::final_path_of(files, folder->path, false);
      if (!path) continue;
      std::string_view trimmed = *path;
      while (trimmed.ends_with('\\')) trimmed.remove_suffix(1);
      index.folder_prefixes.emplace(folder->path, text::to_lower_full(trimmed) + "\\");
    } else if (const auto* service = std::get_if<rules::Service>(&group.group_match_type)) {
      if (index.service_sids.contains(service->name) ||
          !tried_services.insert(service->name).second)
        continue;
      if (auto sid = windows_services::lookup_service_sid(accounts, service->name))
        index.service_sids.emplace(service->name, std::move(*sid));
    }
  }
}

MemberIndex build_member_index(const rules::RulesConfig& rules, platform::Files& files,
                               platform::Accounts& accounts) {
  MemberIndex index;
  add_to_member_index(index, rules, files, accounts);
  return index;
}

ConnectionRanking rank_connections(const rules::RulesConfig& rules, const Ipv4SourceMap& sources,
                                   const network::NetworkSnapshot& snapshot) {
  ConnectionRanking ranking;
  for (const auto& group : rules.rule_groups) {
    ranking.members.push_back(group.group_match_type);
    const auto* program = std::get_if<rules::AppPath>(&group.group_match_type);
    ranking.program_paths.push_back(program ? text::to_lower_full(program->path) : std::string());
  }
  // The compiler's own plan, without scopes: the compile of this apply has already written
  // the blocking warnings.
  FilterPlan plan;
  plan_rule_entries(plan, rules.rule_groups, sources, snapshot);
  // Auth-connect has a filter for every entry, blocks included, so its weights rank them all.
  [[maybe_unused]] auto walked =
      for_each_weighted_entry(plan, true, [&](const WeightedEntry& w) -> Result<> {
        RankedEntry e{.weight = w.weight};
        if (const auto* r = w.system_routed) {
          e.group = r->group;
          e.rule_id = r->rule_id;
          e.match = r->match;
          e.family = r->family;
        } else {
          e.group = w.divert->group;
          e.rule_id = w.divert->rule_id;
          e.match = w.divert->match;
          e.family = w.divert->family;
          e.divert = w.divert->source;
        }
        if (e.match) e.range = network::range_of_match(*e.match);
        (e.family == FilterFamily::Ipv4 ? ranking.ipv4_layer : ranking.ipv6_layer)
            .push_back(std::move(e));
        return {};
      });
  for (auto* layer : {&ranking.ipv4_layer, &ranking.ipv6_layer})
    std::ranges::stable_sort(*layer, std::ranges::greater{}, &RankedEntry::weight);
  return ranking;
}

ConnectionPlacement classify_connection(const ConnectionRanking& ranking, const MemberIndex& index,
                                        const ProcessIdentity& identity, const IpAddress& remote) {
  const bool ipv4_layer = std::holds_alternative<rules::Ipv4Addr>(remote);
  // Whether each group's member is this process, looked at when first needed.
  std::vector<std::optional<bool>> member(ranking.members.size());
  for (const auto& e : ipv4_layer ? ranking.ipv4_layer : ranking.ipv6_layer) {
    if (!entry_contains(e, remote)) continue;
    auto& matches = member[e.group];
    if (!matches)
      matches =
          member_matches(ranking.members[e.group], ranking.program_paths[e.group], index, identity);
    if (!*matches) continue;
    if (!e.divert) return {e.rule_id, SystemRouted{}};
    return {e.rule_id, divert_placement(*e.divert, ipv4_layer)};
  }
  return {std::nullopt, SystemRouted{}};
}

Result<TeardownCounts> teardown_moved_connections(const rules::RulesConfig& new_rules,
                                                  const rules::RulesConfig* previous_rules,
                                                  const Ipv4SourceMap& sources,
                                                  const network::NetworkSnapshot& snapshot,
                                                  TeardownPorts ports) {
  TeardownCounts counts;
  // 1. Listening sockets; without them no connection counts as incoming.
  tcp_table::ListenerSet listeners;
  if (auto read = tcp_table::read_tcp_listeners(ports.ip))
    listeners = std::move(*read);
  else
    log::debug(kTeardownLog, "Could not read the TCP listener table: {}", read.error().chain());

  // 2. IPv4: a table that cannot be read ends the teardown before anything is reset.
  auto table = tcp_table::get_extended_tcp_table(ports.ip, platform::kAfInet,
                                                 platform::kTcpTableOwnerPidConnections);
  if (!table) return fail(std::move(table.error()));
  const ConnectionRanking now = rank_connections(new_rules, sources, snapshot);
  std::optional<ConnectionRanking> before;
  if (previous_rules) before = rank_connections(*previous_rules, sources, snapshot);
  const ConnectionRanking* previous = before ? &*before : nullptr;
  {
    const MemberIndex index = member_index_of(new_rules, previous_rules, ports);
    TeardownPass pass(now, previous, index, listeners, ports, counts);
    for (const auto& row : tcp_table::copy_tcp_rows_v4(*table)) {
      pass.run(connection_of(row), [&] {
        return ports.ip.set_tcp_entry({.state = platform::kTcpStateDeleteTcb,
                                       .local_address = row.local_address,
                                       .local_port = row.local_port,
                                       .remote_address = row.remote_address,
                                       .remote_port = row.remote_port});
      });
    }
  }

  // 3-4. IPv6: whatever stops it leaves the IPv4 resets standing and counts one failure.
  if (auto done = teardown_ipv6(now, previous, new_rules, previous_rules, listeners, ports, counts);
      !done) {
    log::error(kTeardownLog, "IPv6 TCP teardown failed (v4 teardown unaffected): {}",
               done.error().chain());
    ++counts.failed;
  }

  // 5.
  if (counts.examined != 0 || counts.failed != 0)
    log::info(kTeardownLog, "Existing connections: {} examined, {} reset, {} failed",
              counts.examined, counts.reset, counts.failed);
  return counts;
}

}  // namespace pivane::service::wfp
