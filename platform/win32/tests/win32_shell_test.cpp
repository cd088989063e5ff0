/*
 * Drives the shell wrapper against real processes and files. The parent side starts this same
 * executable again with a switch and parameters built from shared constants; a static initialiser
 * in the new process recognises the switch, does its check or its wait, and exits before a test
 * can run. The verdict travels back as the exit code of the process that run_as hands over.
 * Opening a file by its type yields no process, so there a batch file reports by creating a second
 * file that the test polls for.
 */
#include "platform/win32/win32_shell.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <thread>
#include <vector>

#include "common/command_line.hpp"
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using namespace std::chrono_literals;

constexpr std::wstring_view kChildSwitch = L"--pivane-shell-child";
// The four codes differ from each other and from the 0 or 1 that a normal gtest run returns, so a
// child that missed the switch cannot pass for a verdict.
constexpr DWORD kArgumentsMatched = 42;
constexpr DWORD kArgumentsDiffered = 43;
constexpr DWORD kReleased = 7;
constexpr DWORD kNeverReleased = 8;

// Each entry strains quoting in its own way: a space, an empty argument, an inner quote, and
// backslashes at the end, which would swallow a closing quote if not doubled. It must stay defined
// above kChildChecked, whose initialiser reads it.
const std::vector<std::string> kArguments{
    "install", "two words", "", "quote\"inside", "trailing\\", "C:\\Program Files\\Pivane\\"};

// This test program doubles as the child the shell starts, before gtest's main runs: with
// "wait EVENT" it waits for that event to be set, else it says by its exit code whether its
// arguments were kArguments.
const bool kChildChecked = [] {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return false;
  if (count < 2 || argv[1] != kChildSwitch) {
    LocalFree(argv);
    return false;
  }
  // The wait form has exactly four entries: program, switch, "wait" and the event name. kArguments
  // gives 2 + 6 = 8, so the two forms cannot be confused.
  if (count == 4 && std::wstring_view(argv[2]) == L"wait") {
    UniqueHandle event(OpenEventW(SYNCHRONIZE, FALSE, argv[3]));
    // The ten-second limit ends the child even if the parent stops before setting the event.
    const bool released = event && WaitForSingleObject(event.get(), 10'000) == WAIT_OBJECT_0;
    ExitProcess(released ? kReleased : kNeverReleased);
  }
  // Comparing the counts first keeps argv[i + 2] inside the array; a lost empty argument shows up
  // here as 5 against 6.
  bool same = static_cast<std::size_t>(count - 2) == kArguments.size();
  for (std::size_t i = 0; same && i < kArguments.size(); ++i)
    same = argv[i + 2] == wide(kArguments[i]);
  LocalFree(argv);
  ExitProcess(same ? kArgumentsMatched : kArgumentsDiffered);
}();

std::string own_image() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return narrow(std::wstring_view(path, n));
}

std::string child_parameters(const std::vector<std::string>& arguments) {
  // No separator is added here, so the text from parameters_text has to begin with a space for
  // argv[1] to equal the switch.
  return narrow(kChildSwitch) + command_line::parameters_text(arguments);
}

TEST(Win32Shell, RunAsStartsTheProgramWithItsParametersAndHandsOverItsProcess) {
  Win32Shell shell;
  auto process = shell.run_as(own_image(), child_parameters(kArguments), kShowHide);
  ASSERT_TRUE(process.has_value()) << process.error().chain();
  ASSERT_NE(*process, nullptr);
  auto ended = (*process)->wait(10s);
  ASSERT_TRUE(ended.has_value()) << ended.error().chain();
  EXPECT_TRUE(*ended);
  EXPECT_EQ((*process)->exit_code(), kArgumentsMatched);
}

TEST(Win32Shell, AProgramThatRunsIsStillActiveUntilItEnds) {
  Win32Shell shell;
  const std::wstring name = L"Local\\pivane-shell-test-" + std::to_wstring(GetCurrentProcessId());
  // Manual reset, initially unset. It must exist before the child starts, because the child opens
  // it by name and exits with kNeverReleased if it is not there.
  UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(release) << GetLastError();
  auto process = shell.run_as(own_image(), child_parameters({"wait", narrow(name)}), kShowHide);
  ASSERT_TRUE(process.has_value()) << process.error().chain();
  ASSERT_NE(*process, nullptr);

  // A zero wait is a plain poll, and false means the time ran out, not that the call failed.
  EXPECT_EQ((*process)->wait(0ms), false);
  EXPECT_EQ((*process)->wait(50ms), false);
  EXPECT_EQ((*process)->exit_code(), kStillActive);
  ASSERT_TRUE(SetEvent(release.get()));
  EXPECT_EQ((*process)->wait(10s), true);
  EXPECT_EQ((*process)->exit_code(), kReleased);
}

// A batch file in the temporary folder that leaves a mark beside itself when it runs; both are
// deleted with their owner.
struct MarkingBatch {
  MarkingBatch() {
    wchar_t folder[MAX_PATH];
    // On failure both paths stay empty, which the test checks before it opens anything.
    if (!GetTempPathW(MAX_PATH, folder)) return;
    const std::wstring base =
        std::wstring(folder) + L"pivane-shell-" + std::to_wstring(GetCurrentProcessId());
    batch = base + L".cmd";
    mark = base + L".mark";
    // The handle shares nothing, and it closes at the end of the constructor, so the command
    // processor can read the batch afterwards.
    UniqueHandle file(
        CreateFileW(batch.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    const std::string text = "@echo opened> \"" + narrow(mark) + "\"\r\n";
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  ~MarkingBatch() {
    // The command processor may still hold the batch open for a moment after its mark.
    for (int i = 0; i < 100; ++i) {
      // A file already gone counts as deleted, so a later round can finish the mark after an
      // earlier one removed the batch. A hundred rounds of 20 ms give about two seconds.
      const bool gone = (DeleteFileW(batch.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) &&
                        (DeleteFileW(mark.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND);
      if (gone) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool marked() const { return GetFileAttributesW(mark.c_str()) != INVALID_FILE_ATTRIBUTES; }
  std::wstring batch, mark;
};

TEST(Win32Shell, OpenRunsAFileWithTheProgramItsTypeNames) {
  Win32Shell shell;
  MarkingBatch batch;
  ASSERT_FALSE(batch.batch.empty());
  auto opened = shell.open(narrow(batch.batch));
  ASSERT_TRUE(opened.has_value()) << opened.error().chain();
  // The shell hands no process over, so the mark is waited for.
  for (int i = 0; i < 200 && !batch.marked(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(batch.marked());
}

TEST(Win32Shell, AMissingFileIsTheShellsError) {
  Win32Shell shell;
  // The folder is missing too, and both ways of starting have to report that as not found.
  const std::string missing = "C:\\pivane-no-such-folder\\setup.exe";
  auto process = shell.run_as(missing, " install", kShowHide);
  ASSERT_FALSE(process.has_value());
  EXPECT_TRUE(process.error().is_not_found()) << process.error().chain();
  auto opened = shell.open(missing);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().is_not_found()) << opened.error().chain();
}

}  // namespace
}  // namespace pivane::platform::w32
