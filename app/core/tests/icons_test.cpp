/*
 * Checks how AppIcons turns "program:" and "package:" keys into PNG data URLs, and what it
 * remembers. The fixture builds a simulated machine with programs and packages, and puts a
 * recording wrapper between AppIcons and the shell images. The recorded names show whether an
 * answer came from the shell, from the cache, or was refused beforehand. Returned URLs are decoded
 * again, so the tests compare pixels rather than encoded text. The closing tests take the JSON,
 * base64 and PNG helpers alone.
 */
#include "app/core/running_apps/icons.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>

#include <atomic>
#include <fstream>

#include "platform/sim/sim_packages.hpp"
#include "platform/sim/sim_shell_images.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core {
namespace {

namespace sim = platform::sim;
using json::Json;

// The sim's shell images, counting the names asked for.
class CountingShellImages final : public platform::ShellImages {
 public:
  explicit CountingShellImages(platform::ShellImages& inner) : inner_(inner) {}
  std::expected<platform::Bitmap, std::uint32_t> item_image(std::string_view name,
                                                            std::uint32_t size,
                                                            std::uint32_t flags) override {
    // Held during the inner call as well, so calls run one at a time and the recorded order is the
    // order in which they ran.
    std::lock_guard lock(mutex_);
    names_.emplace_back(name);
    return inner_.item_image(name, size, flags);
  }
  // Returns a copy made under the lock, so a caller never reads the list while it grows.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  platform::ShellImages& inner_;
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// Four bytes per pixel in R, G, B, A order, rows packed without gaps: pixel (x, y) starts at (y *
// width + x) * 4.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The image of a data URL, decoded by libpng; none when it is not a PNG data URL.
std::optional<Decoded> decode_data_url(const std::string& url) {
  if (!url.starts_with(kPngDataUrlPrefix)) return std::nullopt;
  const std::string b64 = url.substr(kPngDataUrlPrefix.size());
  if (b64.size() % 4 != 0) return std::nullopt;
  // Larger than needed, as base64 text decodes to at most three quarters of its length. `length`
  // receives the real size.
  std::vector<unsigned char> bytes(b64.size());
  std::size_t length = 0;
  // With no characters to ignore and no end pointer, libsodium fails unless the whole text is
  // valid, padding included.
  if (sodium_base642bin(bytes.data(), bytes.size(), b64.data(), b64.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // libpng requires the struct to be zeroed and its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), length)) return std::nullopt;
  // Set after the header is read and before the buffer is sized, because PNG_IMAGE_SIZE depends on
  // the format. libpng then converts whatever the file holds to RGBA.
  image.format = PNG_FORMAT_RGBA;
  Decoded out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

class AppIconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sim.c("Apps"));
    // plain.exe gets no entry in the files section below, so it stands for a program with the
    // default image.
    for (const char* name : {"plain.exe", "red.exe", "big.exe", "broken.exe"})
      std::ofstream(sim.c("Apps") / name) << "MZ";
    sim::testing::edit_machine(sim.root(), [](Json& m) {
      m["files"] = Json::parse(R"([
        {"path": "C:\\Apps\\red.exe", "icon": "#ff0000"},
        {"path": "C:\\Apps\\big.exe", "icon": "#00ff00", "icon_size": 64},
        {"path": "C:\\Apps\\broken.exe", "icon": "none"}
      ])");
      // Contoso.Odd_p is installed twice, and the first package's entry fails to read, so its icon
      // has to come from the second.
      m["packaged_apps"] = Json::parse(R"([
        {"family_name": "Contoso.Notes_p", "installed_path": "C:\\WindowsApps\\N", "icon": "#0000ff",
         "app_list_entries": ["Contoso.Notes_p!App"]},
        {"family_name": "Contoso.Hidden_p", "installed_path": "C:\\WindowsApps\\H"},
        {"family_name": "Contoso.Odd_p", "installed_path": "C:\\WindowsApps\\O1",
         "app_list_entries": ["Contoso.Odd_p!First"], "faults": {"app_user_model_id": 2147500037}},
        {"family_name": "Contoso.Odd_p", "installed_path": "C:\\WindowsApps\\O2", "icon": "#00ffff",
         "app_list_entries": ["Contoso.Odd_p!Second"]}
      ])");
    });
    // Package keys are answered just for families allowed here. The odd casing of the second shows
    // that the match ignores case.
    for (const char* family : {"Contoso.Notes_p", "contoso.hidden_P", "Contoso.Odd_p"})
      icons.allow_family(family);
  }

  // Before "::" lookup skips variables, so `sim::` still means the namespace although this member
  // shares its name. The members below depend on the ones above them, so their order matters.
  sim::testing::TempRoot sim;
  sim::SimShellImages sim_images{sim.root()};
  CountingShellImages shell{sim_images};
  sim::SimPackageManager packages{sim.root().machine_file()};
  AppIcons icons{shell, packages};
};

TEST_F(AppIconsTest, AnsweredImagesArePngDataUrlsOfAtLeastTheSizeAsked) {
  struct Case {
    const char* key;
    std::uint32_t side;
    std::array<std::uint8_t, 4> centre;
  };
  const Case cases[] = {
      {"program:C:\\Apps\\plain.exe", 48, {0x5B, 0x6B, 0x7F, 0xFF}},
      {"program:C:\\Apps\\red.exe", 48, {0xFF, 0, 0, 0xFF}},
      {"program:c:/apps/BIG.exe", 64, {0, 0xFF, 0, 0xFF}},  // the larger image, as delivered
      {"package:Contoso.Notes_p", 48, {0, 0, 0xFF, 0xFF}},
      {"package:contoso.notes_P", 48, {0, 0, 0xFF, 0xFF}},
      {"package:Contoso.Odd_p", 48, {0, 0xFF, 0xFF, 0xFF}},  // the first package whose entry reads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto answer = icons.load_app_icons({c.key});
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_TRUE(answer[c.key]);
    auto image = decode_data_url(*answer[c.key]);
    ASSERT_TRUE(image) << *answer[c.key];
    EXPECT_EQ(image->width, c.side);
    EXPECT_EQ(image->height, c.side);
    // The centre pixel: for side 48 it starts at (24 * 48 + 24) * 4 = 4704.
    const auto* p = &image->rgba[(std::size_t{c.side / 2} * c.side + c.side / 2) * 4];
    EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), c.centre);
  }
  // The alpha channel survives: the default image's corner is clear.
  auto plain = decode_data_url(
      *icons.load_app_icons({"program:C:\\Apps\\plain.exe"})["program:C:\\Apps\\plain.exe"]);
  // Byte 3 is the alpha of the top left pixel.
  EXPECT_EQ(plain->rgba[3], 0);
  // plain.exe was asked for twice but appears once, thanks to the cache. Contoso.Notes_p appears
  // twice because its two spellings are separate keys.
  EXPECT_EQ(shell.names(),
            (std::vector<std::string>{"C:\\Apps\\plain.exe", "C:\\Apps\\red.exe", "c:/apps/BIG.exe",
                                      "shell:AppsFolder\\Contoso.Notes_p!App",
                                      "shell:AppsFolder\\Contoso.Notes_p!App",
                                      "shell:AppsFolder\\Contoso.Odd_p!Second"}));
}

TEST_F(AppIconsTest, KeysWithoutAnImageAnswerNullAndAreNotTriedAgain) {
  const std::vector<std::string> keys = {
      "program:C:\\Apps\\gone.exe",    // no longer exists
      "program:C:\\Apps\\broken.exe",  // the shell has no image
      "package:Contoso.Hidden_p",      // no Start-menu entry
      "package:Contoso.Missing_p",     // not installed (and never listed)
      "icon:C:\\Apps\\plain.exe",      // unrecognised prefix
      "prog:",                         // fewer than 8 characters
      "program:",                      // no path
  };
  // The second round shows that a missing image is remembered too, as the shell is not asked
  // again.
  for (int round = 0; round < 2; ++round) {
    auto answer = icons.load_app_icons(keys);
    // The size is checked first because operator[] would add an absent key as null and hide the
    // gap.
    ASSERT_EQ(answer.size(), keys.size());
    for (const auto& key : keys) EXPECT_EQ(answer[key], std::nullopt) << key;
  }
  EXPECT_EQ(shell.names(),
            (std::vector<std::string>{"C:\\Apps\\gone.exe", "C:\\Apps\\broken.exe"}));
}

TEST_F(AppIconsTest, ARepeatedKeyIsOneMemberAndOneShellCall) {
  auto answer = icons.load_app_icons({"program:C:\\Apps\\red.exe", "program:C:\\Apps\\red.exe"});
  EXPECT_EQ(answer.size(), 1u);
  auto again = icons.load_app_icons({"program:C:\\Apps\\red.exe"});
  EXPECT_EQ(again, answer);
  EXPECT_EQ(shell.names().size(), 1u);
}

TEST_F(AppIconsTest, KeysThatAreNoLocalProgramOrListedPackageNeverReachTheShell) {
  // A program key needs a drive letter, a separator and a plain path. "C:Apps\red.exe" is relative
  // to the drive's current folder, and "red.exe:stream" names a data stream inside the file.
  // Network, device and verbatim paths are refused in either slash style, as are wildcards,
  // control characters and shell names.
  const std::vector<std::string> keys = {
      "program:\\\\server\\share\\app.exe",
      "program:\\\\.\\pipe\\x",
      "program:\\\\?\\C:\\Apps\\red.exe",
      "program://server/share/app.exe",
      "program:Apps\\red.exe",
      "program:C:Apps\\red.exe",
      "program:C:\\Apps\\red.exe:stream",
      "program:C:\\Apps\\*.exe",
      "program:C:\\Apps\\red.exe\n",
      "program:shell:AppsFolder\\Contoso.Notes_p!App",
      "package:Contoso.Unlisted_p",
  };
  auto answer = icons.load_app_icons(keys);
  for (const auto& key : keys) EXPECT_EQ(answer[key], std::nullopt) << key;
  EXPECT_TRUE(shell.names().empty());
  // Refused keys take no room in the cache, so they cannot push out useful answers.
  EXPECT_EQ(icons.cached_count(), 0u);
  // Rendering a single key directly applies the same check, not just the batch call.
  EXPECT_EQ(icons.render_icon_for_key("program:\\\\server\\share\\app.exe"), std::nullopt);
  EXPECT_TRUE(shell.names().empty());
}

TEST_F(AppIconsTest, TheCacheHoldsAtMostItsCapacityDroppingTheOldestFirst) {
  AppIcons small{shell, packages, 3};
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(fmt::format("program:C:\\Apps\\gone{}.exe", i));
  // Missing images count towards the capacity: after gone0 to gone4, the last three remain.
  small.load_app_icons(keys);
  EXPECT_EQ(small.cached_count(), 3u);
  EXPECT_EQ(shell.names().size(), 5u);
  // The newest three are answered from the cache, the oldest is asked for again.
  small.load_app_icons({keys[2], keys[3], keys[4]});
  EXPECT_EQ(shell.names().size(), 5u);
  small.load_app_icons({keys[0]});
  EXPECT_EQ(shell.names().size(), 6u);
  // Storing gone0 again pushed out another entry, so the count stays at three.
  EXPECT_EQ(small.cached_count(), 3u);
}

TEST(IconMapJson, OneMemberPerKeyInKeyOrder) {
  std::string out;
  // Given in reverse, the keys come out sorted: "package:" precedes "program:" since "a" sorts
  // before "r".
  append_icon_map(
      out, {{"program:C:\\b.exe", std::nullopt}, {"package:A_p", "data:image/png;base64,AA=="}});
  EXPECT_EQ(out, R"({"package:A_p":"data:image/png;base64,AA==","program:C:\\b.exe":null})");
  out.clear();
  append_icon_map(out, {});
  EXPECT_EQ(out, "{}");
}

TEST(IconBase64, IsPaddedStandardBase64) {
  // 0xFB 0xFF encodes to "+" and "/", the two characters that differ in the URL-safe alphabet. The
  // lengths cover no padding, one "=" and two.
  const std::uint8_t bytes[] = {0xFB, 0xFF, 0x00, 0x41};
  EXPECT_EQ(base64(std::span(bytes, 0)), "");
  EXPECT_EQ(base64(std::span(bytes, 1)), "+w==");
  EXPECT_EQ(base64(std::span(bytes, 2)), "+/8=");
  EXPECT_EQ(base64(std::span(bytes, 4)), "+/8AQQ==");
}

TEST(IconPng, AnImageWhosePixelsDoNotMatchItsSizeIsNone) {
  // A 2 by 2 image needs 2 * 2 * 4 = 16 bytes, so 15 is one short.
  EXPECT_EQ(encode_png({.width = 2, .height = 2, .rgba = std::vector<std::uint8_t>(15)}),
            std::nullopt);
  // Here the byte count does match, but PNG has no images of zero size.
  EXPECT_EQ(encode_png({.width = 0, .height = 0, .rgba = {}}), std::nullopt);
  EXPECT_TRUE(encode_png({.width = 1, .height = 1, .rgba = {1, 2, 3, 4}}));
}

}  // namespace
}  // namespace pivane::core
