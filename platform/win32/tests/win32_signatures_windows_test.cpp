// Needs a real Windows: its system files are signed, embedded or through the system's
// catalogs, by "Microsoft Windows".
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "common/text.hpp"
#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_signatures.hpp"

namespace pivane::platform::w32 {
namespace {

// GetSystemDirectoryW returns the length without the NUL and normally no trailing backslash, hence
// the one added here.
std::string system_file(std::string_view name) {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return narrow(std::wstring_view(folder, n)) + "\\" + std::string(name);
}

// Builds the member tag a catalog lists a file under: its hash in upper-case hex. Bytes 0A FF
// become "0AFF", and a 32-byte hash becomes 64 characters.
std::u16string tag_of(const std::vector<std::uint8_t>& hash) {
  std::string hex = text::to_hex(hash);
  std::ranges::transform(hex, hex.begin(),
                         [](char c) { return static_cast<char>(std::toupper(c)); });
  return text::to_utf16(hex);
}

TEST(Win32SignaturesOnWindows, TheKernelCarriesAnEmbeddedWindowsSignature) {
  Win32Signatures signatures;
  // Boot images must carry their signature in the file.
  const TrustVerdict verdict = signatures.verify_file(system_file("ntoskrnl.exe"));
  EXPECT_EQ(verdict.result, 0u);
  EXPECT_EQ(verdict.leaf_display_name, u"Microsoft Windows");
}

TEST(Win32SignaturesOnWindows, ASystemLibraryIsAMemberOfAWindowsCatalog) {
  Win32Signatures signatures;
  const std::string path = system_file("kernel32.dll");
  // Without an algorithm the look-up uses SHA-1, whose hash has 20 bytes; SHA-256 has 32.
  struct Case {
    std::optional<std::u16string_view> algorithm;
    std::size_t hash_bytes;
  };
  for (const Case c : {Case{u"SHA256", 32}, Case{std::nullopt, 20}}) {
    auto match = signatures.find_catalog(path, c.algorithm);
    ASSERT_TRUE(match.has_value()) << match.error();
    // The result has two layers: the outer one says the look-up worked, the inner one that a
    // catalog was found.
    ASSERT_TRUE(match->has_value());
    const CatalogMatch& catalog = **match;
    EXPECT_EQ(catalog.hash.size(), c.hash_bytes);
    EXPECT_TRUE(catalog.catalog_file.ends_with(u".cat"));
    const TrustVerdict verdict =
        signatures.verify_catalog_member(catalog, tag_of(catalog.hash), path);
    EXPECT_EQ(verdict.result, 0u);
    EXPECT_EQ(verdict.leaf_display_name, u"Microsoft Windows");
  }
}

TEST(Win32SignaturesOnWindows, AMemberTagTheCatalogDoesNotHoldIsNotTrusted) {
  Win32Signatures signatures;
  const std::string path = system_file("kernel32.dll");
  auto match = signatures.find_catalog(path, u"SHA256");
  ASSERT_TRUE(match.has_value() && match->has_value());
  const TrustVerdict verdict =
      signatures.verify_catalog_member(**match, std::u16string(64, u'0'), path);
  EXPECT_NE(verdict.result, 0u);
  EXPECT_EQ(verdict.leaf_display_name, std::nullopt);
}

TEST(Win32SignaturesOnWindows, AnUnknownHashAlgorithmIsRefused) {
  Win32Signatures signatures;
  // An unknown algorithm has to be an error; an empty match would read as "no catalog holds this
  // file".
  auto match = signatures.find_catalog(system_file("kernel32.dll"), u"PIVANE");
  EXPECT_FALSE(match.has_value());
}

}  // namespace
}  // namespace pivane::platform::w32
