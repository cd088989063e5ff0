// Wine's image factory hands back no real image, so images themselves are looked at in
// win32_shell_images_windows_test.cpp; here the item look-up and the pixel conversion.
#include "platform/win32/win32_shell_images.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using Pixels = std::vector<std::uint8_t>;

TEST(Win32ShellImages, AMissingFileHasNoItem) {
  Win32ShellImages images;
  auto image = images.item_image("C:\\pivane-no-such-folder\\app.exe", 32,
                                 kImageBiggerSizeOk | kImageIconOnly);
  ASSERT_FALSE(image.has_value());
  // The HRESULT forms of "file not found" (2) and "path not found" (3); either fits, since the
  // folder is missing too.
  EXPECT_TRUE(image.error() == 0x80070002u || image.error() == 0x80070003u)
      << std::hex << image.error();
}

TEST(Win32ShellImages, PixelsComeBackAsStraightRgba) {
  struct Case {
    const char* what;
    Pixels bgra;
    Pixels rgba;
  };
  // Alpha is judged over the whole bitmap. Undoing it gives colour * 255 / alpha, rounded: 0x40 at
  // alpha 0x80 is 127.5 and becomes 0x80. One non-zero alpha keeps the empty pixel of the second
  // case transparent, while the third has none and turns opaque. In the last, 0x90 above alpha
  // 0x80 marks all pixels as straight, so 0x40 stays.
  const Case cases[] = {
      {"premultiplied alpha is undone",
       {0x40, 0x20, 0x10, 0x80, 0x00, 0x00, 0x00, 0x00},
       {0x20, 0x40, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00}},
      {"opaque pixels only swap red and blue",
       {0x01, 0x02, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00},
       {0x03, 0x02, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00}},
      {"a bitmap without alpha is opaque",
       {0x01, 0x02, 0x03, 0x00, 0x04, 0x05, 0x06, 0x00},
       {0x03, 0x02, 0x01, 0xFF, 0x06, 0x05, 0x04, 0xFF}},
      {"colour above its alpha was never premultiplied",
       {0x90, 0x20, 0x10, 0x80, 0x40, 0x20, 0x10, 0x80},
       {0x10, 0x20, 0x90, 0x80, 0x10, 0x20, 0x40, 0x80}},
  };
  for (const auto& c : cases) {
    Pixels pixels = c.bgra;
    bgra_to_straight_rgba(pixels);
    EXPECT_EQ(pixels, c.rgba) << c.what;
  }
}

}  // namespace
}  // namespace pivane::platform::w32
