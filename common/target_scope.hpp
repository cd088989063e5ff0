// The comparison key of a rule group's member (a program, a folder, a service, a package), the
// relation of two keys, and the real on-disk paths the keys rest on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/windows_services.hpp"
#include "platform/files.hpp"

namespace pivane::scope {

struct AllOtherAppsScope {
  bool operator==(const AllOtherAppsScope&) const = default;
};
struct AppPathScope {
  std::string path;  // normalised
  bool operator==(const AppPathScope&) const = default;
};
struct FolderPathScope {
  std::string path;  // normalised, ending in "/"
  bool operator==(const FolderPathScope&) const = default;
};
struct ServiceScope {
  std::string name;
  std::optional<std::string> path;  // normalised program path, when known
  bool operator==(const ServiceScope&) const = default;
};
struct PackagedAppScope {
  std::string family_name;
  bool operator==(const PackagedAppScope&) const = default;
};
using TargetScope =
    std::variant<AllOtherAppsScope, AppPathScope, FolderPathScope, ServiceScope, PackagedAppScope>;

enum class ScopeRelation { Same, Contains, ContainedBy, Unrelated };

// A drive path ("C:\..."), or the verbatim form of one ("\\?\C:\...").
bool is_local_drive_path(std::string_view path);
// The real path of a file or folder on a local drive: "C:\..." (or "\\server\..." for a
// share the system reports), or with `nt_form` the device form. Paths that are not on a local
// drive (UNC, device and pipe paths) are refused without being opened, so the service never
// reaches another machine or device through a path a user wrote into the rules.
[[nodiscard]] Result<std::string> final_path_of(platform::Files& files, std::string_view path,
                                                bool nt_form);
// The final path (or, failing that, the trimmed text) with "/" separators, no trailing "/",
// ASCII letters lower-cased.
std::string normalise_app_path(platform::Files& files, std::string_view path);
TargetScope app_path_scope(platform::Files& files, std::string_view path);
TargetScope folder_scope(platform::Files& files, std::string_view path);
TargetScope service_scope(platform::Files& files, std::string_view name,
                          const std::optional<windows_services::ServiceConfig>& config);
ScopeRelation compare_scopes(const TargetScope& a, const TargetScope& b);
// Every pair (i, j), i < j, of the scopes given whose relation is not Unrelated, ordered by i
// then j, as comparing each with every later one finds them, but through indexes of their
// names and paths, so a long list costs near its length rather than its square. None stands
// for a group without a scope.
std::vector<std::pair<std::size_t, std::size_t>> related_pairs(
    const std::vector<std::optional<TargetScope>>& scopes);

}  // namespace pivane::scope
