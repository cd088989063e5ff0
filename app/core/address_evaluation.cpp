/*
 * Judges the address text typed for a rule and tells which interfaces could carry it, which one to
 * preselect and which hints to show. evaluate_address_rule copies the shared network and rules
 * under their locks and hands the copies to evaluate_address_text, which takes no lock. That
 * parses the text, checks it against whole families and the group's rules, builds one route check
 * for each usable interface and then chooses the preselection. The append functions write the
 * result as JSON.
 */
#include "app/core/address_evaluation.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/json_write.hpp"
#include "common/network/range_algebra.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kWholeFamily =
    "All addresses of that family are already handled by the \u201CAll Traffic\u201D rule.";
constexpr std::string_view kCoveredPrefix = "Already covered by an existing rule in this group: ";
constexpr std::string_view kSeparateHint =
    "Separate multiple with commas. IPv4 or IPv6 addresses, CIDR, or start-end ranges.";
constexpr std::string_view kInvalidHint =
    "One or more entries are invalid. Use IPv4 or IPv6 addresses, CIDR, or start-end ranges.";
// Shown only while the text is blank and no unavailable interface has to be named.
constexpr std::string_view kEnterAddressHint =
    "Enter an IP address above to see which interfaces can route it.";
// Stands in when a rule's target is known by LUID alone and the snapshot has no adapter with it.
constexpr std::string_view kUnknownInterface = "Unknown interface";

// The separator goes in front of a text once something has been written, so none trails at the end
// and an empty list gives an empty string.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

// The error flag stays false: the typed addresses are not at fault, the user only has to pick
// another connection.
HintText unavailable_hint(std::string_view name) {
  std::string text = "This rule routed via ";
  text += name;
  text += ", which isn't available right now. Pick a connection to save.";
  return {std::move(text), false};
}

// The name remembered for the adapter's GUID wins over the one the adapter reports now.
std::string display_name(const InterfaceRegistry& registry,
                         const network::InterfaceInfo& interface) {
  return remembered_interface_name(registry, interface.adapter.guid)
      .value_or(interface.adapter.name);
}

// The pointer leads into the usable vector, so it holds only while that vector lives unchanged.
// Null means the adapter is missing or not usable.
const network::InterfaceInfo* usable_with_luid(const std::vector<network::InterfaceInfo>& usable,
                                               std::uint64_t luid) {
  auto it = std::find_if(usable.begin(), usable.end(),
                         [&](const network::InterfaceInfo& i) { return i.adapter.luid == luid; });
  return it == usable.end() ? nullptr : &*it;
}

// The interface the edited rule diverts to: its IPv4 target when set, else its IPv6 one.
const rules::AdapterIdentity* edited_rule_target(const rules::RuleGroup* group,
                                                 std::optional<std::uint32_t> edited_rule_id) {
  // The result points into the group and must not outlive it. Null covers a new rule, an unknown
  // id, a rule that does not divert and a divert without a target.
  if (!group || !edited_rule_id) return nullptr;
  for (const auto& rule : group->rules) {
    if (rule.id != *edited_rule_id) continue;
    const auto* divert = std::get_if<rules::DivertAction>(&rule.action_type);
    if (!divert) return nullptr;
    if (divert->target_interface_ipv4) return &divert->target_interface_ipv4->adapter;
    if (divert->target_interface_ipv6) return &divert->target_interface_ipv6->adapter;
    return nullptr;
  }
  return nullptr;
}

// plain() fills the preselection and may add the blank-text hint. The branches for an unavailable
// target give a hint and no preselection, so the user has to choose.
struct Choice {
  std::optional<HintText> hint;
  std::optional<std::string> preselect;
};

// Tries the sources in order of trustworthiness for the user: the shown target if usable, the
// rule's stored target, the bare LUID, and last no preselection at all. The first that can answer
// decides, so moving a branch changes which interface is offered.
Choice choose_interface(const std::optional<network::NetworkSnapshot>& snapshot,
                        const InterfaceRegistry& registry,
                        const std::vector<network::InterfaceInfo>& usable,
                        const rules::RuleGroup* group, const AddressQuery& query, bool blank) {
  const auto plain = [&](std::optional<std::string> preselect) {
    Choice c{.preselect = std::move(preselect)};
    if (blank) c.hint = HintText{std::string(kEnterAddressHint), false};
    return c;
  };
  // The interface the rule is shown routed via is usable: keep it.
  if (query.edit_target && usable_with_luid(usable, *query.edit_target))
    return plain(std::to_string(*query.edit_target));
  // The rule's own stored target: preselected when its adapter is usable now, else named.
  if (const auto* identity = edited_rule_target(group, query.edited_rule_id)) {
    // The search covers the whole snapshot and not just the usable adapters, so a disabled adapter
    // is still found and can be named in the hint.
    const network::InterfaceInfo* found =
        snapshot ? network::find_adapter_for_identity(*snapshot, *identity) : nullptr;
    if (found && usable_with_luid(usable, found->adapter.luid))
      return plain(std::to_string(found->adapter.luid));
    if (found) return {unavailable_hint(display_name(registry, *found)), std::nullopt};
    // The adapter is gone from the snapshot, so its stored name is used. If that is empty too,
    // control falls through to the LUID.
    if (!identity->name.empty()) return {unavailable_hint(identity->name), std::nullopt};
  }
  // Only the LUID is known.
  if (query.edit_target) {
    // A usable edit_target has already returned above, so any adapter found here exists but cannot
    // be used.
    const network::InterfaceInfo* found =
        snapshot ? network::find_adapter_by_luid(*snapshot, *query.edit_target) : nullptr;
    return {
        unavailable_hint(found ? display_name(registry, *found) : std::string(kUnknownInterface)),
        std::nullopt};
  }
  return plain(std::nullopt);
}

// Absent means no entry of that family was seen, Carried that all seen so far are carried, Blocked
// that at least one is not.
enum class FamilyState { Absent, Carried, Blocked };

void classify(FamilyState& state, bool carried) {
  // Blocked is final. For entries carried, not carried, carried, the state goes Carried, Blocked
  // and stays there.
  if (state == FamilyState::Blocked) return;
  state = carried ? FamilyState::Carried : FamilyState::Blocked;
}

// Whether the interface carries each entry, in entry order.
std::vector<bool> carried_entries(const network::InterfaceInfo& interface,
                                  const std::vector<rules::AddressEntry>& entries) {
  std::vector<bool> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(network::interface_carries_match(interface, e.match));
  return out;
}

// carried must run parallel to entries, one flag for each, as carried_entries builds it. An empty
// list leaves both families Absent and gives no text.
std::optional<std::string> blocked_families_text(const std::vector<rules::AddressEntry>& entries,
                                                 const std::vector<bool>& carried) {
  // "All Other Traffic" belongs to both families.
  FamilyState v4 = FamilyState::Absent;
  FamilyState v6 = FamilyState::Absent;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto range = network::range_of_match(entries[i].match);
    if (!range || range->family == network::Family::Ipv4) classify(v4, carried[i]);
    if (!range || range->family == network::Family::Ipv6) classify(v6, carried[i]);
  }
  // Past this return at least one family is Blocked.
  if (v4 != FamilyState::Blocked && v6 != FamilyState::Blocked) return std::nullopt;
  // Nothing typed would be carried.
  if (v4 != FamilyState::Carried && v6 != FamilyState::Carried) return "No route for this traffic";
  // Here one family is Blocked and the other Carried. With IPv4 blocked and IPv6 carried the text
  // names IPv4; with IPv4 blocked and no IPv6 entry, the return above has already said that there
  // is no route.
  return v4 == FamilyState::Blocked ? "IPv4 would be blocked" : "IPv6 would be blocked";
}

}  // namespace

// Usable means enabled, not loopback, and with a usable address in at least one family. The result
// holds copies in the order of the input.
std::vector<network::InterfaceInfo> collect_usable_adapters(
    const std::vector<network::InterfaceInfo>& interfaces) {
  std::vector<network::InterfaceInfo> out;
  for (const auto& i : interfaces)
    if (i.adapter.is_enabled && i.adapter.adapter_type != network::AdapterType::Loopback &&
        (network::adapter_has_usable_ipv4(i) || network::adapter_has_usable_ipv6(i)))
      out.push_back(i);
  return out;
}

// IPv4 prefixes come first, then IPv6, each in the interface's own order.
std::vector<std::string> format_route_prefixes(const network::InterfaceInfo& interface) {
  std::vector<std::string> out;
  out.reserve(interface.routes_v4.size() + interface.routes_v6.size());
  for (const auto& p : interface.routes_v4) out.push_back(rules::to_string(p));
  for (const auto& p : interface.routes_v6) out.push_back(rules::to_string(p));
  return out;
}

// No value means that each family among the entries is fully carried.
std::optional<std::string> describe_blocked_families(
    const network::InterfaceInfo& interface, const std::vector<rules::AddressEntry>& entries) {
  return blocked_families_text(entries, carried_entries(interface, entries));
}

// Each interface gets a check even when valid is false. Its routes are filled in, but the entries
// are not looked up, and available and blocked keep their initial values.
std::vector<InterfaceRouteCheck> build_interface_route_checks(
    const std::vector<network::InterfaceInfo>& usable, bool valid,
    const std::vector<rules::AddressEntry>& entries) {
  std::vector<InterfaceRouteCheck> out;
  out.reserve(usable.size());
  for (const auto& i : usable) {
    // The LUID is 64 bits wide and travels as text, since a JSON reader that holds numbers as
    // doubles loses digits above 2^53. The preselection is formatted by the same std::to_string,
    // so the two can be matched as strings.
    InterfaceRouteCheck check{.luid = std::to_string(i.adapter.luid), .name = i.adapter.name};
    if (valid) {
      // Each entry is looked up once for both members.
      const auto carried = carried_entries(i, entries);
      // all_of is true for an empty list, so an interface would count as available with no
      // entries. The caller below passes valid as false for blank text.
      check.available = std::all_of(carried.begin(), carried.end(), [](bool c) { return c; });
      check.blocked = blocked_families_text(entries, carried);
    }
    check.routes = format_route_prefixes(i);
    out.push_back(std::move(check));
  }
  return out;
}

// Works only on its arguments. snapshot may be empty, which leaves no interfaces but still judges
// the text; group may be null, which skips the coverage check and the stored target.
AddressEvaluation evaluate_address_text(const std::optional<network::NetworkSnapshot>& snapshot,
                                        const InterfaceRegistry& registry,
                                        const rules::RuleGroup* group, const AddressQuery& query) {
  const auto usable = snapshot ? collect_usable_adapters(snapshot->interfaces)
                               : std::vector<network::InterfaceInfo>{};
  const auto parsed = rules::parse_address_list(query.text);
  const bool blank = parsed.is_empty;
  bool whole_family = false;
  std::vector<std::string> covered;
  if (parsed.all_valid && !blank) {
    // Asked first of each entry alone, then of the list taken together. When either holds, the
    // coverage check is skipped, so at most one of the two refusals applies.
    whole_family = std::any_of(parsed.entries.begin(), parsed.entries.end(),
                               rules::match_covers_whole_family) ||
                   rules::matches_cover_families(parsed.entries);
    if (!whole_family && group)
      covered = rules::find_entries_covered_by_group(parsed.entries, *group, query.edited_rule_id);
  }
  AddressEvaluation out;
  // and 6.
  out.valid = parsed.all_valid && !blank && !whole_family && covered.empty();
  // Relies on out.valid being set already: entries that cannot be saved get no route verdict.
  out.interfaces = build_interface_route_checks(usable, out.valid, parsed.entries);
  // The first two cases arise only when every entry parsed. Blank text is tested before the last
  // case so that an untouched field gets the neutral hint; the last case is left for text with an
  // entry that failed to parse, and is marked as an error.
  if (whole_family)
    out.ip_hint = {std::string(kWholeFamily), true};
  else if (!covered.empty())
    out.ip_hint = {std::string(kCoveredPrefix) + join(covered, ", "), true};
  else if (blank || parsed.all_valid)
    out.ip_hint = {std::string(kSeparateHint), false};
  else
    out.ip_hint = {std::string(kInvalidHint), true};
  // Runs whatever the verdict on the text, so an existing rule keeps its interface selected while
  // its addresses are half typed.
  auto choice = choose_interface(snapshot, registry, usable, group, query, blank);
  out.interfaces_hint = std::move(choice.hint);
  out.preselect = std::move(choice.preselect);
  return out;
}

AddressEvaluation evaluate_address_rule(KnownNetwork& known, SharedRules& rules,
                                        const AddressQuery& query) {
  // Rule edits take the rules lock first and the KnownNetwork lock inside it; copying out
  // here instead of nesting the other way keeps that the only order.
  std::optional<network::NetworkSnapshot> snapshot;
  InterfaceRegistry registry;
  {
    // Held just for the copies; parsing and route lookups run after both locks are released.
    std::lock_guard lock(known.mutex);
    snapshot = known.network;
    registry = known.registry;
  }
  std::optional<rules::RuleGroup> group;
  {
    std::lock_guard lock(rules.mutex);
    const auto& groups = rules.config.rule_groups;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const rules::RuleGroup& g) { return g.id == query.group_id; });
    // An unknown group id leaves group empty, and the evaluation then runs without a group.
    if (it != groups.end()) group = *it;
  }
  return evaluate_address_text(snapshot, registry, group ? &*group : nullptr, query);
}

void append_hint_text(std::string& out, const HintText& hint) {
  namespace w = json::write;
  out += '{';
  // The true argument goes with the first key of each object here; reordering members must keep it
  // on the first.
  w::key(out, "text", true);
  w::text(out, hint.text);
  w::key(out, "error");
  w::boolean(out, hint.error);
  out += '}';
}

void append_interface_route_check(std::string& out, const InterfaceRouteCheck& check) {
  namespace w = json::write;
  out += '{';
  w::key(out, "luid", true);
  w::text(out, check.luid);
  w::key(out, "name");
  w::text(out, check.name);
  w::key(out, "available");
  w::boolean(out, check.available);
  w::key(out, "blocked");
  w::optional_text(out, check.blocked);
  w::key(out, "routes");
  w::list(out, check.routes, [](std::string& o, const std::string& r) { w::text(o, r); });
  out += '}';
}

// Absent values keep their key: interfacesHint is written as null when there is no hint.
void append_address_evaluation(std::string& out, const AddressEvaluation& evaluation) {
  namespace w = json::write;
  out += '{';
  w::key(out, "ipHint", true);
  append_hint_text(out, evaluation.ip_hint);
  w::key(out, "interfaces");
  w::list(out, evaluation.interfaces, append_interface_route_check);
  w::key(out, "interfacesHint");
  if (evaluation.interfaces_hint)
    append_hint_text(out, *evaluation.interfaces_hint);
  else
    out += "null";
  w::key(out, "valid");
  w::boolean(out, evaluation.valid);
  w::key(out, "preselect");
  w::optional_text(out, evaluation.preselect);
  out += '}';
}

}  // namespace pivane::core
