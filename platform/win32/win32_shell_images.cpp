/*
 * Fetches the shell's picture of an item as a bitmap handle and turns it into RGBA bytes with
 * straight alpha. item_image gets the handle from the factory and gives it an owner, read_pixels
 * copies it out as 32-bit rows, and bgra_to_straight_rgba then corrects channel order and alpha in
 * place. Failures travel back as HRESULT values held in a std::uint32_t.
 */
#include "platform/win32/win32_shell_images.hpp"

#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdlib>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_shell.hpp"

namespace pivane::platform::w32 {
namespace {

// Deletes the handle on every way out of the scope that holds it. Copying is disabled because two
// owners would delete the same bitmap twice.
class OwnedBitmap {
 public:
  explicit OwnedBitmap(HBITMAP bitmap) : bitmap_(bitmap) {}
  ~OwnedBitmap() {
    if (bitmap_) DeleteObject(bitmap_);
  }
  OwnedBitmap(const OwnedBitmap&) = delete;
  OwnedBitmap& operator=(const OwnedBitmap&) = delete;
  HBITMAP get() const { return bitmap_; }

 private:
  HBITMAP bitmap_;
};

// Call this straight after the failing call, before another one replaces the thread's error code.
// A code of 0 becomes E_FAIL, since HRESULT_FROM_WIN32(0) is S_OK and would read as success.
std::uint32_t hresult_of_last_error() {
  const DWORD code = GetLastError();
  return static_cast<std::uint32_t>(code ? HRESULT_FROM_WIN32(code) : E_FAIL);
}

// The bitmap's pixels as 32-bit BGRA rows, top to bottom, whatever its own format.
std::expected<Bitmap, std::uint32_t> read_pixels(HBITMAP bitmap) {
  BITMAP facts{};
  if (GetObjectW(bitmap, sizeof facts, &facts) != sizeof facts) return std::unexpected(E_FAIL);
  const auto width = static_cast<std::uint32_t>(std::abs(facts.bmWidth));
  const auto height = static_cast<std::uint32_t>(std::abs(facts.bmHeight));
  Bitmap out{.width = width, .height = height, .rgba = {}};
  if (width == 0 || height == 0) return out;
  // Rows of 32-bit pixels need no padding, so 256 by 256 pixels take 262,144 bytes.
  out.rgba.resize(std::size_t{width} * height * 4);

  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = static_cast<LONG>(width);
  format.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return std::unexpected(hresult_of_last_error());
  const int rows = GetDIBits(dc, bitmap, 0, height, out.rgba.data(), &format, DIB_RGB_COLORS);
  DeleteDC(dc);
  if (rows != static_cast<int>(height)) return std::unexpected(E_FAIL);
  // Only a 32-bit bitmap has an alpha channel of its own; any other reads back with zeros.
  if (facts.bmBitsPixel != 32)
    for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 0;
  // If the source was not 32-bit, all alpha bytes are 0 by now, which makes this call set them to
  // 255.
  bgra_to_straight_rgba(out.rgba);
  return out;
}

}  // namespace

// Works in two passes because the choice is made for the whole image: a single colour byte above
// its alpha means the pixels are already straight, and then only the channels are swapped.
void bgra_to_straight_rgba(std::vector<std::uint8_t>& pixels) {
  bool any_alpha = false, premultiplied = true;
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    const std::uint8_t a = pixels[i + 3];
    any_alpha = any_alpha || a != 0;
    premultiplied = premultiplied && pixels[i] <= a && pixels[i + 1] <= a && pixels[i + 2] <= a;
  }
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    std::swap(pixels[i], pixels[i + 2]);
    std::uint8_t& a = pixels[i + 3];
    if (!any_alpha) {
      a = 0xFF;
    } else if (premultiplied && a != 0 && a != 0xFF) {
      // Divides the alpha back out, rounding to nearest: colour 64 at alpha 128 gives (16320 + 64)
      // / 128 = 128. Alpha 0 is kept out above, as it would divide by zero.
      for (std::size_t c = i; c < i + 3; ++c)
        pixels[c] = static_cast<std::uint8_t>(std::min(255u, (pixels[c] * 255u + a / 2u) / a));
    }
  }
}

std::expected<Bitmap, std::uint32_t> Win32ShellImages::item_image(std::string_view parsing_name,
                                                                  std::uint32_t size,
                                                                  std::uint32_t flags) {
  // Declared first so that it is destroyed last, after the factory pointer.
  ComApartment apartment;
  ComPtr<IShellItemImageFactory> factory;
  HRESULT hr = SHCreateItemFromParsingName(wide(parsing_name).c_str(), nullptr,
                                           IID_IShellItemImageFactory, factory.put_void());
  if (FAILED(hr)) return std::unexpected(static_cast<std::uint32_t>(hr));
  HBITMAP raw = nullptr;
  const SIZE wanted{static_cast<LONG>(size), static_cast<LONG>(size)};
  hr = factory->GetImage(wanted, static_cast<SIIGBF>(flags), &raw);
  if (FAILED(hr)) return std::unexpected(static_cast<std::uint32_t>(hr));
  const OwnedBitmap bitmap(raw);
  return read_pixels(bitmap.get());
}

}  // namespace pivane::platform::w32
