/*
 * Takes what the user enters for a new rule group (an app path, a folder, a Windows service or a
 * Microsoft Store app) to a checked match type, and supplies the texts that explain it. Raw
 * strings are first looked up as a service or package, then made into a candidate, which is held
 * against refusals, the disk and the conflicts with other groups. validate_group_choice does this
 * from the cached service list and reports error, hint and coverage together, while
 * check_new_group enumerates the services afresh and stops at the first failure. Listing the
 * services also replaces the shared service cache and clears the conflict cache.
 */
#include "app/core/dialogs.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/target_scope.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kDialogsLog = "pivane::core::dialogs";

using windows_services::ServiceEntry;

// Joined to the end of the Store app coverage text by coverage_line_for_kind, which puts the space
// in between, so this starts without one.
constexpr std::string_view kOlderWindowsNote =
    "On this version of Windows, some Microsoft Store apps can't be chosen. You can choose any of "
    "them on "
    "Windows 11 version 24H2 or later.";
// A hint, not a refusal: validate_group_choice shows it beside a candidate whose path has a
// WindowsApps component.
constexpr std::string_view kStoreAppsMove =
    "Windows moves Microsoft Store apps to a new folder when they update, so you may need to add "
    "this app again "
    "after an update.";

constexpr std::string_view kPartOfWindows =
    "System is part of Windows itself, not an app, so it can't have a rule.";
constexpr std::string_view kServiceHostProgram =
    "Windows services run inside svchost.exe, so a rule here would cover all of them. Choose "
    "Windows service "
    "instead to pick just one.";
constexpr std::string_view kServiceHostFolder =
    "This folder holds svchost.exe, which runs most Windows services, so a rule here would cover "
    "all of them. "
    "Choose a folder inside it, or choose Windows service instead to pick one service.";
constexpr std::string_view kStoreFolder =
    "Microsoft Store apps live here, and Windows moves each one to a new folder when it updates, "
    "so a rule for "
    "this path would stop working. Choose Microsoft Store app instead.";
constexpr std::string_view kStoreParentFolder =
    "This folder holds every Microsoft Store app, so a rule here would override each of their own "
    "rules. Choose "
    "a folder inside it, or choose Microsoft Store app instead.";

// The kinds for which the path text counts. For the other two check_target_path_exists ignores
// whatever the path holds.
bool is_path_kind(MatchTypeWire kind) {
  return kind == MatchTypeWire::AppPath || kind == MatchTypeWire::FolderPath;
}

}  // namespace

// Gives the label, the short coverage and the longer detail of a kind. The flag matters to the
// Store app text alone, which gains the older Windows note when some of those apps can't be
// chosen.
CoverageLine coverage_line_for_kind(MatchTypeWire kind, bool every_store_app_choosable) {
  switch (kind) {
    case MatchTypeWire::AppPath:
      return {"App", "This app only. Apps it opens need their own rules.",
              "If you add Steam, a game you start from Steam still follows its own rules. To steer "
              "both, add each "
              "one, or add the folder they're installed in."};
    case MatchTypeWire::FolderPath:
      return {"Folder", "Every app in this folder and its subfolders",
              "Adding your Steam folder covers Steam and every game installed inside it, including "
              "games added "
              "later. An app outside the folder keeps its own rules, even when an app inside the "
              "folder opens it."};
    case MatchTypeWire::Service:
      return {"Windows service", "This service only",
              "Windows runs many services together inside shared svchost.exe processes. A rule for "
              "a service covers "
              "only that service's traffic; the other services in the same process keep their own "
              "rules."};
    // The Store app case leaves the switch for the code after it, so a value outside the
    // enumerators also ends there and every path returns something. The other switches over the
    // kind in this namespace do the same.
    case MatchTypeWire::PackagedApp:
      break;
  }
  CoverageLine line{"Microsoft Store app", "Includes its helper apps",
                    "Microsoft Store apps come from the Microsoft Store, and many come with "
                    "Windows, like Photos and Calculator. "
                    "Adding Mozilla Firefox also covers the helper apps Firefox runs in the "
                    "background, and keeps working when "
                    "it updates. A helper app you've added separately keeps its own rules. Some "
                    "apps in the Microsoft Store "
                    "install like ordinary programs, so they aren't in this list. Add those as an "
                    "App or a Folder instead."};
  // Appends in place to the detail already built, so the note follows the last sentence of the
  // same paragraph.
  if (!every_store_app_choosable)
    fmt::format_to(std::back_inserter(line.detail), " {}", kOlderWindowsNote);
  return line;
}

std::string target_prompt_text(MatchTypeWire kind) {
  switch (kind) {
    case MatchTypeWire::AppPath:
      return "Browse to the app's .exe file, or paste its full path.";
    case MatchTypeWire::FolderPath:
      return "Browse to the folder, or paste its full path.";
    case MatchTypeWire::Service:
      return "Pick the service whose traffic you want to steer.";
    case MatchTypeWire::PackagedApp:
      break;
  }
  return "Pick the app whose traffic you want to steer.";
}

// Serves twice: as the hint of validate_group_choice while there is no candidate, and as the error
// of check_new_group_target when the form is submitted without one.
std::string missing_selection_text(MatchTypeWire kind) {
  switch (kind) {
    case MatchTypeWire::AppPath:
      return "Select an app to continue.";
    case MatchTypeWire::FolderPath:
      return "Select a folder to continue.";
    case MatchTypeWire::Service:
      return "Select a Windows service to continue.";
    case MatchTypeWire::PackagedApp:
      break;
  }
  return "Select a Microsoft Store app to continue.";
}

// Returns the text to show, or nothing when the path passes or there is nothing to check. An empty
// path therefore yields no text, and callers must learn from the missing candidate that nothing
// was entered.
std::optional<std::string> check_target_path_exists(platform::Files& files, MatchTypeWire kind,
                                                    std::string_view path) {
  const std::string_view trimmed = text::trim(path);
  if (!is_path_kind(kind) || trimmed.empty()) return std::nullopt;
  // Drive-relative ("C:foo") and rooted paths without a drive depend on the current folder.
  if (!winpath::is_absolute(trimmed))
    return "Enter the full path, starting with the drive (C:\\...).";
  // Picks the message and, further down, the type test: for an app this is true, so a directory
  // compares equal and is refused; for a folder it is false, so a plain file compares equal and is
  // refused.
  const bool app = kind == MatchTypeWire::AppPath;
  const std::string missing = app ? "No app found at this path." : "No folder found at this path.";
  // What the path finally names, links followed; a link that cannot be followed fails
  // here, as an object that is still a link counts as neither a file nor a folder.
  // A device opens in any folder, so whatever file the folder holds by that name is not it.
  if (winpath::names_dos_device(trimmed)) return missing;
  // A stat that fails for whatever reason gives the same text as a path that isn't there; the
  // error itself is dropped.
  auto info = files.stat(trimmed);
  if (!info) return missing;
  // 3, 4.
  if (info->is_directory == app) return missing;
  // Only a regular file is a program: a pipe, socket or device is refused by the open.
  if (app)
    if (auto opened = files.open_shared_read(trimmed);
        !opened && opened.error().os_code() == win32::kBadFileType)
      return missing;
  // An app file that can't be opened for another reason, say because access is denied, still
  // passes, since only kBadFileType counts as missing.
  return std::nullopt;
}

// Refuses targets that a rule should not name even if they exist; the text returned is the reason.
// It doesn't report a missing path, which is left to check_target_path_exists, and a service or
// Store app passes straight through.
std::optional<std::string> check_target_path_refusal(const WindowsFolders& folders,
                                                     MatchTypeWire kind, std::string_view path,
                                                     bool every_store_app_choosable) {
  // The WindowsApps refusal tells the user to choose a Microsoft Store app instead, so it applies
  // only where every such app can be chosen. On older Windows the path is let through and may be
  // the one way to add the app.
  if (kind == MatchTypeWire::AppPath) {
    if (every_store_app_choosable && path_has_windows_apps_component(path))
      return std::string(kStoreFolder);
    // The whole trimmed text must match, in any ASCII case: " SYSTEM " is refused, while
    // "C:\Tools\system" goes on to the next tests.
    if (text::equals_ascii_ci(text::trim(path), "system")) return std::string(kPartOfWindows);
    if (is_svchost_path(path)) return std::string(kServiceHostProgram);
    // A link to it is refused as well: what the path finally names, as for a folder.
    const auto final = scope::app_path_scope(folders.files(), path);
    if (is_svchost_path(std::get<scope::AppPathScope>(final).path))
      return std::string(kServiceHostProgram);
    return std::nullopt;
  }
  if (kind == MatchTypeWire::FolderPath) {
    // Tested before the Store folders and whatever the Windows version, so a folder that meets
    // both tests gets the service host text.
    if (folder_holds_service_host(folders, path)) return std::string(kServiceHostFolder);
    if (every_store_app_choosable) {
      // A path with a WindowsApps component is tested before a folder that holds WindowsApps,
      // because the two texts give different advice: only the second suggests a folder inside it.
      if (path_has_windows_apps_component(path)) return std::string(kStoreFolder);
      if (folder_holds_windows_apps(folders, path)) return std::string(kStoreParentFolder);
    }
  }
  return std::nullopt;
}

// The note beside a service in the list. An indistinguishable service is one that
// resolve_group_choice turns down, and service_choice_of marks it as not targetable; one with its
// own process stays choosable, but the note names the services a rule would cover as well.
std::optional<std::string> shared_service_caveat(const ServiceEntry& service) {
  if (std::holds_alternative<windows_services::Indistinguishable>(service.identity))
    return "Shares its app with other services, so it can't be chosen";
  if (std::holds_alternative<windows_services::OwnProcess>(service.identity) &&
      !service.shares_program_with.empty())
    return "also covers " + join_display_names(service.shares_program_with);
  return std::nullopt;
}

// Builds the candidate from the one input that belongs to the kind and ignores the rest, so a path
// left over from an earlier choice does no harm. No candidate means nothing usable is chosen yet.
// The path is only trimmed here, not checked on disk: "  C:\Games " becomes the folder "C:\Games".
std::optional<GroupCandidate> resolve_group_choice(MatchTypeWire kind, std::string_view path,
                                                   const std::optional<ServiceEntry>& service,
                                                   const std::optional<PackageInfo>& package,
                                                   bool every_store_app_choosable) {
  const std::string trimmed(text::trim(path));
  switch (kind) {
    case MatchTypeWire::AppPath:
      if (trimmed.empty()) return std::nullopt;
      return AppPathChoice{trimmed};
    case MatchTypeWire::FolderPath:
      if (trimmed.empty()) return std::nullopt;
      return FolderPathChoice{trimmed};
    case MatchTypeWire::Service:
      // The same test that makes service_choice_of report a service as not targetable, so a name
      // sent for such a service is turned down here too.
      if (!service ||
          std::holds_alternative<windows_services::Indistinguishable>(service->identity))
        return std::nullopt;
      return *service;
    case MatchTypeWire::PackagedApp:
      break;
  }
  // Before 24H2 an app that runs with full trust cannot be told apart as a packaged app.
  if (!package || (!every_store_app_choosable && package->run_full_trust)) return std::nullopt;
  return *package;
}

// Reduces the candidate to what a rule stores: a service keeps its name and display name, without
// its running state or identity. The last std::get throws if the variant holds anything but a
// package, so a new kind of candidate needs its own branch before it.
rules::GroupMatchType group_choice_into_match_type(const GroupCandidate& candidate) {
  if (const auto* c = std::get_if<AppPathChoice>(&candidate)) return rules::AppPath{c->path};
  if (const auto* c = std::get_if<FolderPathChoice>(&candidate)) return rules::FolderPath{c->path};
  if (const auto* c = std::get_if<ServiceEntry>(&candidate))
    return rules::Service{c->name, c->display_name};
  const auto& package = std::get<PackageInfo>(candidate);
  return rules::PackagedApp{package.family_name, package.display_name};
}

// The true given with the first key marks it as the one with no comma before it. A key put in
// front of "chosen" has to take that argument over.
void append_group_choice_check(std::string& out, const GroupChoiceCheck& check) {
  namespace w = json::write;
  out += '{';
  w::key(out, "chosen", true);
  w::boolean(out, check.chosen);
  w::key(out, "ok");
  w::boolean(out, check.ok);
  w::key(out, "error");
  w::optional_text(out, check.error);
  w::key(out, "hint");
  w::text(out, check.hint);
  w::key(out, "coverage");
  append_coverage_line(out, check.coverage);
  out += '}';
}

// The values are matched to the fields of ServiceChoice by position, so the two must stay in the
// same order. Targetable is false exactly when the caveat says that the service can't be chosen.
ServiceChoice service_choice_of(const ServiceEntry& service) {
  return {service.name, service.display_name, service.running,
          !std::holds_alternative<windows_services::Indistinguishable>(service.identity),
          shared_service_caveat(service)};
}

void append_service_choice(std::string& out, const ServiceChoice& choice) {
  namespace w = json::write;
  out += '{';
  w::key(out, "name", true);
  w::text(out, choice.name);
  w::key(out, "displayName");
  w::text(out, choice.display_name);
  w::key(out, "running");
  w::boolean(out, choice.running);
  w::key(out, "targetable");
  w::boolean(out, choice.targetable);
  w::key(out, "caveat");
  w::optional_text(out, choice.caveat);
  out += '}';
}

// Hands out a copy, made under the lock, so callers can walk the list while another thread
// replaces it.
std::vector<ServiceEntry> ServicesCache::copy() const {
  std::lock_guard lock(mutex_);
  return services_;
}

// Takes the list by value, so a caller's copying is done before the lock is taken and only the
// move happens under it.
void ServicesCache::replace(std::vector<ServiceEntry> services) {
  std::lock_guard lock(mutex_);
  services_ = std::move(services);
}

// Enumerates the services and refreshes what depends on them. A failure is logged and gives an
// empty list, which also replaces the cached one, so callers can't tell it from a system without
// services.
std::vector<ServiceEntry> list_windows_services(const TargetContext& context) {
  std::vector<ServiceEntry> services;
  if (auto listed = windows_services::enumerate_services(context.services, context.environment))
    services = std::move(*listed);
  else
    log::warn(kDialogsLog, "Could not enumerate Windows services: {}", listed.error().chain());
  // The conflict search works from both the service list and its cache, so the cache is cleared
  // whenever the list is replaced. The list is copied into the service cache because it is
  // returned as well.
  context.services_cache.replace(services);
  clear_conflict_cache(context.conflicts);
  return services;
}

// Looks up the chosen names. The service is searched for whatever the kind, ignoring ASCII case,
// and the first match wins; the package is looked up only for a Store app. A name that isn't found
// leaves its field unset, which resolve_group_choice takes as nothing chosen.
GroupTarget resolve_group_target(const PackagedAppCache& packaged_apps, MatchTypeWire kind,
                                 std::span<const ServiceEntry> services,
                                 std::string_view service_name, std::string_view package_family) {
  GroupTarget target;
  for (const auto& s : services) {
    if (text::equals_ascii_ci(s.name, service_name)) {
      target.service = s;
      break;
    }
  }
  if (kind == MatchTypeWire::PackagedApp) target.package = packaged_apps.find(package_family);
  return target;
}

namespace {

// The conflict search holds the rules lock throughout; the conflict cache's lock is taken
// inside it.
std::optional<std::string> conflicts_under_rules_lock(const TargetContext& context,
                                                      const GroupCandidate& candidate,
                                                      std::span<const ServiceEntry> services) {
  // Both callers have the services and the candidate ready before this point, so the enumeration
  // doesn't run while the rules are locked. The returned text is built before the lock is
  // released.
  std::lock_guard rules_lock(context.rules.mutex);
  return find_group_conflicts(context.files, context.rules.config.rule_groups, candidate, services,
                              context.conflicts);
}

}  // namespace

// Checks the form as it stands and fills in every part of the answer, where check_new_group
// returns just one error. For a missing folder "C:\Games", chosen is true, ok is false, the error
// says that no folder was found and the hint is the usual prompt. For "Games" there is no path
// error, and the hint asks for the full path.
GroupChoiceCheck validate_group_choice(const TargetContext& context, MatchTypeWire kind,
                                       std::string_view path, std::string_view service_name,
                                       std::string_view package_family) {
  // The services of the last enumeration, or a first one.
  std::vector<ServiceEntry> services = context.services_cache.copy();
  // An empty cache means no enumeration yet or a failed one, so after a failure each call tries
  // again.
  if (services.empty()) services = list_windows_services(context);
  const GroupTarget target =
      resolve_group_target(context.packaged_apps, kind, services, service_name, package_family);
  const bool every_store_app_choosable = context.every_store_app_choosable();
  const auto candidate =
      resolve_group_choice(kind, path, target.service, target.package, every_store_app_choosable);
  // Conflicts come before the path check here, so a typed path that names another
  // group's target says so even before it exists.
  GroupChoiceCheck check;
  // The first error found stands: a refusal skips the conflict search, and either of them skips
  // the path check.
  check.error = check_target_path_refusal(context.folders, kind, path, every_store_app_choosable);
  if (!check.error && candidate)
    check.error = conflicts_under_rules_lock(context, *candidate, services);
  std::optional<std::string> path_text;
  if (!check.error) {
    path_text = check_target_path_exists(context.files, kind, path);
    // An empty path gives no path text, so without the candidate an untouched form would count as
    // valid.
    check.ok = !path_text && candidate;
    // A whole path that names nothing is the form's error; one without its drive yet is
    // still being typed, and gets a hint.
    if (path_text && winpath::is_absolute(text::trim(path)))
      check.error = std::exchange(path_text, std::nullopt);
  }
  // Set apart from the errors: a refused path such as svchost.exe still counts as chosen, though
  // it isn't ok.
  check.chosen = candidate.has_value();
  // A hint is filled in even when there is an error. Text about an incomplete path comes first,
  // then the missing selection; the move warning and the plain prompt are for a form that has a
  // candidate.
  if (path_text)
    check.hint = std::move(*path_text);
  else if (!candidate)
    check.hint = missing_selection_text(kind);
  else if (path_has_windows_apps_component(path))
    check.hint = std::string(kStoreAppsMove);
  else
    check.hint = target_prompt_text(kind);
  check.coverage = coverage_line_for_kind(kind, every_store_app_choosable);
  return check;
}

// The checks of a submitted group, apart from conflicts. The services are listed afresh, so one
// that has gone since the form was opened is no longer found and the choice is refused as missing.
// The same list is handed back for the conflict search, so that both steps work from one
// enumeration.
std::expected<NewGroupChoice, std::string> check_new_group_target(const TargetContext& context,
                                                                  MatchTypeWire kind,
                                                                  std::string_view path,
                                                                  std::string_view service_name,
                                                                  std::string_view package_family) {
  std::vector<ServiceEntry> services = list_windows_services(context);
  const GroupTarget target =
      resolve_group_target(context.packaged_apps, kind, services, service_name, package_family);
  const bool every_store_app_choosable = context.every_store_app_choosable();
  auto candidate =
      resolve_group_choice(kind, path, target.service, target.package, every_store_app_choosable);
  // Comes first because the path checks let an empty path through; after this a path kind is known
  // to have some text.
  if (!candidate) return std::unexpected(missing_selection_text(kind));
  if (auto refusal =
          check_target_path_refusal(context.folders, kind, path, every_store_app_choosable))
    return std::unexpected(std::move(*refusal));
  if (auto missing = check_target_path_exists(context.files, kind, path))
    return std::unexpected(std::move(*missing));
  return NewGroupChoice{std::move(*candidate), std::move(services)};
}

// Adds the conflict search to check_new_group_target and converts the candidate. Conflicts come
// last here, so a path that doesn't exist is reported as missing even if another group already
// names it, the reverse of validate_group_choice.
std::expected<rules::GroupMatchType, std::string> check_new_group(const TargetContext& context,
                                                                  MatchTypeWire kind,
                                                                  std::string_view path,
                                                                  std::string_view service_name,
                                                                  std::string_view package_family) {
  auto choice = check_new_group_target(context, kind, path, service_name, package_family);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (auto conflict = conflicts_under_rules_lock(context, choice->candidate, choice->services))
    return std::unexpected(std::move(*conflict));
  return group_choice_into_match_type(choice->candidate);
}

}  // namespace pivane::core
