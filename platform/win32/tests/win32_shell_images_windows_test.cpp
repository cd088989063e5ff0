// Needs a real Windows: Wine's image factory is a stub.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_shell_images.hpp"

namespace pivane::platform::w32 {
namespace {

std::string windows_file(std::string_view name) {
  wchar_t folder[MAX_PATH];
  // The length returned leaves out the terminator and bounds the view below.
  const UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
  return narrow(std::wstring_view(folder, n)) + "\\" + std::string(name);
}

// Icons are drawn on a clear ground: some pixels are transparent, some opaque.
void expect_an_icon(const Bitmap& image) {
  // Widening the width first makes the product a std::size_t. A 32 by 32 image has 4096 bytes, and
  // the loop reads every fourth one from index 3, its 1024 alpha values.
  ASSERT_EQ(image.rgba.size(), std::size_t{image.width} * image.height * 4);
  bool clear = false, opaque = false;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    clear = clear || image.rgba[i] == 0;
    opaque = opaque || image.rgba[i] == 0xFF;
  }
  EXPECT_TRUE(clear);
  EXPECT_TRUE(opaque);
}

TEST(Win32ShellImagesOnWindows, AProgramsIconMayComeLarger) {
  Win32ShellImages images;
  auto image =
      images.item_image(windows_file("explorer.exe"), 32, kImageBiggerSizeOk | kImageIconOnly);
  ASSERT_TRUE(image.has_value()) << std::hex << image.error();
  // With kImageBiggerSizeOk the 32 asked for is a lower bound, so only the minimum and the square
  // shape are checked.
  EXPECT_GE(image->width, 32u);
  EXPECT_EQ(image->width, image->height);
  expect_an_icon(*image);
}

TEST(Win32ShellImagesOnWindows, WithoutBiggerSizeTheIconHasTheSizeAsked) {
  Win32ShellImages images;
  auto image = images.item_image(windows_file("explorer.exe"), 48, kImageIconOnly);
  ASSERT_TRUE(image.has_value()) << std::hex << image.error();
  // Without that flag the size must match exactly, even if the shell has to scale an icon to get
  // there.
  EXPECT_EQ(image->width, 48u);
  EXPECT_EQ(image->height, 48u);
  expect_an_icon(*image);
}

TEST(Win32ShellImagesOnWindows, AnUnknownPackagedAppHasNoItem) {
  Win32ShellImages images;
  auto image = images.item_image("shell:AppsFolder\\Pivane.NoSuchApp_0000000000000!App", 32,
                                 kImageBiggerSizeOk | kImageIconOnly);
  // Only the refusal is checked, not its code.
  EXPECT_FALSE(image.has_value());
}

}  // namespace
}  // namespace pivane::platform::w32
