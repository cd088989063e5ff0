// The shell's item images on the simulated machine. A program file's image is its `files[]`
// entry's `icon`: "#rrggbb" (a square of that colour), the Windows path of a PNG file on
// the machine (decoded, and scaled to the size asked unless a larger one is allowed), or
// "none" (GetImage fails with E_FAIL); any other existing file or folder gets the shell's
// default image, as Windows gives every file one. A path that does not exist answers
// 0x80070002, one the machine cannot map (UNC, device, relative) the error of its name.
// "shell:AppsFolder\<app user model id>" is the packaged app whose `app_list_entries` hold
// the id, imaged from its `icon` the same way. With SIIGBF_BIGGERSIZEOK an `icon_size`
// larger than the size asked is delivered at that size.
#pragma once

#include <cstdint>

#include "platform/shell_images.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

inline constexpr std::uint32_t kHresultFileNotFound = 0x80070002;
inline constexpr std::uint32_t kHresultInvalidArg = 0x80070057;

// HRESULT_FROM_WIN32.
constexpr std::uint32_t hresult_from_win32(std::uint32_t code) {
  return code == 0 ? 0 : (code & 0xFFFF) | 0x80070000;
}

class SimShellImages final : public ShellImages {
 public:
  explicit SimShellImages(SimRoot root) : root_(std::move(root)), machine_(root_.machine_file()) {}
  std::expected<Bitmap, std::uint32_t> item_image(std::string_view parsing_name, std::uint32_t size,
                                                  std::uint32_t flags) override;

 private:
  SimRoot root_;
  LiveMachine machine_;
};

}  // namespace pivane::platform::sim
