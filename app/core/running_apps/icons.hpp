// The icons of the running-app rows: icon keys ("program:" and a program file's path,
// "package:" and a package family name) turned into PNG images written as data URLs, through
// the shell's image of the item, remembered for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/fact_cache.hpp"
#include "platform/package_manager.hpp"
#include "platform/shell_images.hpp"

namespace pivane::core {

inline constexpr std::uint32_t kIconSize = 48;
inline constexpr std::string_view kProgramIconPrefix = "program:";
inline constexpr std::string_view kPackageIconPrefix = "package:";
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
// Far more rows than any PC runs; the keys come from the page, so their number is bounded.
inline constexpr std::size_t kIconCacheCapacity = kFactCacheCapacity;

// Icon key -> data URL, or none when no image was made.
using IconMap = std::map<std::string, std::optional<std::string>>;

// The reply's result: one member per key, in key order, null for none.
void append_icon_map(std::string& out, const IconMap& icons);

// A drive-letter path ("C:\..." or "C:/..."): no UNC or device form, nothing relative, and
// no character Windows refuses in a path.
bool is_local_drive_path(std::string_view path);

// PNG bytes of a 32-bit image, alpha kept; none for an image whose pixels do not match its
// size.
std::optional<std::vector<std::uint8_t>> encode_png(const platform::Bitmap& image);
// Standard Base64 (RFC 4648 alphabet, padded with "=").
std::string base64(std::span<const std::uint8_t> bytes);

// One per process. Every method may be called from any thread; the cache's lock is held
// only to look up or store, never while an image is made.
class AppIcons {
 public:
  AppIcons(platform::ShellImages& shell, platform::PackageManager& packages,
           std::size_t capacity = kIconCacheCapacity)
      : shell_(shell), packages_(packages), cache_(capacity) {}
  AppIcons(const AppIcons&) = delete;
  AppIcons& operator=(const AppIcons&) = delete;

  // A package family a listing handed to the page: only these "package:" keys are imaged.
  void allow_family(std::string_view family);
  // Whether a key may reach the shell: a local-drive program path, or a package family a
  // listing produced. Others have no image and are not remembered.
  bool accepts_key(std::string_view key) const;

  // Never fails; a repeated key is answered once.
  IconMap load_app_icons(const std::vector<std::string>& keys);
  // Uncached.
  std::optional<std::string> render_icon_for_key(std::string_view key);
  // The app user model id of the family's first package with a Start-menu entry.
  std::optional<std::string> packaged_app_id_for_family(std::string_view family);
  std::optional<std::vector<std::uint8_t>> extract_shell_icon(std::string_view parsing_name,
                                                              std::uint32_t size);

  std::size_t cached_count() const { return cache_.size(); }

 private:
  platform::ShellImages& shell_;
  platform::PackageManager& packages_;
  // Key -> image, none when no image was made.
  FactCache<std::optional<std::string>> cache_;
  mutable std::mutex families_mutex_;
  std::set<std::string> families_;  // ASCII lower case
};

}  // namespace pivane::core
