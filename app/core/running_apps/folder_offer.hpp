// The folder a running program's group may cover instead of its program file, the path
// operations the rule-target checks share, and the Windows folders they test against.
#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/target_scope.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane::core {

struct FolderOffer {
  std::string path;  // a drive root ends in "\" ("D:\")
  std::string name;  // its last component, empty when it has none
  std::optional<std::string> refusal;
  bool preselected = false;
  std::optional<std::string> when_folder;
  std::optional<std::string> when_app;
  bool operator==(const FolderOffer&) const = default;
};

// {"path","name","refusal","preselected","whenFolder","whenApp"}, absent texts as null.
void append_folder_offer(std::string& out, const FolderOffer& offer);

// ---- Path texts. White space is Unicode white space; lower case is the full Unicode mapping.

// Trimmed, "\" as "/", no trailing "/", lower case.
std::string normalize_target_path(std::string_view path);
// Trimmed, "/" as "\", no trailing "\", lower case.
std::string normalize_folder_path(std::string_view path);
// The parent of the trimmed path by Windows path rules ("C:\app.exe" gives "C:"), without
// trailing "\"; none for a root, a bare name or an empty result.
std::optional<std::string> parent_folder_text(std::string_view path);
// Trimmed, "/" as "\", no trailing "\", split at every "\" with empty components kept (a UNC
// path starts with two).
std::vector<std::string> split_path_components(std::string_view path);
// `path` is `folder` or lies inside it, both normalised as folders; never inside an empty folder.
bool folder_contains_path(std::string_view path, std::string_view folder);
// The same for texts normalised as folders already.
bool folder_key_contains(std::string_view path_key, std::string_view folder_key);
bool path_has_windows_apps_component(std::string_view path);
bool is_svchost_path(std::string_view path);
// "", "a", "a and b", "a, b and c", "a and 3 more".
std::string join_display_names(std::span<const std::string> names);

// The Windows folders the offers and target checks test against, each worked out once on
// first use from the environment (later changes of it are not seen) and then read without
// locking. One per process, shared by the listing worker and the UI thread.
class WindowsFolders {
 public:
  WindowsFolders(const platform::Environment& environment, platform::Files& files)
      : environment_(environment), files_(files) {}

  // The roots below which an app's own folder usually lies, longest first.
  const std::vector<std::string>& well_known_folders() const;
  // The program scopes of svchost.exe in System32 and SysWOW64.
  const std::vector<scope::TargetScope>& service_host_scopes() const;
  // The folder scope of the WindowsApps folder under the program-files folder.
  const scope::TargetScope& windows_apps_scope() const;
  platform::Files& files() const { return files_; }

 private:
  const platform::Environment& environment_;
  platform::Files& files_;
  mutable std::once_flag well_known_once_;
  mutable std::vector<std::string> well_known_;
  mutable std::once_flag service_hosts_once_;
  mutable std::vector<scope::TargetScope> service_hosts_;
  mutable std::once_flag windows_apps_once_;
  mutable scope::TargetScope windows_apps_;
};

// The folder holds System32's or SysWOW64's svchost.exe (so also C:\Windows and C:\).
bool folder_holds_service_host(const WindowsFolders& folders, std::string_view folder);
// The folder strictly contains the WindowsApps folder.
bool folder_holds_windows_apps(const WindowsFolders& folders, std::string_view folder);

// A program of the listing, with its path normalised once for all the offers of the listing.
struct RunningProgram {
  RunningProgram(std::string path_in, std::string name_in)
      : path(std::move(path_in)), name(std::move(name_in)), key(normalize_folder_path(path)) {}
  std::string path;
  std::string name;
  std::string key;  // normalize_folder_path(path)
};

// The folder to offer for a program entry of the running-app list: `related_paths` are the
// image paths of its processes' parents and children, `running` every program entry of the
// same listing. None when the program path has no parent.
std::optional<FolderOffer> offer_folder_rule(const WindowsFolders& folders,
                                             std::string_view program_path,
                                             std::string_view app_name,
                                             std::span<const std::string> related_paths,
                                             std::span<const RunningProgram> running,
                                             bool every_store_app_choosable);

}  // namespace pivane::core
