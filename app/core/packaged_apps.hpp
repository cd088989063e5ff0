// The installed packaged apps a rule group can target: the current user's listing, lookups
// by family, the package behind an exe under a "WindowsApps" folder, and whether this
// Windows build can target full-trust packaged apps.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/fact_cache.hpp"
#include "app/core/package_info.hpp"
#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/os_version.hpp"
#include "platform/package_manager.hpp"

namespace pivane::core {

inline constexpr std::string_view kPackagedAppsLogTarget = "pivane::core::packaged_apps";
inline constexpr std::string_view kNeeds24H2Caveat = "Needs Windows 11 24H2 or later";
// The first build that can target packaged apps declaring runFullTrust.
inline constexpr std::uint32_t kWindows24H2Build = 26100;

// One installed packaged app as the page offers it.
struct PackagedAppChoice {
  std::string family_name;
  std::string display_name;
  std::string publisher;
  bool targetable = true;
  std::optional<std::string> caveat;
  bool operator==(const PackagedAppChoice&) const = default;
};

// {"familyName","displayName","publisher","targetable","caveat"}, compact.
void append_packaged_app_choice(std::string& out, const PackagedAppChoice& choice);

// A package declaring runFullTrust cannot be targeted before 24H2.
std::vector<PackagedAppChoice> mark_unchoosable_packaged_apps(
    const std::vector<PackageInfo>& packages, bool windows_24h2_or_later);

// "Name_publisherid" of an exe in a "...\WindowsApps\Name_version_arch_resource_publisherid\"
// folder; none for any other path.
std::optional<std::string> package_family_from_path(std::string_view path);

// The manifest holds Name="runFullTrust" (case-sensitive, any namespace prefix).
bool manifest_declares_run_full_trust(std::string_view manifest);

// Sorted by the Unicode lower case of the display name, stable.
void sort_by_display_name(std::vector<PackageInfo>& packages);

// One per process: the ports, the names shown for packages behind exe paths, and the
// Windows build flag. Every method may be called from any thread.
class PackagedApps {
 public:
  PackagedApps(platform::PackageManager& manager, platform::OsVersion& os_version,
               platform::Files& files)
      : manager_(manager), os_version_(os_version), files_(files) {}
  PackagedApps(const PackagedApps&) = delete;
  PackagedApps& operator=(const PackagedApps&) = delete;

  // The installed apps, plus the seeded family when the listing lacks it but the manager
  // finds it. A listing that succeeds replaces the cache's content; one that fails leaves
  // the cache with its last good listing (and answers without the unlisted apps).
  std::vector<PackageInfo> build_packaged_app_list(PackagedAppCache& cache,
                                                   std::optional<std::string_view> seeded);
  // From the cache, else looked up and appended; a family not installed is not stored.
  std::optional<PackageInfo> find_packaged_app_cached(PackagedAppCache& cache,
                                                      std::string_view family);
  // Uncached; a failure is logged and counts as not installed.
  std::optional<PackageInfo> look_up_packaged_app(std::string_view family);
  // The name shown for the packaged app behind an exe path, remembered per family.
  std::optional<std::string> packaged_app_for_path(std::string_view path);
  // Computed once per process; a failing version query counts as an older build.
  bool is_windows_24h2_or_later();
  // Sorted; a failure is logged and gives an empty list.
  std::vector<PackageInfo> list_installed_packages_logged();

 private:
  // Sorted; none after logging a failure.
  std::optional<std::vector<PackageInfo>> listing_or_logged();

  platform::PackageManager& manager_;
  platform::OsVersion& os_version_;
  platform::Files& files_;

  // ASCII-lower-cased family -> the name shown; never pruned.
  FactCache<std::string> names_;

  std::once_flag build_once_;
  bool windows_24h2_or_later_ = false;
};

}  // namespace pivane::core
