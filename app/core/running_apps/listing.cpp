/*
 * Turns a snapshot of processes and services into sorted entries, folds each listing into a
 * remembered list and writes the resulting rows as JSON. Data runs from build_running_app_list,
 * which groups processes by package family or program path, to
 * RememberedRunningApps::merge_into_rows, which merges and converts under its lock, and then to
 * append_running_app_row. The entry key ties listings together: the merge matches on it, so its
 * form must not vary between listings. A caveat makes a row unavailable, and compare_running_apps
 * orders both the fresh entries and the remembered list.
 */
#include "app/core/running_apps/listing.hpp"

#include <algorithm>
#include <map>

#include "app/core/dialogs.hpp"
#include "common/json_write.hpp"
#include "common/overloaded.hpp"
#include "common/text.hpp"

namespace pivane::core {

namespace write = json::write;

std::string_view app_section_name(AppSection section) {
  switch (section) {
    case AppSection::Open:
      return "open";
    case AppSection::Background:
      return "background";
    case AppSection::Services:
      return "services";
    case AppSection::PartOfWindows:
      return "partOfWindows";
  }
  // The switch has no default, so a value outside the enumerators, possible through a cast, ends
  // here and reads as open.
  return "open";
}

std::string_view target_kind_name(TargetKind kind) {
  switch (kind) {
    case TargetKind::AppPath:
      return "appPath";
    case TargetKind::PackagedApp:
      return "packagedApp";
    case TargetKind::Service:
      return "service";
  }
  return "appPath";
}

// Appends to out without clearing it. Only the first key passes true, being the member with no
// comma before it; a member put ahead of it must take that flag over.
void append_running_app_row(std::string& out, const RunningAppRow& row) {
  out += '{';
  write::key(out, "key", true);
  write::text(out, row.key);
  write::key(out, "section");
  write::text(out, app_section_name(row.section));
  write::key(out, "name");
  write::text(out, row.name);
  write::key(out, "detail");
  write::text(out, row.detail);
  write::key(out, "closed");
  write::boolean(out, row.closed);
  write::key(out, "available");
  write::boolean(out, row.available);
  write::key(out, "target");
  write::text(out, target_kind_name(row.target));
  write::key(out, "value");
  write::text(out, row.value);
  write::key(out, "folder");
  if (row.folder)
    append_folder_offer(out, *row.folder);
  else
    out += "null";
  write::key(out, "iconKey");
  write::optional_text(out, row.icon_key);
  out += '}';
}

// " C:/Apps/Tool.exe " becomes "c:\apps\tool.exe". Nothing is resolved on disk, so two different
// routes to one file stay two keys.
std::string normalize_app_key(std::string_view path) {
  std::string key(text::trim(path));
  std::replace(key.begin(), key.end(), '/', '\\');
  return text::to_lower_full(key);
}

// Gives equal only when section, service or not, name and key all tie; the other fields are not
// looked at, so equal here is weaker than operator==. The service step matters in PartOfWindows,
// the section where programs and services can meet.
std::strong_ordering compare_running_apps(const RunningAppEntry& a, const RunningAppEntry& b) {
  if (auto c = a.section <=> b.section; c != 0) return c;
  const bool a_service = a.kind == TargetKind::Service, b_service = b.kind == TargetKind::Service;
  if (a_service != b_service)
    return a_service ? std::strong_ordering::greater : std::strong_ordering::less;
  // compare_names_ci is a less-than test, so it is asked both ways. Two programs named "Tool" pass
  // both and are ordered by key: "program:c:\a\tool.exe" before "program:c:\b\tool.exe".
  if (text::compare_names_ci(a.name, b.name)) return std::strong_ordering::less;
  if (text::compare_names_ci(b.name, a.name)) return std::strong_ordering::greater;
  const int c = a.key.compare(b.key);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

std::vector<RememberedApp> merge_remembered_apps(std::vector<RememberedApp>& remembered,
                                                 std::vector<RunningAppEntry> fresh,
                                                 bool start_over) {
  // Clearing first makes each fresh entry a new one below, so sections are assigned anew and gone
  // apps disappear.
  if (start_over) remembered.clear();
  // A later duplicate key replaces an earlier one.
  std::map<std::string, RunningAppEntry> by_key;
  for (auto& entry : fresh) by_key.insert_or_assign(entry.key, std::move(entry));
  // An app keeps the section it first appeared in until the next start over.
  for (auto& app : remembered) {
    auto seen = by_key.find(app.entry.key);
    if (seen == by_key.end()) {
      // The entry keeps its last known content, so the row can still be shown and chosen after the
      // app has ended.
      app.gone = true;
      continue;
    }
    // Saved before the assignment overwrites it. An app first listed in Background that later
    // opens a window arrives as Open but stays in Background, so its row does not jump.
    const AppSection section = app.entry.section;
    app.entry = std::move(seen->second);
    app.entry.section = section;
    app.gone = false;
    // What is left in by_key after this loop is taken as new; without the erase, a known app would
    // be added a second time.
    by_key.erase(seen);
  }
  for (auto& [key, entry] : by_key) remembered.push_back({std::move(entry), false});
  // Runs after the kept sections are restored, and is needed even when no app is new, because
  // fresh content can change a name.
  std::stable_sort(remembered.begin(), remembered.end(),
                   [](const RememberedApp& a, const RememberedApp& b) {
                     return compare_running_apps(a.entry, b.entry) < 0;
                   });
  return remembered;
}

// A caveat wins over the closed text, and that over the entry's own detail. Being gone does not
// affect available: a closed app without a caveat can still be chosen.
RunningAppRow running_app_row_from_entry(const RememberedApp& app) {
  const auto& e = app.entry;
  return {.key = e.key,
          .section = e.section,
          .name = e.name,
          .detail = e.caveat   ? *e.caveat
                    : app.gone ? std::string("No longer running")
                               : e.detail,
          .closed = app.gone,
          .available = !e.caveat,
          .target = e.kind,
          .value = e.value,
          .folder = e.folder,
          .icon_key = e.icon_key};
}

namespace {

constexpr std::string_view kAlreadyAdded = "Already added";

// A path without a separator comes back whole, and one that ends in a separator gives an empty
// view. The result points into the argument, so callers copy it into a string.
std::string_view last_segment(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The first process of the group that shows a window, if any.
const ProcessRecord* first_windowed(const std::vector<ProcessRecord>& group,
                                    const std::unordered_set<std::uint32_t>& window_pids) {
  auto found = std::ranges::find_if(
      group, [&](const ProcessRecord& p) { return window_pids.contains(p.pid); });
  return found == group.end() ? nullptr : &*found;
}

// Needs a non-empty group whose first process has a family. The group's families may differ in
// case; the first one's spelling goes into the value and the icon key.
RunningAppEntry package_entry(const std::vector<ProcessRecord>& group,
                              const MachineSnapshot& machine, const ListingContext& context) {
  const std::string& family = *group.front().package_family;
  auto package = context.packages.find_packaged_app_cached(context.packaged_cache, family);
  const ProcessRecord* shown = first_windowed(group, machine.window_pids);
  RunningAppEntry entry;
  // A window outranks the signature, so a system-signed package that shows one is listed under
  // Open.
  if (shown)
    entry.section = AppSection::Open;
  else if (package && package->system_signed)
    entry.section = AppSection::PartOfWindows;
  else
    entry.section = AppSection::Background;
  // Without package facts the name is the family up to its first underscore: "Some.App_abc123"
  // gives "Some.App". A family with no underscore is used whole.
  entry.name = package ? package->display_name : family.substr(0, family.find('_'));
  if (package && !context.packages.is_windows_24h2_or_later() && package->run_full_trust) {
    // Before 24H2 such a package can only be targeted through its program file.
    const ProcessRecord& process = shown ? *shown : group.front();
    // Only the target changes to a path here. The key below is still the "package:" one, while
    // covered_by_groups goes by kind and so compares this entry as a program.
    entry.kind = TargetKind::AppPath;
    entry.value = process.path;
    entry.detail = std::string(last_segment(process.path));
  } else {
    entry.kind = TargetKind::PackagedApp;
    entry.value = family;
    entry.detail = "Microsoft Store app";
  }
  entry.key = "package:" + text::to_lower_full(family);
  entry.icon_key = "package:" + family;
  return entry;
}

// Needs a non-empty group. Its paths share one normalized key, and the first one's spelling is
// shown and used as the target.
RunningAppEntry program_entry(const std::vector<ProcessRecord>& group,
                              const MachineSnapshot& machine, const ListingContext& context) {
  const std::string& path = group.front().path;
  RunningAppEntry entry;
  // Whether the file is part of Windows is asked only for a group without a window, since a window
  // settles the section.
  if (first_windowed(group, machine.window_pids))
    entry.section = AppSection::Open;
  else if (context.exe_facts.is_part_of_windows(path))
    entry.section = AppSection::PartOfWindows;
  else
    entry.section = AppSection::Background;
  entry.name = context.exe_facts.derive_exe_display_name(path);
  entry.detail = std::string(last_segment(path));
  entry.value = path;
  entry.kind = TargetKind::AppPath;
  // The prefix keeps programs, packages and services from colliding in the one remembered list.
  entry.key = "program:" + normalize_app_key(path);
  entry.icon_key = "program:" + path;
  return entry;
}

// Gives none for a stopped service and for one whose program lies in the app's folder. A service
// with no known program path cannot be matched to that folder, so it is kept and counted as part
// of Windows.
std::optional<RunningAppEntry> service_entry(const windows_services::ServiceEntry& service,
                                             const ListingContext& context) {
  if (!service.running) return std::nullopt;
  // The system's own service.
  if (service.program_path && is_in_app_folder(context.app_folder, *service.program_path))
    return std::nullopt;
  RunningAppEntry entry;
  entry.section =
      !service.program_path || context.exe_facts.is_part_of_windows(*service.program_path)
          ? AppSection::PartOfWindows
          : AppSection::Services;
  entry.name = service.display_name;
  // The service name, not the display name, is the value, because rule groups are matched against
  // it.
  entry.value = service.name;
  entry.key = "service:" + text::to_lower_full(service.name);
  entry.kind = TargetKind::Service;
  // A service that cannot be told apart gets the sharing text as its caveat; any other the
  // "also covers" text, if any, as its detail.
  auto caveat = shared_service_caveat(service);
  if (std::holds_alternative<windows_services::Indistinguishable>(service.identity)) {
    entry.caveat = std::move(caveat);
    entry.detail = service.name;
  } else {
    entry.detail = caveat.value_or(service.name);
  }
  return entry;
}

bool covered_by_groups(const RunningAppEntry& entry, const std::vector<rules::RuleGroup>& groups) {
  return std::ranges::any_of(groups, [&](const rules::RuleGroup& group) {
    switch (entry.kind) {
      case TargetKind::PackagedApp: {
        // Families are compared directly because rule_target_matches_app would try to derive one
        // from a path, and this entry's value is not a path. A folder rule therefore does not mark
        // a packaged-app entry.
        const auto* app = std::get_if<rules::PackagedApp>(&group.group_match_type);
        return app && text::equals_ascii_ci(app->family_name, entry.value);
      }
      case TargetKind::AppPath:
        return rule_target_matches_app(group, entry.value, std::nullopt);
      case TargetKind::Service:
        // With a service name given, only a Service target can match, so the path is left empty.
        return rule_target_matches_app(group, "", entry.value);
    }
    return false;
  });
}

}  // namespace

// The presence of service_name picks the mode: with it, only Service targets can match; without
// it, only path, folder and package targets can.
bool rule_target_matches_app(const rules::RuleGroup& group, std::string_view app_path,
                             const std::optional<std::string>& service_name) {
  return std::visit(Overloaded{
                        [](const rules::AllOtherApps&) { return false; },
                        [&](const rules::AppPath& target) {
                          if (service_name) return false;
                          auto app = normalize_target_path(app_path);
                          // The empty check keeps an unusable app path from equalling a target
                          // path that also normalizes to nothing.
                          return !app.empty() && app == normalize_target_path(target.path);
                        },
                        [&](const rules::FolderPath& target) {
                          return !service_name && folder_contains_path(app_path, target.path);
                        },
                        [&](const rules::Service& target) {
                          return service_name && text::equals_ascii_ci(*service_name, target.name);
                        },
                        [&](const rules::PackagedApp& target) {
                          if (service_name) return false;
                          auto family = package_family_from_path(app_path);
                          return family && text::equals_ascii_ci(*family, target.family_name);
                        },
                    },
                    group.group_match_type);
}

std::vector<RunningAppEntry> build_running_app_list(const MachineSnapshot& machine,
                                                    const std::vector<rules::RuleGroup>& groups,
                                                    const ListingContext& context) {
  // Built from the full list, before any process is skipped, so that a skipped parent is still
  // found when ancestry is followed.
  const auto tree = build_process_tree(machine.processes);
  std::map<std::string, std::vector<ProcessRecord>> packages;
  std::map<std::string, std::vector<ProcessRecord>> programs;
  for (const auto& process : machine.processes) {
    if (is_svchost_path(process.path)) continue;
    // Drops the app's own processes and also those whose ancestry leads back to its folder.
    if (launched_from_app_folder(tree, process, context.app_folder)) continue;
    if (process.package_family)
      packages[text::to_lower_full(*process.package_family)].push_back(process);
    else
      programs[normalize_app_key(process.path)].push_back(process);
  }
  std::vector<RunningAppEntry> entries;
  for (const auto& [key, group] : packages)
    entries.push_back(package_entry(group, machine, context));

  // Programs follow the packages in one block. With three packages this is 3, and program group 0
  // belongs to entries[3].
  const auto first_program = entries.size();
  std::vector<const std::vector<ProcessRecord>*> program_groups;
  for (const auto& [key, group] : programs) {
    entries.push_back(program_entry(group, machine, context));
    // The pointers stay valid because the map is not changed after the grouping loop.
    program_groups.push_back(&group);
  }
  // Filled completely before the next loop, as each folder offer is weighed against all running
  // programs.
  std::vector<RunningProgram> running;
  for (auto i = first_program; i < entries.size(); ++i)
    running.push_back({entries[i].value, entries[i].name});
  const bool every_store_app = context.packages.is_windows_24h2_or_later();
  for (std::size_t i = 0; i < program_groups.size(); ++i) {
    auto& entry = entries[first_program + i];
    auto related = related_process_paths(tree, *program_groups[i]);
    entry.folder = offer_folder_rule(context.folders, entry.value, entry.name, related, running,
                                     every_store_app);
  }
  // Services must be added after the loops above, which treat everything from first_program to the
  // end as programs.
  for (const auto& service : machine.services)
    if (auto entry = service_entry(service, context)) entries.push_back(std::move(*entry));

  // An entry that already has a caveat keeps it, so the text about a shared service is not
  // replaced.
  if (!groups.empty())
    for (auto& entry : entries)
      if (!entry.caveat && covered_by_groups(entry, groups))
        entry.caveat = std::string(kAlreadyAdded);
  // Must come last, since the steps above find programs by position.
  std::ranges::sort(entries,
                    [](const auto& a, const auto& b) { return compare_running_apps(a, b) < 0; });
  return entries;
}

// Takes over fresh. The list returned by the merge is a second copy and is dropped; the rows are
// made from apps_ under the same lock, so they reflect this merge.
std::vector<RunningAppRow> RememberedRunningApps::merge_into_rows(
    std::vector<RunningAppEntry> fresh, bool start_over) {
  std::vector<RunningAppRow> rows;
  std::lock_guard lock(mutex_);
  (void)merge_remembered_apps(apps_, std::move(fresh), start_over);
  rows.reserve(apps_.size());
  for (const auto& app : apps_) rows.push_back(running_app_row_from_entry(app));
  return rows;
}

// The returned copy is complete before the lock is released, so a merge on another thread cannot
// change it midway.
std::vector<RememberedApp> RememberedRunningApps::copy() const {
  std::lock_guard lock(mutex_);
  return apps_;
}

}  // namespace pivane::core
