#include "platform/win32/win32_signatures.hpp"

#include "platform/win32/win32_base.hpp"

// The lean windows.h leaves the cryptography types out; the trust and catalog headers need
// them first.
// clang-format off
#include <wincrypt.h>
#include <mscat.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <algorithm>

namespace pivane::platform::w32 {
namespace {

constexpr DWORD kCertNameUnits = 256;
constexpr std::size_t kSha256Bytes = 32;

std::u16string u16(const wchar_t* text, std::size_t count) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), count);
}
std::wstring wstr(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::uint32_t hresult_of(DWORD code) {
  return static_cast<std::uint32_t>(HRESULT_FROM_WIN32(code));
}

// mingw's import library lacks the Windows 8 calls that take a hash algorithm, so they are
// found in wintrust.dll (loaded already, for WinVerifyTrust) when first needed.
using AcquireContext2 = BOOL(WINAPI*)(HCATADMIN*, const GUID*, PCWSTR, const void*, DWORD);
using CalcHash2 = BOOL(WINAPI*)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD);

template <class F>
F wintrust_call(const char* name) {
  HMODULE wintrust = GetModuleHandleW(L"wintrust.dll");
  return wintrust ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(wintrust, name)))
                  : nullptr;
}

// The file's hash by the administrator's algorithm. Where only the older call exists (before
// Windows 8, and in Wine), the default administrator's SHA-1 hash still can be had from it.
std::expected<std::vector<std::uint8_t>, DWORD> file_hash(HCATADMIN admin, HANDLE file,
                                                          bool default_algorithm) {
  static const auto calc2 = wintrust_call<CalcHash2>("CryptCATAdminCalcHashFromFileHandle2");
  const auto calc = [&](DWORD* size, BYTE* hash) {
    if (calc2) return calc2(admin, file, size, hash, 0) != FALSE;
    return CryptCATAdminCalcHashFromFileHandle(file, size, hash, 0) != FALSE;
  };
  if (!calc2 && !default_algorithm)
    return std::unexpected(static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // The size first, then the hash.
  DWORD size = 0;
  if (!calc(&size, nullptr) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return std::unexpected(GetLastError());
  std::vector<std::uint8_t> hash(size);
  if (!calc(&size, hash.data())) return std::unexpected(GetLastError());
  hash.resize(size);
  return hash;
}

// A catalog administrator context, released with its owner.
class CatalogAdmin {
 public:
  // Answers the thread's error code when the context cannot be had.
  static std::expected<CatalogAdmin, DWORD> acquire(const wchar_t* algorithm) {
    HCATADMIN admin = nullptr;
    // No subsystem: the default one, where the system's catalogs are. The default algorithm
    // is what the first call gives; only a named one needs the newer call.
    BOOL done;
    if (!algorithm) {
      done = CryptCATAdminAcquireContext(&admin, nullptr, 0);
    } else {
      static const auto acquire2 = wintrust_call<AcquireContext2>("CryptCATAdminAcquireContext2");
      if (!acquire2) return std::unexpected(static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
      done = acquire2(&admin, nullptr, algorithm, nullptr, 0);
    }
    if (!done) return std::unexpected(GetLastError());
    return CatalogAdmin(admin);
  }
  CatalogAdmin(CatalogAdmin&& o) noexcept : admin_(std::exchange(o.admin_, nullptr)) {}
  CatalogAdmin& operator=(CatalogAdmin&&) = delete;
  ~CatalogAdmin() {
    if (admin_) CryptCATAdminReleaseContext(admin_, 0);
  }
  HCATADMIN get() const { return admin_; }

 private:
  explicit CatalogAdmin(HCATADMIN admin) : admin_(admin) {}
  HCATADMIN admin_;
};

// The signer's name of a verification that trusted the subject, read from its still open
// state: the first signer, its first chain certificate.
std::optional<std::u16string> leaf_display_name(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  if (!provider) return std::nullopt;
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (!signer) return std::nullopt;
  CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
  if (!cert || !cert->pCert) return std::nullopt;
  wchar_t name[kCertNameUnits] = {};
  const DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                                     kCertNameUnits);
  // The count includes the terminator; 1 is an empty name.
  return u16(name, n > 0 ? std::min(n, kCertNameUnits) - 1 : 0);
}

// Runs the generic verification on a prepared subject, then closes its state, whatever the
// verdict: a failed verification may still hold state.
TrustVerdict verify(WINTRUST_DATA& data) {
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  const HWND no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  TrustVerdict verdict{.result =
                           static_cast<std::uint32_t>(WinVerifyTrust(no_window, &action, &data))};
  if (verdict.result == 0) verdict.leaf_display_name = leaf_display_name(data.hWVTStateData);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)WinVerifyTrust(no_window, &action, &data);
  return verdict;
}

}  // namespace

TrustVerdict Win32Signatures::verify_file(std::string_view path) {
  const std::wstring file = wide(path);
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  return verify(data);
}

std::expected<std::optional<CatalogMatch>, std::uint32_t> Win32Signatures::find_catalog(
    std::string_view path, std::optional<std::u16string_view> algorithm) {
  UniqueHandle file(CreateFileW(wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(GetLastError());
  const std::wstring algorithm_name = algorithm ? wstr(*algorithm) : std::wstring();
  auto admin = CatalogAdmin::acquire(algorithm ? algorithm_name.c_str() : nullptr);
  if (!admin) return std::unexpected(admin.error());

  auto hash = file_hash(admin->get(), file.get(), !algorithm);
  if (!hash) return std::unexpected(hash.error());

  HCATINFO catalog = CryptCATAdminEnumCatalogFromHash(admin->get(), hash->data(),
                                                      static_cast<DWORD>(hash->size()), 0, nullptr);
  if (!catalog) {
    // Not found among the catalogs; a catalog folder without any catalog may answer that no
    // file was found.
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_SUCCESS)
      return std::nullopt;
    return std::unexpected(error);
  }
  CATALOG_INFO info{};
  info.cbStruct = sizeof info;
  const bool known = CryptCATCatalogInfoFromContext(catalog, &info, 0) != FALSE;
  const DWORD error = GetLastError();
  CryptCATAdminReleaseCatalogContext(admin->get(), catalog, 0);
  if (!known) return std::unexpected(error);
  const std::size_t length =
      std::find(std::begin(info.wszCatalogFile), std::end(info.wszCatalogFile), L'\0') -
      std::begin(info.wszCatalogFile);
  return CatalogMatch{.catalog_file = u16(info.wszCatalogFile, length), .hash = std::move(*hash)};
}

TrustVerdict Win32Signatures::verify_catalog_member(const CatalogMatch& catalog,
                                                    std::u16string_view member_tag,
                                                    std::string_view path) {
  std::optional<CatalogAdmin> admin;
  if (catalog.hash.size() == kSha256Bytes) {
    auto sha256 = CatalogAdmin::acquire(L"SHA256");
    if (!sha256) return {.result = hresult_of(sha256.error())};
    admin.emplace(std::move(*sha256));
  }
  const std::wstring catalog_file = wstr(catalog.catalog_file);
  const std::wstring tag = wstr(member_tag);
  const std::wstring file = wide(path);
  std::vector<std::uint8_t> hash = catalog.hash;  // the structure wants it writable

  WINTRUST_CATALOG_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszCatalogFilePath = catalog_file.c_str();
  info.pcwszMemberTag = tag.c_str();
  info.pcwszMemberFilePath = file.c_str();
  info.pbCalculatedFileHash = hash.data();
  info.cbCalculatedFileHash = static_cast<DWORD>(hash.size());
  info.hCatAdmin = admin ? admin->get() : nullptr;
  WINTRUST_DATA data{};
  data.dwUnionChoice = WTD_CHOICE_CATALOG;
  data.pCatalog = &info;
  return verify(data);
}

}  // namespace pivane::platform::w32
