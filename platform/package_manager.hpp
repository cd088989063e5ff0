// The Windows Runtime package manager (Windows.Management.Deployment.PackageManager) for the
// current user: the installed packages and their facts, each read on its own and each able to
// fail with the HRESULT Windows gives. Texts are UTF-16 as Windows keeps them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::platform {

inline constexpr std::uint32_t kPackageSignatureSystem = 4;  // PackageSignatureKind.System

// One entry of Package.GetAppListEntries (a Start-menu entry).
class AppListEntry {
 public:
  virtual ~AppListEntry() = default;
  virtual std::expected<std::u16string, std::uint32_t> app_user_model_id() = 0;
};

class Package {
 public:
  virtual ~Package() = default;
  virtual std::expected<bool, std::uint32_t> is_framework() = 0;
  virtual std::expected<bool, std::uint32_t> is_resource_package() = 0;
  // Package.Id: its FamilyName and Name; each fails on its own, and both fail when the id
  // cannot be read.
  virtual std::expected<std::u16string, std::uint32_t> id_family_name() = 0;
  virtual std::expected<std::u16string, std::uint32_t> id_name() = 0;
  virtual std::expected<std::u16string, std::uint32_t> display_name() = 0;
  virtual std::expected<std::u16string, std::uint32_t> publisher_display_name() = 0;
  // The install folder (Package.InstalledLocation's path), a Windows path.
  virtual std::expected<std::u16string, std::uint32_t> installed_path() = 0;
  // PackageSignatureKind: 0 none, 1 developer, 2 enterprise, 3 store, 4 system.
  virtual std::expected<std::uint32_t, std::uint32_t> signature_kind() = 0;
  virtual std::expected<std::vector<std::unique_ptr<AppListEntry>>, std::uint32_t>
  app_list_entries() = 0;
};

class PackageManager {
 public:
  virtual ~PackageManager() = default;
  // Creates the manager, then FindPackagesByUserSecurityId with the empty id: the current
  // user's packages in the manager's order.
  virtual std::expected<std::vector<std::unique_ptr<Package>>, std::uint32_t>
  packages_for_user() = 0;
  // The same with FindPackagesByUserSecurityIdPackageFamilyName.
  virtual std::expected<std::vector<std::unique_ptr<Package>>, std::uint32_t>
  packages_for_user_in_family(std::u16string_view family_name) = 0;
};

}  // namespace pivane::platform
