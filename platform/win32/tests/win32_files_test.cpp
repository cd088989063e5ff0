#include "platform/win32/win32_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <array>
#include <chrono>
#include <functional>

#include "platform/win32/tests/test_folders.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using test_support::remove_tree;

constexpr std::uint64_t kAnySize = UINT64_MAX;

template <class T>
Result<> status_of(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Removes a folder with everything in it; a link inside is removed, never followed.
// Each test works in a folder of its own below the user's temporary folder and removes it.
class Win32FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto temp = files.temporary_folder();
    ASSERT_TRUE(temp) << temp.error().chain();
    dir_ = fmt::format("{}PivaneTest-{}-{:x}", *temp, GetCurrentProcessId(), GetTickCount64());
    ASSERT_TRUE(CreateDirectoryW(wide(dir_).c_str(), nullptr));
  }
  void TearDown() override { EXPECT_TRUE(remove_tree(L"\\\\?\\" + wide(dir_))) << dir_; }
  std::string at(std::string_view name) const { return fmt::format("{}\\{}", dir_, name); }
  void put(std::string_view name, std::string_view bytes) {
    ASSERT_TRUE(files.write(at(name), bytes));
  }
  Win32Files files;
  std::string dir_;
};

// A pipe server listening for clients that never write.
class PipeServer {
 public:
  PipeServer()
      : name_(
            fmt::format(R"(\\.\pipe\PivaneTest-{}-{:x})", GetCurrentProcessId(), GetTickCount64())),
        pipe_(CreateNamedPipeW(wide(name_).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    connect_.hEvent = event_.get();
    listening_ =
        pipe_ && !ConnectNamedPipe(pipe_.get(), &connect_) && GetLastError() == ERROR_IO_PENDING;
  }
  ~PipeServer() {
    if (listening_) CancelIoEx(pipe_.get(), &connect_);
    DWORD unused = 0;
    if (listening_) GetOverlappedResult(pipe_.get(), &connect_, &unused, TRUE);
  }
  const std::string& name() const { return name_; }
  bool ok() const { return listening_; }

 private:
  std::string name_;
  UniqueHandle pipe_;
  UniqueHandle event_;
  OVERLAPPED connect_{};
  bool listening_ = false;
};

TEST_F(Win32FilesTest, WriteReadStatListAndReplace) {
  const std::string data = at(R"(ProgramData\Pivane)");
  ASSERT_TRUE(files.create_directories(data));
  ASSERT_TRUE(files.create_directories(at(R"(programdata\PIVANE\)")));  // existing: success
  ASSERT_TRUE(files.write(data + R"(\a.json)", "hello"));
  EXPECT_EQ(files.read(at(R"(PROGRAMDATA\pivane\A.JSON)"), kAnySize).value(), "hello");

  auto info = files.stat(data + R"(\a.json)");
  ASSERT_TRUE(info) << info.error().chain();
  EXPECT_EQ(info->size, 5u);
  EXPECT_FALSE(info->is_directory);
  EXPECT_GT(info->modified, kUnixEpochAs100ns);
  ASSERT_TRUE(info->created);
  EXPECT_GT(*info->created, kUnixEpochAs100ns);
  EXPECT_TRUE(files.stat(data)->is_directory);

  ASSERT_TRUE(files.write(data + R"(\b.tmp)", "new"));
  ASSERT_TRUE(files.replace(data + R"(\b.tmp)", data + R"(\a.json)"));
  EXPECT_EQ(files.read(data + R"(\a.json)", kAnySize).value(), "new");
  ASSERT_TRUE(files.create_directories(data + R"(\Sub)"));
  ASSERT_TRUE(files.write(data + R"(\Zoë.txt)", ""));

  auto list = files.list(data);
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Sub");
  EXPECT_TRUE((*list)[0].is_directory);
  EXPECT_EQ((*list)[1].name, "Zoë.txt");
  EXPECT_EQ((*list)[2].name, "a.json");
  EXPECT_FALSE((*list)[2].is_directory);
  ASSERT_TRUE(files.remove(data + R"(\a.json)"));
  ASSERT_TRUE(files.remove(data + R"(\Zoë.txt)"));
  EXPECT_EQ(files.list(data)->size(), 1u);
}

TEST_F(Win32FilesTest, ErrorsCarryTheWindowsCodes) {
  ASSERT_TRUE(files.create_directories(at("Folder")));
  put("file.txt", "x");
  struct Case {
    const char* what;
    Result<> result;
    std::uint32_t code;
  };
  Case cases[] = {
      {"read a missing file", status_of(files.read(at(R"(Folder\missing.json)"), kAnySize)),
       win32::kFileNotFound},
      {"read below a missing folder", status_of(files.read(at(R"(Nope\x.json)"), kAnySize)),
       win32::kPathNotFound},
      {"read a folder", status_of(files.read(at("Folder"), kAnySize)), win32::kAccessDenied},
      {"write below a missing folder", files.write(at(R"(Nope\x.json)"), "x"),
       win32::kPathNotFound},
      {"write onto a folder", files.write(at("Folder"), "x"), win32::kAccessDenied},
      {"remove a folder", files.remove(at("Folder")), win32::kAccessDenied},
      {"remove a missing file", files.remove(at(R"(Folder\x)")), win32::kFileNotFound},
      {"list a missing folder", status_of(files.list(at("Nope"))), win32::kPathNotFound},
      {"list a file", status_of(files.list(at("file.txt"))), win32::kDirectory},
      {"stat a missing file", status_of(files.stat(at("none"))), win32::kFileNotFound},
      {"rename a missing file", files.replace(at("none"), at("other")), win32::kFileNotFound},
      {"replace a folder", files.replace(at("file.txt"), at("Folder")), win32::kAccessDenied},
      {"make a folder where a file is", files.create_directories(at(R"(file.txt)")),
       win32::kAlreadyExists},
      {"make a folder below a file", files.create_directories(at(R"(file.txt\sub)")),
       win32::kPathNotFound},
      {"open a missing file to append", status_of(files.open_append(at(R"(Nope\log.txt)"))),
       win32::kPathNotFound},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().os_code(), c.code) << c.result.error().chain();
  }
  EXPECT_TRUE(files.read(at(R"(Folder\missing.json)"), kAnySize).error().is_not_found());
  EXPECT_EQ(files.read(at("file.txt"), kAnySize).value(), "x");
}

TEST_F(Win32FilesTest, OpenExistingFindsFilesAndFoldersAndMeetsExclusiveOpens) {
  ASSERT_TRUE(files.create_directories(at("Apps")));
  put(R"(Apps\Tool.exe)", "MZ");
  EXPECT_TRUE(files.open_existing(at(R"(Apps\Tool.exe)")));
  EXPECT_TRUE(files.open_existing(at(R"(apps)")));
  EXPECT_EQ(files.open_existing(at(R"(Apps\Gone.exe)")).error().os_code(), win32::kFileNotFound);
  EXPECT_EQ(files.open_existing(at(R"(Nope\Gone.exe)")).error().os_code(), win32::kPathNotFound);
}

// Only files on a disk are read or copied, each at once: a pipe without a client or a device
// is refused without waiting, a folder is "access denied", and the bound holds even for a
// sparse file that claims far more than it holds.
TEST_F(Win32FilesTest, ReadsAndCopiesOnlyRegularFilesWithinTheirBound) {
  ASSERT_TRUE(files.create_directories(at("Data")));
  PipeServer pipe;
  ASSERT_TRUE(pipe.ok());
  put(R"(Data\ten.json)", "0123456789");
  {
    UniqueHandle sparse(CreateFileW(wide(at(R"(Data\sparse.json)")).c_str(), GENERIC_WRITE, 0,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(sparse);
    DWORD returned = 0;
    DeviceIoControl(sparse.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = std::int64_t{64} << 30;
    ASSERT_TRUE(SetFilePointerEx(sparse.get(), end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(sparse.get()));
  }
  const struct {
    const char* what;
    std::string path;
    std::uint64_t max_bytes;
    std::uint32_t code;  // 0: read whole
  } cases[] = {
      {"a pipe without a client", pipe.name(), kAnySize, win32::kBadFileType},
      {"the null device", R"(\\.\NUL)", kAnySize, win32::kBadFileType},
      {"a folder", at("Data"), kAnySize, win32::kAccessDenied},
      {"a file at its bound", at(R"(Data\ten.json)"), 10, 0},
      {"a file one byte over its bound", at(R"(Data\ten.json)"), 9, win32::kFileTooLarge},
      {"a sparse 64 GiB file", at(R"(Data\sparse.json)"), std::uint64_t{64} << 20,
       win32::kFileTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    auto read = files.read(c.path, c.max_bytes);
    // A copy has no bound of its own: it follows a read that had one.
    auto copied =
        c.code == win32::kFileTooLarge ? Result<>() : files.copy(c.path, at(R"(Data\copy.json)"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (c.code == 0) {
      ASSERT_TRUE(read) << read.error().chain();
      EXPECT_EQ(*read, "0123456789");
      ASSERT_TRUE(copied) << copied.error().chain();
      EXPECT_EQ(files.read(at(R"(Data\copy.json)"), kAnySize).value(), "0123456789");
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

TEST_F(Win32FilesTest, ACopyReplacesWhatWasThereAndItsFolderFlushes) {
  put("rules.json", "{}");
  put("rules.json.kept", "a much longer old content");
  ASSERT_TRUE(files.copy(at("rules.json"), at("rules.json.kept")));
  EXPECT_EQ(files.read(at("rules.json.kept"), kAnySize).value(), "{}");
  ASSERT_TRUE(files.create_directories(at("Folder")));
  EXPECT_EQ(files.copy(at("rules.json"), at("Folder")).error().os_code(), win32::kAccessDenied);
  // Onto itself, by another spelling or a second name: refused, the file kept whole.
  ASSERT_TRUE(
      CreateHardLinkW(wide(at("second.json")).c_str(), wide(at("rules.json")).c_str(), nullptr));
  for (const char* onto : {"RULES.JSON", "second.json"}) {
    SCOPED_TRACE(onto);
    EXPECT_EQ(files.copy(at("rules.json"), at(onto)).error().os_code(), win32::kSharingViolation);
  }
  EXPECT_EQ(files.read(at("rules.json"), kAnySize).value(), "{}");
  EXPECT_TRUE(files.flush_folder(dir_));
  EXPECT_TRUE(files.flush_folder(at("Nope")).error().is_not_found());
  EXPECT_EQ(files.flush_folder(at("rules.json")).error().os_code(), win32::kDirectory);
}

// What is at a name is read without following it, and a new file is made only where
// nothing is: a link, a second name or a folder there is neither opened nor followed.
TEST_F(Win32FilesTest, EntriesAndNewFilesNeverFollowWhatIsThere) {
  ASSERT_TRUE(files.create_directories(at(R"(Data\folder)")));
  put("Target.txt", "target");
  put(R"(Data\file)", "one name");
  ASSERT_TRUE(
      CreateHardLinkW(wide(at(R"(Data\hard)")).c_str(), wide(at("Target.txt")).c_str(), nullptr));
  struct Case {
    const char* name;
    EntryKind kind;
    std::uint32_t names;
  };
  std::vector<Case> cases = {
      {"missing", EntryKind::Missing, 0},
      {"file", EntryKind::File, 1},
      {"hard", EntryKind::File, 2},
      {"folder", EntryKind::Folder, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at(std::string(R"(Data\)") + c.name);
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
  EXPECT_EQ(files.read(at("Target.txt"), kAnySize).value(), "target");
  EXPECT_EQ(files.read(at(R"(Data\missing)"), kAnySize).value(), "new");
  EXPECT_EQ(files.entry(at("Nowhere.txt"))->kind, EntryKind::Missing);
  EXPECT_EQ(files.entry(at(R"(Nope\below)"))->kind, EntryKind::Missing);
  PipeServer pipe;
  ASSERT_TRUE(pipe.ok());
  EXPECT_EQ(files.entry(pipe.name())->kind, EntryKind::Other);
  EXPECT_EQ(files.entry(R"(\\.\NUL)")->kind, EntryKind::Other);
}

// A file held open read-only refuses every change through the other calls, and takes them
// again once the handle is gone; reading it stays allowed.
TEST_F(Win32FilesTest, FileHeldReadOnlyRefusesChangesUntilClosed) {
  const std::string held_path = at("setup.exe");
  const std::string other = at("other.exe");
  put("setup.exe", "installer");
  put("other.exe", "other");

  auto held = files.open_read_only(at("SETUP.EXE"));
  ASSERT_TRUE(held) << held.error().chain();
  const struct {
    const char* name;
    std::function<Result<>()> change;
  } changes[] = {
      {"write", [&] { return files.write(held_path, "changed"); }},
      {"create", [&] { return status_of(files.create(held_path)); }},
      {"append", [&] { return status_of(files.open_append(held_path)); }},
      {"remove", [&] { return files.remove(held_path); }},
      {"rename away", [&] { return files.replace(held_path, at("moved.exe")); }},
      {"copy onto", [&] { return files.copy(other, held_path); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto r = c.change();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), win32::kSharingViolation) << r.error().chain();
  }
  // Renaming another file over it is refused too; the system answers 5 or 32 for that.
  auto onto = files.replace(other, held_path);
  ASSERT_FALSE(onto);
  EXPECT_TRUE(onto.error().os_code() == win32::kSharingViolation ||
              onto.error().os_code() == win32::kAccessDenied)
      << onto.error().chain();
  EXPECT_EQ(files.read(held_path, kAnySize).value(), "installer");
  // A second reader is let in, and the file stays held while either is open.
  auto second = files.open_read_only(held_path);
  ASSERT_TRUE(second) << second.error().chain();
  held->reset();
  EXPECT_EQ(files.remove(held_path).error().os_code(), win32::kSharingViolation);

  std::array<char, 4> buffer{};
  std::string read;
  ASSERT_TRUE(read_chunks(**second, buffer, [&](std::string_view piece) { read += piece; }));
  EXPECT_EQ(read, "installer");
  second->reset();
  EXPECT_TRUE(files.write(held_path, "changed"));
  EXPECT_TRUE(files.replace(other, held_path));
  EXPECT_EQ(files.read(held_path, kAnySize).value(), "other");
  EXPECT_TRUE(files.remove(held_path));
}

TEST_F(Win32FilesTest, OpenReadOnlyRefusesMissingFilesFoldersAndAFileBeingWritten) {
  EXPECT_EQ(status_of(files.open_read_only(at("none.exe"))).error().os_code(),
            win32::kFileNotFound);
  EXPECT_EQ(status_of(files.open_read_only(dir_)).error().os_code(), win32::kAccessDenied);
  auto writer = files.create(at("busy.exe"));
  ASSERT_TRUE(writer);
  EXPECT_EQ(status_of(files.open_read_only(at("busy.exe"))).error().os_code(),
            win32::kSharingViolation);
}

// A log read while its writer appends to it, renames it away and starts a new one.
TEST_F(Win32FilesTest, ASharedReaderFollowsAWriterThatAppendsAndRotates) {
  auto writer = files.open_append(at("service.log"));
  ASSERT_TRUE(writer) << writer.error().chain();
  ASSERT_TRUE((*writer)->write("first\n"));
  auto reader = files.open_shared_read(at("service.log"));
  ASSERT_TRUE(reader) << reader.error().chain();
  EXPECT_EQ((*reader)->length().value(), 6u);
  ASSERT_TRUE((*writer)->write("second\n"));
  // A second appender lands after the first's lines.
  {
    auto again = files.open_append(at("service.log"));
    ASSERT_TRUE(again) << again.error().chain();
    ASSERT_TRUE((*again)->write("third\n"));
  }
  EXPECT_EQ((*reader)->length().value(), 19u);
  ASSERT_TRUE((*reader)->seek(6));
  std::array<char, 64> buffer{};
  auto n = (*reader)->read(buffer);
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(std::string_view(buffer.data(), *n), "second\nthird\n");
  EXPECT_EQ((*reader)->read(buffer).value(), 0u);
  EXPECT_EQ((*reader)->seek(UINT64_MAX).error().os_code(), win32::kInvalidParameter);

  writer->reset();
  ASSERT_TRUE(files.replace(at("service.log"), at("service.1.log")));
  auto fresh = files.create(at("service.log"));
  ASSERT_TRUE(fresh) << fresh.error().chain();
  ASSERT_TRUE((*fresh)->write("new"));
  ASSERT_TRUE((*reader)->seek(0));
  n = (*reader)->read(buffer);
  EXPECT_EQ(std::string_view(buffer.data(), *n), "first\nsecond\nthird\n");
  EXPECT_EQ(files.read(at("service.log"), kAnySize).value(), "new");
  EXPECT_EQ(status_of(files.open_shared_read(dir_)).error().os_code(), win32::kAccessDenied);
}

TEST_F(Win32FilesTest, CreateEmptiesTheFileAndAppendKeepsIt) {
  put("log.txt", "old content");
  {
    auto f = files.create(at("log.txt"));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write("a"));
  }
  {
    auto f = files.open_append(at("log.txt"));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write("b"));
  }
  EXPECT_EQ(files.read(at("log.txt"), kAnySize).value(), "ab");
  EXPECT_EQ(status_of(files.create(dir_)).error().os_code(), win32::kAccessDenied);
}

TEST_F(Win32FilesTest, FinalPathsResolveLetterCaseAndDots) {
  ASSERT_TRUE(files.create_directories(at(R"(Apps\Tool)")));
  put(R"(Apps\Tool\Tool.exe)", "MZ");
  auto real = files.final_path(at(R"(apps\tool\.\TOOL.EXE)"), false);
  ASSERT_TRUE(real) << real.error().chain();
  ASSERT_TRUE(real->starts_with(R"(\\?\)")) << *real;
  EXPECT_TRUE(real->ends_with(R"(\Apps\Tool\Tool.exe)")) << *real;
  // Read back through the system, the final path names the same file.
  EXPECT_EQ(files.read(*real, kAnySize).value(), "MZ");
  auto device = files.final_path(at(R"(Apps\Tool\Tool.exe)"), true);
  ASSERT_TRUE(device) << device.error().chain();
  EXPECT_TRUE(device->starts_with(R"(\Device\)")) << *device;
  EXPECT_TRUE(device->ends_with(R"(\Apps\Tool\Tool.exe)")) << *device;
  EXPECT_TRUE(files.final_path(at("none.exe"), false).error().is_not_found());
}

TEST_F(Win32FilesTest, DosDevicesAndTheTemporaryFolder) {
  auto c = files.query_dos_device(u"C:", 1024);
  ASSERT_TRUE(c) << c.error();
  ASSERT_GE(c->size(), 3u);
  EXPECT_TRUE(c->ends_with(std::u16string(2, u'\0')));
  EXPECT_EQ(c->find(u'\0'), c->size() - 2) << "one target";
  EXPECT_EQ(files.query_dos_device(u"C:", 1).error(), 122u);
  EXPECT_EQ(files.query_dos_device(u"PivaneNoSuchDevice", 1024).error(), 2u);

  auto temp = files.temporary_folder();
  ASSERT_TRUE(temp) << temp.error().chain();
  EXPECT_TRUE(temp->ends_with('\\')) << *temp;
  EXPECT_TRUE(files.stat(*temp)->is_directory);
}

TEST_F(Win32FilesTest, PathsLongerThanMaxPathWork) {
  std::string deep = dir_;
  while (deep.size() < 400) deep += R"(\a-rather-long-folder-name)";
  ASSERT_TRUE(files.create_directories(deep));
  const std::string file = deep + R"(\rules.json)";
  ASSERT_TRUE(files.write(file, "{}"));
  EXPECT_EQ(files.read(file, kAnySize).value(), "{}");
  EXPECT_EQ(files.entry(file)->kind, EntryKind::File);
  ASSERT_TRUE(files.replace(file, deep + R"(\moved.json)"));
  EXPECT_EQ(files.list(deep)->at(0).name, "moved.json");
}

}  // namespace
}  // namespace pivane::platform::w32
