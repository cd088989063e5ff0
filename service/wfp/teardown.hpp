// Resetting the established TCP connections that new rules place elsewhere, so that their
// programs reconnect under the new filters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/network/range_algebra.hpp"
#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "platform/files.hpp"
#include "platform/ip_helper.hpp"
#include "platform/processes.hpp"
#include "platform/service_control.hpp"
#include "platform/system_libraries.hpp"
#include "service/tcp_table.hpp"
#include "service/wfp/process_identity.hpp"
#include "service/wfp/rule_compiler/targets.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

// Called for every reset connection whose placement names a rule.
using RecordConnectionReset =
    std::function<void(std::uint32_t rule_id, const std::string& image_path,
                       const tcp_table::IpAddress& remote, std::uint16_t remote_port)>;

struct TeardownPorts {
  platform::IpHelper& ip;
  platform::SystemLibraries& libraries;
  platform::Processes& processes;
  platform::Files& files;
  platform::Accounts& accounts;
  RecordConnectionReset record_reset;  // empty: resets are not recorded
};

struct TeardownCounts {
  std::uint64_t examined = 0;
  std::uint64_t reset = 0;
  std::uint64_t failed = 0;
  bool operator==(const TeardownCounts&) const = default;
};

// Errors only when the IPv4 connection table cannot be read.
[[nodiscard]] Result<TeardownCounts> teardown_moved_connections(
    const rules::RulesConfig& new_rules, const rules::RulesConfig* previous_rules,
    const Ipv4SourceMap& sources, const network::NetworkSnapshot& snapshot, TeardownPorts ports);

// What tells the processes of folder and service groups: the folder prefixes ("c:\apps\",
// lower-cased, by the path as the group stores it) and the service SIDs (by key name). A
// member whose lookup fails is not in the index and so matches no process.
struct MemberIndex {
  std::map<std::string, std::string> folder_prefixes;
  std::map<std::string, Bytes> service_sids;
  bool operator==(const MemberIndex&) const = default;
};

MemberIndex build_member_index(const rules::RulesConfig& rules, platform::Files& files,
                               platform::Accounts& accounts);
// Adds the members of another rule set that the index does not have yet.
void add_to_member_index(MemberIndex& index, const rules::RulesConfig& rules,
                         platform::Files& files, platform::Accounts& accounts);

// Where the rules place a connection: the local address a divert gives it, the system routes
// (also when no rule decides), or a block because the divert target cannot carry it.
struct ViaIpv4 {
  rules::Ipv4Addr address;
  bool operator==(const ViaIpv4&) const = default;
};
struct ViaIpv6 {
  rules::Ipv6Addr address;
  bool operator==(const ViaIpv6&) const = default;
};
struct SystemRouted {
  bool operator==(const SystemRouted&) const = default;
};
struct Blocked {
  bool operator==(const Blocked&) const = default;
};
using Placement = std::variant<ViaIpv4, ViaIpv6, SystemRouted, Blocked>;

struct ConnectionPlacement {
  std::optional<std::uint32_t> rule_id;  // none: no rule decides
  Placement placement;
  bool operator==(const ConnectionPlacement&) const = default;
};

// One filter of the auth-connect layers as the compiler builds it for a rule set.
struct RankedEntry {
  std::uint64_t weight = 0;
  std::size_t group = 0;
  std::uint32_t rule_id = 0;
  std::optional<rules::RuleMatchType> match;  // none: "All Other Traffic"
  std::optional<network::FamilyRange> range;  // the match's addresses, worked out once
  FilterFamily family = FilterFamily::Ipv4;
  std::optional<RouteSource> divert;  // none: the entry follows the system routes
};

// A rule set as its filters rank connections: per layer the entries, highest weight first.
struct ConnectionRanking {
  std::vector<rules::GroupMatchType> members;  // one per group, in file order
  std::vector<std::string> program_paths;      // per group: an AppPath lower-cased, else ""
  std::vector<RankedEntry> ipv4_layer;
  std::vector<RankedEntry> ipv6_layer;  // IPv6 and IPv4-mapped entries
};

// Plans the rules as the compiler does, with the targets decided from this snapshot and source
// map, and ranks the entries by the weights their filters get. Writes no log records.
ConnectionRanking rank_connections(const rules::RulesConfig& rules, const Ipv4SourceMap& sources,
                                   const network::NetworkSnapshot& snapshot);

// The placement the filters give a connection of this process to `remote`: an IPv4 remote is
// judged on the IPv4 layer, an IPv6 one (IPv4-mapped included) on the IPv6 layer, and the
// filter of highest weight whose member and destination match decides.
ConnectionPlacement classify_connection(const ConnectionRanking& ranking, const MemberIndex& index,
                                        const ProcessIdentity& identity,
                                        const tcp_table::IpAddress& remote);

}  // namespace pivane::service::wfp
