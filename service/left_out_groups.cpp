/*
 * Decides for each rule group whether what it matches is present on this PC, and records the
 * groups that must sit out. A group passes through collect_left_out_group, which has its member
 * classified by type: a path is opened, a folder is queried, a service is looked up and then
 * judged by its identity. The three-way answer becomes either a record with a log line or
 * permission to compile. The records vector is the only state carried between groups: its size
 * caps the log lines, and the summary and status list are built from it once it is filled.
 */
#include "service/left_out_groups.hpp"

#include "common/log.hpp"
#include "common/windows_services.hpp"
#include "service/wfp/rule_compiler/scopes.hpp"

namespace pivane::service {
namespace {

constexpr std::string_view kLeftOutGroupsLog = "pivane_service::left_out_groups";

// Compared with an error's os_code: the first three count as absence, the last as proof that the
// file is there.
constexpr std::uint32_t kInvalidDrive = 15;
constexpr std::uint32_t kBadNetPath = 53;
constexpr std::uint32_t kBadNetName = 67;
constexpr std::uint32_t kCantAccessFile = 1920;

// File, path or drive not found, or a network path or name that does not exist.
bool is_not_found_kind(const Error& error) {
  const auto code = error.os_code();
  return error.is_not_found() || code == kInvalidDrive || code == kBadNetPath ||
         code == kBadNetName;
}

// The cause drops the error's context because the log line built from it names the path itself.
Undecided undecided(std::optional<std::string> path, const Error& error) {
  return Undecided{std::move(path), error.without_context().message()};
}

// A plain file at the folder's path counts as missing. Unlike check_of_open, a sharing violation
// here is not taken as presence but ends undecided, with the path set.
MemberCheck check_folder(platform::Files& files, const std::string& path) {
  auto info = files.stat(path);
  if (info)
    return info->is_directory ? MemberCheck{Enforceable{}}
                              : MemberCheck{LeftOutReason::ProgramMissing};
  if (is_not_found_kind(info.error())) return LeftOutReason::ProgramMissing;
  return undecided(path, info.error());
}

// A failed lookup carries no path, so the group is still compiled; a failed check of the service's
// program carries one, so the group sits out.
MemberCheck check_service(const std::string& name, LeftOutPorts ports) {
  auto lookup = windows_services::open_service_for_query(ports.services, name, ports.environment);
  if (!lookup) return undecided(std::nullopt, lookup.error());
  const auto* config = std::get_if<windows_services::ServiceConfig>(&*lookup);
  if (!config) return LeftOutReason::ServiceMissing;
  return std::visit(
      [&](const auto& identity) -> MemberCheck {
        using T = std::decay_t<decltype(identity)>;
        // A service with its own SID can be matched by that SID, so its program is not looked for.
        if constexpr (std::is_same_v<T, windows_services::OwnSid>)
          return Enforceable{};
        else if constexpr (std::is_same_v<T, windows_services::OwnProcess>)
          return check_of_open(ports.files.open_existing(identity.program_path),
                               identity.program_path, LeftOutReason::ServiceProgramMissing);
        else
          return LeftOutReason::ServiceIndistinguishable;
      },
      config->identity);
}

// The member's type is tested before the reason, because a missing folder also arrives as
// ProgramMissing.
std::string left_out_text(const rules::GroupMatchType& member, LeftOutReason reason) {
  if (std::holds_alternative<rules::FolderPath>(member)) return "its folder isn't on this PC";
  if (const auto* service = std::get_if<rules::Service>(&member)) {
    switch (reason) {
      case LeftOutReason::ServiceMissing:
        return fmt::format("Windows has no service named '{}'", service->name);
      case LeftOutReason::ServiceProgramMissing:
        return fmt::format("the program the service '{}' runs isn't on this PC", service->name);
      case LeftOutReason::ServiceIndistinguishable:
        return fmt::format(
            "the service '{}' shares its host process and has no service SID, so nothing in its "
            "traffic tells it "
            "apart",
            service->name);
      case LeftOutReason::ProgramMissing:
        break;
    }
  }
  return "its program isn't on this PC";
}

}  // namespace

MemberCheck check_of_open(const Result<>& opened, std::string_view path, LeftOutReason missing) {
  if (opened) return Enforceable{};
  const Error& error = opened.error();
  if (is_not_found_kind(error)) return missing;
  // Something holds the file so that even a query cannot open it: it is there all the same.
  if (error.os_code() == win32::kSharingViolation || error.os_code() == kCantAccessFile)
    return Enforceable{};
  return undecided(std::string(path), error);
}

MemberCheck classify_left_out_member(const rules::GroupMatchType& member, LeftOutPorts ports) {
  return std::visit(
      [&](const auto& m) -> MemberCheck {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, rules::AppPath>)
          return check_of_open(ports.files.open_existing(m.path), m.path,
                               LeftOutReason::ProgramMissing);
        else if constexpr (std::is_same_v<T, rules::FolderPath>)
          return check_folder(ports.files, m.path);
        else if constexpr (std::is_same_v<T, rules::Service>)
          return check_service(m.name, ports);
        else
          return Enforceable{};  // all other apps and packaged apps need nothing on disk
      },
      member);
}

bool collect_left_out_group(std::vector<LeftOutMember>& records, const rules::RuleGroup& group,
                            LeftOutPorts ports) {
  const MemberCheck check = classify_left_out_member(group.group_match_type, ports);
  if (const auto* reason = std::get_if<LeftOutReason>(&check)) {
    LeftOutMember record{.member = group.group_match_type,
                         .label = wfp::group_display_label(group),
                         .group_id = group.id,
                         .reason = *reason};
    // The size is read before the append, so records 1 to 20 get a line and the 21st does not.
    // Logging comes before the move, which would leave the record's label emptied.
    if (records.size() < kLeftOutLinesLogged) warn_left_out_member(record);
    records.push_back(std::move(record));
    return false;
  }
  // The compile's own look-up of that path would fail the whole apply, so the group sits out
  // and is shown under the nearest reason, to be checked again like any left-out group.
  if (const auto* unsure = std::get_if<Undecided>(&check); unsure && unsure->path) {
    // Only an undecided answer with a path gets here; one without falls through and the group is
    // compiled.
    LeftOutMember record{.member = group.group_match_type,
                         .label = wfp::group_display_label(group),
                         .group_id = group.id,
                         .reason = std::holds_alternative<rules::Service>(group.group_match_type)
                                       ? LeftOutReason::ServiceProgramMissing
                                       : LeftOutReason::ProgramMissing,
                         .unchecked = true};
    if (records.size() < kLeftOutLinesLogged)
      log::info(kLeftOutGroupsLog,
                "Leaving out the rules for \"{}\" for now - whether '{}' is on this PC could not "
                "be checked ({}). They are checked again every few seconds",
                record.label, *unsure->path, unsure->cause);
    records.push_back(std::move(record));
    return false;
  }
  return true;
}

// Call it after the last group is collected: 23 records give "3 more", exactly 20 give no line.
void log_left_out_summary(const std::vector<LeftOutMember>& records) {
  if (records.size() > kLeftOutLinesLogged)
    log::info(kLeftOutGroupsLog, "... and {} more groups left out",
              records.size() - kLeftOutLinesLogged);
}

// Doesn't look at `unchecked`, so it would state an unchecked member as missing;
// collect_left_out_group words those itself.
void warn_left_out_member(const LeftOutMember& record) {
  log::info(kLeftOutGroupsLog,
            "Leaving out the rules for \"{}\" - {}. They apply once that changes", record.label,
            left_out_text(record.member, record.reason));
}

// Keeps the records' order and isn't capped at the logged 20, but passes on only the id and
// reason, not the `unchecked` mark.
std::vector<LeftOutGroup> left_out_status_list(const std::vector<LeftOutMember>& records) {
  std::vector<LeftOutGroup> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back({r.group_id, r.reason});
  return out;
}

}  // namespace pivane::service
