/*
 * Checks how group members are judged enforceable on a simulated PC, and what is logged and
 * recorded when one is left out. The table test first prepares files, links and a lock, then runs
 * the members one after another through classification and collection, comparing the verdict, the
 * log line and the record. The other two tests need no machine: one feeds OS error codes to the
 * function that judges a file open, the other turns records into status entries. In the table test
 * the machine must be ready before the loop, and the lock must be held until it ends.
 */
#include "service/left_out_groups.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>

#include "platform/sim/unique_fd.hpp"
#include "service/tests/sync_fixture.hpp"

namespace pivane::service {
namespace {

namespace fs = std::filesystem;
using testing::SyncTest;

// The same file is created below as Apps/Locked.exe inside the simulated drive, so the two
// spellings must stay in step.
constexpr const char* kLocked = R"(C:\Apps\Locked.exe)";

class LeftOutGroups : public SyncTest {
 protected:
  LeftOutPorts ports() { return {*platform_.files, *platform_.services, *platform_.environment}; }
  // Keeps INFO lines of this one target and cuts off the prefix, which is 38 characters long. A
  // change of level or target name would make a line vanish here and fail the count check in the
  // loop.
  std::vector<std::string> left_out_lines() {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with("INFO pivane_service::left_out_groups: ")) out.push_back(l.substr(38));
    return out;
  }
};

TEST_F(LeftOutGroups, EachMemberIsCheckedOnThePcAndLeftOutWithItsOwnText) {
  fs::create_directories(sim_.c("Apps"));
  std::ofstream(sim_.c("Apps/Locked.exe")) << "MZ";
  // This link stays inside the simulated drive, so it can be followed and counts as a folder. The
  // next one leads out of it, so the path can't be resolved and the answer stays undecided.
  fs::create_directory_symlink(sim_.c("Games"), sim_.c("Games Link"));
  fs::create_directory_symlink(fs::temp_directory_path(), sim_.c("Outside"));
  // The service stays registered while its program goes, which separates ServiceProgramMissing
  // from ServiceMissing.
  fs::remove(sim_.c("Program Files/Contoso/Update/ContosoUpdate.exe"));
  // Another program holds this one open without sharing.
  platform::sim::UniqueFd holder(::open(sim_.c("Apps/Locked.exe").c_str(), O_RDONLY | O_CLOEXEC));
  // The lock lasts as long as the descriptor, so holder has to outlive the loop. LOCK_NB makes a
  // lock that can't be had fail the test instead of hanging it.
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  // Used twice for the same case: as the detail of Undecided and inside the brackets of its log
  // line.
  const std::string refused =
      "The filename, directory name, or volume label syntax is incorrect. (os error 123)";
  struct Case {
    const char* what;
    rules::GroupMatchType member;
    // Without a name the label comes from the member: C:\Games\Gone.exe is logged as "Gone.exe",
    // C:\Old Games as "Old Games", and a service under its service name.
    std::optional<std::string> name;
    MemberCheck check;
    bool kept;
    // Empty when the member is enforceable, since nothing is logged then.
    std::optional<std::string> line;
  };
  // One reason can give two texts: ProgramMissing reads "its program" for an AppPath and "its
  // folder" for a FolderPath. A FolderPath that names a file counts as missing, while a packaged
  // app that isn't installed is still enforceable.
  const Case cases[] = {
      {"a program that is there",
       rules::AppPath{testing::kBrowser},
       "Browser",
       Enforceable{},
       true,
       {}},
      {"a program held open exclusively", rules::AppPath{kLocked}, {}, Enforceable{}, true, {}},
      {"a missing program, named by its file",
       rules::AppPath{R"(C:\Games\Gone.exe)"},
       {},
       LeftOutReason::ProgramMissing,
       false,
       "Leaving out the rules for \"Gone.exe\" - its program isn't on this PC. They apply once "
       "that changes"},
      {"a program below a missing folder", rules::AppPath{R"(C:\Nowhere\Tool.exe)"}, "Tool",
       LeftOutReason::ProgramMissing, false,
       "Leaving out the rules for \"Tool\" - its program isn't on this PC. They apply once that "
       "changes"},
      {"a program on a missing drive", rules::AppPath{R"(Q:\Tool.exe)"}, "Tool",
       LeftOutReason::ProgramMissing, false,
       "Leaving out the rules for \"Tool\" - its program isn't on this PC. They apply once that "
       "changes"},
      {"a program behind a link out of the machine",
       rules::AppPath{R"(C:\Outside\tool.exe)"},
       {},
       Undecided{R"(C:\Outside\tool.exe)", refused},
       false,
       "Leaving out the rules for \"tool.exe\" for now - whether 'C:\\Outside\\tool.exe' is on "
       "this PC could not "
       "be checked (" +
           refused + "). They are checked again every few seconds"},
      {"a folder", rules::FolderPath{R"(C:\Games)"}, {}, Enforceable{}, true, {}},
      {"a junction to a folder",
       rules::FolderPath{R"(C:\Games Link)"},
       {},
       Enforceable{},
       true,
       {}},
      {"a folder path naming a file", rules::FolderPath{testing::kGame}, "Games",
       LeftOutReason::ProgramMissing, false,
       "Leaving out the rules for \"Games\" - its folder isn't on this PC. They apply once that "
       "changes"},
      {"a missing folder",
       rules::FolderPath{R"(C:\Old Games)"},
       {},
       LeftOutReason::ProgramMissing,
       false,
       "Leaving out the rules for \"Old Games\" - its folder isn't on this PC. They apply once "
       "that changes"},
      {"a shared-process service with its own SID",
       rules::Service{"Dnscache", "DNS Client"},
       {},
       Enforceable{},
       true,
       {}},
      {"a shared-process service without a SID",
       rules::Service{"SharedHost", "Shared Host Service"},
       {},
       LeftOutReason::ServiceIndistinguishable,
       false,
       "Leaving out the rules for \"SharedHost\" - the service 'SharedHost' shares its host "
       "process and has no "
       "service SID, so nothing in its traffic tells it apart. They apply once that changes"},
      {"an own-process service whose program was deleted",
       rules::Service{"ContosoUpdate", "Contoso Update"}, "Updates",
       LeftOutReason::ServiceProgramMissing, false,
       "Leaving out the rules for \"Updates\" - the program the service 'ContosoUpdate' runs isn't "
       "on this PC. "
       "They apply once that changes"},
      {"a service Windows does not have",
       rules::Service{"NoSuchSvc", "No Such Service"},
       {},
       LeftOutReason::ServiceMissing,
       false,
       "Leaving out the rules for \"NoSuchSvc\" - Windows has no service named 'NoSuchSvc'. They "
       "apply once that "
       "changes"},
      {"all other apps", rules::AllOtherApps{}, {}, Enforceable{}, true, {}},
      {"a packaged app that is not installed",
       rules::PackagedApp{"Contoso.Notes_8wekyb3d8bbwe", "Notes"},
       {},
       Enforceable{},
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify_left_out_member(c.member, ports()), c.check);

    // Log lines pile up over the cases, so the check is on the growth. Counting after the classify
    // call keeps this to what collecting logs.
    const auto before = left_out_lines().size();
    std::vector<LeftOutMember> records;
    auto group = testing::group_of(7, c.member, c.name);
    EXPECT_EQ(collect_left_out_group(records, group, ports()), c.kept);
    auto logged = left_out_lines();
    // Must be an ASSERT: it also guarantees that back() below has a line to return.
    ASSERT_EQ(logged.size(), before + (c.line ? 1 : 0));
    if (c.line) {
      EXPECT_EQ(logged.back(), *c.line);
    }
    // A reason is recorded as it is; a path that could not be checked under the nearest
    // reason, marked unchecked.
    if (const auto* reason = std::get_if<LeftOutReason>(&c.check)) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0], (LeftOutMember{c.member, wfp::group_display_label(group), 7, *reason}));
    } else if (!c.kept) {
      ASSERT_EQ(records.size(), 1u);
      // The link out of the machine ends here: its Undecided verdict becomes ProgramMissing, and
      // the final true is what tells it from a program known to be gone.
      EXPECT_EQ(records[0], (LeftOutMember{c.member, wfp::group_display_label(group), 7,
                                           LeftOutReason::ProgramMissing, true}));
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(LeftOutOpenAnswers, OnlyNotFoundKindsMeanMissingAndHeldFilesAreThere) {
  struct Case {
    std::uint32_t code;
    MemberCheck check;
  };
  // Codes 2, 3, 15, 53 and 67 give back the reason the caller passed in, 32 and 1920 count as
  // present, and 5 settles nothing, so it keeps the path and the error text.
  const Case cases[] = {
      {2, LeftOutReason::ServiceProgramMissing},
      {3, LeftOutReason::ServiceProgramMissing},
      {15, LeftOutReason::ServiceProgramMissing},
      {53, LeftOutReason::ServiceProgramMissing},
      {67, LeftOutReason::ServiceProgramMissing},
      {32, Enforceable{}},
      {1920, Enforceable{}},
      {5, Undecided{R"(C:\A\b.exe)", "Access is denied. (os error 5)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The path is added as context, yet the expected Undecided text is the bare OS message; the
    // path travels in its own field and would otherwise show twice in the log line.
    Result<> opened = fail(Error::os(c.code).context(R"(C:\A\b.exe)"));
    EXPECT_EQ(check_of_open(opened, R"(C:\A\b.exe)", LeftOutReason::ServiceProgramMissing),
              c.check);
  }
  // A successful open is enforceable, and the reason passed in plays no part.
  EXPECT_EQ(check_of_open(Result<>{}, R"(C:\A\b.exe)", LeftOutReason::ProgramMissing),
            MemberCheck{Enforceable{}});
}

TEST(LeftOutStatus, OneEntryPerRecordInOrder) {
  // The ids run 9 then 3, so a list sorted by id would fail. Member and label are dropped on the
  // way to the status.
  const std::vector<LeftOutMember> records = {
      {rules::Service{"B", ""}, "B", 9, LeftOutReason::ServiceMissing},
      {rules::AppPath{R"(C:\a.exe)"}, "a.exe", 3, LeftOutReason::ProgramMissing},
  };
  EXPECT_EQ(left_out_status_list(records),
            (std::vector<LeftOutGroup>{{9, LeftOutReason::ServiceMissing},
                                       {3, LeftOutReason::ProgramMissing}}));
  EXPECT_TRUE(left_out_status_list({}).empty());
}

}  // namespace
}  // namespace pivane::service
