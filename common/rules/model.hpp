// The rules model: the records of rules.json and their written forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/rules/address.hpp"

namespace pivane::rules {

inline constexpr std::uint32_t kCurrentRulesVersion = 4;
// Ids from here up belong to the automatic rules the resolution makes.
inline constexpr std::uint32_t kFirstAutomaticRuleId = 1000;

struct AdapterIdentity {
  std::string guid;
  std::string name;
  std::string description;
  std::string device_kind;
  bool operator==(const AdapterIdentity&) const = default;
};

// The one variant of a divert target: the adapter it leaves through.
struct TargetInterface {
  AdapterIdentity adapter;
  bool operator==(const TargetInterface&) const = default;
};

struct Ipv4Range {
  Ipv4Addr start;
  Ipv4Addr end;
  bool operator==(const Ipv4Range&) const = default;
};
struct Ipv6Range {
  Ipv6Addr start;
  Ipv6Addr end;
  bool operator==(const Ipv6Range&) const = default;
};

struct RemoteIpv4Address {
  Ipv4Addr addr;
  bool operator==(const RemoteIpv4Address&) const = default;
};
struct RemoteIpv4Subnet {
  Ipv4Net net;
  bool operator==(const RemoteIpv4Subnet&) const = default;
};
struct RemoteIpv4Range {
  Ipv4Range range;
  bool operator==(const RemoteIpv4Range&) const = default;
};
struct RemoteIpv6Address {
  Ipv6Addr addr;
  bool operator==(const RemoteIpv6Address&) const = default;
};
struct RemoteIpv6Subnet {
  Ipv6Net net;
  bool operator==(const RemoteIpv6Subnet&) const = default;
};
struct RemoteIpv6Range {
  Ipv6Range range;
  bool operator==(const RemoteIpv6Range&) const = default;
};
struct AllOtherTraffic {
  bool operator==(const AllOtherTraffic&) const = default;
};

// Variants in declaration order.
using RuleMatchType =
    std::variant<RemoteIpv4Address, RemoteIpv4Subnet, RemoteIpv4Range, RemoteIpv6Address,
                 RemoteIpv6Subnet, RemoteIpv6Range, AllOtherTraffic>;

struct DivertAction {
  std::optional<TargetInterface> target_interface_ipv4;
  std::optional<TargetInterface> target_interface_ipv6;
  std::vector<RuleMatchType> matches;
  bool operator==(const DivertAction&) const = default;
};

struct SystemRoutedAction {
  std::uint64_t observed_luid = 0;
  std::vector<RuleMatchType> matches;
  bool operator==(const SystemRoutedAction&) const = default;
};

using ActionType = std::variant<DivertAction, SystemRoutedAction>;

struct AllOtherApps {
  bool operator==(const AllOtherApps&) const = default;
};
struct AppPath {
  std::string path;
  bool operator==(const AppPath&) const = default;
};
struct FolderPath {
  std::string path;
  bool operator==(const FolderPath&) const = default;
};
struct Service {
  std::string name;
  std::string display_name;
  bool operator==(const Service&) const = default;
};
struct PackagedApp {
  std::string family_name;
  std::string display_name;
  bool operator==(const PackagedApp&) const = default;
};

using GroupMatchType = std::variant<AllOtherApps, AppPath, FolderPath, Service, PackagedApp>;

struct Rule {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  bool enabled = true;
  bool is_deletable = true;
  ActionType action_type;
  bool operator==(const Rule&) const = default;
};

struct RuleGroup {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  bool is_deletable = true;
  GroupMatchType group_match_type;
  std::vector<Rule> rules;
  bool operator==(const RuleGroup&) const = default;
};

struct RulesConfig {
  std::uint32_t version = kCurrentRulesVersion;
  std::vector<RuleGroup> rule_groups;
  bool operator==(const RulesConfig&) const = default;
};

// The file form: pretty JSON, two-space indent, keys in written order, null for absent
// optional fields, no line break after the last brace.
std::string rules_document_text(const RulesConfig& config);
// The same tree as a generic value (its objects list keys in byte order).
json::Json rules_config_to_value(const RulesConfig& config);
json::Json adapter_identity_to_value(const AdapterIdentity& identity);
// One GroupMatchType as JSON without any whitespace: "AllOtherApps", {"AppPath":"C:\\x"}.
std::string group_match_type_compact_text(const GroupMatchType& match_type);
// "10.0.0.1-10.0.0.9"
std::string display_ipv4_range(const Ipv4Range& range);
std::string display_ipv6_range(const Ipv6Range& range);
// The longest group or rule name, in Unicode scalar values: each name goes into every rules
// push several times, so one without a bound could make a push larger than the view takes.
inline constexpr std::size_t kMaxNameLength = 256;
inline constexpr std::string_view kNameTooLong = "A name can be at most 256 characters long.";
// Cuts a name past kMaxNameLength to that many scalar values, never inside one; answers
// whether it cut.
bool cut_to_name_length(std::string& name);
// Cuts every group and rule name past kMaxNameLength to that many scalar values; answers how
// many were cut.
std::size_t cut_long_names(RulesConfig& config);
bool has_all_other_traffic_match(const Rule& rule);
const std::vector<RuleMatchType>& matches_of(const ActionType& action);
// "RemoteIpv4Range(Ipv4Range { start: 10.0.0.1, end: 10.0.0.9 })"
std::string diagnostic_text(const RuleMatchType& match);
std::string diagnostic_text(const Ipv4Range& range);
std::string diagnostic_text(const Ipv6Range& range);

// Reads a whole rules document from its UTF-8 text; a fault ends with
// " at line L column C". Repeated keys of a record are a fault.
// A `stopping` that answers true, asked between groups, ends the read with an error.
[[nodiscard]] Result<RulesConfig> parse_rules_document(std::string_view text,
                                                       const std::function<bool()>& stopping = {});
// A whole JSON document as a generic value, with the same fault texts as the rules reader.
[[nodiscard]] Result<json::Json> parse_json_value(std::string_view text);
// Reads the same records from a parsed value; faults carry no position.
[[nodiscard]] Result<RulesConfig> rules_config_from_value(const json::Json& document);

}  // namespace pivane::rules
