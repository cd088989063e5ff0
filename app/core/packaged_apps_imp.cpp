/*
 * Reads packages through the manager's port and turns each into a PackageInfo, with
 * read_package_info as the step shared by listing and family lookup. Its result has three
 * outcomes: an error, none for a package that is no app, or the filled facts. The listing skips a
 * package on either of the first two, while the lookup stops at an error and moves on at a none.
 * Facts that only describe a package fall back to a default instead of failing it.
 */
#include "app/core/packaged_apps_imp.hpp"

#include <fmt/format.h>

#include "app/core/packaged_apps.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::core::packaged_apps_imp {
namespace {

// A manifest is a few kilobytes; this bound only keeps a planted giant out of memory.
constexpr std::uint64_t kLargestManifest = 4 * 1024 * 1024;

// The width of ten includes the "0x", so the code is zero-padded to eight hex digits: 5 prints as
// 0x00000005.
Error package_error(std::string_view what, std::uint32_t hresult) {
  return Error(fmt::format("{} failed (HRESULT {:#010x})", what, hresult));
}

template <class T>
std::optional<T> value_or_none(std::expected<T, std::uint32_t> answer) {
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::optional<std::string> text_or_none(std::expected<std::u16string, std::uint32_t> answer) {
  if (!answer) return std::nullopt;
  return text::from_utf16_lossy(*answer);
}

}  // namespace

Result<std::vector<PackageInfo>> list_packaged_apps(platform::PackageManager& manager,
                                                    platform::Files& files) {
  // The manager and its query for the current user.
  auto packages = manager.packages_for_user();
  if (!packages)
    return fail(package_error("finding the current user's packages", packages.error()));
  std::vector<PackageInfo> out;
  for (auto& package : *packages) {
    // Only packages with a Start-menu entry are listed.
    auto entries = package->app_list_entries();
    // A failure to read the entries is treated like having none, so such a package is left out
    // without a log line.
    if (!entries || entries->empty()) continue;
    auto info = read_package_info(*package, files);
    if (!info) {
      log::debug(kLogTarget, "Skipping a package that can't be read: {}", info.error().chain());
      continue;
    }
    // The outer value was checked above; the inner one is empty for a framework or resource
    // package, which is dropped silently.
    if (*info) out.push_back(std::move(**info));
  }
  return out;
}

Result<std::optional<PackageInfo>> find_package_by_family(platform::PackageManager& manager,
                                                          platform::Files& files,
                                                          std::string_view family) {
  auto packages = manager.packages_for_user_in_family(text::to_utf16(family));
  if (!packages) return fail(package_error("finding the packages of the family", packages.error()));
  for (auto& package : *packages) {
    auto info = read_package_info(*package, files);
    // An unreadable package ends the search with its error, whereas the listing goes on to the
    // next package.
    if (!info) return fail(std::move(info.error()));
    if (*info) return info;
  }
  // Reached when the family has no packages or holds only frameworks and resource packages; this
  // is a successful answer, not an error.
  return std::nullopt;
}

// The two kind checks and the family name are required, and a failure in one of them fails the
// whole read. Everything after them is optional. The kind checks come first so that no manifest is
// read from disk for a package that is then discarded.
Result<std::optional<PackageInfo>> read_package_info(platform::Package& package,
                                                     platform::Files& files) {
  // Frameworks and resource packages are no apps.
  auto framework = package.is_framework();
  if (!framework)
    return fail(package_error("reading whether the package is a framework", framework.error()));
  if (*framework) return std::nullopt;
  auto resource = package.is_resource_package();
  if (!resource)
    return fail(
        package_error("reading whether the package is a resource package", resource.error()));
  if (*resource) return std::nullopt;

  // The family name.
  auto family = package.id_family_name();
  if (!family) return fail(package_error("reading the package's family name", family.error()));
  PackageInfo info;
  info.family_name = text::from_utf16_lossy(*family);

  // The display name, else the id's name.
  info.display_name = text_or_none(package.display_name()).value_or("");
  // Covers both a failed read and a display name that is really empty. If the id's name cannot be
  // read either, the name stays empty and the package is still returned.
  if (info.display_name.empty()) info.display_name = text_or_none(package.id_name()).value_or("");

  // A manifest that cannot be read counts as declaring runFullTrust.
  info.run_full_trust = true;
  // Both the install path and the manifest must be readable to change the value set above.
  // Otherwise it stays true, and the package is not offered as targetable before 24H2.
  if (auto path = text_or_none(package.installed_path())) {
    if (auto manifest = read_appx_manifest(files, *path))
      info.run_full_trust = manifest_declares_run_full_trust(*manifest);
  }

  // The publisher and the signature kind.
  info.publisher = text_or_none(package.publisher_display_name()).value_or("");
  // A failed read becomes an empty optional, which never equals a value, so an unknown signature
  // counts as not system signed.
  info.system_signed = value_or_none(package.signature_kind()) == platform::kPackageSignatureSystem;
  return info;
}

std::optional<std::string> read_appx_manifest(platform::Files& files,
                                              std::string_view install_path) {
  auto text = files.read(winpath::join(install_path, "AppxManifest.xml"), kLargestManifest);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> first_app_user_model_id(platform::Package& package) {
  auto entries = package.app_list_entries();
  if (!entries || entries->empty()) return std::nullopt;
  return text_or_none(entries->front()->app_user_model_id());
}

}  // namespace pivane::core::packaged_apps_imp
