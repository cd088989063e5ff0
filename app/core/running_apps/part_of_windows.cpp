#include "app/core/running_apps/part_of_windows.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/text.hpp"

namespace pivane::core {
namespace {

// The algorithms catalogs are searched with, in order: none is the administrator's default.
const std::array<std::optional<std::u16string_view>, 2> kCatalogAlgorithms{u"SHA256", std::nullopt};

std::u16string member_tag(const std::vector<std::uint8_t>& hash) {
  std::string hex = text::to_hex(hash);
  std::ranges::transform(hex, hex.begin(),
                         [](char c) { return static_cast<char>(std::toupper(c)); });
  return text::to_utf16(hex);
}

}  // namespace

bool is_windows_signer(std::string_view signer) {
  return signer == "Microsoft Windows" || signer == "Microsoft Windows Publisher";
}

std::string part_of_windows_key(std::string_view path) {
  return text::to_lower_full(text::trim(path));
}

std::optional<std::string> read_catalog_signer(platform::Signatures& signatures,
                                               const TrustSubject& subject) {
  const platform::TrustVerdict verdict = std::visit(
      [&](const auto& s) -> platform::TrustVerdict {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, FileSubject>)
          return signatures.verify_file(s.path);
        else
          return signatures.verify_catalog_member(s.catalog, s.member_tag, s.path);
      },
      subject);
  // Only a trusted verdict names its signer; an empty name is none.
  if (verdict.result != 0 || !verdict.leaf_display_name || verdict.leaf_display_name->empty())
    return std::nullopt;
  return text::from_utf16_lossy(*verdict.leaf_display_name);
}

std::optional<std::string> find_catalog_signer(platform::Signatures& signatures,
                                               std::string_view path) {
  const std::string trimmed(text::trim(path));
  // The embedded signature first.
  if (auto signer = read_catalog_signer(signatures, FileSubject{trimmed})) return signer;
  // Then each algorithm's first catalog holding the file's hash. A file that cannot be
  // opened fails both look-ups alike.
  for (const auto& algorithm : kCatalogAlgorithms) {
    auto catalog = signatures.find_catalog(trimmed, algorithm);
    if (!catalog || !*catalog || (*catalog)->hash.empty()) continue;
    auto tag = member_tag((*catalog)->hash);
    if (auto signer = read_catalog_signer(
            signatures, CatalogMemberSubject{**std::move(catalog), std::move(tag), trimmed}))
      return signer;
  }
  return std::nullopt;
}

bool is_part_of_windows(PartOfWindowsCache& cache, platform::Signatures& signatures,
                        std::string_view path) {
  return cache.get(part_of_windows_key(path), [&] {
    auto signer = find_catalog_signer(signatures, path);
    return signer && is_windows_signer(*signer);
  });
}

}  // namespace pivane::core
