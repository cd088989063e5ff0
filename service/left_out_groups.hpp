// Rule groups that cannot be enforced on this PC (a missing program, folder or service, or
// a service nothing tells apart): checked before every compile, left out of it, recorded,
// logged and shown in the status until they can be enforced again.
#pragma once

#include <variant>
#include <vector>

#include "common/rules/model.hpp"
#include "platform/files.hpp"
#include "platform/service_control.hpp"
#include "service/state.hpp"

namespace pivane::service {

struct Enforceable {
  bool operator==(const Enforceable&) const = default;
};
// The check itself failed; the group is compiled as usual.
struct Undecided {
  bool operator==(const Undecided&) const = default;
};
using MemberCheck = std::variant<LeftOutReason, Enforceable, Undecided>;

struct LeftOutPorts {
  platform::Files& files;
  platform::ServiceControl& services;
  const platform::Environment& environment;
};

// Blocks on file-system and service-manager calls.
MemberCheck classify_left_out_member(const rules::GroupMatchType& member, LeftOutPorts ports);
// False when the group is left out; its record is appended and logged.
bool collect_left_out_group(std::vector<LeftOutMember>& records, const rules::RuleGroup& group, LeftOutPorts ports);
void warn_left_out_member(const LeftOutMember& record);
std::vector<LeftOutGroup> left_out_status_list(const std::vector<LeftOutMember>& records);

}  // namespace pivane::service
