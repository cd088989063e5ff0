#include "platform/sim/sim_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include "platform/sim/testing/temp_root.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

template <class T>
Result<> status_of(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

TEST(SimFiles, WriteReadStatListAndReplace) {
  TempRoot sim;
  SimFiles files(sim.root());
  ASSERT_TRUE(files.create_directories(R"(C:\ProgramData\Pivane)"));
  ASSERT_TRUE(files.create_directories(R"(c:\programdata\PIVANE)"));  // existing: success
  ASSERT_TRUE(files.write(R"(C:\ProgramData\Pivane\a.json)", "hello"));
  EXPECT_EQ(files.read(R"(C:\PROGRAMDATA\pivane\A.JSON)").value(), "hello");

  auto info = files.stat(R"(C:\ProgramData\Pivane\a.json)");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5u);
  EXPECT_FALSE(info->is_directory);
  EXPECT_GT(info->modified, kUnixEpochAs100ns);

  ASSERT_TRUE(files.write(R"(C:\ProgramData\Pivane\b.tmp)", "new"));
  ASSERT_TRUE(files.replace(R"(C:\ProgramData\Pivane\b.tmp)", R"(C:\ProgramData\Pivane\a.json)"));
  EXPECT_EQ(files.read(R"(C:\ProgramData\Pivane\a.json)").value(), "new");

  auto list = files.list(R"(C:\ProgramData\Pivane)");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "a.json");
  ASSERT_TRUE(files.remove(R"(C:\ProgramData\Pivane\a.json)"));
  EXPECT_TRUE(files.list(R"(C:\ProgramData\Pivane)")->empty());
}

TEST(SimFiles, ErrorsCarryTheWindowsCodes) {
  TempRoot sim;
  SimFiles files(sim.root());
  fs::create_directories(sim.c("Folder"));
  struct Case {
    const char* what;
    Result<> result;
    std::uint32_t code;
  };
  Case cases[] = {
      {"read a missing file", status_of(files.read(R"(C:\Folder\missing.json)")), win32::kFileNotFound},
      {"read below a missing folder", status_of(files.read(R"(C:\Nope\x.json)")), win32::kPathNotFound},
      {"read a folder", status_of(files.read(R"(C:\Folder)")), win32::kAccessDenied},
      {"write below a missing folder", files.write(R"(C:\Nope\x.json)", "x"), win32::kPathNotFound},
      {"remove a folder", files.remove(R"(C:\Folder)"), win32::kAccessDenied},
      {"remove a missing file", files.remove(R"(C:\Folder\x)"), win32::kFileNotFound},
      {"list a missing folder", status_of(files.list(R"(C:\Nope)")), win32::kPathNotFound},
      {"stat a refused path", status_of(files.stat(R"(\\server\share)")), win32::kInvalidName},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().os_code(), c.code) << c.result.error().chain();
  }
  EXPECT_TRUE(files.read(R"(C:\Folder\missing.json)").error().is_not_found());
}

TEST(SimFiles, OpenExistingFindsFilesAndFoldersAndMeetsExclusiveOpens) {
  TempRoot sim;
  SimFiles files(sim.root());
  fs::create_directories(sim.c("Apps"));
  ASSERT_TRUE(files.write(R"(C:\Apps\Tool.exe)", "MZ"));
  EXPECT_TRUE(files.open_existing(R"(C:\Apps\Tool.exe)"));
  EXPECT_TRUE(files.open_existing(R"(c:\apps)"));
  EXPECT_EQ(files.open_existing(R"(C:\Apps\Gone.exe)").error().os_code(), win32::kFileNotFound);
  EXPECT_EQ(files.open_existing(R"(C:\Nope\Gone.exe)").error().os_code(), win32::kPathNotFound);

  // Held exclusively by another opener: a sharing violation, until it lets go.
  {
    UniqueFd holder(::open(sim.c("Apps/Tool.exe").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    auto held = files.open_existing(R"(C:\Apps\Tool.exe)");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().os_code(), win32::kSharingViolation);
  }
  EXPECT_TRUE(files.open_existing(R"(C:\Apps\Tool.exe)"));
}

}  // namespace
}  // namespace pivane::platform::sim
