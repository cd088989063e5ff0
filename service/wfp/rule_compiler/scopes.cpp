#include "service/wfp/rule_compiler/scopes.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/windows_services.hpp"
#include "common/winpath.hpp"
#include "service/wfp/process_identity.hpp"

namespace pivane::service::wfp {
namespace {

constexpr std::string_view kScopesLog = "pivane_service::wfp::rule_compiler::scopes";

// The last component of a path, or the whole text when it has none.
std::string path_label(std::string_view path) {
  std::string_view name = winpath::file_name(path);
  return std::string(name.empty() ? path : name);
}

// The group's target scope for the overlap check; none for All Other Apps.
std::optional<scope::TargetScope> overlap_scope(const rules::RuleGroup& group,
                                                const ServiceMap& services,
                                                platform::Files& files) {
  return std::visit(
      [&](const auto& m) -> std::optional<scope::TargetScope> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, rules::AppPath>)
          return scope::app_path_scope(files, m.path);
        else if constexpr (std::is_same_v<T, rules::FolderPath>)
          return scope::folder_scope(files, m.path);
        else if constexpr (std::is_same_v<T, rules::Service>) {
          std::optional<windows_services::ServiceConfig> config;
          if (auto it = services.find(m.name); it != services.end()) {
            if (const auto* u = std::get_if<UserSidCondition>(&it->second))
              config = windows_services::ServiceConfig{u->program_path, windows_services::OwnSid{}};
            else {
              const auto& p = std::get<ProgramAppIdCondition>(it->second);
              config = windows_services::ServiceConfig{
                  p.program_path, windows_services::OwnProcess{p.program_path}};
            }
          }
          return scope::service_scope(files, m.name, config);
        } else if constexpr (std::is_same_v<T, rules::PackagedApp>)
          return scope::TargetScope{scope::PackagedAppScope{m.family_name}};
        else
          return std::nullopt;
      },
      group.group_match_type);
}

Result<ServiceCondition> resolve_service(const std::string& name, IdentityPorts ports) {
  auto lookup = windows_services::open_service_for_query(ports.services, name, ports.env);
  if (!lookup)
    return fail(
        std::move(lookup.error()).context(fmt::format("Rule targets the service '{}'", name)));
  if (std::holds_alternative<windows_services::NotFound>(*lookup))
    return fail(fmt::format("Rule targets the service '{}', which Windows does not have", name));
  const auto& config = std::get<windows_services::ServiceConfig>(*lookup);
  if (std::holds_alternative<windows_services::OwnSid>(config.identity)) {
    auto sddl = service_user_sddl(ports.accounts, name);
    if (!sddl)
      return fail(
          std::move(sddl.error()).context(fmt::format("Rule targets the service '{}'", name)));
    return ServiceCondition{UserSidCondition{std::move(*sddl), config.program_path}};
  }
  if (const auto* own = std::get_if<windows_services::OwnProcess>(&config.identity)) {
    auto app_id = app_id_from_file_name(ports.filtering, own->program_path);
    if (!app_id) return fail(std::move(app_id.error()));
    return ServiceCondition{
        ProgramAppIdCondition{AppIdExact{std::move(*app_id)}, own->program_path}};
  }
  return fail(
      fmt::format("Rule targets the service '{}', which shares a host process and carries no "
                  "service SID - nothing in its "
                  "traffic tells it apart from the others there",
                  name));
}

}  // namespace

Result<AppIdMap> resolve_app_ids(const std::vector<rules::RuleGroup>& groups, IdentityPorts ports) {
  AppIdMap map;
  for (const auto& group : groups) {
    if (const auto* app = std::get_if<rules::AppPath>(&group.group_match_type)) {
      auto key = std::pair{app->path, false};
      if (map.contains(key)) continue;
      auto id = app_id_from_file_name(ports.filtering, app->path);
      if (!id) return fail(std::move(id.error()));
      map.emplace(std::move(key), AppIdExact{std::move(*id)});
    } else if (const auto* folder = std::get_if<rules::FolderPath>(&group.group_match_type)) {
      auto key = std::pair{folder->path, true};
      if (map.contains(key)) continue;
      auto prefix = folder_app_id_prefix(ports.files, folder->path);
      if (!prefix) return fail(std::move(prefix.error()));
      map.emplace(std::move(key), AppIdPrefix{std::move(*prefix)});
    }
  }
  return map;
}

Result<ServiceMap> resolve_group_scopes(const std::vector<rules::RuleGroup>& groups,
                                        IdentityPorts ports) {
  ServiceMap map;
  for (const auto& group : groups) {
    const auto* service = std::get_if<rules::Service>(&group.group_match_type);
    if (!service || map.contains(service->name)) continue;
    auto condition = resolve_service(service->name, ports);
    if (!condition) return fail(std::move(condition.error()));
    map.emplace(service->name, std::move(*condition));
  }

  std::vector<std::optional<scope::TargetScope>> scopes;
  scopes.reserve(groups.size());
  for (const auto& group : groups) scopes.push_back(overlap_scope(group, map, ports.files));
  for (const auto& [i, j] : scope::related_pairs(scopes))
    log::warn(kScopesLog,
              "\"{}\" and \"{}\" both match the same traffic - whichever comes first in the rules "
              "file wins it",
              group_display_label(groups[i]), group_display_label(groups[j]));
  return map;
}

Result<PackageMap> resolve_package_sids(const std::vector<rules::RuleGroup>& groups,
                                        IdentityPorts ports) {
  PackageMap map;
  for (const auto& group : groups) {
    const auto* package = std::get_if<rules::PackagedApp>(&group.group_match_type);
    if (!package || map.contains(package->family_name)) continue;
    auto sid = derive_package_sid(ports.accounts, package->family_name);
    if (!sid)
      return fail(
          std::move(sid.error())
              .context(fmt::format("Rule targets the packaged app '{}'", package->family_name)));
    map.emplace(package->family_name, std::move(*sid));
  }
  return map;
}

Result<MemberScope> member_scope_of(const rules::RuleGroup& group, const AppIdMap& app_ids,
                                    const ServiceMap& services, const PackageMap& packages) {
  return std::visit(
      [&](const auto& m) -> Result<MemberScope> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, rules::AllOtherApps>)
          return AllAppsMember{};
        else if constexpr (std::is_same_v<T, rules::AppPath> ||
                           std::is_same_v<T, rules::FolderPath>) {
          auto it = app_ids.find({m.path, std::is_same_v<T, rules::FolderPath>});
          if (it == app_ids.end()) return fail(fmt::format("No app id resolved for '{}'", m.path));
          return AppIdMember{m.path, it->second};
        } else if constexpr (std::is_same_v<T, rules::Service>) {
          auto it = services.find(m.name);
          if (it == services.end())
            return fail(fmt::format("No condition resolved for service '{}'", m.name));
          return ServiceMember{it->second, m.display_name.empty() ? m.name : m.display_name};
        } else {
          auto it = packages.find(m.family_name);
          if (it == packages.end())
            return fail(fmt::format("No package SID resolved for '{}'", m.family_name));
          return PackageMember{m.display_name.empty() ? m.family_name : m.display_name, it->second};
        }
      },
      group.group_match_type);
}

bool scopes_overlap(const scope::TargetScope& a, const scope::TargetScope& b) {
  return scope::compare_scopes(a, b) != scope::ScopeRelation::Unrelated;
}

std::string group_display_label(const rules::RuleGroup& group) {
  if (group.name && !group.name->empty()) return *group.name;
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, rules::AllOtherApps>)
          return "all other apps";
        else if constexpr (std::is_same_v<T, rules::PackagedApp>)
          return m.display_name.empty() ? m.family_name : m.display_name;
        else if constexpr (std::is_same_v<T, rules::Service>)
          return m.name;
        else
          return path_label(m.path);
      },
      group.group_match_type);
}

std::string member_label(const MemberScope& scope) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, AllAppsMember>)
          return "all other apps";
        else if constexpr (std::is_same_v<T, AppIdMember>)
          return path_label(m.path);
        else
          return m.label;
      },
      scope);
}

}  // namespace pivane::service::wfp
