/*
 * Pins how update version texts are read, ordered and turned into an installer file name. Most
 * checks walk a table of inputs and expected results and stream the input into the assertion, so a
 * failure names its row. The ordering table compares with a fixed 1.3.0, so its rows keep their
 * meaning when the application's own version is raised.
 */
#include "app/updates/versions.hpp"

#include <gtest/gtest.h>

namespace pivane::updates {
namespace {

TEST(Versions, StrictSemanticVersionsOnly) {
  // Leading zeros are refused in the three core numbers and in a numeric pre-release part
  // (1.4.0-01), but build metadata may have them (1.3.0+001). A core number too large to hold has
  // to fail rather than wrap.
  const std::vector<std::pair<std::string_view, bool>> cases{
      {"1.3.0", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"1.3.0-beta.1", true},
      {"1.3.0-0.3.7", true},
      {"1.3.0-x-y-z.--", true},
      {"1.3.0+2", true},
      {"1.3.0+001", true},
      {"1.3.0-rc.1+build.5", true},
      {"1.3.0-alpha+a-b", true},
      {"1.4", false},
      {"v1.4.0", false},
      {"1.4.0 ", false},
      {" 1.4.0", false},
      {"01.4.0", false},
      {"1.04.0", false},
      {"1.4.00", false},
      {"1.4.0-01", false},
      {"1.4.0-", false},
      {"1.4.0+", false},
      {"1.4.0-a..b", false},
      {"1.4.0+a+b", false},
      {"1.4.0-a_b", false},
      {"1.4.0.1", false},
      {"1.-4.0", false},
      {"99999999999999999999.0.0", false},
      {"", false},
  };
  for (const auto& [text, reads] : cases) EXPECT_EQ(parse_semver(text).has_value(), reads) << text;
}

TEST(Versions, OrderAgainstTheOwnVersion) {
  EXPECT_EQ(compare_with_own_version(kAppVersion), VersionOrder::Same);
  // 1.10.0 ranks above 1.3.0 because 10 and 3 compare as numbers; compared as text it would rank
  // below. For 2.0.0-alpha the major number decides before the pre-release is looked at.
  const std::vector<std::pair<std::string_view, VersionOrder>> cases{
      {"1.3.0", VersionOrder::Same},
      {"1.3.1", VersionOrder::Newer},
      {"1.10.0", VersionOrder::Newer},
      {"2.0.0-alpha", VersionOrder::Newer},
      {"1.2.9", VersionOrder::Older},
      {"1.3.0-beta.1", VersionOrder::Older},
      // Build metadata breaks the tie: none ranks lowest.
      {"1.3.0+2", VersionOrder::Newer},
      // Texts that do not read count as newer.
      {"v1.4", VersionOrder::Newer},
      {"1.4", VersionOrder::Newer},
      {"v1.3.0", VersionOrder::Newer},
      {"", VersionOrder::Newer},
  };
  for (const auto& [text, order] : cases)
    EXPECT_EQ(compare_with_version(text, "1.3.0"), order) << text;
}

TEST(Versions, PrecedenceThenBuildMetadata) {
  // Each version ranks strictly below the next.
  const std::vector<std::string_view> ascending{
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.0+1",      "1.0.0+2",       "1.0.0+10",         "1.0.0+10.a",
      "1.0.0+010.a",  "1.0.0+0010",    "1.0.0+a",          "1.0.0+a.1",
      "1.0.0+b",      "2.0.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    // Both values are dereferenced below, so a failed read has to end the test here.
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(compare_versions(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_versions(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_TRUE(compare_versions(*a, *a) == 0) << ascending[i];
  }
}

TEST(Versions, TheInstallerNameStaysInItsFolder) {
  const std::vector<std::pair<std::string_view, std::string_view>> good{
      {"1.4.0", "pivane-setup-1.4.0.exe"},
      {"1.4.0-beta.1+build-7", "pivane-setup-1.4.0-beta.1+build-7.exe"},
  };
  for (const auto& [version, name] : good) {
    const auto made = installer_file_name(version);
    ASSERT_TRUE(made) << version;
    EXPECT_EQ(*made, name);
  }
  // The version becomes part of a file name, so separators, a drive or stream colon and stray
  // whitespace must give an error and no name.
  for (std::string_view version : {"..\\..\\evil", "1.4.0/../../x", "1.4.0\\..\\x", "1.4.0:stream",
                                   "C:\\1.4.0", "1.4", "1.4.0 ", "1.4.0\n", "..", ""}) {
    const auto made = installer_file_name(version);
    ASSERT_FALSE(made) << version;
    EXPECT_EQ(made.error().message(),
              "the offered version \"" + std::string(version) + "\" is not a semantic version");
  }
}

}  // namespace
}  // namespace pivane::updates
