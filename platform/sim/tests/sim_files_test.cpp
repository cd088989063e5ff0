#include "platform/sim/sim_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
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
  EXPECT_EQ(files.read(R"(C:\PROGRAMDATA\pivane\A.JSON)", kAnySize).value(), "hello");

  auto info = files.stat(R"(C:\ProgramData\Pivane\a.json)");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5u);
  EXPECT_FALSE(info->is_directory);
  EXPECT_GT(info->modified, kUnixEpochAs100ns);

  ASSERT_TRUE(files.write(R"(C:\ProgramData\Pivane\b.tmp)", "new"));
  ASSERT_TRUE(files.replace(R"(C:\ProgramData\Pivane\b.tmp)", R"(C:\ProgramData\Pivane\a.json)"));
  EXPECT_EQ(files.read(R"(C:\ProgramData\Pivane\a.json)", kAnySize).value(), "new");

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
      {"read a missing file", status_of(files.read(R"(C:\Folder\missing.json)", kAnySize)),
       win32::kFileNotFound},
      {"read below a missing folder", status_of(files.read(R"(C:\Nope\x.json)", kAnySize)),
       win32::kPathNotFound},
      {"read a folder", status_of(files.read(R"(C:\Folder)", kAnySize)), win32::kAccessDenied},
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
  EXPECT_TRUE(files.read(R"(C:\Folder\missing.json)", kAnySize).error().is_not_found());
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

// Only regular files are read or copied, each at once: a FIFO without a writer, a device or a
// socket is refused without waiting, a folder is "access denied", and the bound holds even for
// a sparse file that claims far more than it holds.
TEST(SimFiles, ReadsAndCopiesOnlyRegularFilesWithinTheirBound) {
  TempRoot sim;
  SimFiles files(sim.root());
  fs::create_directories(sim.c("Data"));
  ASSERT_EQ(::mkfifo(sim.c("Data/fifo.json").c_str(), 0644), 0);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  const std::string socket_file = sim.c("Data/socket.json").string();
  ASSERT_LT(socket_file.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_file.c_str(), socket_file.size() + 1);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A character device needs the right to make one; without it the case is left out.
  const bool device =
      ::mknod(sim.c("Data/zero.json").c_str(), S_IFCHR | 0644, ::makedev(1, 5)) == 0;
  std::ofstream(sim.c("Data/ten.json")) << "0123456789";
  fs::resize_file((std::ofstream(sim.c("Data/sparse.json")), sim.c("Data/sparse.json")),
                  std::uint64_t{64} << 30);

  struct Case {
    const char* what;
    const char* path;
    std::uint64_t max_bytes;
    std::uint32_t code;  // 0: read whole
  };
  std::vector<Case> cases = {
      {"a FIFO without a writer", R"(C:\Data\fifo.json)", kAnySize, win32::kBadFileType},
      {"a socket", R"(C:\Data\socket.json)", kAnySize, win32::kBadFileType},
      {"a folder", R"(C:\Data)", kAnySize, win32::kAccessDenied},
      {"a file at its bound", R"(C:\Data\ten.json)", 10, 0},
      {"a file one byte over its bound", R"(C:\Data\ten.json)", 9, win32::kFileTooLarge},
      {"a sparse 64 GiB file", R"(C:\Data\sparse.json)", std::uint64_t{64} << 20,
       win32::kFileTooLarge},
  };
  if (device)
    cases.push_back({"a character device", R"(C:\Data\zero.json)", kAnySize, win32::kBadFileType});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    auto read = files.read(c.path, c.max_bytes);
    // A copy has no bound of its own: it follows a read that had one.
    auto copied =
        c.code == win32::kFileTooLarge ? Result<>() : files.copy(c.path, R"(C:\Data\copy.json)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (c.code == 0) {
      ASSERT_TRUE(read) << read.error().chain();
      EXPECT_EQ(*read, "0123456789");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().os_code(), c.code) << read.error().chain();
    if (c.code != win32::kFileTooLarge) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().os_code(), c.code) << copied.error().chain();
    }
  }
}

TEST(SimFiles, ACopyWritesThroughNoLinkAndItsFolderFlushes) {
  TempRoot sim;
  SimFiles files(sim.root());
  fs::create_directories(sim.c("Data"));
  std::ofstream(sim.c("Data/rules.json")) << "{}";
  std::ofstream(sim.c("Data/victim.txt")) << "keep";
  fs::create_symlink(sim.c("Data/victim.txt"), sim.c("Data/rules.json.bad"));
  auto copied = files.copy(R"(C:\Data\rules.json)", R"(C:\Data\rules.json.bad)");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().os_code(), win32::kAccessDenied);
  EXPECT_EQ(files.read(R"(C:\Data\victim.txt)", kAnySize).value(), "keep");
  ASSERT_TRUE(files.copy(R"(C:\Data\rules.json)", R"(C:\Data\rules.json.kept)"));
  EXPECT_EQ(files.read(R"(C:\Data\rules.json.kept)", kAnySize).value(), "{}");
  EXPECT_TRUE(files.flush_folder(R"(C:\Data)"));
  EXPECT_TRUE(files.flush_folder(R"(C:\Nope)").error().is_not_found());
  EXPECT_EQ(files.flush_folder(R"(C:\Data\rules.json)").error().os_code(), win32::kDirectory);
}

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

namespace pivane::platform::sim {
namespace {

// A file held open read-only refuses every change through the other calls, and takes them
// again once the handle is gone; reading it stays allowed.
TEST(SimFiles, FileHeldReadOnlyRefusesChangesUntilClosed) {
  testing::TempRoot sim;
  SimFiles files(sim.root());
  constexpr std::string_view kHeld = R"(C:\Temp\setup.exe)";
  constexpr std::string_view kOther = R"(C:\Temp\other.exe)";
  ASSERT_TRUE(files.create_directories(R"(C:\Temp)"));
  ASSERT_TRUE(files.write(kHeld, "installer"));
  ASSERT_TRUE(files.write(kOther, "other"));

  auto held = files.open_read_only(R"(c:\temp\SETUP.EXE)");
  ASSERT_TRUE(held) << held.error().chain();
  const struct {
    const char* name;
    std::function<Result<>()> change;
  } changes[] = {
      {"write", [&] { return files.write(kHeld, "changed"); }},
      {"create", [&] { return status_of(files.create(kHeld)); }},
      {"remove", [&] { return files.remove(kHeld); }},
      {"rename away", [&] { return files.replace(kHeld, R"(C:\Temp\moved.exe)"); }},
      {"replace onto", [&] { return files.replace(kOther, kHeld); }},
      {"copy onto", [&] { return files.copy(kOther, kHeld); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto r = c.change();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), win32::kSharingViolation);
  }
  EXPECT_EQ(files.read(kHeld, kAnySize).value(), "installer");
  // A second reader is let in, and the file stays held while either is open.
  auto second = files.open_read_only(kHeld);
  ASSERT_TRUE(second);
  held->reset();
  EXPECT_EQ(files.remove(kHeld).error().os_code(), win32::kSharingViolation);

  std::array<char, 4> buffer{};
  std::string read;
  ASSERT_TRUE(read_chunks(**second, buffer, [&](std::string_view piece) { read += piece; }));
  EXPECT_EQ(read, "installer");
  second->reset();
  EXPECT_TRUE(files.write(kHeld, "changed"));
  EXPECT_TRUE(files.replace(kOther, kHeld));
  EXPECT_TRUE(files.remove(kHeld));
}

TEST(SimFiles, OpenReadOnlyRefusesMissingFilesAndFolders) {
  testing::TempRoot sim;
  SimFiles files(sim.root());
  ASSERT_TRUE(files.create_directories(R"(C:\Temp)"));
  EXPECT_EQ(status_of(files.open_read_only(R"(C:\Temp\none.exe)")).error().os_code(),
            win32::kFileNotFound);
  EXPECT_EQ(status_of(files.open_read_only(R"(C:\Temp)")).error().os_code(), win32::kAccessDenied);
}

}  // namespace
}  // namespace pivane::platform::sim
