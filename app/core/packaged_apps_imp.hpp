// The package manager's side of the installed packaged apps: reading packages and their
// facts through the port, each fact on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/package_info.hpp"
#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/package_manager.hpp"

namespace pivane::core::packaged_apps_imp {

inline constexpr std::string_view kLogTarget = "pivane::core::packaged_apps::imp";

// The current user's packages that have a Start-menu entry, in the manager's order; a
// package that cannot be read is logged and left out. Fails when the manager or its query
// does.
[[nodiscard]] Result<std::vector<PackageInfo>> list_packaged_apps(platform::PackageManager& manager,
                                                                  platform::Files& files);
// The first readable package of the family, with or without Start-menu entries.
[[nodiscard]] Result<std::optional<PackageInfo>> find_package_by_family(
    platform::PackageManager& manager, platform::Files& files, std::string_view family);
// None for framework and resource packages.
[[nodiscard]] Result<std::optional<PackageInfo>> read_package_info(platform::Package& package,
                                                                   platform::Files& files);
// "AppxManifest.xml" of the install folder; none when it cannot be read.
std::optional<std::string> read_appx_manifest(platform::Files& files,
                                              std::string_view install_path);
// The app user model id of the package's first Start-menu entry.
std::optional<std::string> first_app_user_model_id(platform::Package& package);

}  // namespace pivane::core::packaged_apps_imp
