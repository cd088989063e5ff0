/*
 * Builds the rules page in one pass under two locks: the stored rules are resolved against the
 * known network, the groups ordered, and each group turned into a card of sections and rows.
 * Non-catch-all rules are sorted by address and split by destination category, while catch-all
 * rules go into a closing section. The same pass compares the virtual adapters that carry a
 * default route with the activity in view, to warn of tunnels that may feed each other. Sort keys,
 * category labels and destination counts are also callable from outside.
 */
#include "app/core/view_model/rules_view.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/dialogs.hpp"
#include "app/core/settings.hpp"
#include "app/core/view_model/rule_rows.hpp"
#include "common/overloaded.hpp"
#include "common/rules/address.hpp"
#include "common/rules/destinations.hpp"
#include "common/winpath.hpp"

namespace pivane::core {

namespace {

using rules::DestinationCategory;

// Joins the pieces with an empty line between them. The result is a string of its own, so the
// views passed in need to live only for the call.
std::string paragraphs(std::initializer_list<std::string_view> list) {
  return fmt::format("{}", fmt::join(list, "\n\n"));
}

// The fixed texts and kind of one category's section. The label and summary point at string
// literals, while the detail owns its text because it is joined at run time.
struct CategorySection {
  DestinationCategory category;
  std::string_view label;  // the title too
  std::string_view summary;
  SectionKind kind;
  std::string detail;
};

// In section order.
const std::array<CategorySection, 4>& category_sections() {
  // Built on the first call and kept for the life of the process, so references to it and views of
  // its labels stay valid. Its order decides the order of sections on a card, and a rule whose
  // category had no entry here would get no row.
  static const std::array<CategorySection, 4> table{{
      {DestinationCategory::Internet, "Internet", "Public addresses, out on the internet.",
       SectionKind::Internet,
       paragraphs({"Public addresses - websites, game servers, anything out on the internet.",
                   "Most internet traffic is covered by your All Other Traffic rule at the bottom "
                   "of this group, so it does not need a rule of its own. Addresses appear here "
                   "when something has given them a route of their own - a VPN pinning its own "
                   "server address, for instance - or when you write a rule for one."})},
      {DestinationCategory::Cgnat, "CGNAT",
       "Addresses used by VPNs, and by some internet providers.", SectionKind::Cgnat,
       paragraphs({"A range of addresses (100.64.0.0 to 100.127.255.255) that is neither public "
                   "internet nor an ordinary home network.",
                   "VPNs such as Tailscale give each of your machines an address in this range so "
                   "they can reach each other from anywhere. Some internet providers also use it "
                   "for their own customers.",
                   "This traffic stays inside that network rather than going out to the internet, "
                   "so it is usually best left as it is."})},
      {DestinationCategory::LocalNetwork, "Local network",
       "Private addresses - your own network, or a VPN's.", SectionKind::Local,
       paragraphs({"Private addresses. These are not reachable from the internet - every home and "
                   "office network reuses the same ranges, and most VPNs hand out addresses from "
                   "them too.",
                   "So this covers both the devices beside you - your router, printer, NAS - and "
                   "machines at the far end of a VPN. Which one it is depends on the connection "
                   "shown against each row.",
                   "Sending these somewhere other than where they are now usually stops them "
                   "working, because the device is only reachable through that one connection."})},
      {DestinationCategory::System, "System traffic",
       "Traffic your machine needs to work normally.", SectionKind::System,
       paragraphs({"Addresses Windows uses to talk to itself and to find devices on the network "
                   "around it.",
                   "Pivane leaves these alone unless you say otherwise. Changing them can stop "
                   "file sharing, printer and device discovery, and in some cases your internet "
                   "connection, so it is best not to unless you know why you are doing it."})},
  }};
  return table;
}

constexpr std::string_view kCatchallSummary = "Everywhere else this app's traffic goes.";

const std::string& catchall_detail() {
  // Joined once on the first call; each card with a catch-all section then copies it.
  static const std::string detail = paragraphs(
      {"Every destination none of the rules above claim - which includes the whole public "
       "internet, over both IPv4 and IPv6.",
       "Most of what this app does goes out this way; the rules above are the exceptions you or "
       "your system routing have carved out of it. Pointing this at a different connection is "
       "how you send everything through a VPN; turning it off hands it back to Windows to route "
       "as it sees fit."});
  return detail;
}

// The file name without its last extension; the whole path when that leaves nothing.
std::string file_stem_or_path(std::string_view path) {
  std::string_view stem = winpath::file_name(path);
  // The extra one takes off the dot, which the extension's size does not count: "game.exe" has 8
  // characters, the extension 3, so 4 go and "game" is left.
  if (auto ext = winpath::extension(path)) stem.remove_suffix(ext->size() + 1);
  return std::string(stem.empty() ? path : stem);
}

std::string last_component_or_path(std::string_view path) {
  const std::string_view name = winpath::file_name(path);
  // A path without a last component is shown whole, so that the card still has a name.
  return std::string(name.empty() ? path : name);
}

std::string display_name_or(const std::string& display_name, const std::string& fallback) {
  return display_name.empty() ? fallback : display_name;
}

// The parts of a card that depend on what kind of thing the group matches. Coverage is empty for
// the group of all other apps, which has no match kind of its own to describe.
struct CardTarget {
  std::string name;
  std::string path;
  GroupIcon icon;
  std::optional<CoverageLine> coverage;
};

// The card never shows the older-Windows note: the page's own check of a new group does.
CoverageLine coverage_of(MatchTypeWire kind) { return coverage_line_for_kind(kind, true); }

// Visits the group's match type to choose name, path line, icon and coverage. A name stored in the
// group wins over one derived from the target, except for the all-other-apps group, whose texts
// are fixed. The visitor has no catch-all case, so a new match type does not compile until it is
// handled here.
CardTarget card_target(const rules::RuleGroup& group, bool several_groups) {
  const auto& own = group.name;
  return std::visit(
      Overloaded{
          [&](const rules::AllOtherApps&) {
            // The wording depends on whether there is anything to be "other" than: with a single
            // group it reads "All Apps", with two or more "All Other Apps".
            return CardTarget{several_groups ? "All Other Apps" : "All Apps",
                              several_groups ? "Rules for all apps without a specific rule"
                                             : "Rules for all apps",
                              GroupIcon::Globe, std::nullopt};
          },
          [&](const rules::AppPath& t) {
            return CardTarget{own ? *own : file_stem_or_path(t.path), t.path, GroupIcon::AppWindow,
                              coverage_of(MatchTypeWire::AppPath)};
          },
          [&](const rules::FolderPath& t) {
            return CardTarget{own ? *own : last_component_or_path(t.path), t.path,
                              GroupIcon::Folder, coverage_of(MatchTypeWire::FolderPath)};
          },
          [&](const rules::Service& t) {
            // The path line carries the service's own name, so it stays visible when a stored or
            // display name is used as the title.
            return CardTarget{own ? *own : display_name_or(t.display_name, t.name), t.name,
                              GroupIcon::Server, coverage_of(MatchTypeWire::Service)};
          },
          [&](const rules::PackagedApp& t) {
            return CardTarget{own ? *own : display_name_or(t.display_name, t.family_name),
                              t.family_name, GroupIcon::Package,
                              coverage_of(MatchTypeWire::PackagedApp)};
          },
      },
      group.group_match_type);
}

// Turns the reason a group is not in use into a short label, a title and an explanation. The
// folder flag matters only for a missing program, where the same reason covers both a folder and a
// single app.
LeftOutNote left_out_note(records::LeftOutReason reason, bool folder_group) {
  using records::LeftOutReason;
  constexpr std::string_view kNotHere = "Not on this PC";
  switch (reason) {
    case LeftOutReason::ProgramMissing:
      if (folder_group)
        return {std::string(kNotHere), "This folder isn't on this PC",
                "Its rules aren't in use, and apply again by themselves once the folder is back "
                "at this path, for example when the drive it's on is connected."};
      return {std::string(kNotHere), "This app isn't on this PC",
              "Its rules aren't in use, and apply again by themselves once it's back at this "
              "path. If it has moved - some apps move with every update - delete it here and add "
              "it again from where it is now."};
    case LeftOutReason::ServiceMissing:
      return {std::string(kNotHere), "This service isn't on this PC",
              "Windows has no service by this name, so its rules aren't in use. They apply again "
              "by themselves once it's reinstalled."};
    case LeftOutReason::ServiceProgramMissing:
      return {std::string(kNotHere), "This service's app isn't on this PC",
              "Its rules aren't in use, and apply again by themselves once the app it runs is "
              "back."};
    // Leaves the switch for the text below it, which also serves as the return for a value no case
    // names. With no default, a compiler can point out a newly added reason.
    case LeftOutReason::ServiceIndistinguishable:
      break;
  }
  return {"Can't be told apart", "Pivane can't tell this service apart",
          "It shares a process with other services and has no identity of its own in Windows, so "
          "nothing in its traffic tells it apart and its rules aren't in use. They apply again by "
          "themselves if that changes."};
}

// Looks the group up by id and takes the first entry that matches. No entry means the card carries
// no note.
std::optional<LeftOutNote> left_out_of(const rules::RuleGroup& group,
                                       const std::vector<records::LeftOutGroup>& left_out) {
  const auto entry = std::find_if(left_out.begin(), left_out.end(),
                                  [&](const auto& g) { return g.group_id == group.id; });
  if (entry == left_out.end()) return std::nullopt;
  return left_out_note(entry->reason,
                       std::holds_alternative<rules::FolderPath>(group.group_match_type));
}

// What every card of one build reads.
struct CardInputs {
  // These are references to what build_rules_view holds on its stack or through its shared
  // pointers, so the struct must not outlive that call.
  const RowInputs& rows;
  const std::vector<SectionState>& sections;
  const std::vector<records::LeftOutGroup>& left_out;
  bool several_groups;
};

// Each rule lands either among the catch-alls or in the one category its matches give as a whole,
// so it yields a single row even when it lists several addresses. The pointers gathered here lead
// into the group's rules, which must stay unchanged until the rows are built.
std::vector<GroupSection> group_sections(const CardInputs& in, const rules::RuleGroup& group) {
  // Catch-all rules apart from the others, each kept in stored order. Every catch-all rule
  //    is in force, so each gets a row the user can see and delete.
  struct Other {
    // Computed once when the rule is gathered, so that the sort does not go through the rule's
    // matches again at each comparison.
    RuleSortKey key;
    DestinationCategory category;
    const rules::Rule* rule;
  };
  std::vector<const rules::Rule*> catchalls;
  std::vector<Other> others;
  for (const rules::Rule& rule : group.rules) {
    if (rules::has_all_other_traffic_match(rule))
      catchalls.push_back(&rule);
    else
      others.push_back({rule_sort_key(rule),
                        rules::destination_category_of_matches(rules::matches_of(rule.action_type)),
                        &rule});
  }
  // Family, then lowest address; ties keep the stored order.
  std::stable_sort(others.begin(), others.end(),
                   [](const Other& a, const Other& b) { return a.key < b.key; });

  // One section per category that holds a rule, in category order.
  std::vector<GroupSection> out;
  for (const CategorySection& c : category_sections()) {
    std::vector<RuleRow> rows;
    // Picking from the list already sorted keeps address order inside each section. The zero is
    // the destination count, which has a meaning only for catch-all rows.
    for (const Other& o : others)
      if (o.category == c.category) rows.push_back(build_rule_row(in.rows, *o.rule, group.id, 0));
    if (rows.empty()) continue;
    // The key is formed from the label, as in "category:CGNAT", so it changes if the label does.
    // Whether the section is open is looked up by category and group id instead.
    out.push_back({
        .key = fmt::format("category:{}", c.label),
        .title = std::string(c.label),
        .summary = std::string(c.summary),
        .detail = c.detail,
        .kind = c.kind,
        .open = section_expanded(in.sections, group.id, RulesSection::of(c.category)),
        .is_catchall = false,
        .is_system = c.category == DestinationCategory::System,
        .rows = std::move(rows),
    });
  }

  // The catch-all section last.
  if (catchalls.empty()) return out;
  // Counts entries rather than rules: two other rules with 3 and 1 matches give 4, and each
  // catch-all row of the group is given that same number.
  const std::size_t destinations = group_destination_count(group);
  GroupSection catchall{
      .key = "catchall",
      .title = others.empty() ? "All Traffic" : "All Other Traffic",
      .summary = std::string(kCatchallSummary),
      .detail = catchall_detail(),
      .kind = SectionKind::Other,
      .open = section_expanded(in.sections, group.id, RulesSection::catchall()),
      .is_catchall = true,
      .is_system = false,
  };
  for (const rules::Rule* rule : catchalls)
    catchall.rows.push_back(build_rule_row(in.rows, *rule, group.id, destinations));
  out.push_back(std::move(catchall));
  return out;
}

GroupCard group_card(const CardInputs& in, const rules::RuleGroup& group) {
  CardTarget target = card_target(group, in.several_groups);
  // Whether this is the catch-all card follows from the group's deletable flag, while its name and
  // icon follow from the match type. The target's strings are moved out, so it must not be read
  // again after this.
  return {
      .id = group.id,
      .name = std::move(target.name),
      .path = std::move(target.path),
      .coverage = std::move(target.coverage),
      .icon = target.icon,
      .is_catchall_group = !group.is_deletable,
      .deletable = group.is_deletable,
      .sections = group_sections(in, group),
      .left_out = left_out_of(group, in.left_out),
  };
}

// "a", "a and b", "a, b and c": every name, however many.
std::string joined_names(const std::vector<std::string>& names) {
  // Lists of none or one are answered first, because the line below steps back from the end and
  // needs a last name to set apart. With three names it joins "a, b" and then adds "and c".
  if (names.size() < 2) return names.empty() ? std::string() : names.front();
  return fmt::format("{} and {}", fmt::join(names.begin(), names.end() - 1, ", "), names.back());
}

// Words the finding for the page. Both texts say "each" of the names, which holds because
// detect_tunnel_contention reports nothing for fewer than two tunnels. The closing flag tells an
// observed loop from a mere possibility.
ContentionAlert contention_alert(const TunnelContention& contention) {
  const std::string names = joined_names(contention.tunnels);
  if (contention.looping)
    return {"Your tunnels are looping traffic into each other",
            fmt::format("{} are each sending their traffic out through the other, so it never "
                        "leaves your computer. A host route to each tunnel's server, through your "
                        "network adapter, stops the loop.",
                        names),
            true};
  return {"More than one interface is set to carry all your traffic",
          fmt::format("{} each have a route for all traffic. That works on its own, but tunnels "
                      "like these can pick each other as their way out and loop, so their "
                      "traffic never leaves your computer. If you run several at once, you may "
                      "need a host route to each tunnel's server.",
                      names),
          false};
}

// Gives a match its place in the row order: 0 for IPv4 or 1 for IPv6, then the lowest address it
// covers. Ranges use their start and subnets their network address. A match for all other traffic
// has no address and so no key.
std::optional<RuleSortKey> entry_sort_key(const rules::RuleMatchType& match) {
  using network::u128;
  constexpr auto v4_network = [](const rules::Ipv4Net& n) -> u128 {
    // A prefix of 0 would shift a 32-bit value by 32, which C++ leaves undefined, and one above 32
    // gives no valid shift count either. Zero is also the true network address of a /0.
    if (n.prefix == 0 || n.prefix > 32) return 0;
    return n.addr.value & (~std::uint32_t{0} << (32 - n.prefix));
  };
  constexpr auto v6_network = [](const rules::Ipv6Net& n) -> u128 {
    // The same bounds for 128 bits: only prefixes 1 to 128 reach the shift, which keeps its count
    // between 0 and 127.
    if (n.prefix == 0 || n.prefix > 128) return 0;
    return n.addr.to_u128() & (~u128{0} << (128 - n.prefix));
  };
  return std::visit(
      Overloaded{
          [](const rules::RemoteIpv4Address& m) -> std::optional<RuleSortKey> {
            return RuleSortKey{0, m.addr.value};
          },
          [&](const rules::RemoteIpv4Subnet& m) -> std::optional<RuleSortKey> {
            return RuleSortKey{0, v4_network(m.net)};
          },
          [](const rules::RemoteIpv4Range& m) -> std::optional<RuleSortKey> {
            return RuleSortKey{0, m.range.start.value};
          },
          [](const rules::RemoteIpv6Address& m) -> std::optional<RuleSortKey> {
            return RuleSortKey{1, m.addr.to_u128()};
          },
          [&](const rules::RemoteIpv6Subnet& m) -> std::optional<RuleSortKey> {
            return RuleSortKey{1, v6_network(m.net)};
          },
          [](const rules::RemoteIpv6Range& m) -> std::optional<RuleSortKey> {
            return RuleSortKey{1, m.range.start.to_u128()};
          },
          [](const rules::AllOtherTraffic&) -> std::optional<RuleSortKey> { return std::nullopt; },
      },
      match);
}

// The interface a record left by: the one its GUID names, else the one holding its source
// address; none when neither finds one.
std::optional<std::uint64_t> record_interface(const network::NetworkSnapshot& network,
                                              const records::ActivityRecord& record) {
  // A record that carries a GUID is settled by it alone. If no adapter has that GUID the answer is
  // none, and the source address is not tried.
  if (record.local_interface_guid) {
    const auto* found = network::find_adapter_by_guid(network, *record.local_interface_guid);
    if (!found) return std::nullopt;
    return found->adapter.luid;
  }
  // Only records without a GUID come this far. A missing source address, or one that does not
  // parse, gives no interface.
  if (!record.key.via) return std::nullopt;
  const auto address = network::parse_ip_address(*record.key.via);
  if (!address) return std::nullopt;
  return network::find_interface_for_address(network, *address);
}

}  // namespace

// The returned view points at a literal in the table and stays valid. A category without an entry
// gets the first section's label.
std::string_view category_label(DestinationCategory category) {
  for (const auto& section : category_sections())
    if (section.category == category) return section.label;
  return category_sections().front().label;
}

// Adds up the match entries of the rules that have no all-other-traffic match, the same test that
// group_sections uses to part the rows. An empty group gives zero.
std::size_t group_destination_count(const rules::RuleGroup& group) {
  std::size_t count = 0;
  for (const rules::Rule& rule : group.rules)
    if (!rules::has_all_other_traffic_match(rule))
      count += rules::matches_of(rule.action_type).size();
  return count;
}

RuleSortKey rule_sort_key(const rules::Rule& rule) {
  RuleSortKey lowest;  // after every address
  for (const rules::RuleMatchType& match : rules::matches_of(rule.action_type))
    if (auto key = entry_sort_key(match); key && *key < lowest) lowest = *key;
  return lowest;
}

// Collects the virtual adapters that carry a default route for IPv4 or IPv6 and reports them once
// there are two or more. The routes alone make it a possible conflict; it counts as looping only
// when recorded traffic left through one of them in a particular way. Without a network there is
// no result.
std::optional<TunnelContention> detect_tunnel_contention(
    const std::optional<network::NetworkSnapshot>& network, const InterfaceRegistry& registry,
    const records::ActivitySnapshot* activity) {
  if (!network) return std::nullopt;
  std::vector<std::uint64_t> tunnels;
  for (const network::InterfaceInfo& i : network->interfaces)
    if (i.adapter.adapter_type == network::AdapterType::Virtual &&
        (network::interface_carries_default_v4(i) || network::interface_carries_default_v6(i)))
      tunnels.push_back(i.adapter.luid);
  if (tunnels.size() < 2) return std::nullopt;

  // Three things must hold: the decision was PktInfo, the sender stated its source, and the
  // record's interface is one of the tunnels gathered above. The cheap tests come first, so the
  // adapter search runs only for records that pass them.
  const auto through_a_tunnel = [&](const records::ActivityRecord& r) {
    if (r.key.decision != records::Decision::PktInfo || !r.sender_stated_source) return false;
    const auto luid = record_interface(*network, r);
    return luid && std::find(tunnels.begin(), tunnels.end(), *luid) != tunnels.end();
  };
  TunnelContention out;
  // One matching record is enough. Without activity the answer is false, so the milder alert is
  // still given.
  out.looping =
      activity && std::any_of(activity->records.begin(), activity->records.end(), through_a_tunnel);
  // Names follow the order of the snapshot's interfaces and are taken without the offline mark,
  // since they are read inside a sentence.
  for (const std::uint64_t luid : tunnels)
    out.tunnels.push_back(interface_plain_name(network, registry, luid));
  return out;
}

// Gathers the shared inputs first, then the cards, then the alert. The order of the locals
// matters: rows and cards hold references to those above them, and the network is used directly
// from the locked state, so the locks have to last until the final card and alert are done.
RulesPageView build_rules_view(const AppController& app) {
  // The rules lock first, then the KnownNetwork lock, both until the view is built; the
  //    guards release in the reverse order.
  std::lock_guard rules_lock(app.rules_config->mutex);
  std::lock_guard network_lock(app.known_network->mutex);
  const KnownNetwork& known = *app.known_network;

  const rules::ResolvedRules resolved = resolve_known_rules(app.rules_config->config, known.mirror);
  // Deletable groups in stored order, then the catch-all group.
  std::vector<const rules::RuleGroup*> groups;
  // The pointers lead into the local resolved configuration, which is not changed after this and
  // lives to the end of the function. Sorting them leaves the groups themselves in place.
  for (const rules::RuleGroup& group : resolved.config.rule_groups) groups.push_back(&group);
  // Comparing flags with "greater than" puts true before false, so deletable groups come first,
  // and the stable sort keeps the stored order within each half.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto* a, const auto* b) { return a->is_deletable > b->is_deletable; });
  // Notes only from a live status: a stale one may name groups that apply again.
  const std::shared_ptr<const ServiceLinkState> link = app.service_monitor->current_link_state();
  // An empty list that outlives the call, so the reference below can be bound to a real object
  // when there is no live connection.
  static const std::vector<records::LeftOutGroup> kNoneLeftOut;
  // A null link or any other state gives null here. The shared pointer above must stay in scope,
  // because the list of left-out groups is read out of the state it keeps alive.
  const auto* connected = std::get_if<LinkConnected>(link.get());
  const std::vector<records::LeftOutGroup>& left_out =
      connected ? connected->snapshot->left_out : kNoneLeftOut;

  // Holding the shared activity to the end lets the row counts and the contention check work from
  // the same records.
  const SharedActivity activity = app.activity_feed->in_view();
  const RecordCounts counts = count_records_by_rule(activity.get());
  const AdapterLookup adapters(known.network);
  const RowInputs rows{resolved, known.network, known.registry, counts, adapters};
  // The last value counts the catch-all group too: with just that group the card is titled "All
  // Apps", and adding one app changes it to "All Other Apps".
  const CardInputs cards{rows, app.sections, left_out, resolved.config.rule_groups.size() > 1};
  RulesPageView view;
  for (const rules::RuleGroup* group : groups) view.groups.push_back(group_card(cards, *group));

  if (auto contention = detect_tunnel_contention(known.network, known.registry, activity.get()))
    view.contention = contention_alert(*contention);
  // The setting is only passed along. System sections are still built above and marked as such, so
  // hiding them is left to whoever shows the view.
  view.hide_system_rules = load_settings(app.ports.files, app.ports.environment).hide_system_rules;
  return view;
}

}  // namespace pivane::core
