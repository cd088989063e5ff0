/*
 * Reads the packages installed for the current user and checks their facts against each other and
 * against the disk, then looks up one family by name. Nothing is installed beforehand, so the
 * tests rely on Windows itself to bring at least one package, one signed by the system and one
 * with an app list entry.
 */
#include "platform/win32/win32_packages.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>

// Wine has no package manager to activate; these run on a Windows with its inbox apps.
namespace pivane::platform::w32 {
namespace {

std::u16string upper(std::u16string text) {
  for (auto& c : text) c = static_cast<char16_t>(std::towupper(c));
  return text;
}

TEST(Win32PackageManager, TheUsersPackagesReadTheirFacts) {
  Win32PackageManager manager;
  auto packages = manager.packages_for_user();
  ASSERT_TRUE(packages) << std::hex << packages.error();
  ASSERT_FALSE(packages->empty());
  std::size_t system_signed = 0;
  std::size_t with_entries = 0;
  for (auto& p : *packages) {
    auto family = p->id_family_name();
    auto name = p->id_name();
    ASSERT_TRUE(family && name);
    // The family name is the package name, "_" and the publisher's id.
    EXPECT_EQ(family->rfind(*name + u"_", 0), 0u);
    // These two ask whether the fact could be read, not what it says; an ordinary app is neither.
    ASSERT_TRUE(p->is_framework());
    ASSERT_TRUE(p->is_resource_package());
    auto kind = p->signature_kind();
    ASSERT_TRUE(kind);
    EXPECT_LE(*kind, kPackageSignatureSystem);
    if (*kind == kPackageSignatureSystem) ++system_signed;
    if (auto path = p->installed_path()) {
      const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(path->c_str()));
      // INVALID_FILE_ATTRIBUTES has every bit set, so the directory check below would pass for a
      // missing path without this one.
      EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
      EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
    auto entries = p->app_list_entries();
    ASSERT_TRUE(entries) << std::hex << entries.error();
    for (auto& e : *entries) {
      auto aumid = e->app_user_model_id();
      ASSERT_TRUE(aumid);
      // An app's id is its family name, "!" and the app's id in the manifest.
      EXPECT_EQ(aumid->rfind(*family + u"!", 0), 0u);
      ++with_entries;
    }
  }
  EXPECT_GT(system_signed, 0u);
  EXPECT_GT(with_entries, 0u);
}

TEST(Win32PackageManager, AFamilyIsFoundWhateverTheCaseOfItsName) {
  Win32PackageManager manager;
  auto all = manager.packages_for_user();
  ASSERT_TRUE(all);
  ASSERT_FALSE(all->empty());
  auto family = all->front()->id_family_name();
  ASSERT_TRUE(family);
  // One family can hold several packages, so the lookup is compared with a count over the full
  // list.
  const auto expected = std::count_if(all->begin(), all->end(), [&](auto& p) {
    auto f = p->id_family_name();
    return f && *f == *family;
  });
  // The second spelling differs only in case, yet the packages found must report the family name
  // as it was first read.
  for (const auto& asked : {*family, upper(*family)}) {
    auto found = manager.packages_for_user_in_family(asked);
    ASSERT_TRUE(found) << std::hex << found.error();
    EXPECT_EQ(static_cast<std::ptrdiff_t>(found->size()), expected);
    for (auto& p : *found) EXPECT_EQ(p->id_family_name(), *family);
  }
  // A family that is not installed gives an empty list, not an error.
  auto none = manager.packages_for_user_in_family(u"Pivane.NoSuchPackage_0000000000000");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace pivane::platform::w32
