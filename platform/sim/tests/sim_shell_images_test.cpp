/*
 * Checks which picture a shell item name yields: its size, its centre pixel, or the error code
 * when there is none. The fixture writes program files and a PNG into a temporary root, then adds
 * icon entries for files and a packaged app to the machine description. The tests request images
 * by name through one shared object and read single pixels out of the returned RGBA buffer.
 */
#include "platform/sim/sim_shell_images.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <fstream>

#include "platform/sim/sim_packages.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::uint32_t kFlags = kImageBiggerSizeOk | kImageIconOnly;

// A 2 × 2 PNG with one clear pixel.
std::string small_png() {
  // Red and green form the first row, blue and the clear pixel the second; the clear one is
  // therefore at (1, 1).
  const std::uint8_t pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only stores the number of bytes needed in `size`; the second call
  // writes into a string of that length, and the resize then keeps just the bytes written.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr));
  out.resize(size);
  return out;
}

std::array<std::uint8_t, 4> pixel(const Bitmap& b, std::uint32_t x, std::uint32_t y) {
  // Four bytes per pixel, rows without padding: in a 48-wide image (24, 24) starts at byte (24 *
  // 48 + 24) * 4 = 4704. Nothing checks the bounds, so callers must keep x and y inside the image.
  const auto* p = &b.rgba[(std::size_t{y} * b.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

class SimShellImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file :
         {"Apps/plain.exe", "Apps/red.exe", "Apps/big.exe", "Apps/none.exe", "Apps/png.exe"}) {
      std::filesystem::create_directories(sim.c("Apps"));
      std::ofstream(sim.c(file)) << "MZ";
    }
    std::ofstream(sim.c("Apps/logo.png"), std::ios::binary) << small_png();
    testing::edit_machine(sim.root(), [](json::Json& m) {
      // plain.exe gets no entry, so it shows the default image. gone.exe has an entry but no file
      // on disk, and must still be reported as not found.
      m["files"] = json::Json::parse(R"([
        {"path": "C:\\Apps\\red.exe", "icon": "#ff0000"},
        {"path": "C:\\Apps\\big.exe", "icon": "#00ff00", "icon_size": 64},
        {"path": "C:\\Apps\\none.exe", "icon": "none"},
        {"path": "C:\\Apps\\png.exe", "icon": "C:\\Apps\\logo.png"},
        {"path": "C:\\Apps\\gone.exe", "icon": "#0000ff"}
      ])");
      m["packaged_apps"] = json::Json::parse(R"([
        {"family_name": "Contoso.Notes_abc123", "installed_path": "C:\\Program Files\\WindowsApps\\N",
         "app_list_entries": ["Contoso.Notes_abc123!App"], "icon": "#0000ff"}
      ])");
    });
  }

  testing::TempRoot sim;
  // Constructed before SetUp edits the machine description, so the tests also rely on those later
  // entries being seen.
  SimShellImages images{sim.root()};
};

TEST_F(SimShellImagesTest, ProgramFilesAnswerTheirImage) {
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::uint32_t side;
    std::array<std::uint8_t, 4> centre;
  };
  // big.exe has a 64-pixel icon and is asked for at 48: with the bigger-size flag it comes back as
  // 64, without it as 48.
  const Case cases[] = {
      {"C:\\Apps\\plain.exe", kFlags, 48, {0x5B, 0x6B, 0x7F, 0xFF}},
      {"c:/apps/RED.exe", kFlags, 48, {0xFF, 0, 0, 0xFF}},
      {"C:\\Apps\\big.exe", kFlags, 64, {0, 0xFF, 0, 0xFF}},
      {"C:\\Apps\\big.exe", kImageIconOnly, 48, {0, 0xFF, 0, 0xFF}},
      {"C:\\Apps\\png.exe", kFlags, 48, {0, 0, 0, 0}},  // the clear pixel, scaled up
      {"shell:AppsFolder\\Contoso.Notes_abc123!App", kFlags, 48, {0, 0, 0xFF, 0xFF}},
      {"C:\\Apps", kFlags, 48, {0x5B, 0x6B, 0x7F, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = images.item_image(c.name, 48, c.flags);
    ASSERT_TRUE(image) << std::hex << image.error();
    EXPECT_EQ(image->width, c.side);
    EXPECT_EQ(image->height, c.side);
    // Must stop the test on a mismatch, because `pixel` below indexes the buffer unchecked.
    ASSERT_EQ(image->rgba.size(), std::size_t{c.side} * c.side * 4);
    // At side 48 the centre is (24, 24), the first pixel of the lower right quarter, which is
    // where the PNG's clear pixel lands after scaling.
    EXPECT_EQ(pixel(*image, c.side / 2, c.side / 2), c.centre);
  }
  // The default image has a clear margin.
  EXPECT_EQ(pixel(*images.item_image("C:\\Apps\\plain.exe", 48, kFlags), 0, 0)[3], 0);
}

TEST_F(SimShellImagesTest, FailuresAnswerTheShellsCodes) {
  struct Case {
    const char* name;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"C:\\Apps\\gone.exe", kHresultFileNotFound},
      {"C:\\Apps\\none.exe", kHresultFail},
      {"shell:AppsFolder\\Unknown_abc!App", kHresultFileNotFound},
      {"\\\\server\\share\\a.exe", hresult_from_win32(win32::kInvalidName)},
      {"relative.exe", hresult_from_win32(win32::kInvalidName)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(images.item_image(c.name, 48, kFlags), std::unexpected(c.code));
  }
  // Uses a file that does have an image, so the zero size alone causes the error.
  EXPECT_EQ(images.item_image("C:\\Apps\\plain.exe", 0, kFlags),
            std::unexpected(kHresultInvalidArg));
}

}  // namespace
}  // namespace pivane::platform::sim
