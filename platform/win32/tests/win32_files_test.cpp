/*
 * Puts Win32Files through the file contract suite and tests DOS device queries, the temporary
 * folder and write_whole directly. For the contract, a harness supplies a folder on the real disk,
 * hard links, sparse files and names that are not regular files. One of those names belongs to a
 * pipe server, started when first asked for and shut down before the folder is deleted.
 */
#include "platform/win32/win32_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/contract/files_contract.hpp"
#include "platform/win32/tests/test_folders.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using test_support::remove_tree;

// A pipe server listening for clients that never write.
class PipeServer {
 public:
  // Members are initialised in the order of their declaration, so `name_` has to stay ahead of
  // `pipe_`, which is created from it.
  PipeServer()
      : name_(
            fmt::format(R"(\\.\pipe\PivaneTest-{}-{:x})", GetCurrentProcessId(), GetTickCount64())),
        pipe_(CreateNamedPipeW(wide(name_).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    connect_.hEvent = event_.get();
    // On an overlapped pipe the call returns at once: zero with ERROR_IO_PENDING means that it is
    // waiting for a client. Any other outcome leaves `listening_` false, and the destructor then
    // has nothing to cancel.
    listening_ =
        pipe_ && !ConnectNamedPipe(pipe_.get(), &connect_) && GetLastError() == ERROR_IO_PENDING;
  }
  // Cancelling only asks for the end. The system may write to `connect_` until the operation is
  // over, so the destructor waits for that before the members go away.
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

// Each case works in a folder of its own below the user's temporary folder and removes it.
class Win32FilesHarness {
 public:
  static constexpr bool kKeepsCreationTimes = true;
  // Renaming a file over one held open is refused; the system answers 5 or 32 for that.
  static constexpr std::array<std::uint32_t, 2> kReplaceOntoHeldCodes = {win32::kSharingViolation,
                                                                         win32::kAccessDenied};

  // A constructor cannot use the ASSERT macros, which return a value, so failures are added by
  // hand.
  Win32FilesHarness() {
    auto temp = files_.temporary_folder();
    if (!temp) {
      ADD_FAILURE() << temp.error().chain();
      return;
    }
    dir_ = fmt::format("{}PivaneTest-{}-{:x}", *temp, GetCurrentProcessId(), GetTickCount64());
    if (!CreateDirectoryW(wide(dir_).c_str(), nullptr)) ADD_FAILURE() << "cannot make " << dir_;
  }
  ~Win32FilesHarness() {
    pipe_.reset();
    // The prefix lifts the MAX_PATH limit and turns off name clean-up, so that long paths and
    // unusual names left by a case can be deleted too. It works only with a full path, which
    // `dir_` is.
    EXPECT_TRUE(remove_tree(L"\\\\?\\" + wide(dir_))) << dir_;
  }
  Win32FilesHarness(const Win32FilesHarness&) = delete;
  Win32FilesHarness& operator=(const Win32FilesHarness&) = delete;

  Files& files() { return files_; }
  std::string folder() const { return dir_; }
  bool hard_link(std::string_view name, std::string_view existing) {
    return CreateHardLinkW(wide(at(name)).c_str(), wide(at(existing)).c_str(), nullptr) != 0;
  }
  void make_sparse(std::string_view name, std::uint64_t size) {
    UniqueHandle sparse(CreateFileW(wide(at(name)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(sparse);
    DWORD returned = 0;
    // The mark comes before the file is extended, so that where sparse files are supported the
    // range up to `size` takes no disk space.
    DeviceIoControl(sparse.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    // Moving the pointer past the end does not change the size; SetEndOfFile then sets it to where
    // the pointer stands.
    ASSERT_TRUE(SetFilePointerEx(sparse.get(), end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(sparse.get()));
  }
  std::vector<contract::NonRegularFile> non_regular_files() {
    // Built in place and kept in the harness: the system holds the address of its OVERLAPPED, and
    // the pipe must still exist when the caller opens the name. Later calls use the same server.
    if (!pipe_) pipe_.emplace();
    EXPECT_TRUE(pipe_->ok());
    return {{"a pipe without a client", pipe_->name()}, {"the null device", R"(\\.\NUL)"}};
  }

 private:
  std::string at(std::string_view name) const { return fmt::format("{}\\{}", dir_, name); }

  Win32Files files_;
  std::string dir_;
  std::optional<PipeServer> pipe_;
};

TEST(Win32FilesTest, DosDevicesAndTheTemporaryFolder) {
  Win32Files files;
  auto c = files.query_dos_device(u"C:", 1024);
  ASSERT_TRUE(c) << c.error();
  // The answer is a list in which each name ends in NUL, with one more NUL after the last. The
  // shortest is one character and two NULs, hence 3; a first NUL at size - 2 means that there is a
  // single name.
  ASSERT_GE(c->size(), 3u);
  EXPECT_TRUE(c->ends_with(std::u16string(2, u'\0')));
  EXPECT_EQ(c->find(u'\0'), c->size() - 2) << "one target";
  // 122 is ERROR_INSUFFICIENT_BUFFER, since one character cannot hold the answer; 2 is
  // ERROR_FILE_NOT_FOUND, for a name that is not defined.
  EXPECT_EQ(files.query_dos_device(u"C:", 1).error(), 122u);
  EXPECT_EQ(files.query_dos_device(u"PivaneNoSuchDevice", 1024).error(), 2u);

  auto temp = files.temporary_folder();
  ASSERT_TRUE(temp) << temp.error().chain();
  // The harness joins its folder name straight onto this path, so it relies on the closing
  // backslash.
  EXPECT_TRUE(temp->ends_with('\\')) << *temp;
  EXPECT_TRUE(files.stat(*temp)->is_directory);
}

// The writer's takes, in turn: a count, or a failure with that code.
TEST(Win32FilesTest, AWriteThatTakesNothingFailsRatherThanSpinning) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::size_t>> takes;  // none: WriteFile fails with 112
    std::optional<std::string> error;
    std::string written;
  };
  const std::vector<Case> cases{
      {"all at once", {6}, std::nullopt, "abcdef"},
      {"in short writes", {2, 1, 3}, std::nullopt, "abcdef"},
      {"nothing taken at the start", {0}, "failed to write whole buffer", ""},
      {"nothing taken after a short write", {4, 0}, "failed to write whole buffer", "abcd"},
      {"a failed write", {3, std::nullopt}, win32_message(112), "abc"},
  };
  for (const auto& c : cases) {
    std::size_t call = 0;
    std::string written;
    auto result = write_whole("abcdef", [&](std::string_view piece) -> Result<std::size_t> {
      // A writer that is asked again after its script has run out would spin.
      if (call >= c.takes.size()) return fail("asked again after the script");
      const auto take = c.takes[call++];
      if (!take) return fail(Error::os(112));
      // Keeps just the part reported as taken. With takes of 2, 1 and 3 the pieces have to begin
      // at "a", "c" and "d" for the result to be "abcdef"; sending the whole text again would give
      // "abaabc".
      written.append(piece.substr(0, *take));
      return *take;
    });
    EXPECT_EQ(written, c.written) << c.name;
    // The script must be used up exactly. After 4 and 0 the count is 2: the zero ends the write
    // with an error and no third call.
    EXPECT_EQ(call, c.takes.size()) << c.name;
    if (!c.error) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().chain();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().message().starts_with(*c.error))
          << c.name << ": " << result.error().chain();
    }
  }
}

}  // namespace
}  // namespace pivane::platform::w32

namespace pivane::platform::contract {
// The macro uses names that were generated next to the suite, so it has to stand in the suite's
// namespace and not in that of the harness.
INSTANTIATE_TYPED_TEST_SUITE_P(Win32Files, FilesContract, w32::Win32FilesHarness);
}  // namespace pivane::platform::contract
