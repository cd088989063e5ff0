#include "platform/win32/win32_console.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

constexpr const wchar_t* kChildVariable = L"PIVANE_CONSOLE_TEST_CHILD";

// What the child found, as its exit code; a failed allocation adds its error code to
// kAllocateFailed.
enum ChildResult : DWORD {
  kChildOk = 0,
  kHadConsole = 10,
  kNoConsoleAfter = 12,
  kSecondNotRefused = 13,
  kWriteFailed = 14,
  kAllocateFailed = 0x10000,
};

// Wine's console host cannot start a console of its own without a display, so this runs on
// Windows only.

// In the child: started without a console, as a program of the Windows subsystem is.
DWORD child_checks() {
  if (GetConsoleWindow() != nullptr) return kHadConsole;
  Win32Console console;
  if (auto first = console.allocate(); !first)
    return kAllocateFailed | first.error().os_code().value_or(0);
  if (GetConsoleWindow() == nullptr) return kNoConsoleAfter;
  auto second = console.allocate();
  if (second || second.error().os_code() != 5u) return kSecondNotRefused;
  if (std::fputs("to the console\n", stdout) < 0 || std::fflush(stdout) != 0) return kWriteFailed;
  return kChildOk;
}

TEST(Win32Console, AProgramWithoutAConsoleGetsOneAndOnlyOne) {
  if (GetEnvironmentVariableW(kChildVariable, nullptr, 0) != 0) {
    std::fflush(nullptr);
    ExitProcess(child_checks());
  }
  std::array<wchar_t, MAX_PATH> self{};
  ASSERT_NE(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())), 0u);
  std::wstring command = L"\"" + std::wstring(self.data()) +
                         L"\" --gtest_filter=Win32Console.AProgramWithoutAConsoleGetsOneAndOnlyOne";
  // The child inherits the variable; it is removed from this process at once after.
  ASSERT_TRUE(SetEnvironmentVariableW(kChildVariable, L"1"));
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                      DETACHED_PROCESS, nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableW(kChildVariable, nullptr);
  ASSERT_TRUE(started) << last_error().chain();
  UniqueHandle process(info.hProcess), thread(info.hThread);
  ASSERT_EQ(WaitForSingleObject(process.get(), 15'000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, kChildOk) << std::hex << code;
}

}  // namespace
}  // namespace pivane::platform::w32
