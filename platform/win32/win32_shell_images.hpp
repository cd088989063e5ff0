// Item images from the shell's image factory, read out of the bitmap it hands back into plain
// RGBA pixels.
#pragma once

#include "platform/shell_images.hpp"
// Brings windows.h ahead of the system headers the adapter includes after this one.
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

class Win32ShellImages final : public ShellImages {
 public:
  Win32ShellImages() = default;
  // The factory's bitmap carries premultiplied alpha, or none at all (then it is opaque);
  // either comes back as straight alpha.
  std::expected<Bitmap, std::uint32_t> item_image(std::string_view parsing_name, std::uint32_t size,
                                                  std::uint32_t flags) override;
};

// A 32-bit top-down BGRA DIB's pixels as the port's RGBA: alpha undone where the pixels are
// premultiplied, all opaque where no pixel has any alpha.
void bgra_to_straight_rgba(std::vector<std::uint8_t>& pixels);

}  // namespace pivane::platform::w32
