// Rule groups that cannot be enforced on this PC (a missing program, folder or service, or
// a service nothing tells apart): checked before every compile, left out of it, recorded,
// logged and shown in the status until they can be enforced again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/rules/model.hpp"
#include "platform/files.hpp"
#include "platform/service_control.hpp"
#include "service/state.hpp"

namespace pivane::service {

struct Enforceable {
  bool operator==(const Enforceable&) const = default;
};
// The check itself failed. The group is compiled as usual, unless what could not be told is
// whether its path is there: the compile's own look-up of that path would fail the apply.
struct Undecided {
  std::optional<std::string> path;  // the path whose presence could not be told
  std::string cause;
  bool operator==(const Undecided&) const = default;
};
using MemberCheck = std::variant<LeftOutReason, Enforceable, Undecided>;

struct LeftOutPorts {
  platform::Files& files;
  platform::ServiceControl& services;
  const platform::Environment& environment;
};

// What an open of a member's path says: there (a file held open exclusively is there too),
// `missing` when the path, its folder or its drive is not found, else undecided.
MemberCheck check_of_open(const Result<>& opened, std::string_view path, LeftOutReason missing);
// Blocks on file-system and service-manager calls.
MemberCheck classify_left_out_member(const rules::GroupMatchType& member, LeftOutPorts ports);
// False when the group is left out: its record is appended and logged. A group whose path
// could not be checked is left out too, recorded as unchecked under the nearest reason.
bool collect_left_out_group(std::vector<LeftOutMember>& records, const rules::RuleGroup& group,
                            LeftOutPorts ports);
// Only the first groups left out get a line each; a file of thousands would otherwise fill the
// log on every apply.
inline constexpr std::size_t kLeftOutLinesLogged = 20;
// The one line for the left-out groups past those, if there are any.
void log_left_out_summary(const std::vector<LeftOutMember>& records);
void warn_left_out_member(const LeftOutMember& record);
std::vector<LeftOutGroup> left_out_status_list(const std::vector<LeftOutMember>& records);

}  // namespace pivane::service
