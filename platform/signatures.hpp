// Authenticode trust of program files: WinVerifyTrust on a file's embedded signature or on its
// membership of a system catalog, found through the catalog administrator by the file's hash.
// Verification is as the system's own checks ask for it: no user interface, no revocation
// checks, cached address retrieval only (provider flags 0x1010).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::platform {

inline constexpr std::uint32_t kTrustENoSignature = 0x800B0100;  // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t kTrustEBadDigest = 0x80096010;    // TRUST_E_BAD_DIGEST

// One verification, its state already closed again (WTD_STATEACTION_CLOSE).
struct TrustVerdict {
  std::uint32_t result = kTrustENoSignature;  // 0: trusted
  // When trusted: CertGetNameStringW(CERT_NAME_SIMPLE_DISPLAY_TYPE) of the first signer's
  // first chain certificate into 256 UTF-16 units, without the terminator; none when the
  // provider data, the signer or its chain is missing.
  std::optional<std::u16string> leaf_display_name;
};

// A catalog that holds a file's hash (CryptCATAdminEnumCatalogFromHash and
// CryptCATCatalogInfoFromContext).
struct CatalogMatch {
  std::u16string catalog_file;     // the catalog's path
  std::vector<std::uint8_t> hash;  // the file's hash (CryptCATAdminCalcHashFromFileHandle2)
};

class Signatures {
 public:
  virtual ~Signatures() = default;
  // WINTRUST_ACTION_GENERIC_VERIFY_V2 on the file itself (no handle, no subject type).
  virtual TrustVerdict verify_file(std::string_view path) = 0;
  // Opens the file for reading (sharing read, write and delete), acquires the catalog
  // administrator for `algorithm` (u"SHA256", or none for its default), hashes the file and
  // finds the first catalog that holds the hash: none when no catalog does; the Windows error
  // code when the file cannot be opened or a step fails.
  virtual std::expected<std::optional<CatalogMatch>, std::uint32_t> find_catalog(
      std::string_view path, std::optional<std::u16string_view> algorithm) = 0;
  // WINTRUST_ACTION_GENERIC_VERIFY_V2 on a catalog member: the catalog, the member tag (the
  // hash as upper-case hexadecimal), the file's path and the hash.
  virtual TrustVerdict verify_catalog_member(const CatalogMatch& catalog,
                                             std::u16string_view member_tag,
                                             std::string_view path) = 0;
};

}  // namespace pivane::platform
