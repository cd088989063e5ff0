#include "platform/win32/win32_console.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace pivane::platform::w32 {
namespace {

TEST(Win32Console, AProcessThatHasAConsoleIsRefusedAnotherWithCode5) {
  // The test runs as a console program, so it starts with one.
  ASSERT_NE(GetStdHandle(STD_OUTPUT_HANDLE), nullptr);
  auto second = Win32Console().allocate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_code(), 5u) << second.error().chain();
  // The standard streams are left where they were.
  EXPECT_GE(std::fputs("", stdout), 0);
  EXPECT_EQ(std::fflush(stdout), 0);
}

}  // namespace
}  // namespace pivane::platform::w32
