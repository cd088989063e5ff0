#include "common/target_scope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::scope {
namespace {

constexpr std::string_view kTargetScopeLog = "pivane_common::target_scope";

using text::equals_ascii_ci;

// The path of a scope that the relations compare, if it has one.
const std::string* path_of(const TargetScope& s) {
  if (const auto* a = std::get_if<AppPathScope>(&s)) return &a->path;
  if (const auto* v = std::get_if<ServiceScope>(&s)) return v->path ? &*v->path : nullptr;
  return nullptr;
}

}  // namespace

bool is_local_drive_path(std::string_view p) {
  if (p.starts_with(R"(\\?\)")) p.remove_prefix(4);
  return !winpath::root(p).empty();
}

Result<std::string> final_path_of(platform::Files& files, std::string_view path, bool nt_form) {
  std::string_view trimmed = text::trim(path);
  if (!is_local_drive_path(trimmed))
    return fail(fmt::format("Can't open '{}': only paths on local drives are resolved", path));
  auto real = files.final_path(trimmed, nt_form);
  if (!real) {
    const Error& e = real.error();
    return fail(fmt::format("Can't open '{}': {}", path, e.without_context().message()));
  }
  std::string out = std::move(*real);
  if (nt_form) return out;
  if (out.starts_with(R"(\\?\UNC\)")) return R"(\\)" + out.substr(8);
  if (out.starts_with(R"(\\?\)")) return out.substr(4);
  return out;
}

std::string normalise_app_path(platform::Files& files, std::string_view path) {
  std::string out;
  if (auto real = final_path_of(files, path, false)) {
    out = std::move(*real);
  } else {
    out = std::string(text::trim(path));
    if (!is_local_drive_path(out))
      log::warn(kTargetScopeLog, "Not resolving {}: only paths on local drives are resolved", out);
  }
  for (char& c : out) {
    c = c == '\\' ? '/' : text::ascii_lower(c);
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

TargetScope app_path_scope(platform::Files& files, std::string_view path) {
  return AppPathScope{normalise_app_path(files, path)};
}

TargetScope folder_scope(platform::Files& files, std::string_view path) {
  return FolderPathScope{normalise_app_path(files, path) + "/"};
}

TargetScope service_scope(platform::Files& files, std::string_view name,
                          const std::optional<windows_services::ServiceConfig>& config) {
  // A service alone in its own process without a SID is told apart by its program file.
  if (config) {
    if (const auto* own = std::get_if<windows_services::OwnProcess>(&config->identity))
      return AppPathScope{normalise_app_path(files, own->program_path)};
  }
  std::optional<std::string> path;
  if (config && config->program_path) path = normalise_app_path(files, *config->program_path);
  return ServiceScope{std::string(name), std::move(path)};
}

ScopeRelation compare_scopes(const TargetScope& a, const TargetScope& b) {
  using R = ScopeRelation;
  if (std::holds_alternative<AllOtherAppsScope>(a) || std::holds_alternative<AllOtherAppsScope>(b))
    return R::Unrelated;
  if (const auto* pa = std::get_if<PackagedAppScope>(&a)) {
    const auto* pb = std::get_if<PackagedAppScope>(&b);
    return pb && equals_ascii_ci(pa->family_name, pb->family_name) ? R::Same : R::Unrelated;
  }
  if (std::holds_alternative<PackagedAppScope>(b)) return R::Unrelated;
  const auto* sa = std::get_if<ServiceScope>(&a);
  const auto* sb = std::get_if<ServiceScope>(&b);
  if (sa && sb) return equals_ascii_ci(sa->name, sb->name) ? R::Same : R::Unrelated;
  const auto* fa = std::get_if<FolderPathScope>(&a);
  const auto* fb = std::get_if<FolderPathScope>(&b);
  if (fa && fb) {
    if (fa->path == fb->path) return R::Same;
    if (fb->path.starts_with(fa->path)) return R::Contains;
    if (fa->path.starts_with(fb->path)) return R::ContainedBy;
    return R::Unrelated;
  }
  if (fa) {
    const std::string* p = path_of(b);
    return p && p->starts_with(fa->path) ? R::Contains : R::Unrelated;
  }
  if (fb) {
    const std::string* p = path_of(a);
    return p && p->starts_with(fb->path) ? R::ContainedBy : R::Unrelated;
  }
  // An app path against an app path or a service's program path.
  const std::string* pa = path_of(a);
  const std::string* pb = path_of(b);
  return pa && pb && *pa == *pb ? R::Same : R::Unrelated;
}

std::vector<std::pair<std::size_t, std::size_t>> related_pairs(
    const std::vector<std::optional<TargetScope>>& scopes) {
  // 1. The keys a relation can rest on: equal package or service names (ASCII case aside),
  // equal paths, a folder that is a prefix of a path.
  std::map<std::string, std::vector<std::size_t>> packages, services, paths, folders;
  std::vector<std::pair<std::string_view, std::size_t>> sorted;  // every path and folder
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (!scopes[i]) continue;
    const TargetScope& s = *scopes[i];
    if (const auto* p = std::get_if<PackagedAppScope>(&s))
      packages[text::to_ascii_lower(p->family_name)].push_back(i);
    if (const auto* v = std::get_if<ServiceScope>(&s))
      services[text::to_ascii_lower(v->name)].push_back(i);
    if (const auto* f = std::get_if<FolderPathScope>(&s)) {
      folders[f->path].push_back(i);
      sorted.emplace_back(f->path, i);
    } else if (const std::string* path = path_of(s)) {
      paths[*path].push_back(i);
      sorted.emplace_back(*path, i);
    }
  }
  std::sort(sorted.begin(), sorted.end());

  // 2. For each scope the later ones that share a key, checked with the relation itself.
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::vector<std::size_t> candidates;
  const auto take = [&](const auto& index, const std::string& key, std::size_t i) {
    if (auto it = index.find(key); it != index.end())
      for (std::size_t j : it->second)
        if (j > i) candidates.push_back(j);
  };
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (!scopes[i]) continue;
    const TargetScope& s = *scopes[i];
    candidates.clear();
    if (const auto* p = std::get_if<PackagedAppScope>(&s))
      take(packages, text::to_ascii_lower(p->family_name), i);
    if (const auto* v = std::get_if<ServiceScope>(&s))
      take(services, text::to_ascii_lower(v->name), i);
    const auto* folder = std::get_if<FolderPathScope>(&s);
    const std::string* path = folder ? &folder->path : path_of(s);
    if (path) {
      take(paths, *path, i);
      // The folders this path lies in (or that are this folder) end at one of its slashes.
      for (std::size_t k = path->find('/'); k != std::string::npos; k = path->find('/', k + 1))
        take(folders, path->substr(0, k + 1), i);
    }
    if (folder) {
      // What lies in this folder sorts right after it.
      for (auto it = std::lower_bound(sorted.begin(), sorted.end(),
                                      std::pair<std::string_view, std::size_t>{folder->path, 0});
           it != sorted.end() && it->first.starts_with(folder->path); ++it)
        if (it->second > i) candidates.push_back(it->second);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (std::size_t j : candidates)
      if (compare_scopes(s, *scopes[j]) != ScopeRelation::Unrelated) out.emplace_back(i, j);
  }
  return out;
}

}  // namespace pivane::scope
