// Group scopes: every rule group's member resolved into the condition that tells its
// connections apart (an application id, a service's user-id descriptor, a package SID),
// the overlap warnings, and the labels warnings use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/rules/model.hpp"
#include "common/target_scope.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/filtering.hpp"
#include "platform/service_control.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

// The platform facts the resolvers look up.
struct IdentityPorts {
  platform::fwp::FilteringPlatform& filtering;
  platform::Files& files;
  platform::ServiceControl& services;
  platform::Accounts& accounts;
  const platform::Environment& env;
};

using AppIdEntry = std::variant<AppIdExact, AppIdPrefix>;
// Keyed by the member path exactly as stored, and whether it names a folder.
using AppIdMap = std::map<std::pair<std::string, bool>, AppIdEntry>;

struct UserSidCondition {
  std::string user_sddl;
  std::optional<std::string> program_path;
  bool operator==(const UserSidCondition&) const = default;
};
struct ProgramAppIdCondition {
  AppIdExact app_id;
  std::string program_path;
  bool operator==(const ProgramAppIdCondition&) const = default;
};
using ServiceCondition = std::variant<UserSidCondition, ProgramAppIdCondition>;
using ServiceMap = std::map<std::string, ServiceCondition>;
using PackageMap = std::map<std::string, Bytes>;

struct AllAppsMember {
  bool operator==(const AllAppsMember&) const = default;
};
struct AppIdMember {
  std::string path;
  AppIdEntry entry;
  bool operator==(const AppIdMember&) const = default;
};
struct ServiceMember {
  ServiceCondition condition;
  std::string label;
  bool operator==(const ServiceMember&) const = default;
};
struct PackageMember {
  std::string label;
  Bytes sid;
  bool operator==(const PackageMember&) const = default;
};
using MemberScope = std::variant<AllAppsMember, AppIdMember, ServiceMember, PackageMember>;

[[nodiscard]] Result<AppIdMap> resolve_app_ids(const std::vector<rules::RuleGroup>& groups,
                                               IdentityPorts ports);
// Also warns about every pair of groups whose members overlap.
[[nodiscard]] Result<ServiceMap> resolve_group_scopes(const std::vector<rules::RuleGroup>& groups,
                                                      IdentityPorts ports);
[[nodiscard]] Result<PackageMap> resolve_package_sids(const std::vector<rules::RuleGroup>& groups,
                                                      IdentityPorts ports);

[[nodiscard]] Result<MemberScope> member_scope_of(const rules::RuleGroup& group,
                                                  const AppIdMap& app_ids,
                                                  const ServiceMap& services,
                                                  const PackageMap& packages);

bool scopes_overlap(const scope::TargetScope& a, const scope::TargetScope& b);
std::string group_display_label(const rules::RuleGroup& group);
std::string member_label(const MemberScope& scope);

}  // namespace pivane::service::wfp
