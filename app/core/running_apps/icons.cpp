/*
 * Turns icon keys into PNG data URLs. load_app_icons takes each key through accepts_key, then the
 * cache, and only then has the image rendered by the shell, encoded as PNG and written as base64.
 * A program key carries a local drive path; a package key carries a family name, which must have
 * been passed to allow_family before, or the key is refused.
 */
#include "app/core/running_apps/icons.hpp"

#include <png.h>
#include <sodium.h>

#include <algorithm>

#include "app/core/packaged_apps_imp.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

namespace pivane::core {
namespace {

// The longest path Windows accepts at all.
constexpr std::size_t kLongestPath = 32767;
constexpr std::string_view kAppsFolder = "shell:AppsFolder\\";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

void append_icon_map(std::string& out, const IconMap& icons) {
  namespace w = json::write;
  out += '{';
  bool first = true;
  for (const auto& [key, url] : icons) {
    if (!first) out += ',';
    first = false;
    w::text(out, key);
    out += ':';
    w::optional_text(out, url);
  }
  out += '}';
}

// Needs a drive letter, a colon and a separator, so UNC, "\\?\" and relative paths all fail. The
// character check starts after the drive's own colon, which is why any later colon can be refused.
bool is_local_drive_path(std::string_view path) {
  if (path.size() < 3 || path.size() > kLongestPath) return false;
  if (!is_ascii_letter(path[0]) || path[1] != ':' || (path[2] != '\\' && path[2] != '/'))
    return false;
  // A stream name ("a.exe:x") or a wildcard is no program file.
  return std::ranges::none_of(path.substr(2), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 ||
           std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
  });
}

std::optional<std::vector<std::uint8_t>> encode_png(const platform::Bitmap& image) {
  // The buffer must hold exactly four bytes per pixel, because libpng is given only the pointer
  // and reads as much as width and height imply. Starting from size_t keeps the product out of a
  // narrower type.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return std::nullopt;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first pass only measures; the second writes into a buffer of that size.
  if (!png_image_write_get_memory_size(png, size, 0, image.rgba.data(), 0, nullptr))
    return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return std::nullopt;
  out.resize(size);
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // The encoded length includes the terminating NUL that sodium_bin2base64 writes, so the string
  // needs room for it at first.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

void AppIcons::allow_family(std::string_view family) {
  if (family.empty()) return;
  std::lock_guard lock(families_mutex_);
  // Stored in ASCII lower case; accepts_key must fold the same way or its lookups would miss.
  families_.insert(text::to_ascii_lower(family));
}

bool AppIcons::accepts_key(std::string_view key) const {
  if (key.starts_with(kProgramIconPrefix))
    return is_local_drive_path(key.substr(kProgramIconPrefix.size()));
  if (key.starts_with(kPackageIconPrefix)) {
    const auto family = key.substr(kPackageIconPrefix.size());
    std::lock_guard lock(families_mutex_);
    return families_.contains(text::to_ascii_lower(family));
  }
  return false;
}

IconMap AppIcons::load_app_icons(const std::vector<std::string>& keys) {
  IconMap out;
  for (const auto& key : keys) {
    if (out.contains(key)) continue;
    // A key no listing could have produced is neither imaged nor remembered, so the page
    // can neither steer the shell nor grow the cache with it.
    if (!accepts_key(key)) {
      out.emplace(key, std::nullopt);
      continue;
    }
    // A hit.
    if (auto hit = cache_.find(key)) {
      out.emplace(key, std::move(*hit));
      continue;
    }
    // Made without the lock; the later of two racing stores wins.
    auto url = render_icon_for_key(key);
    // The cache gets its copy before the URL is moved into the result.
    cache_.store(key, url);
    out.emplace(key, std::move(url));
  }
  return out;
}

// Checks the key again by itself, so no path reaches the shell unchecked whoever calls this. After
// that, a key without the program prefix must be a package key.
std::optional<std::string> AppIcons::render_icon_for_key(std::string_view key) {
  if (key.size() < 8 || !accepts_key(key)) return std::nullopt;
  std::string name;
  if (key.starts_with(kProgramIconPrefix)) {
    name = key.substr(kProgramIconPrefix.size());
  } else {
    auto id = packaged_app_id_for_family(key.substr(kPackageIconPrefix.size()));
    if (!id) return std::nullopt;
    name = std::string(kAppsFolder) + *id;
  }
  auto png = extract_shell_icon(name, kIconSize);
  if (!png) return std::nullopt;
  return std::string(kPngDataUrlPrefix) + base64(*png);
}

std::optional<std::string> AppIcons::packaged_app_id_for_family(std::string_view family) {
  auto packages = packages_.packages_for_user_in_family(text::to_utf16(family));
  if (!packages) return std::nullopt;
  // The first package of the family that yields an app id decides; those without one are passed
  // over.
  for (auto& package : *packages) {
    if (auto id = packaged_apps_imp::first_app_user_model_id(*package)) return id;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> AppIcons::extract_shell_icon(std::string_view parsing_name,
                                                                      std::uint32_t size) {
  // A larger image than asked is kept at its own size.
  auto image = shell_.item_image(parsing_name, size,
                                 platform::kImageBiggerSizeOk | platform::kImageIconOnly);
  if (!image) return std::nullopt;
  return encode_png(*image);
}

}  // namespace pivane::core
