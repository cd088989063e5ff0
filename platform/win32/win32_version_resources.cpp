/*
 * Copies a file's version resource into memory and answers queries for single values in it. load()
 * asks for the size, reads that many bytes and moves the buffer into the block object, which owns
 * it from then on. A query finds a value by its path, works out its length in bytes and returns a
 * copy, so a result outlives the block.
 */
#include "platform/win32/win32_version_resources.hpp"

#include <winver.h>

#include <algorithm>
#include <cwctype>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// String values are counted in UTF-16 units, everything else in bytes.
bool names_a_string(std::u16string_view sub_block) {
  constexpr std::u16string_view kStrings = u"\\StringFileInfo\\";
  // The bare prefix names no value, and the test also keeps std::equal from reading past the end
  // of a shorter path.
  if (sub_block.size() <= kStrings.size()) return false;
  return std::equal(
      kStrings.begin(), kStrings.end(), sub_block.begin(), [](char16_t a, char16_t b) {
        return std::towlower(static_cast<wint_t>(a)) == std::towlower(static_cast<wint_t>(b));
      });
}

class Win32VersionBlock final : public VersionInfoBlock {
 public:
  explicit Win32VersionBlock(std::vector<std::uint8_t> block) : block_(std::move(block)) {}

  std::optional<std::vector<std::uint8_t>> query(std::u16string_view sub_block) const override {
    const std::wstring name(sub_block.begin(), sub_block.end());
    void* value = nullptr;
    UINT length = 0;
    // The call takes a non-const block although it only reads it.
    if (!VerQueryValueW(const_cast<std::uint8_t*>(block_.data()), name.c_str(), &value, &length))
      return std::nullopt;
    const auto* begin = static_cast<const std::uint8_t*>(value);
    // Found but without data: an empty value, as opposed to the nullopt of a path that is missing.
    if (!begin) return std::vector<std::uint8_t>{};
    // A string of 6 units gives 12 bytes; a length of 52 for a binary value stays 52.
    std::size_t bytes = names_a_string(sub_block) ? std::size_t{length} * 2 : length;
    // A damaged resource may claim more than the block holds.
    const auto* end = block_.data() + block_.size();
    if (begin < block_.data() || begin > end) return std::nullopt;
    bytes = std::min<std::size_t>(bytes, static_cast<std::size_t>(end - begin));
    return std::vector<std::uint8_t>(begin, begin + bytes);
  }

 private:
  std::vector<std::uint8_t> block_;
};

}  // namespace

std::expected<std::unique_ptr<VersionInfoBlock>, std::uint32_t> Win32VersionResources::load(
    std::string_view path) {
  const std::wstring file = wide(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::unexpected(GetLastError());
  std::vector<std::uint8_t> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data()))
    return std::unexpected(GetLastError());
  return std::make_unique<Win32VersionBlock>(std::move(block));
}

}  // namespace pivane::platform::w32
