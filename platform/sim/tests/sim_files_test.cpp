/*
 * Checks the simulated file adapter and event log where the host's file system shows through. The
 * tests build links, pipes and locks with host calls at paths from sim.c, then reach the same
 * places through Windows paths and compare error codes, entry kinds and contents. A write refused
 * because of a link is followed by a read of the link's target.
 */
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

constexpr std::uint64_t kAnySize = UINT64_MAX;

// The cases every file adapter shares are in platform/tests/contract; these are the sim's own:
// how Windows paths map into the root, and what the host's own links, pipes and locks look like
// through it.

TEST(SimFiles, PathsOutsideTheDrivesAreRefused) {
  TempRoot sim;
  SimFiles files(sim.root());
  // A share has no drive letter to map into the root, so the name itself is refused.
  auto refused = files.stat(R"(\\server\share)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), win32::kInvalidName) << refused.error().chain();
}

TEST(SimFiles, OpenExistingMeetsAnotherOpenersExclusiveLock) {
  TempRoot sim;
  SimFiles files(sim.root());
  fs::create_directories(sim.c("Apps"));
  ASSERT_TRUE(files.write(R"(C:\Apps\Tool.exe)", "MZ"));
  // Held exclusively by another opener: a sharing violation, until it lets go.
  {
    // flock belongs to the open file description, not to the process, so this descriptor conflicts
    // with the adapter's own open within one test process. Closing it at the end of the block
    // drops the lock.
    UniqueFd holder(::open(sim.c("Apps/Tool.exe").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    auto held = files.open_existing(R"(C:\Apps\Tool.exe)");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().os_code(), win32::kSharingViolation);
  }
  EXPECT_TRUE(files.open_existing(R"(C:\Apps\Tool.exe)"));
}

TEST(SimFiles, ACopyWritesThroughNoLink) {
  TempRoot sim;
  SimFiles files(sim.root());
  fs::create_directories(sim.c("Data"));
  std::ofstream(sim.c("Data/rules.json")) << "{}";
  std::ofstream(sim.c("Data/victim.txt")) << "keep";
  fs::create_symlink(sim.c("Data/victim.txt"), sim.c("Data/rules.json.bad"));
  // The destination name is a link to victim.txt; following it would overwrite that file with the
  // rules.
  auto copied = files.copy(R"(C:\Data\rules.json)", R"(C:\Data\rules.json.bad)");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().os_code(), win32::kAccessDenied);
  EXPECT_EQ(files.read(R"(C:\Data\victim.txt)", kAnySize).value(), "keep");
  // The same source copied to a free name succeeds, so the refusal above came from the link.
  ASSERT_TRUE(files.copy(R"(C:\Data\rules.json)", R"(C:\Data\rules.json.kept)"));
  EXPECT_EQ(files.read(R"(C:\Data\rules.json.kept)", kAnySize).value(), "{}");
}

// A symbolic link or a FIFO at a name is read as what it is, and a new file is never made
// through it.
TEST(SimFiles, LinksAndPipesAreEntriesThatNewFilesNeverFollow) {
  TempRoot sim;
  SimFiles files(sim.root());
  fs::create_directories(sim.c("Data"));
  std::ofstream(sim.c("Target.txt")) << "target";
  fs::create_symlink(sim.c("Target.txt"), sim.c("Data/link"));
  ASSERT_EQ(::mkfifo(sim.c("Data/pipe").c_str(), 0644), 0);
  struct Case {
    const char* name;
    EntryKind kind;
  };
  const Case cases[] = {{"link", EntryKind::Link}, {"pipe", EntryKind::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(R"(C:\Data\)") + c.name;
    auto entry = files.entry(path);
    ASSERT_TRUE(entry) << entry.error().chain();
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_EQ(entry->names, 0u);
    // The name is taken although it is no regular file, so the answer is that the file exists, for
    // the link as for the pipe.
    auto created = files.create_new(path);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().os_code(), win32::kFileExists) << created.error().chain();
  }
  std::ifstream in(sim.c("Target.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "target");
}

TEST(SimEventLog, EventsAreReadBackInOrder) {
  TempRoot sim;
  SimEventLog events(sim.root());
  // Reading before the first report gives an empty list, not a failure.
  EXPECT_TRUE(read_events(sim.root()).empty());
  ASSERT_TRUE(events.report("PivaneService", EventType::Error, "first"));
  // The byte 0xFF cannot occur in UTF-8, so it is read back as U+FFFD, the bytes EF BF BD.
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
