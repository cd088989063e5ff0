// What every adapter of the file port does alike, written once and run against each of them.
// An adapter takes part through a harness H, made fresh for every case:
//   Files& files()
//   std::string folder() const   an empty folder of the case's own, as a Windows path
//   bool hard_link(std::string_view name, std::string_view existing)   names below folder()
//   void make_sparse(std::string_view name, std::uint64_t size)        a sparse file of that size
//   std::vector<NonRegularFile> non_regular_files()  what the adapter can put at a path that is no
//                                 regular file (a pipe, a device, a socket), kept while H lives
//   static constexpr bool kKeepsCreationTimes
//   static constexpr std::array kReplaceOntoHeldCodes   what renaming a file over one held
//                                 read-only answers: the system itself gives 32 or 5
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "platform/files.hpp"

namespace pivane::platform::contract {

// Drives a file port through real calls inside a harness's own folder and checks contents,
// listings and Win32 error codes. The fixture owns the harness, turns short names into full
// Windows paths and hands the port to each case. Cases set up files through the port, act, then
// read back through the same port, so a fault in reading or writing shows in many of them. Errors
// of calls with different result types are reduced to one type, so that a table can compare their
// codes. A new case has to be defined before the registration at the end and named in it.
struct NonRegularFile {
  std::string what;
  // Used as it stands, not joined to the harness's folder.
  std::string path;
};

// Drops the value and keeps the error, so that calls returning text, listings or handles fit in
// one table. The result is taken by value: a handle opened by a call that should have failed is
// closed here and does not hold the file for the next check.
template <class T>
Result<> files_status_of(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

template <class H>
class FilesContract : public ::testing::Test {
 protected:
  // The read bound for cases that are not about the bound.
  static constexpr std::uint64_t kAnySize = UINT64_MAX;

  Files& files() { return harness.files(); }
  // Joins with one backslash and leaves the name as given, so other letter case, dots and trailing
  // separators reach the adapter untouched.
  std::string at(std::string_view name) const {
    return harness.folder() + "\\" + std::string(name);
  }
  // The parent folder must exist already, since a write below a missing one fails. The assertion
  // leaves this helper alone: the failure is recorded, but the calling case goes on.
  void put(std::string_view name, std::string_view bytes) {
    ASSERT_TRUE(files().write(at(name), bytes));
  }

  // GoogleTest builds a new fixture for every case, so each gets its own harness and folder, and
  // what the harness keeps open lasts until the case ends.
  H harness;
};

// The fixture is a template over the harness, so cases reach its members through this-> and
// TestFixture::, which the compiler needs for names in a dependent base.
TYPED_TEST_SUITE_P(FilesContract);

// One sequence in which each step builds on the one before: a.json is written, replaced by b.tmp,
// listed and removed, and the counts at the end depend on all of it.
TYPED_TEST_P(FilesContract, WriteReadStatListAndReplace) {
  auto& files = this->files();
  constexpr auto kAnySize = TestFixture::kAnySize;
  const std::string data = this->at(R"(ProgramData\Pivane)");
  ASSERT_TRUE(files.create_directories(data));
  // Another letter case and a trailing backslash still name the same folder, so no second one may
  // appear beside it.
  ASSERT_TRUE(files.create_directories(this->at(R"(programdata\PIVANE\)")));  // existing: success
  ASSERT_TRUE(files.write(data + R"(\a.json)", "hello"));
  // A third spelling, changed in both folders and file name, finds the file: the whole path is
  // matched without regard to case.
  EXPECT_EQ(files.read(this->at(R"(PROGRAMDATA\pivane\A.JSON)"), kAnySize).value(), "hello");

  auto info = files.stat(data + R"(\a.json)");
  ASSERT_TRUE(info) << info.error().chain();
  EXPECT_EQ(info->size, 5u);
  EXPECT_FALSE(info->is_directory);
  EXPECT_GT(info->modified, kUnixEpochAs100ns);
  // Creation times are optional. An adapter that declares it keeps them must give one; any other
  // may leave it out, but a time it does give still has to be plausible.
  if (TypeParam::kKeepsCreationTimes) {
    ASSERT_TRUE(info->created);
  }
  if (info->created) {
    EXPECT_GT(*info->created, kUnixEpochAs100ns);
  }
  EXPECT_TRUE(files.stat(data)->is_directory);

  ASSERT_TRUE(files.write(data + R"(\b.tmp)", "new"));
  // The target exists, so this checks renaming over a file. The name b.tmp is gone afterwards,
  // which the count of three below relies on.
  ASSERT_TRUE(files.replace(data + R"(\b.tmp)", data + R"(\a.json)"));
  EXPECT_EQ(files.read(data + R"(\a.json)", kAnySize).value(), "new");
  ASSERT_TRUE(files.create_directories(data + R"(\Sub)"));
  // An empty file with a name outside ASCII, which the listing has to give back byte for byte.
  ASSERT_TRUE(files.write(data + R"(\Zoë.txt)", ""));

  auto list = files.list(data);
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 3u);
  // The order is by character value, not alphabetical without case: "S" (0x53) comes before "Z"
  // (0x5A), and both before "a" (0x61). A sort that ignored case would put a.json first.
  EXPECT_EQ((*list)[0].name, "Sub");
  EXPECT_TRUE((*list)[0].is_directory);
  EXPECT_EQ((*list)[1].name, "Zoë.txt");
  EXPECT_EQ((*list)[2].name, "a.json");
  EXPECT_FALSE((*list)[2].is_directory);
  ASSERT_TRUE(files.remove(data + R"(\a.json)"));
  ASSERT_TRUE(files.remove(data + R"(\Zoë.txt)"));
  // Sub is what remains.
  EXPECT_EQ(files.list(data)->size(), 1u);
}

// Checks which code each kind of failure gives. A missing last name is "file not found", while a
// missing folder on the way, or a file standing where a folder is needed, is "path not found".
TYPED_TEST_P(FilesContract, ErrorsCarryTheWindowsCodes) {
  auto& files = this->files();
  constexpr auto kAnySize = TestFixture::kAnySize;
  auto at = [this](std::string_view name) { return this->at(name); };
  ASSERT_TRUE(files.create_directories(at("Folder")));
  this->put("file.txt", "x");
  struct Case {
    const char* what;
    // Holds the outcome, not the call.
    Result<> result;
    std::uint32_t code;
  };
  // All these calls run while the array is filled, top to bottom, before the loop looks at any
  // result. They share one Folder and one file.txt, so a call that wrongly succeeded could change
  // what a later row sees.
  Case cases[] = {
      {"read a missing file", files_status_of(files.read(at(R"(Folder\missing.json)"), kAnySize)),
       win32::kFileNotFound},
      {"read below a missing folder", files_status_of(files.read(at(R"(Nope\x.json)"), kAnySize)),
       win32::kPathNotFound},
      {"read a folder", files_status_of(files.read(at("Folder"), kAnySize)), win32::kAccessDenied},
      {"write below a missing folder", files.write(at(R"(Nope\x.json)"), "x"),
       win32::kPathNotFound},
      {"write onto a folder", files.write(at("Folder"), "x"), win32::kAccessDenied},
      {"remove a folder", files.remove(at("Folder")), win32::kAccessDenied},
      {"remove a missing file", files.remove(at(R"(Folder\x)")), win32::kFileNotFound},
      {"list a missing folder", files_status_of(files.list(at("Nope"))), win32::kPathNotFound},
      {"list a file", files_status_of(files.list(at("file.txt"))), win32::kDirectory},
      {"stat a missing file", files_status_of(files.stat(at("none"))), win32::kFileNotFound},
      {"rename a missing file", files.replace(at("none"), at("other")), win32::kFileNotFound},
      {"replace a folder", files.replace(at("file.txt"), at("Folder")), win32::kAccessDenied},
      {"make a folder where a file is", files.create_directories(at(R"(file.txt)")),
       win32::kAlreadyExists},
      {"make a folder below a file", files.create_directories(at(R"(file.txt\sub)")),
       win32::kPathNotFound},
      {"open a missing file to append", files_status_of(files.open_append(at(R"(Nope\log.txt)"))),
       win32::kPathNotFound},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().os_code(), c.code) << c.result.error().chain();
  }
  EXPECT_TRUE(files.read(at(R"(Folder\missing.json)"), kAnySize).error().is_not_found());
  // The refused rename onto Folder and the refused folder calls left file.txt in place with its
  // content.
  EXPECT_EQ(files.read(at("file.txt"), kAnySize).value(), "x");
}

TYPED_TEST_P(FilesContract, OpenExistingFindsFilesAndFolders) {
  auto& files = this->files();
  ASSERT_TRUE(files.create_directories(this->at("Apps")));
  this->put(R"(Apps\Tool.exe)", "MZ");
  EXPECT_TRUE(files.open_existing(this->at(R"(Apps\Tool.exe)")));
  // A folder opens too, here by another letter case.
  EXPECT_TRUE(files.open_existing(this->at(R"(apps)")));
  // The two failures differ in what is missing: the file in an existing folder, then the folder
  // itself.
  EXPECT_EQ(files.open_existing(this->at(R"(Apps\Gone.exe)")).error().os_code(),
            win32::kFileNotFound);
  EXPECT_EQ(files.open_existing(this->at(R"(Nope\Gone.exe)")).error().os_code(),
            win32::kPathNotFound);
}

// Only regular files are read or copied, each at once: a pipe, a device or a socket is refused
// without waiting, a folder is "access denied", and the bound holds even for a sparse file that
// claims far more than it holds.
TYPED_TEST_P(FilesContract, ReadsAndCopiesOnlyRegularFilesWithinTheirBound) {
  auto& files = this->files();
  constexpr auto kAnySize = TestFixture::kAnySize;
  ASSERT_TRUE(files.create_directories(this->at("Data")));
  this->put(R"(Data\ten.json)", "0123456789");
  // The helper returns nothing, so a fatal failure inside it would not stop this case by itself;
  // the macro makes it do so.
  ASSERT_NO_FATAL_FAILURE(
      this->harness.make_sparse(R"(Data\sparse.json)", std::uint64_t{64} << 30));
  struct Case {
    std::string what;
    std::string path;
    // Given to the read; the copy has no such parameter.
    std::uint64_t max_bytes;
    std::uint32_t code;  // 0: read whole
  };
  // The bound is inclusive: ten bytes pass at 10 and fail at 9. The sparse file claims 64 << 30
  // bytes (64 GiB) against a bound of 64 << 20 (64 MiB), so it has to be refused by its size, not
  // after reading that far.
  std::vector<Case> cases = {
      {"a folder", this->at("Data"), kAnySize, win32::kAccessDenied},
      {"a file at its bound", this->at(R"(Data\ten.json)"), 10, 0},
      {"a file one byte over its bound", this->at(R"(Data\ten.json)"), 9, win32::kFileTooLarge},
      {"a sparse 64 GiB file", this->at(R"(Data\sparse.json)"), std::uint64_t{64} << 20,
       win32::kFileTooLarge},
  };
  const auto special = this->harness.non_regular_files();
  // A harness that offers nothing would let the refusals below go unchecked.
  ASSERT_FALSE(special.empty());
  // With no effective bound, the refusal has to come from the kind of file and not from its size.
  for (const auto& s : special) cases.push_back({s.what, s.path, kAnySize, win32::kBadFileType});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    auto read = files.read(c.path, c.max_bytes);
    const std::string copy_path = this->at(R"(Data\copy.json)");
    // A copy has no bound of its own: it follows a read that had one.
    auto copied = c.code == win32::kFileTooLarge ? Result<>() : files.copy(c.path, copy_path);
    // Read and copy share this limit, so a call that waits a while for a pipe's other end fails
    // even if it then returns the right code.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (c.code == 0) {
      ASSERT_TRUE(read) << read.error().chain();
      EXPECT_EQ(*read, "0123456789");
      ASSERT_TRUE(copied) << copied.error().chain();
      EXPECT_EQ(files.read(copy_path, kAnySize).value(), "0123456789");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().os_code(), c.code) << read.error().chain();
    // For a file over its bound no copy was made and the result is a plain success put in its
    // place, so there is nothing to check.
    if (c.code != win32::kFileTooLarge) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().os_code(), c.code) << copied.error().chain();
    }
  }
}

TYPED_TEST_P(FilesContract, ACopyReplacesWhatWasThereAndItsFolderFlushes) {
  auto& files = this->files();
  constexpr auto kAnySize = TestFixture::kAnySize;
  auto at = [this](std::string_view name) { return this->at(name); };
  this->put("rules.json", "{}");
  // Longer than the new content on purpose: a copy that overwrote without cutting the file first
  // would leave the old tail behind "{}".
  this->put("rules.json.kept", "a much longer old content");
  ASSERT_TRUE(files.copy(at("rules.json"), at("rules.json.kept")));
  EXPECT_EQ(files.read(at("rules.json.kept"), kAnySize).value(), "{}");
  ASSERT_TRUE(files.create_directories(at("Folder")));
  // A folder as target is refused; the file is not placed inside it.
  EXPECT_EQ(files.copy(at("rules.json"), at("Folder")).error().os_code(), win32::kAccessDenied);
  // Onto itself, by another spelling or a second name: refused, the file kept whole.
  ASSERT_TRUE(this->harness.hard_link("second.json", "rules.json"));
  // The first name differs in letter case, the second is a hard link, so comparing path text is
  // not enough: the adapter has to recognise the same file. One that emptied the target first
  // would destroy its own source.
  for (const char* onto : {"RULES.JSON", "second.json"}) {
    SCOPED_TRACE(onto);
    EXPECT_EQ(files.copy(at("rules.json"), at(onto)).error().os_code(), win32::kSharingViolation);
  }
  EXPECT_EQ(files.read(at("rules.json"), kAnySize).value(), "{}");
  // Flushing takes an existing folder; a missing one is "not found" and a file is "not a
  // directory".
  EXPECT_TRUE(files.flush_folder(this->harness.folder()));
  EXPECT_TRUE(files.flush_folder(at("Nope")).error().is_not_found());
  EXPECT_EQ(files.flush_folder(at("rules.json")).error().os_code(), win32::kDirectory);
}

// What is at a name is read without following it, and a new file is made only where
// nothing is: a second name, a folder or something that is no file is neither opened nor
// followed.
TYPED_TEST_P(FilesContract, EntriesAndNewFilesNeverFollowWhatIsThere) {
  auto& files = this->files();
  constexpr auto kAnySize = TestFixture::kAnySize;
  ASSERT_TRUE(files.create_directories(this->at(R"(Data\folder)")));
  // Lies outside Data and is reached there through the hard link, so a write through Data\hard
  // would show here.
  this->put("Target.txt", "target");
  this->put(R"(Data\file)", "one name");
  ASSERT_TRUE(this->harness.hard_link(R"(Data\hard)", "Target.txt"));
  struct Case {
    const char* name;
    EntryKind kind;
    // The number of hard links for a file; a folder and a missing entry report 0.
    std::uint32_t names;
  };
  // "hard" counts 2, for Data\hard and Target.txt, while "file" has its one name.
  const Case cases[] = {
      {"missing", EntryKind::Missing, 0},
      {"file", EntryKind::File, 1},
      {"hard", EntryKind::File, 2},
      {"folder", EntryKind::Folder, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = this->at(std::string(R"(Data\)") + c.name);
    auto entry = files.entry(path);
    ASSERT_TRUE(entry) << entry.error().chain();
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_EQ(entry->names, c.names);
    // Tried on every row, but it may succeed just for the missing one. An existing folder gives
    // "file exists" here, unlike a plain write onto a folder, which is "access denied".
    auto created = files.create_new(path);
    if (c.kind == EntryKind::Missing) {
      ASSERT_TRUE(created) << created.error().chain();
      // The new file is closed when this pass ends, before its content is read back below.
      ASSERT_TRUE((*created)->write("new"));
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().os_code(), win32::kFileExists) << created.error().chain();
    }
  }
  EXPECT_EQ(files.read(this->at("Target.txt"), kAnySize).value(), "target");
  EXPECT_EQ(files.read(this->at(R"(Data\missing)"), kAnySize).value(), "new");
  // Missing is an answer, not an error, even when the parent folder does not exist; stat reports
  // an error for a missing file.
  EXPECT_EQ(files.entry(this->at("Nowhere.txt"))->kind, EntryKind::Missing);
  EXPECT_EQ(files.entry(this->at(R"(Nope\below)"))->kind, EntryKind::Missing);
  for (const auto& s : this->harness.non_regular_files()) {
    SCOPED_TRACE(s.what);
    auto entry = files.entry(s.path);
    ASSERT_TRUE(entry) << entry.error().chain();
    // The entry call describes these without an error, whereas reading the same paths is refused
    // as a bad file type.
    EXPECT_EQ(entry->kind, EntryKind::Other);
  }
}

// A file held open read-only refuses every change through the other calls, and takes them
// again once the handle is gone; reading it stays allowed.
TYPED_TEST_P(FilesContract, FileHeldReadOnlyRefusesChangesUntilClosed) {
  auto& files = this->files();
  constexpr auto kAnySize = TestFixture::kAnySize;
  const std::string held_path = this->at("setup.exe");
  const std::string other = this->at("other.exe");
  this->put("setup.exe", "installer");
  this->put("other.exe", "other");

  // Opened by another spelling than the changes below use: the hold belongs to the file, not to
  // the path text.
  auto held = files.open_read_only(this->at("SETUP.EXE"));
  ASSERT_TRUE(held) << held.error().chain();
  const struct {
    const char* name;
    // A callable, so that each change runs in the loop, under its own trace and while the file is
    // held.
    std::function<Result<>()> change;
  } changes[] = {
      {"write", [&] { return files.write(held_path, "changed"); }},
      {"create", [&] { return files_status_of(files.create(held_path)); }},
      {"append", [&] { return files_status_of(files.open_append(held_path)); }},
      {"remove", [&] { return files.remove(held_path); }},
      {"rename away", [&] { return files.replace(held_path, this->at("moved.exe")); }},
      {"copy onto", [&] { return files.copy(other, held_path); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto r = c.change();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), win32::kSharingViolation) << r.error().chain();
  }
  // Kept out of the table because its code is not the same everywhere; the harness lists the ones
  // it accepts.
  auto onto = files.replace(other, held_path);
  ASSERT_FALSE(onto);
  const auto& codes = TypeParam::kReplaceOntoHeldCodes;
  // An error without a system code counts as 0 and so fails unless the harness lists 0.
  EXPECT_NE(std::find(codes.begin(), codes.end(), onto.error().os_code().value_or(0)), codes.end())
      << onto.error().chain();
  // None of the refused changes touched the content.
  EXPECT_EQ(files.read(held_path, kAnySize).value(), "installer");
  // A second reader is let in, and the file stays held while either is open.
  auto second = files.open_read_only(held_path);
  ASSERT_TRUE(second) << second.error().chain();
  // The arrow reaches the owning pointer inside the result, so this closes the first handle. The
  // second still holds the file, and the removal below stays refused.
  held->reset();
  EXPECT_EQ(files.remove(held_path).error().os_code(), win32::kSharingViolation);

  // Smaller than the nine bytes of "installer", so the text arrives in at least three chunks (4 +
  // 4 + 1) and the loop over chunks is exercised.
  std::array<char, 4> buffer{};
  std::string read;
  ASSERT_TRUE(read_chunks(**second, buffer, [&](std::string_view chunk) { read += chunk; }));
  EXPECT_EQ(read, "installer");
  second->reset();
  // With both handles closed, the same kinds of change succeed in turn. The rename uses up
  // other.exe, which is still there because the earlier attempt was refused.
  EXPECT_TRUE(files.write(held_path, "changed"));
  EXPECT_TRUE(files.replace(other, held_path));
  EXPECT_EQ(files.read(held_path, kAnySize).value(), "other");
  EXPECT_TRUE(files.remove(held_path));
}

TYPED_TEST_P(FilesContract, OpenReadOnlyRefusesMissingFilesFoldersAndAFileBeingWritten) {
  auto& files = this->files();
  EXPECT_EQ(files_status_of(files.open_read_only(this->at("none.exe"))).error().os_code(),
            win32::kFileNotFound);
  EXPECT_EQ(files_status_of(files.open_read_only(this->harness.folder())).error().os_code(),
            win32::kAccessDenied);
  // Stays open to the end of the case. The exclusion works both ways: a file being written cannot
  // be opened for a held read.
  auto writer = files.create(this->at("busy.exe"));
  ASSERT_TRUE(writer);
  EXPECT_EQ(files_status_of(files.open_read_only(this->at("busy.exe"))).error().os_code(),
            win32::kSharingViolation);
}

// A log read while its writer appends to it, renames it away and starts a new one.
TYPED_TEST_P(FilesContract, ASharedReaderFollowsAWriterThatAppendsAndRotates) {
  auto& files = this->files();
  constexpr auto kAnySize = TestFixture::kAnySize;
  auto at = [this](std::string_view name) { return this->at(name); };
  // Nothing has made service.log yet, so opening for append has to create it.
  auto writer = files.open_append(at("service.log"));
  ASSERT_TRUE(writer) << writer.error().chain();
  ASSERT_TRUE((*writer)->write("first\n"));
  auto reader = files.open_shared_read(at("service.log"));
  ASSERT_TRUE(reader) << reader.error().chain();
  // "first\n" is 6 bytes, visible to the reader while the writer is still open.
  EXPECT_EQ((*reader)->length().value(), 6u);
  ASSERT_TRUE((*writer)->write("second\n"));
  // A second appender lands after the first's lines.
  {
    // Opened while the first appender is open, and closed at the end of the block.
    auto again = files.open_append(at("service.log"));
    ASSERT_TRUE(again) << again.error().chain();
    ASSERT_TRUE((*again)->write("third\n"));
  }
  // 6 + 7 + 6 bytes: the length follows the file as it grows and is not fixed when the reader
  // opens.
  EXPECT_EQ((*reader)->length().value(), 19u);
  // Skips "first\n", so the next read starts at the second line.
  ASSERT_TRUE((*reader)->seek(6));
  std::array<char, 64> buffer{};
  auto n = (*reader)->read(buffer);
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(std::string_view(buffer.data(), *n), "second\nthird\n");
  // Zero bytes without an error marks the end of the file.
  EXPECT_EQ((*reader)->read(buffer).value(), 0u);
  // An offset beyond what a signed 64-bit position can hold is refused.
  EXPECT_EQ((*reader)->seek(UINT64_MAX).error().os_code(), win32::kInvalidParameter);

  // The writer is closed before the rename, but the reader stays open: a shared reader must not
  // block a rotation.
  writer->reset();
  ASSERT_TRUE(files.replace(at("service.log"), at("service.1.log")));
  auto fresh = files.create(at("service.log"));
  ASSERT_TRUE(fresh) << fresh.error().chain();
  ASSERT_TRUE((*fresh)->write("new"));
  // The handle follows the renamed file. Rewound, it gives the old 19 bytes, while the old name
  // now leads to the new file.
  ASSERT_TRUE((*reader)->seek(0));
  n = (*reader)->read(buffer);
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(std::string_view(buffer.data(), *n), "first\nsecond\nthird\n");
  EXPECT_EQ(files.read(at("service.log"), kAnySize).value(), "new");
  EXPECT_EQ(files_status_of(files.open_shared_read(this->harness.folder())).error().os_code(),
            win32::kAccessDenied);
}

TYPED_TEST_P(FilesContract, CreateEmptiesTheFileAndAppendKeepsIt) {
  auto& files = this->files();
  // Creating cuts this to nothing before writing "a", and appending adds "b". Each block closes
  // its file before the next call opens it.
  this->put("log.txt", "old content");
  {
    auto f = files.create(this->at("log.txt"));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write("a"));
  }
  {
    auto f = files.open_append(this->at("log.txt"));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write("b"));
  }
  EXPECT_EQ(files.read(this->at("log.txt"), TestFixture::kAnySize).value(), "ab");
  EXPECT_EQ(files_status_of(files.create(this->harness.folder())).error().os_code(),
            win32::kAccessDenied);
}

TYPED_TEST_P(FilesContract, FinalPathsResolveLetterCaseAndDots) {
  auto& files = this->files();
  ASSERT_TRUE(files.create_directories(this->at(R"(Apps\Tool)")));
  this->put(R"(Apps\Tool\Tool.exe)", "MZ");
  // The request is in the wrong case with a dot in the middle; the answer has the names as they
  // were created and no dot.
  auto real = files.final_path(this->at(R"(apps\tool\.\TOOL.EXE)"), false);
  ASSERT_TRUE(real) << real.error().chain();
  ASSERT_TRUE(real->starts_with(R"(\\?\)")) << *real;
  // Just the end is compared, since what comes before depends on where the harness keeps its
  // folder.
  EXPECT_TRUE(real->ends_with(R"(\Apps\Tool\Tool.exe)")) << *real;
  // Read back through the port, the final path names the same file.
  EXPECT_EQ(files.read(*real, TestFixture::kAnySize).value(), "MZ");
  auto device = files.final_path(this->at(R"(Apps\Tool\Tool.exe)"), true);
  ASSERT_TRUE(device) << device.error().chain();
  EXPECT_TRUE(device->starts_with(R"(\Device\)")) << *device;
  EXPECT_TRUE(device->ends_with(R"(\Apps\Tool\Tool.exe)")) << *device;
  EXPECT_TRUE(files.final_path(this->at("none.exe"), false).error().is_not_found());
}

TYPED_TEST_P(FilesContract, PathsLongerThanMaxPathWork) {
  auto& files = this->files();
  // Each round adds 26 characters until the path has at least 400, well past the classic limit of
  // 260. Each folder name stays at 25, so the length of the whole path is what is tested.
  std::string deep = this->harness.folder();
  while (deep.size() < 400) deep += R"(\a-rather-long-folder-name)";
  // Makes the whole chain of missing folders in one call.
  ASSERT_TRUE(files.create_directories(deep));
  const std::string file = deep + R"(\rules.json)";
  ASSERT_TRUE(files.write(file, "{}"));
  EXPECT_EQ(files.read(file, TestFixture::kAnySize).value(), "{}");
  EXPECT_EQ(files.entry(file)->kind, EntryKind::File);
  ASSERT_TRUE(files.replace(file, deep + R"(\moved.json)"));
  // The first entry is the renamed file, so rules.json no longer stands before it.
  EXPECT_EQ(files.list(deep)->at(0).name, "moved.json");
}

REGISTER_TYPED_TEST_SUITE_P(FilesContract, WriteReadStatListAndReplace, ErrorsCarryTheWindowsCodes,
                            OpenExistingFindsFilesAndFolders,
                            ReadsAndCopiesOnlyRegularFilesWithinTheirBound,
                            ACopyReplacesWhatWasThereAndItsFolderFlushes,
                            EntriesAndNewFilesNeverFollowWhatIsThere,
                            FileHeldReadOnlyRefusesChangesUntilClosed,
                            OpenReadOnlyRefusesMissingFilesFoldersAndAFileBeingWritten,
                            ASharedReaderFollowsAWriterThatAppendsAndRotates,
                            CreateEmptiesTheFileAndAppendKeepsIt,
                            FinalPathsResolveLetterCaseAndDots, PathsLongerThanMaxPathWork);

}  // namespace pivane::platform::contract
