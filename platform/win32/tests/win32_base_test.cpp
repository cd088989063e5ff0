/*
 * Checks that text converts between UTF-8 and UTF-16 and that errors built from Windows codes keep
 * them.
 */
#include "platform/win32/win32_base.hpp"

#include <gtest/gtest.h>

namespace pivane::platform::w32 {
namespace {

TEST(Win32Base, TextsGoToUtf16AndBack) {
  const std::string text = "C:\\Users\\Zoë\\日本\\🎈";
  EXPECT_EQ(narrow(wide(text)), text);
  EXPECT_EQ(narrow_strict(wide(text)), text);
  EXPECT_EQ(wide("\xff"), std::wstring(1, L'\xFFFD'));
}

TEST(Win32Base, AnUnpairedSurrogateIsRefusedOnlyWhenStrict) {
  const std::wstring lone(1, static_cast<wchar_t>(0xD800));
  EXPECT_EQ(narrow_strict(lone), std::nullopt);
  // EF BF BD is U+FFFD in UTF-8, so the lenient conversion replaces what the strict one refuses.
  EXPECT_EQ(narrow(lone), "\xEF\xBF\xBD");
}

TEST(Win32Base, ErrorsKeepTheirWindowsCode) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(last_error("opening x").is_not_found());
  // HRESULT_FROM_WIN32 wraps 5 as 0x80070005; the plain code is expected back.
  EXPECT_EQ(hresult_error(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "x").os_code(), 5u);
  EXPECT_EQ(hresult_error(E_NOINTERFACE, "asking").chain(), "asking: HRESULT 0x80004002");
}

}  // namespace
}  // namespace pivane::platform::w32
