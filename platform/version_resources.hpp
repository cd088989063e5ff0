// Version resources of program files: GetFileVersionInfoSizeW and GetFileVersionInfoW load a
// file's whole resource block, VerQueryValueW reads a value out of it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pivane::platform {

inline constexpr std::uint32_t kErrorResourceTypeNotFound = 1813;
inline constexpr std::size_t kFixedFileInfoBytes = 52;  // VS_FIXEDFILEINFO

// A loaded version resource block.
class VersionInfoBlock {
 public:
  virtual ~VersionInfoBlock() = default;
  // VerQueryValueW: the value's bytes, none when the query fails. "\" is the fixed file
  // information (VS_FIXEDFILEINFO, little-endian); "\VarFileInfo\Translation" the translation
  // table (pairs of 16-bit language and code page); "\StringFileInfo\<lang><cp>\<name>" a
  // string value as UTF-16LE units, its terminator included when the resource has one.
  virtual std::optional<std::vector<std::uint8_t>> query(std::u16string_view sub_block) const = 0;
};

class VersionResources {
 public:
  virtual ~VersionResources() = default;
  // The size, then the block itself: the Windows error code when the file has no version
  // resource (1813), cannot be found or read.
  virtual std::expected<std::unique_ptr<VersionInfoBlock>, std::uint32_t> load(
      std::string_view path) = 0;
};

}  // namespace pivane::platform
