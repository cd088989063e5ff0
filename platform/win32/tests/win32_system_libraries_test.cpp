#include "platform/win32/win32_system_libraries.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace pivane::platform::w32 {
namespace {

TEST(Win32SystemLibraries, NsiSetAllParametersIsFoundInTheSystemFolder) {
  auto nsi = Win32SystemLibraries().load_nsi_set_all_parameters();
  ASSERT_TRUE(nsi) << nsi.error().chain();
  EXPECT_NE(*nsi, nullptr);
  // The library stays loaded while the function is held, and goes with it.
  EXPECT_NE(GetModuleHandleW(L"nsi.dll"), nullptr);
}

}  // namespace
}  // namespace pivane::platform::w32
