// A feed signed outside this program, checked with this build's own reader and keys: the
// browser tests' local server (web/tests/support/local-servers.mjs) signs its entries in
// JavaScript, and its self-test runs this test on a feed it wrote, so both sides are held to
// the same signed text. Disabled in ordinary runs, which have no such file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/updates/manifest.hpp"

namespace pivane::updates {
namespace {

constexpr const char* kFileVariable = "PIVANE_SIGNED_MANIFEST_FILE";

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void expect_verified(const UpdateManifest& manifest, Channel channel, Architecture architecture,
                     const ChannelEntry& entry, std::string_view installer,
                     std::string_view sha256) {
  SCOPED_TRACE(fmt::format("{} {}", core::channel_name(channel), architecture_name(architecture)));
  const auto verified = check_manifest_signature(manifest, channel, architecture);
  ASSERT_TRUE(verified) << describe_signature_error(verified.error());
  ASSERT_TRUE(verified->has_value());
  EXPECT_EQ(**verified, (VerifiedInstaller{.version = entry.version,
                                           .published = entry.published,
                                           .installer = std::string(installer),
                                           .sha256 = lower_ascii(std::string(sha256)),
                                           .channel = channel}));
}

TEST(SignedManifestFile, DISABLED_EveryEntryVerifiesWithTheBuildsKeys) {
  const char* path = std::getenv(kFileVariable);
  if (path == nullptr) GTEST_SKIP() << kFileVariable << " names no feed";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  std::ostringstream text;
  text << file.rdbuf();
  const auto manifest = parse_update_manifest(text.str());
  ASSERT_TRUE(manifest) << manifest.error().chain();
  ASSERT_TRUE(check_manifest_schema(*manifest, "pivane.app"));
  ASSERT_TRUE(manifest->beta || manifest->stable) << "the feed offers nothing to verify";
  for (const auto& [channel, entry] :
       {std::pair{Channel::Beta, manifest->beta}, std::pair{Channel::Stable, manifest->stable}}) {
    if (!entry) continue;
    expect_verified(*manifest, channel, kOwnArchitecture, *entry, entry->installer, entry->sha256);
    // The x64 build takes the entry's own installer even when the map names x64 too.
    for (const auto& [architecture, other] : entry->architectures)
      if (architecture != kOwnArchitecture)
        expect_verified(*manifest, channel, architecture, *entry, other.installer, other.sha256);
  }
}

}  // namespace
}  // namespace pivane::updates
