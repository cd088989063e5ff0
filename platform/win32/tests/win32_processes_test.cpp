#include "platform/win32/win32_processes.hpp"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

constexpr std::wstring_view kChildSwitch = L"--pivane-child";
constexpr DWORD kArgumentsMatched = 42;
constexpr DWORD kArgumentsDiffered = 43;

// Arguments that only arrive intact when the command line is quoted as programs parse it.
const std::vector<std::string> kArguments{
    "plain",       "two words",       "",          "quote\"inside",
    "trailing\\",  "back\\\\\"slash", "tab\there", "C:\\Program Files\\x\\",
    "ünïcødé 日本"};

// This test program doubles as the child: started with the switch, it checks the arguments it
// was given against kArguments and says by its exit code whether they matched. It runs before
// gtest's main so the child never starts the tests.
const bool kChildChecked = [] {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return false;
  if (count < 2 || argv[1] != kChildSwitch) {
    LocalFree(argv);
    return false;
  }
  bool same = static_cast<std::size_t>(count - 2) == kArguments.size();
  for (std::size_t i = 0; same && i < kArguments.size(); ++i)
    same = argv[i + 2] == wide(kArguments[i]);
  LocalFree(argv);
  ExitProcess(same ? kArgumentsMatched : kArgumentsDiffered);
}();

std::wstring own_image() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::u16string u16(std::wstring_view text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

std::uint64_t now_as_filetime() {
  FILETIME t{};
  GetSystemTimeAsFileTime(&t);
  return from_filetime(t);
}

// The child, created suspended so it stays in the process list until the test lets it run.
class SuspendedChild {
 public:
  SuspendedChild() {
    std::wstring command = L"\"" + own_image() + L"\" " + std::wstring(kChildSwitch) +
                           wide(command_line::parameters_text(kArguments));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                              CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                              &info) != FALSE;
    if (!started_) return;
    process_.reset(info.hProcess);
    thread_.reset(info.hThread);
    pid_ = info.dwProcessId;
  }
  ~SuspendedChild() {
    // A test that failed half-way leaves no process behind.
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), 5000);
    }
  }
  bool started() const { return started_; }
  std::uint32_t pid() const { return pid_; }
  // Lets it run to its end: its exit code, or none when it did not end in time.
  std::optional<DWORD> run_to_end() {
    ResumeThread(thread_.get());
    if (WaitForSingleObject(process_.get(), 10'000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    return code;
  }

 private:
  bool started_ = false;
  UniqueHandle process_;
  UniqueHandle thread_;
  std::uint32_t pid_ = 0;
};

TEST(Win32Processes, TheSnapshotListsAStartedChildUnderItsParent) {
  Win32Processes processes;
  SuspendedChild child;
  ASSERT_TRUE(child.started()) << GetLastError();
  auto rows = processes.snapshot();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  auto row = std::ranges::find(*rows, child.pid(), &ProcessEntry::pid);
  ASSERT_NE(row, rows->end());
  EXPECT_EQ(row->parent_pid, processes.own_pid());
  const std::wstring image = own_image();
  EXPECT_EQ(row->exe_file, u16(image.substr(image.find_last_of(L"\\/") + 1)));
  // The test's own process is there too.
  EXPECT_NE(std::ranges::find(*rows, GetCurrentProcessId(), &ProcessEntry::pid), rows->end());
  EXPECT_EQ(processes.own_pid(), GetCurrentProcessId());
}

TEST(Win32Processes, AChildOpensWithItsImagePathSessionAndTimes) {
  Win32Processes processes;
  const std::uint64_t before = now_as_filetime();
  SuspendedChild child;
  ASSERT_TRUE(child.started()) << GetLastError();
  const std::uint64_t after = now_as_filetime();

  auto handle = processes.open_process(child.pid(), kProcessQueryLimitedInformation);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  const std::u16string image = u16(own_image());
  auto path = (*handle)->query_full_image_name(0, 0x8000);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, image);
  // The capacity counts the terminator.
  auto exact = (*handle)->query_full_image_name(0, static_cast<std::uint32_t>(image.size() + 1));
  EXPECT_EQ(exact, image);
  auto short_by_one = (*handle)->query_full_image_name(0, static_cast<std::uint32_t>(image.size()));
  EXPECT_EQ(short_by_one, std::unexpected(ERROR_INSUFFICIENT_BUFFER));

  auto own_session = processes.session_of(processes.own_pid());
  ASSERT_TRUE(own_session.has_value()) << own_session.error();
  EXPECT_EQ(processes.session_of(child.pid()), *own_session);

  auto times = (*handle)->times();
  ASSERT_TRUE(times.has_value()) << times.error();
  // File times are coarser than the clock read around the start.
  constexpr std::uint64_t kSlack = 20'000'000;  // 2 s
  EXPECT_GE(times->creation + kSlack, before);
  EXPECT_LE(times->creation, after + kSlack);
  EXPECT_EQ(times->exit, 0u);

  // The quoted command line reaches the child as the same arguments.
  EXPECT_EQ(child.run_to_end(), kArgumentsMatched);
  auto ended = (*handle)->times();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_GE(ended->exit, ended->creation);
  EXPECT_GT(ended->exit, 0u);
}

TEST(Win32Processes, AnUnknownProcessIdIsAnInvalidParameter) {
  Win32Processes processes;
  // Process ids are multiples of four well below this.
  constexpr std::uint32_t kNoSuchPid = 0xFFFFFFF0;
  auto handle = processes.open_process(kNoSuchPid, kProcessQueryLimitedInformation);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), kErrorProcessNotFound);
  EXPECT_EQ(processes.session_of(kNoSuchPid), std::unexpected(kErrorProcessNotFound));
}

TEST(Win32Processes, TheOwnTokenHandsOverValidGroupSids) {
  Win32Processes processes;
  auto handle = processes.open_process(processes.own_pid(), kProcessQueryLimitedInformation);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  auto sids = (*handle)->token_group_sids(kTokenQuery);
  ASSERT_TRUE(sids.has_value()) << sids.error();
  ASSERT_FALSE(sids->empty());
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD everyone_size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyone_size));
  bool has_everyone = false;
  for (auto& sid : *sids) {
    ASSERT_TRUE(IsValidSid(sid.data()));
    EXPECT_EQ(GetLengthSid(sid.data()), sid.size());
    has_everyone = has_everyone || EqualSid(sid.data(), everyone);
  }
  EXPECT_TRUE(has_everyone);
  // Without the right to query the token its groups stay unread.
  EXPECT_EQ((*handle)->token_group_sids(TOKEN_DUPLICATE), std::unexpected(kErrorAccessDenied));
}

TEST(Win32Processes, AProgramThatIsNoPackageHasNoFamilyName) {
  Win32Processes processes;
  auto handle = processes.open_process(processes.own_pid(), kProcessQueryLimitedInformation);
  ASSERT_TRUE(handle.has_value()) << handle.error();
  const PackageFamilyAnswer answer = (*handle)->get_package_family_name(256);
  EXPECT_EQ(answer.code, kAppModelErrorNoPackage);
  EXPECT_TRUE(answer.name.empty());
}

TEST(Win32Processes, TheHeapIsTrimmedAndStaysUsable) {
  Win32Processes processes;
  std::vector<std::string> blocks;
  for (int i = 0; i < 2000; ++i) blocks.emplace_back(4096, 'x');
  blocks.clear();
  blocks.shrink_to_fit();
  processes.trim_own_heap();
  std::string after(1 << 20, 'y');
  EXPECT_EQ(after.back(), 'y');
}

}  // namespace
}  // namespace pivane::platform::w32
