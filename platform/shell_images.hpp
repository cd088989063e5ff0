// The shell's images of its items (SHCreateItemFromParsingName, then IShellItemImageFactory's
// GetImage): the icon of a program file ("C:\...\app.exe") or of a packaged app
// ("shell:AppsFolder\<app user model id>").
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace pivane::platform {

inline constexpr std::uint32_t kImageBiggerSizeOk = 0x1;  // SIIGBF_BIGGERSIZEOK
inline constexpr std::uint32_t kImageIconOnly = 0x4;      // SIIGBF_ICONONLY

// A 32-bit image, rows top to bottom, 4 bytes per pixel in R, G, B, A order, alpha not
// premultiplied.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class ShellImages {
 public:
  virtual ~ShellImages() = default;
  // The item's image at `size` × `size` with the SIIGBF flags; the HRESULT when the item
  // cannot be made from the name or has no image. With SIIGBF_BIGGERSIZEOK the image may be
  // larger than asked.
  virtual std::expected<Bitmap, std::uint32_t> item_image(std::string_view parsing_name,
                                                          std::uint32_t size,
                                                          std::uint32_t flags) = 0;
};

}  // namespace pivane::platform
