// The entries of the running-app list, the list remembered across the listings of one
// add-app dialog, and the page's rows made from it.
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unordered_set>

#include "app/core/exe_metadata.hpp"
#include "app/core/package_info.hpp"
#include "app/core/packaged_apps.hpp"
#include "app/core/running_apps/folder_offer.hpp"
#include "app/core/running_apps/processes.hpp"
#include "common/rules/model.hpp"
#include "common/windows_services.hpp"

namespace pivane::core {

// In sort order.
enum class AppSection { Open = 0, Background = 1, Services = 2, PartOfWindows = 3 };
// "open", "background", "services", "partOfWindows"
std::string_view app_section_name(AppSection section);

enum class TargetKind { AppPath = 0, PackagedApp = 1, Service = 2 };
// "appPath", "packagedApp", "service"
std::string_view target_kind_name(TargetKind kind);

struct RunningAppEntry {
  std::string key;  // unique within one listing
  std::string name;
  std::string detail;
  std::string value;                  // what the target is made from
  std::optional<std::string> caveat;  // an entry with one cannot be chosen
  std::optional<FolderOffer> folder;  // programs only
  std::optional<std::string> icon_key;
  TargetKind kind = TargetKind::AppPath;
  AppSection section = AppSection::Open;
  bool operator==(const RunningAppEntry&) const = default;
};

struct RememberedApp {
  RunningAppEntry entry;
  bool gone = false;  // not seen in the latest listing
  bool operator==(const RememberedApp&) const = default;
};

struct RunningAppRow {
  std::string key;
  AppSection section = AppSection::Open;
  std::string name;
  std::string detail;
  bool closed = false;
  bool available = false;
  TargetKind target = TargetKind::AppPath;
  std::string value;
  std::optional<FolderOffer> folder;
  std::optional<std::string> icon_key;
  bool operator==(const RunningAppRow&) const = default;
};

// {"key","section","name","detail","closed","available","target","value","folder","iconKey"},
// absent values as null.
void append_running_app_row(std::string& out, const RunningAppRow& row);

// White space trimmed at both ends, '/' turned into '\', Unicode lower case.
std::string normalize_app_key(std::string_view path);

// Section, then programs and packaged apps before services, then the lower-case name as
// bytes, then the key as bytes.
std::strong_ordering compare_running_apps(const RunningAppEntry& a, const RunningAppEntry& b);

// Merges a listing's fresh entries into the remembered ones (emptied first on a start over):
// a remembered app seen again takes its fresh content but keeps its section, one not seen is
// gone, a new one is added; sorted. Returns a copy of the new remembered list.
std::vector<RememberedApp> merge_remembered_apps(std::vector<RememberedApp>& remembered,
                                                 std::vector<RunningAppEntry> fresh,
                                                 bool start_over);

RunningAppRow running_app_row_from_entry(const RememberedApp& app);

// The apps listed since the last start over, shared by the controller that owns it and the
// listing workers. The lock is held for one merge and the rows made from it, so two listings
// that overlap merge one after the other.
class RememberedRunningApps {
 public:
  std::vector<RunningAppRow> merge_into_rows(std::vector<RunningAppEntry> fresh, bool start_over);
  std::vector<RememberedApp> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RememberedApp> apps_;
};

// What one listing works on.
struct MachineSnapshot {
  std::vector<ProcessRecord> processes;
  std::vector<windows_services::ServiceEntry> services;
  std::unordered_set<std::uint32_t> window_pids;
};

// Where the app itself lives, and the per-process facts a listing reads.
struct ListingContext {
  std::optional<std::string> app_folder;  // none: nothing is dropped as the app's own
  PackagedAppCache& packaged_cache;
  PackagedApps& packages;
  ExeFacts& exe_facts;
  const WindowsFolders& folders;
};

// Whether the group's target covers a program (no service name) or a service (the app path
// is then ignored).
bool rule_target_matches_app(const rules::RuleGroup& group, std::string_view app_path,
                             const std::optional<std::string>& service_name);

// One entry per program file, per packaged app and per running service, sorted; those that
// a group already covers are marked "Already added".
std::vector<RunningAppEntry> build_running_app_list(const MachineSnapshot& machine,
                                                    const std::vector<rules::RuleGroup>& groups,
                                                    const ListingContext& context);

}  // namespace pivane::core
