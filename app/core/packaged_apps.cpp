/*
 * Turns the package manager's answers into the lists and names the app shows, and keeps the shared
 * cache in step with them. Listing and lookup both go through packaged_apps_imp, log a failure and
 * reduce it to an empty result. Building the list feeds the cache, a cached lookup consults it
 * first, and names for exe paths sit in a separate cache keyed by family. The free functions hold
 * the rules that need no package manager: path parsing, targetability, the manifest search and
 * sorting.
 */
#include "app/core/packaged_apps.hpp"

#include <algorithm>

#include "app/core/packaged_apps_imp.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::core {
namespace {

// The loop runs one step past the last character so that the final piece is pushed too. Empty
// pieces are kept: "a__b" split at '_' gives "a", "" and "b", and an empty text gives one empty
// piece. The views point into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, auto is_separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

void append_packaged_app_choice(std::string& out, const PackagedAppChoice& choice) {
  namespace w = json::write;
  out += '{';
  w::key(out, "familyName", true);
  w::text(out, choice.family_name);
  w::key(out, "displayName");
  w::text(out, choice.display_name);
  w::key(out, "publisher");
  w::text(out, choice.publisher);
  w::key(out, "targetable");
  w::boolean(out, choice.targetable);
  w::key(out, "caveat");
  w::optional_text(out, choice.caveat);
  out += '}';
}

std::vector<PackagedAppChoice> mark_unchoosable_packaged_apps(
    const std::vector<PackageInfo>& packages, bool windows_24h2_or_later) {
  std::vector<PackagedAppChoice> out;
  out.reserve(packages.size());
  for (const auto& p : packages) {
    // False only for a full-trust package on an older Windows, and the caveat is set in just that
    // case.
    const bool targetable = windows_24h2_or_later || !p.run_full_trust;
    out.push_back(
        {.family_name = p.family_name,
         .display_name = p.display_name,
         .publisher = p.publisher,
         .targetable = targetable,
         .caveat = targetable ? std::nullopt : std::optional<std::string>(kNeeds24H2Caveat)});
  }
  return out;
}

std::optional<std::string> package_family_from_path(std::string_view path) {
  // The segment after the first "WindowsApps" one.
  const auto segments = split(path, winpath::is_separator);
  auto apps = std::ranges::find_if(
      segments, [](std::string_view s) { return text::equals_ascii_ci(s, "WindowsApps"); });
  // A path that ends in "WindowsApps" has no following segment. With a trailing separator the
  // following segment is empty, which passes here and fails the piece count below.
  if (apps == segments.end() || std::next(apps) == segments.end()) return std::nullopt;
  // Name_version_architecture_resource_publisherid.
  const auto pieces = split(*std::next(apps), [](char c) { return c == '_'; });
  // An empty resource still counts as a piece, so "App_1.0_x64__abc" splits into five and gives
  // "App_abc". A folder name with more or fewer underscores is refused.
  if (pieces.size() != 5 || pieces[0].empty() || pieces[4].empty()) return std::nullopt;
  return std::string(pieces[0]) + "_" + std::string(pieces[4]);
}

bool manifest_declares_run_full_trust(std::string_view manifest) {
  return manifest.find("Name=\"runFullTrust\"") != std::string_view::npos;
}

void sort_by_display_name(std::vector<PackageInfo>& packages) {
  std::vector<std::pair<std::string, PackageInfo>> keyed;
  keyed.reserve(packages.size());
  // The lower-case key is worked out once per package instead of on each comparison. std::move is
  // only a cast here: the package is moved inside emplace_back, after the key argument has been
  // evaluated, so the display name is still intact when it is read.
  for (auto& p : packages) keyed.emplace_back(text::to_lower_full(p.display_name), std::move(p));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, PackageInfo>::first);
  packages.clear();
  for (auto& [key, p] : keyed) packages.push_back(std::move(p));
}

std::optional<std::vector<PackageInfo>> PackagedApps::listing_or_logged() {
  auto listed = packaged_apps_imp::list_packaged_apps(manager_, files_);
  if (!listed) {
    log::warn(kPackagedAppsLogTarget, "Could not list the installed packaged apps: {}",
              listed.error().chain());
    return std::nullopt;
  }
  sort_by_display_name(*listed);
  return std::move(*listed);
}

std::vector<PackageInfo> PackagedApps::list_installed_packages_logged() {
  return listing_or_logged().value_or(std::vector<PackageInfo>{});
}

std::vector<PackageInfo> PackagedApps::build_packaged_app_list(
    PackagedAppCache& cache, std::optional<std::string_view> seeded) {
  // Kept as an optional beside the packages, because a failed listing and an empty one give the
  // same vector but must treat the cache differently below.
  auto listed = listing_or_logged();
  std::vector<PackageInfo> packages = listed.value_or(std::vector<PackageInfo>{});
  // A seeded package the listing skipped is still offered.
  std::optional<PackageInfo> seeded_package;
  if (seeded && std::ranges::none_of(packages, [&](const PackageInfo& p) {
        return text::equals_ascii_ci(p.family_name, *seeded);
      })) {
    seeded_package = look_up_packaged_app(*seeded);
    if (seeded_package) {
      packages.push_back(*seeded_package);
      // The seeded package was added at the end, so the order has to be restored.
      sort_by_display_name(packages);
    }
  }
  // A failed listing says nothing about what is installed: the cache keeps the last good
  // one, which the running-app list and group resolution still rely on.
  if (listed) {
    cache.replace(packages);
  } else if (seeded_package && !cache.find(seeded_package->family_name)) {
    // After a failed listing the cache gains at most this one package, and only when it lacks the
    // family, so its other entries stay as they were.
    cache.append(*seeded_package);
  }
  return packages;
}

std::optional<PackageInfo> PackagedApps::find_packaged_app_cached(PackagedAppCache& cache,
                                                                  std::string_view family) {
  if (family.empty()) return std::nullopt;
  if (auto found = cache.find(family)) return found;
  auto looked_up = look_up_packaged_app(family);
  if (looked_up) cache.append(*looked_up);
  return looked_up;
}

std::optional<PackageInfo> PackagedApps::look_up_packaged_app(std::string_view family) {
  auto found = packaged_apps_imp::find_package_by_family(manager_, files_, family);
  if (!found) {
    log::warn(kPackagedAppsLogTarget, "Could not look up the packaged app {}: {}",
              text::escape_for_log(family), found.error().chain());
    return std::nullopt;
  }
  return std::move(*found);
}

std::optional<std::string> PackagedApps::packaged_app_for_path(std::string_view path) {
  auto family = package_family_from_path(path);
  if (!family) return std::nullopt;
  // Paths that differ only in ASCII case share one entry, while the lookup below still uses the
  // family as the path spells it.
  const std::string key = text::to_ascii_lower(*family);
  return names_.get(key, [&] {
    if (auto package = look_up_packaged_app(*family)) return package->display_name;
    // When the package is not found, the part before the first underscore serves as the name:
    // "App_abc" shows as "App". The family built from the path contains an underscore, so find
    // succeeds.
    return family->substr(0, family->find('_'));
  });
}

bool PackagedApps::is_windows_24h2_or_later() {
  // Threads that arrive during the first call wait until the flag is written, so reading it
  // afterwards needs no lock.
  std::call_once(build_once_, [this] {
    auto version = os_version_.rtl_get_version();
    windows_24h2_or_later_ = version && version->build >= kWindows24H2Build;
  });
  return windows_24h2_or_later_;
}

}  // namespace pivane::core
