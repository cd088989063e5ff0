// Authenticode verdicts from WinVerifyTrust, and catalog look-ups through the catalog
// administrator.
#pragma once

#include "platform/signatures.hpp"
// Brings windows.h ahead of the system headers the adapter includes after this one.
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

class Win32Signatures final : public Signatures {
 public:
  Win32Signatures() = default;
  TrustVerdict verify_file(std::string_view path) override;
  std::expected<std::optional<CatalogMatch>, std::uint32_t> find_catalog(
      std::string_view path, std::optional<std::u16string_view> algorithm) override;
  // A SHA-256 hash (32 bytes) is verified with a SHA-256 catalog administrator, as Windows
  // wants for catalogs of that algorithm; any other with the default one.
  TrustVerdict verify_catalog_member(const CatalogMatch& catalog, std::u16string_view member_tag,
                                     std::string_view path) override;
};

}  // namespace pivane::platform::w32
