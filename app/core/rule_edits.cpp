/*
 * Applies the user's edits to the shared rules configuration and writes it to disk. An edit holds
 * the rules mutex from its lookup to its save, so edits cannot interleave and are written in the
 * order they were made. Deleting, renaming and retargeting change the stored configuration in
 * place and keep the change even when the write fails. Saving a rule and adding a group work on a
 * copy that replaces the stored one only at the end, and return a text for the page when they
 * refuse. The open feeds and sections are view state, saved separately and pruned against the
 * existing groups.
 */
#include "app/core/rule_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "common/log.hpp"
#include "common/rules/destinations.hpp"
#include "common/rules/edits.hpp"
#include "common/rules/resolution.hpp"
#include "common/text.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kRuleEditsTarget = kAppLogTarget;

constexpr std::string_view kInvalidEntries =
    "One or more entries are invalid. Use IPv4 or IPv6 addresses, CIDR, or start-end ranges.";
constexpr std::string_view kWholeFamily =
    "All addresses of that family are already handled by the \u201cAll Traffic\u201d rule.";
constexpr std::string_view kAdapterGone =
    "That connection isn't available any more. Pick another to save.";
constexpr std::string_view kGroupGone = "That rule group no longer exists.";
constexpr std::string_view kRuleGone = "That rule no longer exists.";
// Ends in a space because save_rule puts the list of covered entries directly behind it.
constexpr std::string_view kAlreadyCovered = "Already covered by an existing rule in this group: ";
constexpr std::string_view kCatchAllFixed =
    "The \u201cAll Other Traffic\u201d rule can't be edited. Choose its connection instead.";

// The last step of every edit: the whole configuration written while the rules mutex is still
// held. A failure is logged; the change stays in memory for the next save.
void save_rules_locked(const AppController& app, const rules::RulesConfig& config) {
  // The outcome is not returned, so callers cannot report a failed write. Edits that must do so
  // call rules::save_rules_config themselves.
  if (auto saved = rules::save_rules_config(app.rules_files(), config); !saved)
    log::error(kRuleEditsTarget, "Failed to save rules.json: {}", saved.error().chain());
}

// The known network's picture and mirror, copied under its lock (taken inside the rules
// mutex); an empty snapshot when none is known.
struct KnownCopy {
  network::NetworkSnapshot network;
  // Empty while no mirror is known; it is passed on to the resolution in that form.
  std::optional<network::ResolvedMirror> mirror;
};
// The lock order is rules mutex first, then this one. Code that takes both the other way round
// could deadlock with an edit.
KnownCopy copy_known(KnownNetwork& known) {
  std::lock_guard lock(known.mutex);
  // The copies are made before the lock is released, so the edit can go on using them without
  // holding up whoever updates the known network.
  return {known.network.value_or(network::NetworkSnapshot{}), known.mirror};
}

// Returns a pointer into the vector, or null when no group has the id. It stays valid only until
// rule_groups is inserted into, erased from or replaced.
rules::RuleGroup* find_group(rules::RulesConfig& config, std::uint32_t group_id) {
  auto& groups = config.rule_groups;
  auto it = std::find_if(groups.begin(), groups.end(),
                         [&](const rules::RuleGroup& g) { return g.id == group_id; });
  return it == groups.end() ? nullptr : &*it;
}

// The pointer has the same short life as that of find_group: an insertion into the group's rules,
// such as adopting an automatic rule, may invalidate it.
rules::Rule* find_rule(rules::RuleGroup& group, std::uint32_t rule_id) {
  auto it = std::find_if(group.rules.begin(), group.rules.end(),
                         [&](const rules::Rule& r) { return r.id == rule_id; });
  return it == group.rules.end() ? nullptr : &*it;
}

// A name of nothing but blanks counts as no name, so "  " gives nullopt and "  Work " gives
// "Work".
std::optional<std::string> trimmed_name(std::string_view name) {
  const std::string_view t = text::trim(name);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Names are bounded where they come in; see rules::kMaxNameLength.
bool name_too_long(std::string_view name) {
  // Counts characters and not bytes, after the same trimming that trimmed_name does, so the limit
  // applies to the text that would be stored.
  return text::scalar_count(text::trim(name)) > rules::kMaxNameLength;
}

// Stores a copy of the automatic rule the resolution made for that group, so it can be edited.
void adopt_if_automatic(rules::RulesConfig& stored, const KnownCopy& known, std::uint32_t group_id,
                        std::uint32_t rule_id) {
  // An automatic rule is found in the resolved configuration, so the stored one has to be resolved
  // first to get at its contents. An id that is not automatic ends the work here and leaves
  // `stored` unchanged.
  const rules::ResolvedRules resolved = resolve_known_rules(stored, known.mirror);
  if (!rules::is_automatic_rule(resolved, rule_id)) return;
  for (const auto& group : resolved.config.rule_groups) {
    if (group.id != group_id) continue;
    for (const auto& rule : group.rules)
      if (rule.id == rule_id) {
        // Once this has run, the callers look the rule up in the stored group by the same id.
        rules::adopt_automatic_rule(stored.rule_groups, group_id, rule, known.network);
        return;
      }
    return;
  }
}

}  // namespace

// Removes a rule unless it is protected. An unknown group or rule changes nothing, yet the
// configuration is still written.
void delete_rule(AppController& app, std::uint32_t group_id, std::uint32_t rule_id) {
  SharedRules& shared = *app.rules_config;
  std::lock_guard lock(shared.mutex);
  if (auto* group = find_group(shared.config, group_id)) {
    auto& rules = group->rules;
    // A rule marked as not deletable is refused, with one exception: a catch-all for all other
    // traffic passes this test and is erased.
    const bool refused = std::any_of(rules.begin(), rules.end(), [&](const rules::Rule& r) {
      return r.id == rule_id && !r.is_deletable && !rules::has_all_other_traffic_match(r);
    });
    if (refused) {
      log::warn(kRuleEditsTarget, "Not deleting rule {} of group {}: it cannot be deleted", rule_id,
                group_id);
      return;
    }
    std::erase_if(rules, [&](const rules::Rule& r) { return r.id == rule_id; });
  }
  save_rules_locked(app, shared.config);
}

void delete_group(AppController& app, std::uint32_t group_id) {
  SharedRules& shared = *app.rules_config;
  std::lock_guard lock(shared.mutex);
  auto& groups = shared.config.rule_groups;
  // The check runs before anything is erased, so a refused deletion leaves both the list and the
  // file as they were.
  if (std::any_of(groups.begin(), groups.end(),
                  [&](const rules::RuleGroup& g) { return g.id == group_id && !g.is_deletable; })) {
    log::warn(kRuleEditsTarget, "Not deleting group {}: it cannot be deleted", group_id);
    return;
  }
  std::erase_if(groups, [&](const rules::RuleGroup& g) { return g.id == group_id; });
  save_rules_locked(app, shared.config);
}

void rename_group(AppController& app, std::uint32_t group_id, std::string_view name) {
  // Needs only the text, so it is done before the mutex is taken.
  if (name_too_long(name)) {
    log::warn(kRuleEditsTarget, "Not renaming group {}: the name has {} characters, more than {}",
              group_id, text::scalar_count(text::trim(name)), rules::kMaxNameLength);
    return;
  }
  SharedRules& shared = *app.rules_config;
  std::lock_guard lock(shared.mutex);
  // A blank name clears the stored one, as trimmed_name then gives nullopt.
  if (auto* group = find_group(shared.config, group_id)) group->name = trimmed_name(name);
  save_rules_locked(app, shared.config);
}

// Points an existing rule at another connection while keeping the addresses it matches.
void retarget_rule(AppController& app, std::uint32_t group_id, std::uint32_t rule_id,
                   std::uint64_t luid) {
  SharedRules& shared = *app.rules_config;
  std::lock_guard lock(shared.mutex);
  const KnownCopy known = copy_known(*app.known_network);
  const auto* adapter = network::find_adapter_by_luid(known.network, luid);
  // An adapter that is no longer known ends the edit before anything is adopted or written. The
  // pointer leads into the local copy, so it stays valid although the known network's lock has
  // been released.
  if (!adapter) return;
  const rules::AdapterIdentity identity = network::adapter_identity_of(adapter->adapter);
  // Must come before the lookup: find_rule searches the stored rules, and an automatic rule is not
  // among them until it is adopted.
  adopt_if_automatic(shared.config, known, group_id, rule_id);
  // Only a divert rule has a connection to change. A rule with another action, or one that is not
  // found, is left as it is, and the save below still runs.
  if (auto* group = find_group(shared.config, group_id))
    if (auto* rule = find_rule(*group, rule_id))
      if (auto* divert = std::get_if<rules::DivertAction>(&rule->action_type))
        rule->action_type = rules::make_divert_action(identity, divert->matches);
  save_rules_locked(app, shared.config);
}

// Creates a rule, or replaces one when edit_rule_id is set. Checks that need only the input come
// first, without the lock; those that depend on the network and the stored rules follow under it.
// A returned text means that the stored configuration was not touched.
std::expected<void, std::string> save_rule(AppController& app, const RuleSave& save) {
  if (name_too_long(save.name)) return std::unexpected(std::string(rules::kNameTooLong));
  const rules::ParsedAddressList parsed = rules::parse_address_list(save.addresses);
  if (!parsed.all_valid) return std::unexpected(std::string(kInvalidEntries));
  if (std::any_of(parsed.entries.begin(), parsed.entries.end(), rules::match_covers_whole_family) ||
      rules::matches_cover_families(parsed.entries))
    return std::unexpected(std::string(kWholeFamily));

  SharedRules& shared = *app.rules_config;
  std::lock_guard lock(shared.mutex);
  const KnownCopy known = copy_known(*app.known_network);
  const auto* adapter = network::find_adapter_by_luid(known.network, save.luid);
  if (!adapter) return std::unexpected(std::string(kAdapterGone));
  const rules::AdapterIdentity identity = network::adapter_identity_of(adapter->adapter);

  // Worked on a copy, so a check that refuses the edit leaves no adopted rule behind.
  rules::RulesConfig edited = shared.config;
  // Only an edit can refer to an automatic rule. The adoption goes before find_group and
  // find_rule, so that the pointers taken later see the adopted rule.
  if (save.edit_rule_id) adopt_if_automatic(edited, known, save.group_id, *save.edit_rule_id);

  std::vector<rules::RuleMatchType> matches;
  matches.reserve(parsed.entries.size());
  // The matches are copied, not moved, because the parsed entries are needed whole for the
  // coverage check further down.
  for (const auto& entry : parsed.entries) matches.push_back(entry.match);
  std::optional<std::string> name = trimmed_name(save.name);

  rules::RuleGroup* group = find_group(edited, save.group_id);
  if (!group) return std::unexpected(std::string(kGroupGone));
  // The page offers no editor for a catch-all: one given addresses leaves its group without
  // one, and the resolution would then make a second rule with the same id.
  if (save.edit_rule_id)
    if (const rules::Rule* rule = find_rule(*group, *save.edit_rule_id);
        rule && rules::has_all_other_traffic_match(*rule))
      return std::unexpected(std::string(kCatchAllFixed));
  // The id of the edited rule is passed along so that its old entries need not count against its
  // new ones; for a new rule it is empty.
  const auto covered =
      rules::find_entries_covered_by_group(parsed.entries, *group, save.edit_rule_id);
  if (!covered.empty())
    return std::unexpected(fmt::format("{}{}", kAlreadyCovered, fmt::join(covered, ", ")));

  rules::DivertAction action = rules::make_divert_action(identity, std::move(matches));
  if (save.edit_rule_id) {
    // The earlier lookup lets a missing rule pass, as it asks only about catch-alls. Here a
    // missing rule is an error, for instance when it was deleted while the editor was open.
    rules::Rule* rule = find_rule(*group, *save.edit_rule_id);
    if (!rule) return std::unexpected(std::string(kRuleGone));
    rule->name = std::move(name);
    rule->enabled = save.enabled;
    rule->action_type = std::move(action);
  } else {
    auto id = rules::next_rule_id(edited);
    if (!id) return std::unexpected(id.error().message());
    auto& rules = group->rules;
    // A new rule goes in front of the first one that cannot be deleted: [A, B, fixed] becomes [A,
    // B, new, fixed]. Without such a rule it is appended.
    auto place = std::find_if(rules.begin(), rules.end(),
                              [](const rules::Rule& r) { return !r.is_deletable; });
    rules.insert(place, rules::Rule{.id = *id,
                                    .name = std::move(name),
                                    .enabled = save.enabled,
                                    .is_deletable = true,
                                    .action_type = std::move(action)});
  }
  // Rules the file cannot hold are refused, not kept for a later save the reader would refuse.
  if (auto saved = rules::save_rules_config(app.rules_files(), edited); !saved) {
    // Only this failure refuses the edit. Any other write error is logged, and the edit still
    // takes effect in memory.
    if (saved.error().os_code() == win32::kFileTooLarge)
      return std::unexpected(std::string(rules::kRulesTooLarge));
    log::error(kRuleEditsTarget, "Failed to save rules.json: {}", saved.error().chain());
  }
  // The step that makes the edit visible. It empties `edited`, so the pointers into it must not be
  // used afterwards.
  shared.config = std::move(edited);
  return {};
}

// Adds an empty group for a program, service or package and returns its id, or a text that says
// why not.
std::expected<std::uint32_t, std::string> add_group(AppController& app, MatchTypeWire kind,
                                                    std::string_view path,
                                                    std::string_view service_name,
                                                    std::string_view package_family,
                                                    std::string_view name) {
  if (name_too_long(name)) return std::unexpected(std::string(rules::kNameTooLong));
  auto choice =
      check_new_group_target(app.target_context(), kind, path, service_name, package_family);
  if (!choice) return std::unexpected(std::move(choice.error()));

  SharedRules& shared = *app.rules_config;
  std::lock_guard lock(shared.mutex);
  // Checked under the same lock as the insertion, so no other edit can add a conflicting group in
  // between.
  if (auto conflict = find_group_conflicts(app.ports.files, shared.config.rule_groups,
                                           choice->candidate, choice->services, app.conflict_cache))
    return std::unexpected(std::move(*conflict));

  rules::RulesConfig edited = shared.config;
  auto id = rules::next_group_id(edited);
  if (!id) return std::unexpected(id.error().message());
  auto& groups = edited.rule_groups;
  // The new group is placed like a new rule in save_rule: ahead of the first group that cannot be
  // deleted, or at the end.
  auto place = std::find_if(groups.begin(), groups.end(),
                            [](const rules::RuleGroup& g) { return !g.is_deletable; });
  groups.insert(
      place, rules::RuleGroup{.id = *id,
                              .name = trimmed_name(name),
                              .is_deletable = true,
                              .group_match_type = group_choice_into_match_type(choice->candidate),
                              .rules = {}});
  // Runs on the copy with the new group already in it; a failure returns before the stored
  // configuration is replaced.
  if (auto assigned = rules::assign_missing_rule_ids(edited); !assigned)
    return std::unexpected(assigned.error().message());
  // Unlike the other edits, a new group that did not reach the disk is not kept: the page is
  // told, and the group does not turn up later with the next save of another edit.
  if (auto saved = rules::save_rules_config(app.rules_files(), edited); !saved) {
    log::error(kRuleEditsTarget, "Failed to save rules.json: {}", saved.error().chain());
    return std::unexpected(
        fmt::format("The new group could not be saved: {}", saved.error().chain()));
  }
  shared.config = std::move(edited);
  return *id;
}

void toggle_rule_feed(AppController& app, std::uint32_t group_id, std::uint32_t rule_id) {
  auto& feeds = app.open_feeds;
  const auto same = [&](const FeedState& f) {
    return f.group_id == group_id && f.rule_id == rule_id;
  };
  // The pair of group and rule identifies a feed. With (1, 10) open, toggling (1, 10) closes it,
  // while toggling (1, 11) opens a second one.
  if (std::any_of(feeds.begin(), feeds.end(), same))
    std::erase_if(feeds, same);
  else
    feeds.push_back({group_id, rule_id});
  persist_rules_view(app);
}

void persist_rules_view(AppController& app) {
  std::vector<std::uint32_t> ids;
  {
    // The mutex is held only to collect the ids, so the pruning and the file write do not block
    // edits.
    std::lock_guard lock(app.rules_config->mutex);
    for (const auto& g : app.rules_config->config.rule_groups) ids.push_back(g.id);
  }
  // Moving leaves both members of `app` without their contents until they are put back below, so
  // nothing may return in between.
  RulesViewState view{std::move(app.sections), std::move(app.open_feeds)};
  prune_rules_view(view, ids);
  // Copied back, not moved, because `view` is still needed for the write. The app then shows the
  // same pruned state as the one handed to the file.
  app.sections = view.sections;
  app.open_feeds = view.open_feeds;
  // Calls the overload that takes the files, the view and the ids, not this function again. The
  // view is given away here, so it has to be the last use.
  if (auto saved = core::persist_rules_view(app.state_files(), std::move(view), ids); !saved)
    log::warn(kRuleEditsTarget, "Failed to persist the rules page view state: {}",
              saved.error().message());
}

}  // namespace pivane::core
