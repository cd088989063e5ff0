// The texts and checks behind the ways of naming a new rule group's target: what each way
// covers, the hints, the checks of a typed path, the refusals, and the validation of a whole
// choice against the stored groups.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/group_conflicts.hpp"
#include "app/core/package_info.hpp"
#include "app/core/running_apps/folder_offer.hpp"
#include "app/core/shared_rules.hpp"
#include "app/core/view_records.hpp"
#include "common/rules/model.hpp"
#include "common/windows_services.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/service_control.hpp"

namespace pivane::core {

// The ways of naming a target: "appPath", "folderPath", "service", "packagedApp".
enum class MatchTypeWire { AppPath, FolderPath, Service, PackagedApp };

CoverageLine coverage_line_for_kind(MatchTypeWire kind, bool every_store_app_choosable);
std::string target_prompt_text(MatchTypeWire kind);
std::string missing_selection_text(MatchTypeWire kind);

// Where a typed app or folder path does not name a program file or a folder; none for the
// other kinds and for a blank path.
std::optional<std::string> check_target_path_exists(platform::Files& files, MatchTypeWire kind,
                                                    std::string_view path);
// Why a typed path reaches into Windows itself, its service host or the Store apps' folder.
std::optional<std::string> check_target_path_refusal(const WindowsFolders& folders,
                                                     MatchTypeWire kind, std::string_view path,
                                                     bool every_store_app_choosable);
std::optional<std::string> shared_service_caveat(const windows_services::ServiceEntry& service);

std::optional<GroupCandidate> resolve_group_choice(
    MatchTypeWire kind, std::string_view path,
    const std::optional<windows_services::ServiceEntry>& service,
    const std::optional<PackageInfo>& package, bool every_store_app_choosable);
rules::GroupMatchType group_choice_into_match_type(const GroupCandidate& candidate);

// The reply of "validateGroup".
struct GroupChoiceCheck {
  bool chosen = false;
  bool ok = false;
  std::optional<std::string> error;
  std::string hint;
  CoverageLine coverage;
  bool operator==(const GroupChoiceCheck&) const = default;
};
// {"chosen","ok","error","hint","coverage"}
void append_group_choice_check(std::string& out, const GroupChoiceCheck& check);

// One element of the reply of "listServices".
struct ServiceChoice {
  std::string name;
  std::string display_name;
  bool running = false;
  bool targetable = false;
  std::optional<std::string> caveat;
  bool operator==(const ServiceChoice&) const = default;
};
ServiceChoice service_choice_of(const windows_services::ServiceEntry& service);
// {"name","displayName","running","targetable","caveat"}
void append_service_choice(std::string& out, const ServiceChoice& choice);

// The service list last enumerated, empty until the first enumeration. The lock is held only
// to copy or replace it.
class ServicesCache {
 public:
  std::vector<windows_services::ServiceEntry> copy() const;
  void replace(std::vector<windows_services::ServiceEntry> services);

 private:
  mutable std::mutex mutex_;
  std::vector<windows_services::ServiceEntry> services_;
};

// What the target checks use of the app controller, which owns every part of it.
struct TargetContext {
  platform::ServiceControl& services;
  const platform::Environment& environment;
  platform::Files& files;
  ServicesCache& services_cache;
  ConflictCache& conflicts;
  SharedRules& rules;
  const PackagedAppCache& packaged_apps;
  const WindowsFolders& folders;
  // Whether every Store app can be chosen as one (Windows 11 24H2 or later), computed once.
  std::function<bool()> every_store_app_choosable;
};

// Enumerates the services (none, with a warning, when that fails), keeps a copy in the
// services cache and empties the conflict cache, whose service scopes rest on them.
std::vector<windows_services::ServiceEntry> list_windows_services(const TargetContext& context);

struct GroupTarget {
  std::optional<windows_services::ServiceEntry> service;
  std::optional<PackageInfo> package;
};
// The service of that name (ignoring ASCII case, for any kind), and for "packagedApp" the
// package of that family as the packaged-app cache holds it.
GroupTarget resolve_group_target(const PackagedAppCache& packaged_apps, MatchTypeWire kind,
                                 std::span<const windows_services::ServiceEntry> services,
                                 std::string_view service_name, std::string_view package_family);

// The page's check of a choice; a member the page left out is the empty text. Takes the rules
// lock for the conflict search.
GroupChoiceCheck validate_group_choice(const TargetContext& context, MatchTypeWire kind,
                                       std::string_view path, std::string_view service_name,
                                       std::string_view package_family);

struct NewGroupChoice {
  GroupCandidate candidate;
  std::vector<windows_services::ServiceEntry> services;  // the enumeration the checks used
};
// The checks of adding a group that come before the conflict search, in their order
// (services enumerated afresh, the choice, the refusals, then the path's existence).
std::expected<NewGroupChoice, std::string> check_new_group_target(const TargetContext& context,
                                                                  MatchTypeWire kind,
                                                                  std::string_view path,
                                                                  std::string_view service_name,
                                                                  std::string_view package_family);

// The checks of adding a group, in their order (services enumerated afresh, the path checked
// before the conflicts): the new group's target, or the sentence that stops it.
std::expected<rules::GroupMatchType, std::string> check_new_group(const TargetContext& context,
                                                                  MatchTypeWire kind,
                                                                  std::string_view path,
                                                                  std::string_view service_name,
                                                                  std::string_view package_family);

}  // namespace pivane::core
