/*
 * Builds the display row of one rule from the resolved rule set, a network snapshot and per-rule
 * record counts, without changing any of them. build_rule_row settles the rule's origin and
 * whether it is the catch-all first, since names, labels, menu and dialogs depend on those two,
 * then fills the row in an order where later fields read earlier ones. Whether an interface can
 * take a rule's traffic is mostly decided per IP family, because a divert rule has a separate
 * target for IPv4 and IPv6. Live adapters are looked up through an AdapterLookup, which remembers
 * its answers for one snapshot. With no snapshot the code shows less or falls back to stored
 * names, and does not report an adapter as missing.
 */
#include "app/core/view_model/rule_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <variant>
#include <vector>

#include "common/network/range_algebra.hpp"
#include "common/overloaded.hpp"

namespace pivane::core {

namespace {

using network::Family;
using network::InterfaceInfo;
using rules::AllOtherTraffic;
using rules::RuleMatchType;

constexpr std::string_view kUnknownInterface = "Unknown interface";
constexpr std::string_view kSystemRouted = "System routed";
constexpr std::string_view kResetLabel = "Reset to System Routing";
constexpr std::string_view kBlockedTail =
    "Pivane blocks it rather than let it leak out over an interface you didn't choose.";

std::string offline(std::string_view name) { return fmt::format("{} (offline)", name); }

// The remembered name for the adapter's GUID, else the adapter's own.
std::string known_name(const InterfaceRegistry& registry, const network::NetworkAdapter& adapter) {
  return remembered_interface_name(registry, adapter.guid).value_or(adapter.name);
}

std::string_view family_name(Family family) { return family == Family::Ipv4 ? "IPv4" : "IPv6"; }
Family other_family(Family family) { return family == Family::Ipv4 ? Family::Ipv6 : Family::Ipv4; }

bool is_all_other(const RuleMatchType& match) {
  return std::holds_alternative<AllOtherTraffic>(match);
}

// A family's entries are its addresses, subnets and ranges, and AllOtherTraffic in both.
bool in_family(const RuleMatchType& match, Family family) {
  if (is_all_other(match)) return true;
  // A match that yields no range belongs to neither family.
  const auto range = network::range_of_match(match);
  return range && range->family == family;
}

// False for an empty list. The catch-all alone makes it true for both families.
bool has_family_entries(const std::vector<RuleMatchType>& matches, Family family) {
  return std::ranges::any_of(matches, [&](const auto& m) { return in_family(m, family); });
}

// AllOtherTraffic counts as carried in a family when the interface has that family's default
// route.
bool carries_in_family(const InterfaceInfo& i, const RuleMatchType& match, Family family) {
  // An address, subnet or range already has its family fixed, so the parameter matters only for
  // the catch-all.
  if (!is_all_other(match)) return network::interface_carries_match(i, match);
  return family == Family::Ipv4 ? network::interface_carries_default_v4(i)
                                : network::interface_carries_default_v6(i);
}

bool carries_family(const InterfaceInfo& i, const std::vector<RuleMatchType>& matches,
                    Family family) {
  return std::ranges::all_of(matches, [&](const auto& m) {
    return !in_family(m, family) || carries_in_family(i, m, family);
  });
}

// The whole rule at once, with the catch-all handed on as it is instead of being split by family.
// An empty list counts as carried.
bool carries_all(const InterfaceInfo& i, const std::vector<RuleMatchType>& matches) {
  return std::ranges::all_of(matches,
                             [&](const auto& m) { return network::interface_carries_match(i, m); });
}

// The address an IPv6 source is picked toward: an address, a range's start, a subnet's network
// address.
std::optional<network::u128> ipv6_probe(const RuleMatchType& match) {
  if (const auto* a = std::get_if<rules::RemoteIpv6Address>(&match)) return a->addr.to_u128();
  if (const auto* r = std::get_if<rules::RemoteIpv6Range>(&match)) return r->range.start.to_u128();
  if (const auto* s = std::get_if<rules::RemoteIpv6Subnet>(&match))
    return network::range_of_prefix(s->net).lo;
  // IPv4 matches and the catch-all have no single IPv6 address to aim at.
  return std::nullopt;
}

bool has_usable_source(const InterfaceInfo& i, const std::vector<RuleMatchType>& matches,
                       Family family) {
  // IPv4 needs one check for the adapter. In IPv6 the source depends on the destination, so each
  // match is tried with its own probe, and one match that finds a source is enough.
  if (family == Family::Ipv4) return network::adapter_has_usable_ipv4(i);
  return std::ranges::any_of(matches, [&](const RuleMatchType& m) {
    if (is_all_other(m)) return network::adapter_has_usable_ipv6(i);
    const auto probe = ipv6_probe(m);
    return probe && network::usable_ipv6_source_address(i, *probe, *probe).has_value();
  });
}

// Null when the identity matches no adapter or there is no snapshot. Several helpers ask for the
// same target while one row is built, and the lookup searches for it once.
const InterfaceInfo* live_adapter(const RowInputs& in, const rules::AdapterIdentity& identity) {
  return in.adapters.find(identity);
}

// The target the picker shows: IPv4's, else IPv6's.
const rules::TargetInterface* shown_target(const rules::DivertAction& action) {
  // The pointer leads into the action itself, so it is good only as long as the action is.
  if (action.target_interface_ipv4) return &*action.target_interface_ipv4;
  if (action.target_interface_ipv6) return &*action.target_interface_ipv6;
  return nullptr;
}

// The interface the rule sends its traffic to now: the observed one of a system-routed rule,
// the live adapter of a divert rule's shown target.
std::optional<std::uint64_t> interface_in_use(const RowInputs& in,
                                              const rules::ActionType& action) {
  // The observed LUID is returned without checking that the snapshot still has it.
  if (const auto* routed = std::get_if<rules::SystemRoutedAction>(&action))
    return routed->observed_luid;
  const auto* target = shown_target(std::get<rules::DivertAction>(action));
  const auto* live = target ? live_adapter(in, target->adapter) : nullptr;
  if (!live) return std::nullopt;
  return live->adapter.luid;
}

// Why one family of a divert rule is blocked, as a clause that fits after "because", or nothing
// when it isn't blocked or that can't be told. The checks run from the broadest cause to the
// narrowest (no target, not connected, disabled, no address, no route), so the first that applies
// is the one named.
std::optional<std::string> family_block_reason(
    const RowInputs& in, const std::vector<RuleMatchType>& matches, Family family,
    const std::optional<rules::TargetInterface>& target) {
  if (!has_family_entries(matches, family)) return std::nullopt;
  // A missing target is a fact of the rule alone, so it is reported even without a snapshot.
  if (!target) return fmt::format("the interface you chose does not carry {}", family_name(family));
  const auto* live = live_adapter(in, target->adapter);
  const std::string name = live ? interface_plain_name(in.network, in.registry, live->adapter.luid)
                                : target->adapter.name;
  // Without a snapshot a null adapter says nothing about the machine. This has to come before the
  // next check, or every target would read as not connected.
  if (!in.network) return std::nullopt;
  if (!live) return fmt::format("{} is not connected", name);
  if (!live->adapter.is_enabled) return fmt::format("{} is disabled", name);
  if (carries_family(*live, matches, family)) return std::nullopt;
  // From here on the interface is known not to carry the family. A missing source address is named
  // before a missing route, as the more basic cause.
  if (!has_usable_source(*live, matches, family))
    return fmt::format("{} has no usable {} address", name, family_name(family));
  // The catch-all is carried by way of the default route, so that is the route to name.
  if (std::ranges::any_of(matches, is_all_other))
    return fmt::format("{} has no {} default route", name, family_name(family));
  return fmt::format("{} has no {} route for that traffic", name, family_name(family));
}

// Disabled interfaces don't count as carriers. With no snapshot the answer is false, which keeps
// the louder "blocked" note instead of claiming that nothing carries the family.
bool family_has_no_carrier(const RowInputs& in, const std::vector<RuleMatchType>& matches,
                           Family family) {
  if (!in.network) return false;
  return std::ranges::none_of(in.network->interfaces, [&](const InterfaceInfo& i) {
    return i.adapter.is_enabled && carries_family(i, matches, family);
  });
}

// Joins the two families' reasons into one note. Example: a catch-all rule whose IPv4 target works
// and which has no IPv6 target gets a reason for IPv6 only. If no enabled interface has an IPv6
// default route, the note is a quiet "IPv4 only"; if one has, it is a loud "IPv6 blocked".
std::optional<BlockedNote> build_blocked_note(const RowInputs& in,
                                              const rules::DivertAction& action) {
  const auto reason4 =
      family_block_reason(in, action.matches, Family::Ipv4, action.target_interface_ipv4);
  const auto reason6 =
      family_block_reason(in, action.matches, Family::Ipv6, action.target_interface_ipv6);
  if (!reason4 && !reason6) return std::nullopt;
  // With both families blocked none of the traffic gets out, so the note is never quiet, even when
  // nothing here could carry either family.
  if (reason4 && reason6)
    return BlockedNote{
        .label = "Blocked",
        .reason = fmt::format("This rule's traffic is blocked because {}, and {}. {}", *reason4,
                              *reason6, kBlockedTail),
        .quiet = false};
  const Family family = reason4 ? Family::Ipv4 : Family::Ipv6;
  const std::string_view blocked = family_name(family);
  // Nothing here could carry that family anyway: the rule simply goes by the other one.
  if (family_has_no_carrier(in, action.matches, family)) {
    const std::string_view other = family_name(other_family(family));
    return BlockedNote{
        .label = fmt::format("{} only", other),
        .reason = fmt::format(
            "Nothing on this PC carries {0} for this traffic, so it goes by {1} only. If "
            "something starts to, Pivane blocks that {0} traffic rather than let it leave by an "
            "interface you didn't choose.",
            blocked, other),
        .quiet = true};
  }
  return BlockedNote{.label = fmt::format("{} blocked", blocked),
                     .reason = fmt::format("{} traffic for this rule is blocked because {}. {}",
                                           blocked, reason4 ? *reason4 : *reason6, kBlockedTail),
                     .quiet = false};
}

// The key is a LUID in decimal, or "offline" for a target without a live adapter. The word cannot
// equal any LUID's text.
struct InterfaceChoice {
  std::string key;
  std::string label;
};

// The picker entry for what the rule uses now. Nothing comes back only for a divert rule with no
// target at all. A system-routed rule whose interface has gone keeps its LUID as key, and its
// label says that it is offline.
std::optional<InterfaceChoice> current_interface_choice(const RowInputs& in,
                                                        const rules::ActionType& action) {
  std::uint64_t luid = 0;
  if (const auto* routed = std::get_if<rules::SystemRoutedAction>(&action)) {
    luid = routed->observed_luid;
  } else {
    const auto* target = shown_target(std::get<rules::DivertAction>(action));
    if (!target) return std::nullopt;
    const auto* live = live_adapter(in, target->adapter);
    if (!live)
      return InterfaceChoice{"offline",
                             target_display_name(in.network, in.registry, target->adapter)};
    luid = live->adapter.luid;
  }
  return InterfaceChoice{std::to_string(luid),
                         interface_display_name(in.network, in.registry, luid)};
}

// The adapter's own name, marked when the interface carries only one family of a rule that
// has both.
std::string describe_rule_family(const InterfaceInfo& i,
                                 const std::vector<RuleMatchType>& matches) {
  const std::string& name = i.adapter.name;
  // A rule with entries in one family needs no mark: the other family has nothing to lose.
  if (!has_family_entries(matches, Family::Ipv4) || !has_family_entries(matches, Family::Ipv6))
    return name;
  // The catch-all has entries in both families, so an interface with only an IPv4 default route
  // reads "(IPv4 only)" for it.
  const bool v4 = carries_family(i, matches, Family::Ipv4);
  const bool v6 = carries_family(i, matches, Family::Ipv6);
  if (v4 && !v6) return fmt::format("{}  (IPv4 only)", name);
  if (v6 && !v4) return fmt::format("{}  (IPv6 only)", name);
  return name;
}

// Lists the enabled, non-loopback interfaces that have a usable address. Those that can't carry
// the whole rule stay in the list, marked Blocked with the cause in the label. Without a snapshot
// the list is empty and lacks even the current choice. A current adapter that the loop passes
// over, such as a disabled one, is put back at the end as Offline.
std::vector<InterfaceOption> build_interface_options(const RowInputs& in,
                                                     const rules::ActionType& action) {
  std::vector<InterfaceOption> options;
  if (!in.network) return options;
  const auto& matches = rules::matches_of(action);
  for (const auto& i : in.network->interfaces) {
    if (!i.adapter.is_enabled || i.adapter.adapter_type == network::AdapterType::Loopback) continue;
    if (!network::adapter_has_usable_ipv4(i) && !network::adapter_has_usable_ipv6(i)) continue;
    if (carries_all(i, matches))
      options.push_back({std::to_string(i.adapter.luid), describe_rule_family(i, matches), true,
                         InterfaceStatus::Live});
    else
      options.push_back({std::to_string(i.adapter.luid),
                         fmt::format("{}  (does not accept rule's addresses)", i.adapter.name),
                         false, InterfaceStatus::Blocked});
  }
  // The current choice stays visible even when the picker could not offer it.
  if (auto current = current_interface_choice(in, action);
      current &&
      std::ranges::none_of(options, [&](const auto& o) { return o.key == current->key; }))
    options.push_back(
        {std::move(current->key), std::move(current->label), false, InterfaceStatus::Offline});
  return options;
}

// One chip per family when the two default targets differ. When either is missing or both are the
// same interface the result is empty, and system_routed_label then names a single interface
// instead.
std::vector<RuleChip> build_system_routed_split(const RowInputs& in) {
  const auto& v4 = in.resolved.default_target_v4;
  const auto& v6 = in.resolved.default_target_v6;
  if (!v4 || !v6 || *v4 == *v6) return {};
  return {{AddressFamily::Ipv4, interface_display_name(in.network, in.registry, *v4)},
          {AddressFamily::Ipv6, interface_display_name(in.network, in.registry, *v6)}};
}

// `chips` are the chip texts of a rule that is not the catch-all.
std::string rule_display_name(const RowInputs& in, const rules::Rule& rule, std::uint32_t group_id,
                              bool catchall, const std::vector<std::string>& chips) {
  if (catchall) {
    // The resolved groups are searched, and disabled rules count as others too. A group id that
    // isn't found gives "All Traffic".
    const auto& groups = in.resolved.config.rule_groups;
    const auto group = std::ranges::find(groups, group_id, &rules::RuleGroup::id);
    const bool has_others =
        group != groups.end() && std::ranges::any_of(group->rules, [](const rules::Rule& r) {
          return !rules::has_all_other_traffic_match(r);
        });
    return has_others ? "All Other Traffic" : "All Traffic";
  }
  if (rule.name) return *rule.name;
  return fmt::format("{}", fmt::join(chips, ", "));
}

// The label depends on origin: an overlapping rule and a stored catch-all get the plain text, any
// other ordinary rule gets none, and an automatic rule also names its interface where one can be
// named, as in "System routed · Ethernet".
std::optional<std::string> system_routed_label(const RowInputs& in, const rules::Rule& rule,
                                               RuleOrigin origin, bool catchall,
                                               const std::vector<RuleChip>& split) {
  if (origin == RuleOrigin::Overlapping || (catchall && origin != RuleOrigin::Automatic))
    return std::string(kSystemRouted);
  // Only automatic rules pass this line, as the check above took the overlapping ones and the
  // stored catch-all.
  if (origin == RuleOrigin::Ordinary) return std::nullopt;
  // The split chips already name both interfaces, so naming one here would mislead.
  if (!split.empty()) return std::string(kSystemRouted);
  // The snapshot is checked first because without it the label would end in "Unknown interface".
  const auto luid = in.network ? interface_in_use(in, rule.action_type) : std::nullopt;
  if (!luid) return std::string(kSystemRouted);
  return fmt::format("{} · {}", kSystemRouted,
                     interface_display_name(in.network, in.registry, *luid));
}

ConfirmAction reset_action(std::string body) {
  return {std::string(kResetLabel), std::string(kResetLabel), std::move(body), "Reset",
          ConfirmTone::Info};
}

std::string match_text(const RuleMatchType& match, bool edit) {
  using rules::to_string;
  const auto range = [edit](const auto& r) {
    return fmt::format("{}{}{}", to_string(r.start), edit ? "-" : " - ", to_string(r.end));
  };
  return std::visit(
      Overloaded{
          [](const rules::RemoteIpv4Address& m) { return to_string(m.addr); },
          [](const rules::RemoteIpv4Subnet& m) { return to_string(m.net); },
          [&](const rules::RemoteIpv4Range& m) { return range(m.range); },
          [](const rules::RemoteIpv6Address& m) { return to_string(m.addr); },
          [](const rules::RemoteIpv6Subnet& m) { return to_string(m.net); },
          [&](const rules::RemoteIpv6Range& m) { return range(m.range); },
          [edit](const AllOtherTraffic&) { return std::string(edit ? "" : "All other traffic"); },
      },
      match);
}

}  // namespace

std::string match_chip_text(const RuleMatchType& match) { return match_text(match, false); }
std::string match_edit_text(const RuleMatchType& match) { return match_text(match, true); }

// An id in both sets counts as automatic. One in neither, even an id the rule set doesn't know, is
// ordinary.
RuleOrigin rule_origin(const rules::ResolvedRules& resolved, std::uint32_t rule_id) {
  if (resolved.automatic_rule_ids.contains(rule_id)) return RuleOrigin::Automatic;
  if (resolved.overlapping_rule_ids.contains(rule_id)) return RuleOrigin::Overlapping;
  return RuleOrigin::Ordinary;
}

// Counts records, not the sightings each record sums up. A rule without records has no entry in
// the map, and a null snapshot gives an empty one.
RecordCounts count_records_by_rule(const records::ActivitySnapshot* snapshot) {
  RecordCounts counts;
  if (!snapshot) return counts;
  for (const auto& record : snapshot->records) {
    auto& n = counts[record.key.rule_id];
    // Stops at the largest value, since wrapping would make a very busy rule show a count near
    // zero.
    if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
  }
  return counts;
}

// The group id and destination count come from the caller. The count affects only the catch-all's
// chip, which says whether more specific rules stand beside it.
RuleRow build_rule_row(const RowInputs& in, const rules::Rule& rule, std::uint32_t group_id,
                       std::size_t destination_count) {
  const RuleOrigin origin = rule_origin(in.resolved, rule.id);
  const bool catchall = rules::has_all_other_traffic_match(rule);
  const bool automatic = origin == RuleOrigin::Automatic;
  const auto& matches = rules::matches_of(rule.action_type);

  RuleRow row;
  // Identity, names and destinations.
  row.id = rule.id;
  row.group_id = group_id;
  if (catchall)
    row.chips = {destination_count > 0 ? "Everything without a specific rule"
                                       : "Every destination"};
  else
    for (const auto& m : matches) row.chips.push_back(match_chip_text(m));
  // Has to follow the chips, which make up the name of an unnamed rule, and precede the dialogs,
  // which quote the name.
  row.name = rule_display_name(in, rule, group_id, catchall, row.chips);
  // Set only when the name shown was given to the rule, not when it was put together from chips or
  // is the catch-all's fixed one.
  if (rule.name && !catchall) row.title = *rule.name;

  // What the row is, and its activity.
  row.is_catchall = catchall;
  row.is_automatic = automatic;
  row.enabled = rule.enabled;
  // An automatic rule has a menu unless it is the catch-all; a stored rule has one if it can be
  // deleted. A deletable stored catch-all therefore has a menu but no edit form.
  row.show_menu = (automatic || rule.is_deletable) && !(automatic && catchall);
  if (auto it = in.record_counts.find(rule.id); it != in.record_counts.end())
    row.record_count = it->second;

  // Where its traffic goes and what the picker offers.
  if (const auto* divert = std::get_if<rules::DivertAction>(&rule.action_type);
      divert && shown_target(*divert))
    row.blocked = build_blocked_note(in, *divert);
  // With a snapshot this key is also among interface_options, which adds the current choice when
  // the loop left it out.
  if (auto current = current_interface_choice(in, rule.action_type))
    row.interface_current = std::move(current->key);
  row.interface_options = build_interface_options(in, rule.action_type);
  // The split is filled before the label, which reads it to decide whether to name an interface.
  if (automatic && catchall) row.system_routed_split = build_system_routed_split(in);
  row.system_routed_label =
      system_routed_label(in, rule, origin, catchall, row.system_routed_split);

  // The edit form.
  if (!catchall && (automatic || rule.is_deletable)) {
    std::vector<std::string> addresses;
    for (const auto& m : matches) addresses.push_back(match_edit_text(m));
    // Empty for a divert rule whose adapter isn't live, while interface_current then says
    // "offline": the form holds a LUID or nothing.
    const auto target = interface_in_use(in, rule.action_type);
    row.edit =
        RuleEditValues{.addresses = fmt::format("{}", fmt::join(addresses, ", ")),
                       .name = rule.name.value_or(""),
                       .enabled = rule.enabled,
                       .target = target ? std::optional(std::to_string(*target)) : std::nullopt};
  }

  // The menu's dialogs. Either answer deletes the stored rule, which hands its
  // destinations back to the automatic rules; an automatic rule has nothing stored to delete.
  if (!automatic) {
    // The catch-all is tested before the origin, so a stored catch-all gets this wording even when
    // it is also overlapping. Each stored rule ends up with either a reset or a remove dialog,
    // never both.
    if (catchall) {
      row.reset = reset_action(fmt::format(
          "Stop choosing where “{}” goes? Pivane will send it wherever your system routing does, "
          "and keep up as that changes - when a VPN connects or drops, or an interface goes down.",
          row.name));
    } else if (origin == RuleOrigin::Overlapping) {
      row.reset = reset_action(fmt::format(
          "Stop managing “{}” yourself? Pivane will follow your system routing for these "
          "destinations again, and keep them up to date as it changes.",
          row.name));
    } else {
      // An ordinary rule has no automatic counterpart to return to, so this is a deletion in the
      // danger tone, and its text names the catch-all as what takes over.
      row.remove = ConfirmAction{
          "Delete Rule", "Delete Rule",
          fmt::format("Delete “{}”? Traffic to these destinations will follow your All Other "
                      "Traffic rule instead. This cannot be undone.",
                      row.name),
          "Delete", ConfirmTone::Danger};
    }
  }
  return row;
}

// The name without any offline mark, for use inside sentences that state the adapter's condition
// themselves. A missing snapshot and an unknown LUID give the same text.
std::string interface_plain_name(const std::optional<network::NetworkSnapshot>& network,
                                 const InterfaceRegistry& registry, std::uint64_t luid) {
  if (!network) return std::string(kUnknownInterface);
  const auto* found = network::find_adapter_by_luid(*network, luid);
  return found ? known_name(registry, found->adapter) : std::string(kUnknownInterface);
}

// Adds the adapter's state to the name: a disabled "Wi-Fi" reads "Wi-Fi (offline)", and a LUID the
// snapshot lacks reads "Unknown interface (offline)". Without a snapshot the mark is left off, as
// nothing is known about the state.
std::string interface_display_name(const std::optional<network::NetworkSnapshot>& network,
                                   const InterfaceRegistry& registry, std::uint64_t luid) {
  if (!network) return std::string(kUnknownInterface);
  const auto* found = network::find_adapter_by_luid(*network, luid);
  if (!found) return offline(kUnknownInterface);
  std::string name = known_name(registry, found->adapter);
  return found->adapter.is_enabled ? name : offline(name);
}

// Starts from the identity a rule stores, not from a LUID, so a target that has gone can still be
// shown by its stored name with the offline mark. Without a snapshot that name is shown unmarked.
std::string target_display_name(const std::optional<network::NetworkSnapshot>& network,
                                const InterfaceRegistry& registry,
                                const rules::AdapterIdentity& target) {
  if (!network) return target.name;
  const auto* live = network::find_adapter_for_identity(*network, target);
  if (!live) return offline(target.name);
  const auto* by_luid = network::find_adapter_by_luid(*network, live->adapter.luid);
  if (!by_luid) return offline(kUnknownInterface);
  std::string name = known_name(registry, by_luid->adapter);
  return by_luid->adapter.is_enabled ? name : offline(name);
}

// Answers belong to the one snapshot this object was given, so it must not be used again after
// that snapshot changes. Although const, a call writes key_ and found_, so two threads must not
// share a lookup without a lock.
const network::InterfaceInfo* AdapterLookup::find(const rules::AdapterIdentity& identity) const {
  if (!network_) return nullptr;
  // No text of an identity holds a NUL, so the joined key tells identities apart.
  key_.clear();
  // The end mark after each part keeps "ab", "c" apart from "a", "bc". If matching an adapter
  // comes to depend on another field of the identity, that field has to join the key, or two
  // identities would share one answer.
  for (const std::string* part :
       {&identity.guid, &identity.name, &identity.description, &identity.device_kind}) {
    key_ += *part;
    key_ += '\0';
  }
  if (auto it = found_.find(key_); it != found_.end()) return it->second;
  const auto* live = network::find_adapter_for_identity(*network_, identity);
  // A failed search is stored as null too, so a target that isn't connected is also searched for
  // only once.
  found_.emplace(key_, live);
  return live;
}

}  // namespace pivane::core
