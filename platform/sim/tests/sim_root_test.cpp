/*
 * Checks the translation between Windows paths and files below a temporary root folder, in both
 * directions. Before each mapping test the fixture builds a small tree under two drive folders;
 * the test then maps paths and compares the resulting file path, or the code and text of the
 * error. Links are added by the tests that need them, so the others run on a tree without any.
 * Opening a root whose folder is missing is checked apart from the fixture.
 */
#include "platform/sim/sim_root.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

class DriveMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sim.c("Program Files/Pivane"));
    std::ofstream(sim.c("Program Files/Pivane/pivane.exe")) << "x";
    // The capital in "Data" matters: `d:\data\x.txt` must come back with this folder's spelling,
    // while x.txt, which is not created, keeps the spelling given.
    fs::create_directories(sim.path() / "drive_d" / "Data");
  }
  TempRoot sim;
};

TEST_F(DriveMapping, MapsWindowsPathsToFilesInTheRoot) {
  struct Case {
    const char* windows;
    fs::path expected;  // relative to the root
  };
  const Case cases[] = {
      {R"(C:\Program Files\Pivane\pivane.exe)", "drive_c/Program Files/Pivane/pivane.exe"},
      // Names and drive letters ignore case; the on-disk spelling is used.
      {R"(c:\PROGRAM FILES\pivane\PIVANE.EXE)", "drive_c/Program Files/Pivane/pivane.exe"},
      // Either separator, doubled separators, "." and ".." below the drive.
      {"C:/Program Files//Pivane/./pivane.exe", "drive_c/Program Files/Pivane/pivane.exe"},
      {R"(C:\Program Files\Other\..\Pivane\pivane.exe)", "drive_c/Program Files/Pivane/pivane.exe"},
      // Names that do not exist yet keep the spelling given.
      {R"(C:\Program Files\Pivane\New Folder\a.json)",
       "drive_c/Program Files/Pivane/New Folder/a.json"},
      {R"(d:\data\x.txt)", "drive_d/Data/x.txt"},
      {R"(E:\)", "drive_e"},
      {"C:\\", "drive_c"},
      // The verbatim prefix of a drive path names the same file.
      {R"(\\?\C:\Program Files\Pivane)", "drive_c/Program Files/Pivane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    auto mapped = sim.root().map(c.windows);
    ASSERT_TRUE(mapped) << mapped.error().chain();
    // Compares the path text, not file identity, so a wrong spelling fails and targets that do not
    // exist can be checked too.
    EXPECT_EQ(*mapped, sim.path() / c.expected);
  }
}

TEST_F(DriveMapping, RefusesPathsThatLeaveTheRootOrAreNotDrivePaths) {
  fs::create_symlink("/etc", sim.c("escape"));
  // Resolved from drive_c/Program Files, the three steps reach drive_c, then the root, then the
  // root's parent, so the link ends one level outside.
  fs::create_symlink("../../..", sim.c("Program Files/up"));
  struct Case {
    const char* windows;
    const char* why;
  };
  // All refusals share one error code, so `why` tells them apart by message. In the second case
  // the first ".." cancels "Program Files" and the next one already climbs above the drive.
  const Case cases[] = {
      {R"(C:\..\x)", "above the drive"},
      {R"(C:\Program Files\..\..\..\etc\passwd)", "above the drive"},
      {R"(\\server\share\file.txt)", "UNC"},
      {R"(\\.\pipe\pivane-service)", "UNC"},
      {R"(\\?\UNC\server\share)", "UNC"},
      {R"(Program Files\Pivane)", "not an absolute path"},
      {R"(C:Program Files)", "not an absolute path"},
      {R"(\Windows)", "not an absolute path"},
      {"", "not an absolute path"},
      {R"(C:\a<b)", "not allowed"},
      {R"(C:\file.txt:stream)", "not allowed"},
      {R"(C:\escape\passwd)", "a link leads out"},
      {R"(C:\Program Files\up\etc)", "a link leads out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    auto mapped = sim.root().map(c.windows);
    ASSERT_FALSE(mapped) << *mapped;
    EXPECT_EQ(mapped.error().os_code(), win32::kInvalidName);
    EXPECT_NE(mapped.error().message().find(c.why), std::string::npos) << mapped.error().message();
  }
}

TEST_F(DriveMapping, FollowsLinksThatStayInsideTheRoot) {
  // The link is created as "Shortcut" and asked for as "shortcut", so ignoring case has to work
  // for link names as well.
  fs::create_directory_symlink(sim.c("Program Files/Pivane"), sim.c("Shortcut"));
  auto mapped = sim.root().map(R"(C:\shortcut\pivane.exe)");
  ASSERT_TRUE(mapped) << mapped.error().chain();
  EXPECT_TRUE(fs::is_regular_file(*mapped));
}

TEST_F(DriveMapping, WindowsPathOfAFileReversesTheMapping) {
  auto back = sim.root().windows_path_of(sim.c("Program Files/Pivane/pivane.exe"));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, R"(C:\Program Files\Pivane\pivane.exe)");
  // This path is inside the root but under no drive folder, so it has no Windows form; the next
  // one is outside the root altogether.
  EXPECT_FALSE(sim.root().windows_path_of(sim.path() / "machine.json"));
  EXPECT_FALSE(sim.root().windows_path_of("/etc/passwd"));
}

TEST(SimRootOpen, MissingFolderIsAnError) {
  auto root = SimRoot::open("/nonexistent/pivane-root");
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().message().find("/nonexistent/pivane-root"), std::string::npos);
}

}  // namespace
}  // namespace pivane::platform::sim
