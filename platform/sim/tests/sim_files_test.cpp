#include "platform/sim/sim_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/sim/sim_event_log.hpp"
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

namespace pivane::platform::sim {
namespace {

// What is at a name is read without following it, and a new file is made only where
// nothing is: a link, a second name, a pipe or a folder there is neither opened nor followed.
TEST(SimFiles, EntriesAndNewFilesNeverFollowWhatIsThere) {
  TempRoot sim;
  SimFiles files(sim.root());
  fs::create_directories(sim.c("Data/folder"));
  std::ofstream(sim.c("Target.txt")) << "target";
  std::ofstream(sim.c("Data/file")) << "one name";
  fs::create_hard_link(sim.c("Target.txt"), sim.c("Data/hard"));
  fs::create_symlink(sim.c("Target.txt"), sim.c("Data/link"));
  ASSERT_EQ(::mkfifo(sim.c("Data/pipe").c_str(), 0644), 0);
  struct Case {
    const char* name;
    EntryKind kind;
    std::uint32_t names;
  };
  const Case cases[] = {
      {"missing", EntryKind::Missing, 0}, {"file", EntryKind::File, 1},
      {"hard", EntryKind::File, 2},       {"link", EntryKind::Link, 0},
      {"pipe", EntryKind::Other, 0},      {"folder", EntryKind::Folder, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(R"(C:\Data\)") + c.name;
    auto entry = files.entry(path);
    ASSERT_TRUE(entry) << entry.error().chain();
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_EQ(entry->names, c.names);
    auto created = files.create_new(path);
    if (c.kind == EntryKind::Missing) {
      ASSERT_TRUE(created) << created.error().chain();
      ASSERT_TRUE((*created)->write("new"));
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().os_code(), win32::kFileExists) << created.error().chain();
    }
  }
  std::ifstream in(sim.c("Target.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "target");
  std::ifstream made(sim.c("Data/missing"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "new");
}

TEST(SimEventLog, EventsAreReadBackInOrder) {
  TempRoot sim;
  SimEventLog events(sim.root());
  EXPECT_TRUE(read_events(sim.root()).empty());
  ASSERT_TRUE(events.report("PivaneService", EventType::Error, "first"));
  ASSERT_TRUE(events.report("PivaneService", EventType::Warning, "second \xFF"));
  ASSERT_TRUE(events.report("Other", EventType::Information, "third"));
  const auto read = read_events(sim.root());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].type, "error");
  EXPECT_EQ(read[0].text, "first");
  EXPECT_EQ(read[1].type, "warning");
  EXPECT_EQ(read[1].text, "second \xEF\xBF\xBD");
  EXPECT_EQ(read[2].source, "Other");
  EXPECT_EQ(read[2].type, "information");
  EXPECT_EQ(read[2].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(read[2].time, 0u);
}

}  // namespace
}  // namespace pivane::platform::sim
