/*
 * Finds the picture of a shell item in the machine's data and returns it as a square RGBA bitmap,
 * four bytes a pixel. A name is resolved either as a packaged app or as a file, and both ways
 * leave the same two values, an icon text and an optional size. One common tail then draws the
 * default page or a flat colour, or decodes and scales a PNG. Failures come back as HRESULT codes.
 */
#include "platform/sim/sim_shell_images.hpp"

#include <png.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/sim/sim_packages.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::string_view kAppsFolder = "shell:AppsFolder\\";
// Nothing a shell would draw as an icon is this large; a bigger PNG is refused unread.
constexpr std::uint32_t kLargestSide = 1024;
// Checked against the file's size before it is read into memory; the limit on the sides is checked
// later, from the PNG header.
constexpr std::uintmax_t kLargestPngFile = 8 * 1024 * 1024;

// Lets paths written with either slash compare equal in item_image.
std::string backslashed(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '/', '\\');
  return out;
}

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// Takes exactly '#' and six hex digits, which make the three bytes read below: "#5b6b7f" gives
// 0x5B, 0x6B, 0x7F. For other text item_image goes on to treat the icon as the path of a PNG.
std::optional<Rgb> parse_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  auto bytes = text::from_hex(text.substr(1));
  if (!bytes) return std::nullopt;
  return Rgb{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
}

Bitmap square(std::uint32_t side, Rgb colour) {
  Bitmap b{.width = side, .height = side, .rgba = {}};
  b.rgba.reserve(std::size_t{side} * side * 4);
  for (std::size_t i = 0; i < std::size_t{side} * side; ++i)
    b.rgba.insert(b.rgba.end(), {colour.r, colour.g, colour.b, 0xFF});
  return b;
}

// The image of a file without one of its own: a slate page with a clear margin, so its
// alpha channel is not all opaque.
Bitmap default_image(std::uint32_t side) {
  Bitmap b = square(side, Rgb{0x5B, 0x6B, 0x7F});
  // A side of 64 gives a margin of 8, so pixels 8 to 55 stay opaque each way. Only the alpha byte,
  // the fourth of each pixel, is cleared.
  const std::uint32_t margin = side / 8;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const bool outside = x < margin || y < margin || x >= side - margin || y >= side - margin;
      if (outside) b.rgba[(std::size_t{y} * side + x) * 4 + 3] = 0;
    }
  }
  return b;
}

// Reads the header first, so an image with a zero or too large side is turned away before its
// pixel buffer is allocated.
std::optional<Bitmap> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > kLargestSide ||
      image.height > kLargestSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Must be set before PNG_IMAGE_SIZE, which works out the buffer from the format: four bytes a
  // pixel here. libpng converts other colour types to it while reading.
  image.format = PNG_FORMAT_RGBA;
  Bitmap b{.width = image.width, .height = image.height, .rgba = {}};
  b.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, b.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return b;
}

// Nearest-neighbour scaling to a square, as good as a sim needs.
Bitmap scaled(const Bitmap& from, std::uint32_t side) {
  Bitmap b{.width = side, .height = side, .rgba = {}};
  b.rgba.resize(std::size_t{side} * side * 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    // Multiplied in 64 bits and rounded down, so the source index stays below the source side: row
    // 47 of 48 on a 256-pixel image takes 47 * 256 / 48 = 250. Width and height scale separately,
    // so an image that is not square is stretched.
    const std::uint32_t sy = static_cast<std::uint32_t>(std::uint64_t{y} * from.height / side);
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::uint32_t sx = static_cast<std::uint32_t>(std::uint64_t{x} * from.width / side);
      std::copy_n(&from.rgba[(std::size_t{sy} * from.width + sx) * 4], 4,
                  &b.rgba[(std::size_t{y} * side + x) * 4]);
    }
  }
  return b;
}

}  // namespace

std::expected<Bitmap, std::uint32_t> SimShellImages::item_image(std::string_view parsing_name,
                                                                std::uint32_t size,
                                                                std::uint32_t flags) {
  if (size == 0 || size > kLargestSide) return std::unexpected(kHresultInvalidArg);
  auto machine = machine_.current();
  if (!machine) return std::unexpected(kHresultFail);

  std::optional<std::string> icon;
  std::optional<std::uint32_t> icon_size;
  if (winpath::starts_with_ci(parsing_name, kAppsFolder)) {
    // The prefix is matched without regard to case, so the id is cut by length. An app answers to
    // each of its list entries.
    const auto aumid = parsing_name.substr(kAppsFolder.size());
    auto app = std::ranges::find_if(machine->packaged_apps, [&](const PackagedApp& p) {
      return std::ranges::any_of(p.app_list_entries, [&](const std::string& e) {
        return text::equals_ascii_ci(e, aumid);
      });
    });
    if (app == machine->packaged_apps.end()) return std::unexpected(kHresultFileNotFound);
    icon = app->icon;
    icon_size = app->icon_size;
  } else {
    auto file = root_.map(parsing_name);
    if (!file)
      return std::unexpected(
          hresult_from_win32(file.error().os_code().value_or(win32::kInvalidName)));
    std::error_code ec;
    if (!std::filesystem::exists(*file, ec)) return std::unexpected(kHresultFileNotFound);
    // A file that exists but has no entry leaves icon empty and ends at the default image.
    auto facts = std::ranges::find_if(machine->files, [&](const FileFacts& f) {
      return winpath::iequals(backslashed(f.path), backslashed(parsing_name));
    });
    if (facts != machine->files.end()) {
      icon = facts->icon;
      icon_size = facts->icon_size;
    }
  }

  const bool bigger_ok = (flags & kImageBiggerSizeOk) != 0;
  std::uint32_t side = size;
  // With the flag, a request for 48 and an icon_size of 256 gives 256; an icon_size of 32 or 2000
  // leaves it at 48. This side serves the default page and flat colours only, as a PNG goes by its
  // own dimensions.
  if (bigger_ok && icon_size && *icon_size > size && *icon_size <= kLargestSide) side = *icon_size;
  if (!icon) return default_image(side);
  if (*icon == "none") return std::unexpected(kHresultFail);
  if (auto colour = parse_colour(*icon)) return square(side, *colour);

  auto png_file = root_.map(*icon);
  if (!png_file) return std::unexpected(kHresultFail);
  std::error_code ec;
  const auto png_size = std::filesystem::file_size(*png_file, ec);
  if (ec || png_size > kLargestPngFile) return std::unexpected(kHresultFail);
  std::ifstream in(*png_file, std::ios::binary);
  if (!in) return std::unexpected(kHresultFail);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto image = decode_png(bytes);
  if (!image) return std::unexpected(kHresultFail);
  // Handed over unscaled only if it is square and at least the size asked; a smaller one is scaled
  // up even with the flag.
  if (bigger_ok && image->width == image->height && image->width >= size) return std::move(*image);
  return scaled(*image, size);
}

}  // namespace pivane::platform::sim
