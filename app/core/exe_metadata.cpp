#include "app/core/exe_metadata.hpp"

#include <fmt/format.h>

#include <cctype>

#include "common/rules/model.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"

namespace pivane::core {
namespace {

std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return u16_at(bytes, at) | static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16;
}

// The last component of a path as a file name, without a drive prefix ("C:" of "C:a.exe");
// empty when there is none, as for "C:\" or a path ending in "..".
std::string_view last_component(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    path.remove_prefix(2);
  const std::string_view name = winpath::file_name(path);
  return name == ".." || name == "." ? std::string_view() : name;
}

// The file name without its last extension; a name whose only dot leads is its own stem.
std::optional<std::string_view> file_stem(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name.empty()) return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The first character by its upper-case mapping; a space before every later capital (ASCII,
// or upper case at U+00C0 and above), so "MSEdge" is "M S Edge".
std::string name_from_stem(std::string_view stem) {
  const std::u32string chars = text::to_utf32(stem);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (i == 0) {
      std::string one;
      text::append_utf8(one, c);
      text::append_utf8(out, text::to_utf32(text::to_upper_full(one)).front());
      continue;
    }
    if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && text::is_upper_case_letter(c))) out += ' ';
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string ExeFacts::derive_exe_display_name(std::string_view path) {
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return {};
  if (auto description = read_file_description_cached(trimmed);
      description && !description->empty())
    return *description;
  const auto stem = file_stem(path);
  if (!stem || !text::is_valid_utf8(*stem)) return {};
  return name_from_stem(*stem);
}

std::optional<std::string> ExeFacts::read_file_description_cached(std::string_view path) {
  return descriptions_.get(path,
                           [&] { return read_exe_file_description(path, "FileDescription"); });
}

std::optional<std::string> ExeFacts::read_exe_file_description(std::string_view path,
                                                               std::string_view value_name) {
  // The whole resource.
  const auto block = load_version_info(path);
  if (!block) return std::nullopt;
  // Only the first translation counts.
  const auto translations = block->query(u"\\VarFileInfo\\Translation");
  if (!translations || translations->size() < 4) return std::nullopt;
  const std::uint16_t language = u16_at(*translations, 0);
  const std::uint16_t code_page = u16_at(*translations, 2);
  // That translation's value.
  const auto value = block->query(text::to_utf16(
      fmt::format("\\StringFileInfo\\{:04x}{:04x}\\{}", language, code_page, value_name)));
  if (!value || value->empty()) return std::nullopt;
  // The units up to the first NUL, trimmed.
  std::u16string units = text::utf16_from_le_bytes(*value);
  if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
  const std::string decoded = text::from_utf16_lossy(units);
  const std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> ExeFacts::read_exe_file_version(std::string_view path) {
  return read_file_version(versions_, path);
}

std::unique_ptr<platform::VersionInfoBlock> ExeFacts::load_version_info(std::string_view path) {
  return core::load_version_info(versions_, path);
}

std::unique_ptr<platform::VersionInfoBlock> load_version_info(platform::VersionResources& versions,
                                                              std::string_view path) {
  if (!winpath::is_absolute(path)) return nullptr;
  auto block = versions.load(path);
  if (!block) return nullptr;
  return std::move(*block);
}

std::optional<std::string> read_file_version(platform::VersionResources& versions,
                                             std::string_view path) {
  const auto block = load_version_info(versions, path);
  if (!block) return std::nullopt;
  const auto fixed = block->query(u"\\");
  if (!fixed || fixed->size() < platform::kFixedFileInfoBytes) return std::nullopt;
  // VS_FIXEDFILEINFO: the file version's most and least significant double words at 8 and 12.
  const std::uint32_t ms = u32_at(*fixed, 8);
  const std::uint32_t ls = u32_at(*fixed, 12);
  return fmt::format("{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16);
}

bool ExeFacts::is_part_of_windows(std::string_view path) {
  return core::is_part_of_windows(part_of_windows_, signatures_, path);
}

std::optional<std::string> ExeFacts::find_catalog_signer(std::string_view path) {
  return core::find_catalog_signer(signatures_, path);
}

std::optional<std::string> ExeFacts::read_catalog_signer(const TrustSubject& subject) {
  return core::read_catalog_signer(signatures_, subject);
}

std::string derive_picked_path_name(ExeFacts& facts, std::string_view path, std::string_view kind) {
  if (kind != "folderPath") {
    // A program's description may be of any length; the name offered must be one addGroup
    // takes.
    std::string name = facts.derive_exe_display_name(path);
    rules::cut_to_name_length(name);
    return name;
  }
  std::string_view folder = text::trim(path);
  while (!folder.empty() && winpath::is_separator(folder.back())) folder.remove_suffix(1);
  return text::from_utf16_lossy(text::to_utf16(last_component(folder)));
}

}  // namespace pivane::core
