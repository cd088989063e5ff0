// Wine verifies trust as Windows does but keeps neither signed system files nor catalogs, and
// hashes files for catalogs only with SHA-1, so here only the unsigned paths run with the
// default algorithm; win32_signatures_windows_test.cpp has the signed ones and SHA-256.
#include "platform/win32/win32_signatures.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

std::string own_image() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return narrow(std::wstring_view(path, n));
}

// A file in the temporary folder, held open for writing and deleting by another handle that
// shares only reading, as an installer writing it would; deleted with its owner.
struct HeldFile {
  HeldFile() {
    wchar_t folder[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, L"pvs", 0, name)) return;
    path = narrow(name);
    writer.reset(CreateFileW(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             0, nullptr));
    DWORD written = 0;
    WriteFile(writer.get(), "MZ not really", 13, &written, nullptr);
  }
  ~HeldFile() {
    writer.reset();
    if (!path.empty()) DeleteFileW(wide(path).c_str());
  }
  std::string path;
  UniqueHandle writer;
};

TEST(Win32Signatures, AnUnsignedProgramHasNoSignatureAndNoSigner) {
  Win32Signatures signatures;
  const TrustVerdict verdict = signatures.verify_file(own_image());
  EXPECT_EQ(verdict.result, kTrustENoSignature);
  EXPECT_EQ(verdict.leaf_display_name, std::nullopt);
}

TEST(Win32Signatures, AMissingFileIsNotTrusted) {
  Win32Signatures signatures;
  const TrustVerdict verdict = signatures.verify_file("C:\\pivane-no-such-folder\\app.exe");
  EXPECT_NE(verdict.result, 0u);
  EXPECT_EQ(verdict.leaf_display_name, std::nullopt);
}

TEST(Win32Signatures, NoCatalogHoldsAFileOfOurs) {
  Win32Signatures signatures;
  auto match = signatures.find_catalog(own_image(), std::nullopt);
  ASSERT_TRUE(match.has_value()) << match.error();
  EXPECT_EQ(*match, std::nullopt);
}

TEST(Win32Signatures, AFileHeldByAWriterIsStillHashed) {
  Win32Signatures signatures;
  HeldFile held;
  ASSERT_TRUE(held.writer) << GetLastError();
  auto match = signatures.find_catalog(held.path, std::nullopt);
  ASSERT_TRUE(match.has_value()) << match.error();
  EXPECT_EQ(*match, std::nullopt);
}

TEST(Win32Signatures, AFileThatCannotBeOpenedFailsTheLookUp) {
  Win32Signatures signatures;
  auto match = signatures.find_catalog("C:\\pivane-no-such-folder\\app.exe", std::nullopt);
  ASSERT_FALSE(match.has_value());
  EXPECT_EQ(match.error(), static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
}

TEST(Win32Signatures, AMemberOfAMissingCatalogIsNotTrusted) {
  Win32Signatures signatures;
  const CatalogMatch catalog{.catalog_file = u"C:\\pivane-no-such-folder\\none.cat",
                             .hash = std::vector<std::uint8_t>(32, 0xAB)};
  const TrustVerdict verdict = signatures.verify_catalog_member(
      catalog, u"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB", own_image());
  EXPECT_NE(verdict.result, 0u);
  EXPECT_EQ(verdict.leaf_display_name, std::nullopt);
}

}  // namespace
}  // namespace pivane::platform::w32
