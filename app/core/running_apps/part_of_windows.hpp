// Whether a program file is part of Windows: its signature, embedded or through a system
// catalog, is by Windows itself. Every failure (no file, unsigned, untrusted, in no catalog,
// an unreadable certificate name) answers none or false.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/fact_cache.hpp"
#include "platform/signatures.hpp"

namespace pivane::core {

// Keyed by the path trimmed of white space and Unicode lower-cased.
using PartOfWindowsCache = FactCache<bool>;

// A file's own embedded signature.
struct FileSubject {
  std::string path;
};
// A file's membership of the catalog that holds its hash.
struct CatalogMemberSubject {
  platform::CatalogMatch catalog;
  std::u16string member_tag;  // the hash as upper-case hexadecimal
  std::string path;
};
using TrustSubject = std::variant<FileSubject, CatalogMemberSubject>;

// "Microsoft Windows" and "Microsoft Windows Publisher", compared exactly.
bool is_windows_signer(std::string_view signer);
std::string part_of_windows_key(std::string_view path);

// The display name of the first signer's first certificate when the subject verifies as
// trusted.
std::optional<std::string> read_catalog_signer(platform::Signatures& signatures,
                                               const TrustSubject& subject);
// The embedded signature's signer, else that of the first catalog holding the file's hash
// (SHA-256 first, then the catalog administrator's default algorithm).
std::optional<std::string> find_catalog_signer(platform::Signatures& signatures,
                                               std::string_view path);
bool is_part_of_windows(PartOfWindowsCache& cache, platform::Signatures& signatures,
                        std::string_view path);

}  // namespace pivane::core
