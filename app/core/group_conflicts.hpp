// Whether a new rule group's target would cover a program that a stored group already
// covers, told as one sentence naming the other group.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/package_info.hpp"
#include "common/rules/model.hpp"
#include "common/target_scope.hpp"
#include "common/windows_services.hpp"
#include "platform/files.hpp"

namespace pivane::core {

// What a choice of the add-app dialog resolves to (the typed paths trimmed).
struct AppPathChoice {
  std::string path;
  bool operator==(const AppPathChoice&) const = default;
};
struct FolderPathChoice {
  std::string path;
  bool operator==(const FolderPathChoice&) const = default;
};
using GroupCandidate =
    std::variant<AppPathChoice, FolderPathChoice, windows_services::ServiceEntry, PackageInfo>;

// The scopes of stored groups' targets by the compact JSON text of their match type; emptied
// on every service enumeration, since a service's scope rests on its configuration. The lock
// is held only to look up, store or clear, never while a scope is worked out, and is taken
// after the rules lock.
class ConflictCache {
 public:
  std::optional<scope::TargetScope> find(const std::string& key) const;
  // Replaces an entry that appeared meanwhile.
  void store(std::string key, scope::TargetScope target);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, scope::TargetScope> scopes_;
};

void clear_conflict_cache(ConflictCache& cache);

// The cache key of a group's target; none for a target with a text that is not valid
// UTF-8, which has no JSON form, so such targets are worked out on every search instead of
// all sharing one key.
std::optional<std::string> conflict_cache_key(const rules::GroupMatchType& target);

// The program path and identity of the first service of that name, ignoring ASCII case.
std::optional<windows_services::ServiceConfig> lookup_service_identity(
    std::span<const windows_services::ServiceEntry> services, std::string_view name);

// The first stored group (in stored order) whose target relates to the candidate's, as the
// sentence for the user; none when nothing conflicts. The caller holds the rules lock.
std::optional<std::string> find_group_conflicts(
    platform::Files& files, std::span<const rules::RuleGroup> groups,
    const GroupCandidate& candidate, std::span<const windows_services::ServiceEntry> services,
    ConflictCache& cache);

}  // namespace pivane::core
