/*
 * Decides whether a proposed group target clashes with a stored rule group and words the sentence
 * that says so. The candidate and the stored targets are reduced to scopes and compared pair by
 * pair; the first related group ends the search, so the order of the groups decides which clash is
 * reported. Stored groups' scopes pass through a ConflictCache keyed by the target alone. Service
 * scopes also rest on the service list, which is not part of the key, so the cache has to be
 * emptied when that list changes.
 */
#include "app/core/group_conflicts.hpp"

#include "common/overloaded.hpp"

#include <fmt/format.h>

#include "app/core/running_apps/folder_offer.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::core {
namespace {

using scope::ScopeRelation;
using windows_services::ServiceEntry;

constexpr std::string_view kFooter =
    "Pivane doesn't rank one rule above another, so it can't have both.";

scope::TargetScope service_target_scope(platform::Files& files,
                                        std::span<const ServiceEntry> services,
                                        std::string_view name) {
  // A name missing from the list still gets a scope call, with an empty identity.
  return scope::service_scope(files, name, lookup_service_identity(services, name));
}

// Only the name of a chosen service is used here; its program path and identity are looked up
// again in `services`, so both sides of a comparison rest on the same list.
scope::TargetScope candidate_scope(platform::Files& files, const GroupCandidate& candidate,
                                   std::span<const ServiceEntry> services) {
  return std::visit(
      Overloaded{
          [&](const AppPathChoice& c) { return scope::app_path_scope(files, c.path); },
          [&](const FolderPathChoice& c) { return scope::folder_scope(files, c.path); },
          [&](const ServiceEntry& c) { return service_target_scope(files, services, c.name); },
          [](const PackageInfo& c) -> scope::TargetScope {
            return scope::PackagedAppScope{c.family_name};
          },
      },
      candidate);
}

// Maps each kind through the same scope builders as candidate_scope. A change to one mapping
// belongs in the other too, or equal targets would stop comparing as the same.
scope::TargetScope group_scope(platform::Files& files, const rules::GroupMatchType& target,
                               std::span<const ServiceEntry> services) {
  return std::visit(
      Overloaded{
          [](const rules::AllOtherApps&) -> scope::TargetScope {
            return scope::AllOtherAppsScope{};
          },
          [&](const rules::AppPath& t) { return scope::app_path_scope(files, t.path); },
          [&](const rules::FolderPath& t) { return scope::folder_scope(files, t.path); },
          [&](const rules::Service& t) { return service_target_scope(files, services, t.name); },
          [](const rules::PackagedApp& t) -> scope::TargetScope {
            return scope::PackagedAppScope{t.family_name};
          },
      },
      target);
}

// A stored group's scope, from the cache when it holds it. The cache lock is not held while
// the scope is worked out, so two callers may both work it out; the later store wins.
scope::TargetScope cached_group_scope(platform::Files& files, const rules::GroupMatchType& target,
                                      std::span<const ServiceEntry> services,
                                      ConflictCache& cache) {
  const auto key = conflict_cache_key(target);
  // A target without a key bypasses the cache and is worked out on each call.
  if (!key) return group_scope(files, target, services);
  // find hands back a copy, so moving out of it leaves the cached scope intact.
  if (auto hit = cache.find(*key)) return std::move(*hit);
  scope::TargetScope computed = group_scope(files, target, services);
  cache.store(*key, computed);
  return computed;
}

std::string lossy(std::string_view text) { return text::from_utf16_lossy(text::to_utf16(text)); }

// "C:\Tools\app.exe" is labelled "app.exe"; a path without a last component is shown whole, so the
// quotes in the sentence aren't left empty.
std::string path_label(const std::string& path) {
  const std::string_view last = winpath::file_name(path);
  return lossy(last.empty() ? std::string_view(path) : last);
}

std::string group_label(const rules::RuleGroup& group) {
  if (group.name) return *group.name;
  return std::visit(Overloaded{
                        [](const rules::AllOtherApps&) { return std::string(); },
                        [](const rules::AppPath& t) { return path_label(t.path); },
                        [](const rules::FolderPath& t) { return path_label(t.path); },
                        [](const rules::Service& t) { return t.name; },
                        [](const rules::PackagedApp& t) {
                          return t.display_name.empty() ? t.family_name : t.display_name;
                        },
                    },
                    group.group_match_type);
}

// A candidate that normalizes to nothing matches no stored path, not even one that also normalizes
// to nothing.
bool same_path(const std::string& candidate, const std::string& stored) {
  const std::string c = normalize_target_path(candidate);
  return !c.empty() && c == normalize_target_path(stored);
}

// Compares what was named, not what it resolves to: targets of different kinds are not the same
// here even if they lead to one program. Service names and package families ignore ASCII case, so
// "Spooler" equals "spooler".
bool same_target(const GroupCandidate& candidate, const rules::GroupMatchType& target) {
  if (const auto* c = std::get_if<AppPathChoice>(&candidate)) {
    const auto* t = std::get_if<rules::AppPath>(&target);
    return t && same_path(c->path, t->path);
  }
  if (const auto* c = std::get_if<FolderPathChoice>(&candidate)) {
    const auto* t = std::get_if<rules::FolderPath>(&target);
    return t && same_path(c->path, t->path);
  }
  if (const auto* c = std::get_if<ServiceEntry>(&candidate)) {
    const auto* t = std::get_if<rules::Service>(&target);
    return t && text::equals_ascii_ci(c->name, t->name);
  }
  // The three other alternatives have returned by now. A new kind of candidate needs its own
  // branch above, since std::get would throw for it.
  const auto& c = std::get<PackageInfo>(candidate);
  const auto* t = std::get_if<rules::PackagedApp>(&target);
  return t && text::equals_ascii_ci(c.family_name, t->family_name);
}

// Expects a relation other than Unrelated, which would fall through to the "already covers it"
// sentences at the end.
std::string conflict_text(ScopeRelation relation, const rules::RuleGroup& group,
                          const GroupCandidate& candidate) {
  const bool path_candidate = std::holds_alternative<AppPathChoice>(candidate) ||
                              std::holds_alternative<FolderPathChoice>(candidate);
  const bool folder_candidate = std::holds_alternative<FolderPathChoice>(candidate);
  const std::string label = group_label(group);
  auto sentence = [&](std::string_view before, std::string_view after, bool footer) {
    std::string out = fmt::format("{}\"{}\"{}", before, label, after);
    if (footer) fmt::format_to(std::back_inserter(out), " {}", kFooter);
    return out;
  };
  // Checked before the relation, so naming the identical target again is reported as a duplicate
  // rather than as an overlap.
  if (same_target(candidate, group.group_match_type)) {
    if (path_candidate) return sentence("", " already has a rule group for this path.", false);
    if (std::holds_alternative<ServiceEntry>(candidate))
      return sentence("", " already has a rule group for this service.", false);
    return sentence("", " already has a rule group for this app.", false);
  }
  switch (relation) {
    // The targets were named differently, as same_target was false, yet both reduce to the same
    // scope.
    case ScopeRelation::Same:
      if (folder_candidate)
        return sentence("This leads to the same folder as ", ", which already covers it.", true);
      return sentence("This would overlap ",
                      ". Both would match the same app, and Pivane couldn't tell them apart.",
                      false);
    // With "C:\Tools" as the candidate and an unnamed stored folder group for "C:\Tools\Git", the
    // text begins: The folder "Git" is inside this one.
    case ScopeRelation::Contains:  // the candidate's folder contains the group's target
      if (std::holds_alternative<rules::FolderPath>(group.group_match_type))
        return sentence("The folder ", " is inside this one, so both would cover its apps.", true);
      return sentence("", " runs from inside this folder, so both would cover it.", true);
    // The wording for this case follows the switch. An app "C:\Games\Play\play.exe" against an
    // unnamed folder group for "C:\Games" gives: This runs from inside the folder "Games", which
    // already covers it.
    case ScopeRelation::ContainedBy:  // the group's folder contains the candidate
    case ScopeRelation::Unrelated:
      break;
  }
  if (folder_candidate)
    return sentence("This folder is inside ", ", which already covers it.", true);
  return sentence("This runs from inside the folder ", ", which already covers it.", true);
}

// Display names are checked although no scope uses them, because the cache key is made from the
// target as a whole.
bool holds_valid_texts(const rules::GroupMatchType& target) {
  return std::visit(Overloaded{
                        [](const rules::AllOtherApps&) { return true; },
                        [](const rules::AppPath& t) { return text::is_valid_utf8(t.path); },
                        [](const rules::FolderPath& t) { return text::is_valid_utf8(t.path); },
                        [](const rules::Service& t) {
                          return text::is_valid_utf8(t.name) && text::is_valid_utf8(t.display_name);
                        },
                        [](const rules::PackagedApp& t) {
                          return text::is_valid_utf8(t.family_name) &&
                                 text::is_valid_utf8(t.display_name);
                        },
                    },
                    target);
}

}  // namespace

// The scope is copied while the lock is held, so the result stays usable after another thread
// clears or replaces the entry.
std::optional<scope::TargetScope> ConflictCache::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = scopes_.find(key);
  if (it == scopes_.end()) return std::nullopt;
  return it->second;
}

void ConflictCache::store(std::string key, scope::TargetScope target) {
  std::lock_guard lock(mutex_);
  scopes_.insert_or_assign(std::move(key), std::move(target));
}

void ConflictCache::clear() {
  std::lock_guard lock(mutex_);
  scopes_.clear();
}

std::size_t ConflictCache::size() const {
  std::lock_guard lock(mutex_);
  return scopes_.size();
}

void clear_conflict_cache(ConflictCache& cache) { cache.clear(); }

std::optional<std::string> conflict_cache_key(const rules::GroupMatchType& target) {
  if (!holds_valid_texts(target)) return std::nullopt;
  return rules::group_match_type_compact_text(target);
}

// The first entry whose name matches, ignoring ASCII case, supplies both program path and
// identity; an unlisted service gives none.
std::optional<windows_services::ServiceConfig> lookup_service_identity(
    std::span<const ServiceEntry> services, std::string_view name) {
  for (const auto& s : services)
    if (text::equals_ascii_ci(s.name, name))
      return windows_services::ServiceConfig{s.program_path, s.identity};
  return std::nullopt;
}

// Reads the groups without locking them, so the caller must keep them unchanged for the whole
// call.
std::optional<std::string> find_group_conflicts(platform::Files& files,
                                                std::span<const rules::RuleGroup> groups,
                                                const GroupCandidate& candidate,
                                                std::span<const ServiceEntry> services,
                                                ConflictCache& cache) {
  // The candidate's scope is worked out once, outside the cache, and reused for each group.
  const scope::TargetScope mine = candidate_scope(files, candidate, services);
  for (const auto& group : groups) {
    const scope::TargetScope theirs =
        cached_group_scope(files, group.group_match_type, services, cache);
    // The argument order matters: conflict_text reads Contains as the candidate containing the
    // group, so swapping the two would reverse its sentences.
    const ScopeRelation relation = scope::compare_scopes(mine, theirs);
    if (relation == ScopeRelation::Unrelated) continue;
    return conflict_text(relation, group, candidate);
  }
  return std::nullopt;
}

}  // namespace pivane::core
