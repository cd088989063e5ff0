/*
 * Checks the three steps between a downloaded manifest and an installer the app may offer: reading
 * the JSON, refusing formats that are too new, and verifying the signed entry of one channel. The
 * signature tests build an entry in memory, sign its text with one of two test keys, change
 * something and compare the outcome as text. The reader tests start from JSON with a fixed member
 * order, because the expected faults name exact columns. No step stands in for another: the reader
 * accepts digests and signatures that could never verify, and the signature check takes no notice
 * of the schema number.
 */
#include "app/updates/manifest.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/core/running_apps/icons.hpp"
#include "app/updates/tests/signing_key.hpp"
#include "app/updates/trusted_keys.hpp"

namespace pivane::updates {
namespace {

using OrderedJson = nlohmann::ordered_json;

using testing::SigningKey;

// A function-local static is built on first use and is the same object on each later call. A
// signature made through one call therefore matches the `hex` handed over by another, and views of
// that `hex` stay valid for the whole run.
const SigningKey& first_key() {
  static const SigningKey key;
  return key;
}
const SigningKey& second_key() {
  static const SigningKey key;
  return key;
}

// Leaves `signature` unset, so a test that needs a verifiable entry must sign it. The digest is 64
// lower-case hex digits, which the signed text carries unchanged.
ChannelEntry plain_entry() {
  return ChannelEntry{.version = "1.4.0",
                      .published = "2026-09-16T10:00:00Z",
                      .installer = "https://download.example/pivane-setup-1.4.0.exe",
                      .sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
}

// The text is built from the fields as they stand now, so whatever a test changes afterwards is a
// change to a signed entry. `channel` goes into that text as well, which ties the signature to one
// channel.
ChannelEntry signed_entry(Channel channel, const SigningKey& key = first_key()) {
  ChannelEntry e = plain_entry();
  e.signature = key.sign(signed_entry_text(channel, e));
  return e;
}

// Takes the keys as owning strings so that tests can pass temporaries. The views made from them
// point into this parameter, which lives until the call has returned.
Verification verify(const ChannelEntry& e, Channel channel, std::vector<std::string> keys,
                    Architecture architecture = Architecture::X64) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  return verify_channel_entry(e, channel, architecture, views);
}

// Gives "verified" for each result without an error, including one that holds no installer because
// the architecture has none. Tests that care about the difference also check the inner optional.
std::string error_text(const Verification& v) {
  return v ? std::string("verified") : describe_signature_error(v.error());
}

// The same text stands for a changed field, a wrong channel, an untrusted key and an undecodable
// signature. A case that expects it shows that the entry was refused, but not at which step.
constexpr std::string_view kFailed = "update entry failed signature verification";

// The digest is given in mixed case and comes out lowered, the notes do not appear, and no line
// feed follows the last line. Signer and app must agree on these bytes exactly, or no signature
// matches.
TEST(SignedText, IsTheLinesOfTheEntryJoinedByLineFeeds) {
  ChannelEntry e = plain_entry();
  e.sha256 = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  e.notes = ReleaseNotes{.summary = "not signed"};
  EXPECT_EQ(signed_entry_text(Channel::Stable, e),
            "pivane-update-manifest/v1\n"
            "stable\n"
            "1.4.0\n"
            "2026-09-16T10:00:00Z\n"
            "https://download.example/pivane-setup-1.4.0.exe\n"
            "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  // The architecture is a line of its own between the channel and the version, while version and
  // publishing time still come from the entry. The odd digest shows that only ASCII letters are
  // lowered: "FFee-É" becomes "ffee-É", and nothing here demands that it be hex.
  ArchitectureInstaller arm{.installer = "https://download.example/arm.exe", .sha256 = "FFee-É"};
  EXPECT_EQ(signed_architecture_text(Channel::Beta, Architecture::Arm64, e, arm),
            "pivane-update-manifest/v1\n"
            "beta\n"
            "arm64\n"
            "1.4.0\n"
            "2026-09-16T10:00:00Z\n"
            "https://download.example/arm.exe\n"
            "ffee-É");
}

// Nothing is trimmed or normalised: the leading space, the lower-case "t" and "z" and the line
// feed inside `published` all survive. That line feed plus the joining one gives the empty line in
// the expected text.
TEST(SignedText, KeepsEveryFieldAsWritten) {
  ChannelEntry e = plain_entry();
  e.version = " 1.4.0";
  e.published = "2026-09-16t10:00:00z\n";
  EXPECT_EQ(signed_entry_text(Channel::Beta, e),
            "pivane-update-manifest/v1\nbeta\n 1.4.0\n2026-09-16t10:00:00z\n\n"
            "https://download.example/pivane-setup-1.4.0.exe\n"
            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

TEST(Verification, AGoodEntryGivesItsInstaller) {
  // The result has two layers: the outer one holds an error or a success, the inner optional an
  // installer or nothing. Both must be checked before `**v` may be read.
  const auto v = verify(signed_entry(Channel::Stable), Channel::Stable, {first_key().hex});
  ASSERT_TRUE(v) << error_text(v);
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ(**v, (VerifiedInstaller{.version = "1.4.0",
                                    .published = "2026-09-16T10:00:00Z",
                                    .installer = "https://download.example/pivane-setup-1.4.0.exe",
                                    .sha256 = plain_entry().sha256,
                                    .channel = Channel::Stable}));
}

// The entry is signed with its lower-case digest and only then given the upper-case one. It
// verifies because the digest is lowered while the text is built, and the result carries the
// lowered form, so later comparisons need not care about case.
TEST(Verification, AnUpperCaseDigestVerifiesOverItsLowerCaseAndIsHandedOnLowered) {
  ChannelEntry e = plain_entry();
  e.signature = first_key().sign(signed_entry_text(Channel::Stable, e));
  e.sha256 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const auto v = verify(e, Channel::Stable, {first_key().hex});
  ASSERT_TRUE(v && v->has_value()) << error_text(v);
  EXPECT_EQ((*v)->sha256, plain_entry().sha256);
}

// One change to a signed entry, and whether it still verifies.
struct Tamper {
  std::string_view name;
  // Runs after signing, so the signature still belongs to the unchanged fields.
  std::function<void(ChannelEntry&)> change;
  bool verifies;
};

TEST(Verification, OnlyTheSignedFieldsAreCovered) {
  // The digest case turns the leading "0" into "1", which is still well-formed hex, so the refusal
  // comes from the signature and not from the format. The cases expected to verify change members
  // that the signed text leaves out; nothing vouches for those values.
  const std::vector<Tamper> cases{
      {"version", [](ChannelEntry& e) { e.version = "1.4.1"; }, false},
      {"published", [](ChannelEntry& e) { e.published = "2026-09-16T10:00:01Z"; }, false},
      {"installer", [](ChannelEntry& e) { e.installer += "?x"; }, false},
      {"digest", [](ChannelEntry& e) { e.sha256[0] = '1'; }, false},
      {"space in a field", [](ChannelEntry& e) { e.version += ' '; }, false},
      {"line feed after the digest", [](ChannelEntry& e) { e.sha256 += '\n'; }, false},
      {"notes", [](ChannelEntry& e) { e.notes = ReleaseNotes{.summary = "new", .changes = {"a"}}; },
       true},
      {"components",
       [](ChannelEntry& e) {
         e.components = ComponentVersions{"1.2.0", "1.2.0"};
       },
       true},
      {"minUpgradeFrom", [](ChannelEntry& e) { e.min_upgrade_from = "1.0.0"; }, true},
      {"arm64 installer",
       [](ChannelEntry& e) {
         // Three strings that are neither an address, a digest nor a signature do no harm here,
         // because the check runs for x64 and never reads the arm64 member.
         e.architectures[Architecture::Arm64] = {"a", "b", "c"};
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh entry for each case keeps one change from carrying over into the next.
    ChannelEntry e = signed_entry(Channel::Stable);
    c.change(e);
    const auto v = verify(e, Channel::Stable, {first_key().hex});
    EXPECT_EQ(error_text(v), c.verifies ? "verified" : kFailed) << c.name;
  }
}

TEST(Verification, TheChannelIsPartOfTheSignedText) {
  // The entry is intact and its key is trusted; only the channel line differs, "beta" when signed
  // and "stable" when checked. A beta entry copied into the stable slot is thus refused.
  EXPECT_EQ(error_text(verify(signed_entry(Channel::Beta), Channel::Stable, {first_key().hex})),
            kFailed);
}

TEST(Verification, AnyTrustedKeyMayVerifyInOrder) {
  const std::string first = first_key().hex, second = second_key().hex;
  // The signer is the second key in the list, so the mismatch with the first must not end the
  // search.
  EXPECT_EQ(error_text(verify(signed_entry(Channel::Stable, second_key()), Channel::Stable,
                              {first, second})),
            "verified");
  // The same entry with its signer missing from the list: a valid signature counts for nothing
  // without a trusted key.
  EXPECT_EQ(
      error_text(verify(signed_entry(Channel::Stable, second_key()), Channel::Stable, {first})),
      kFailed);
  // The hex digits of a trusted key may be in either case. The cast to unsigned char is needed
  // because std::toupper is undefined for negative values other than EOF.
  std::string upper = second;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(
      error_text(verify(signed_entry(Channel::Stable, second_key()), Channel::Stable, {upper})),
      "verified");
}

// The group order of Ed25519, little-endian.
constexpr std::array<unsigned char, 32> kGroupOrder{
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

TEST(Verification, SignaturesMustDecodeToSixtyFourCanonicalBytes) {
  const ChannelEntry good = signed_entry(Channel::Stable);
  // The raw signature is 64 bytes: the point R in the first 32 and the scalar S, little-endian, in
  // the last 32. The loop below changes only S.
  const std::string bytes = first_key().signature_bytes(signed_entry_text(Channel::Stable, good));
  // S + L is the same scalar written non-canonically; the strict check refuses it.
  std::string unreduced = bytes;
  // Adds the group order to S byte by byte, lowest first. If the first byte of S were 0x20, then
  // 0x20 + 0xed = 0x10d would store 0x0d and carry 1 into the next byte. S is below the order,
  // which is just over 2^252, so the sum fits in 32 bytes and no carry is left at the end.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The cast keeps bytes of 0x80 and above from being sign-extended into huge values where char
    // is signed.
    const unsigned sum = static_cast<unsigned char>(unreduced[32 + i]) + kGroupOrder[i] + carry;
    unreduced[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  const std::string good_text = SigningKey::base64(bytes);
  // 64 bytes are 21 groups of three and one byte over, which makes 22 groups of four characters,
  // the last ending in "==". The cuts to 86 and 87 characters below rely on this to remove exactly
  // two or one padding characters.
  ASSERT_EQ(good_text.size(), 88u);
  // The byte 0xfb starts with the bits 111110, so the first Base64 character is "+", and "-" is
  // its URL-safe counterpart. The 65-byte case also encodes to 88 characters, so the length of the
  // text alone cannot tell it from a proper signature; the decoded bytes must be counted.
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {"without padding", good_text.substr(0, 86)},
      {"one padding character", good_text.substr(0, 87)},
      {"extra padding", good_text + "="},
      {"URL-safe alphabet", SigningKey::base64(std::string(64, '\xfb')).replace(0, 1, "-")},
      {"a space inside", good_text.substr(0, 40) + " " + good_text.substr(40)},
      {"not Base64", "signature"},
      {"empty", ""},
      {"63 bytes", SigningKey::base64(bytes.substr(0, 63))},
      {"65 bytes", SigningKey::base64(bytes + "x")},
      {"unreduced scalar", SigningKey::base64(unreduced)},
      {"another text's signature", first_key().sign("pivane-update-manifest/v1")},
  };
  for (const auto& [name, signature] : cases) {
    ChannelEntry e = good;
    e.signature = signature;
    EXPECT_EQ(error_text(verify(e, Channel::Stable, {first_key().hex})), kFailed) << name;
  }
}

TEST(Verification, TrustedKeysAreCheckedBeforeAnyIsTried) {
  // The first 32-byte text that is no point of the curve.
  std::string off_curve;
  // Tries encodings that differ only in their first byte until the key parser refuses one. It
  // starts at 2 because 0 and 1 are both encodings of points on the curve, though of small order.
  for (unsigned char b = 2; off_curve.empty(); ++b) {
    std::array<unsigned char, 32> bytes{};
    bytes[0] = b;
    const std::string hex = SigningKey::to_hex(bytes);
    if (!parse_trusted_key(hex)) off_curve = hex;
  }
  const ChannelEntry e = signed_entry(Channel::Stable);
  const std::string good = first_key().hex;
  // The entry is signed by `good`, yet a list that pairs it with a bad key is refused whichever
  // comes first, so one wrong key in the configuration blocks updates altogether. An odd count of
  // digits, as in `good.substr(1)`, is reported as bad hex, while whole bytes too many (33) or too
  // few (31) are reported as a bad length.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "no update-signing key is configured in this build"},
      {{good, "zz" + good.substr(2)}, "update entry is malformed: bad public key hex"},
      {{good.substr(1)}, "update entry is malformed: bad public key hex"},
      {{good + "00"}, "update entry is malformed: bad public key length"},
      {{good.substr(2)}, "update entry is malformed: bad public key length"},
      {{off_curve, good}, "update entry is malformed: bad public key"},
  };
  for (const auto& [keys, text] : cases)
    EXPECT_EQ(error_text(verify(e, Channel::Stable, keys)), text) << ::testing::PrintToString(keys);
}

TEST(Verification, AKeyOfSmallOrderParsesButNeverVerifies) {
  // The neutral point: it decodes, and any signature would "verify" under a lax check.
  const std::string identity = "01" + std::string(62, '0');
  // The parser lets this key through, so the refusal expected below has to come from verification
  // itself.
  ASSERT_TRUE(parse_trusted_key(identity));
  ChannelEntry e = plain_entry();
  // R = identity, S = 0: valid for the neutral key in the cofactored equation.
  std::string forged(64, '\0');
  // A point is encoded by its y coordinate, little-endian, and the neutral point has y = 1: a
  // first byte of 1 and zeros after it. With S = 0 both sides of the equation are the neutral
  // point whatever the message, so this signature could be written without any private key.
  forged[0] = '\x01';
  e.signature = SigningKey::base64(forged);
  EXPECT_EQ(error_text(verify(e, Channel::Stable, {identity})), kFailed);
}

TEST(Verification, OtherArchitecturesTakeTheirOwnInstaller) {
  ChannelEntry e = plain_entry();
  // The upper-case "AA" shows at the end that an architecture's digest is lowered in the same way
  // as the entry's own.
  ArchitectureInstaller arm{.installer = "https://download.example/arm.exe",
                            .sha256 = "AA" + std::string(62, 'b')};
  arm.signature =
      first_key().sign(signed_architecture_text(Channel::Stable, Architecture::Arm64, e, arm));
  // An x64 member is never consulted by the x64 build.
  e.architectures[Architecture::X64] = arm;
  e.architectures[Architecture::Arm64] = arm;
  // Covers the entry's own fields only. The architecture members are not in this text, which is
  // why each needs a signature of its own.
  e.signature = first_key().sign(signed_entry_text(Channel::Stable, e));

  const auto x64 = verify(e, Channel::Stable, {first_key().hex}, Architecture::X64);
  ASSERT_TRUE(x64 && x64->has_value()) << error_text(x64);
  EXPECT_EQ((*x64)->installer, e.installer);
  const auto arm64 = verify(e, Channel::Stable, {first_key().hex}, Architecture::Arm64);
  ASSERT_TRUE(arm64 && arm64->has_value()) << error_text(arm64);
  EXPECT_EQ((*arm64)->installer, "https://download.example/arm.exe");
  EXPECT_EQ((*arm64)->sha256, "aa" + std::string(62, 'b'));

  // The architecture is signed: the arm64 signature does not pass as another one's.
  ChannelEntry swapped = e;
  // The entry now carries the arm64 signature as its own. The check for x64 builds a text without
  // an architecture line and with the entry's installer and digest, so the signature does not
  // match.
  swapped.architectures.erase(Architecture::Arm64);
  swapped.signature = arm.signature;
  EXPECT_EQ(error_text(verify(swapped, Channel::Stable, {first_key().hex})), kFailed);

  // No installer for the architecture: no offer and no error.
  e.architectures.erase(Architecture::Arm64);
  // The missing member must not fall back to the entry's own installer, which is meant for x64.
  // The caller sees success with an empty optional.
  const auto none = verify(e, Channel::Stable, {first_key().hex}, Architecture::Arm64);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Verification, OnlyTheEntryOfTheChannelIsLookedAt) {
  UpdateManifest m;
  m.beta = signed_entry(Channel::Beta);
  m.stable = signed_entry(Channel::Stable);
  // Broken on purpose: the beta check below can pass only if it does not look at the stable entry.
  m.stable->signature = "broken";
  std::vector<std::string_view> keys{first_key().hex};
  const auto beta = check_manifest_signature(m, Channel::Beta, Architecture::X64, keys);
  ASSERT_TRUE(beta && beta->has_value());
  EXPECT_EQ((*beta)->channel, Channel::Beta);
  EXPECT_EQ(error_text(check_manifest_signature(m, Channel::Stable, Architecture::X64, keys)),
            kFailed);
  // A beta release does not help a user on the stable channel.
  m.stable.reset();
  // The valid beta entry is still in the manifest, yet the answer is an empty success and neither
  // an error nor the beta installer.
  const auto stable = check_manifest_signature(m, Channel::Stable, Architecture::X64, keys);
  ASSERT_TRUE(stable);
  EXPECT_FALSE(stable->has_value());
}

TEST(TrustedKeys, TheBuildsKeysAllRead) {
  // Must come first, as the loop below would pass without checking anything if the list were
  // empty.
  ASSERT_FALSE(trusted_update_keys().empty());
  for (std::string_view key : trusted_update_keys()) EXPECT_TRUE(parse_trusted_key(key)) << key;
  // An entry signed by a key the build does not trust is refused.
  UpdateManifest m;
  m.stable = signed_entry(Channel::Stable);
  // No key list is passed, so the check uses its default one, which does not contain the test key.
  EXPECT_EQ(error_text(check_manifest_signature(m, Channel::Stable, Architecture::X64)), kFailed);
}

// ---------------------------------------------------------------------------------------
// The reader.

OrderedJson entry_json() {
  // An ordered JSON object keeps its members as inserted, so dump() gives the same bytes each time
  // and the columns in the fault table hold. Changing a value's length or the order here shifts
  // those columns. The short digest and signature suffice because the reader does not judge them.
  return OrderedJson{{"version", "1.4.0"},
                     {"published", "2026-09-16T10:00:00Z"},
                     {"installer", "https://download.example/setup.exe"},
                     {"sha256", "AB"},
                     {"signature", "c2ln"}};
}

// Members the reader does not know ("later", "extra" and "future") are skipped at each level, so a
// newer feed may add some without breaking this app.
TEST(ManifestReader, ReadsEveryField) {
  const auto m = parse_update_manifest(R"({
    "schema": 1,
    "beta": {
      "version": "1.4.0-beta.1", "published": "2026-09-16T10:00:00+02:00",
      "installer": "https://d/b.exe", "sha256": "AB", "signature": "c2ln",
      "notes": {"summary": "Faster", "changes": ["one", "two"], "later": true},
      "components": {"service": "1.2.0", "driver": "1.1.0"},
      "minUpgradeFrom": "1.0.0",
      "architectures": {"arm64": {"installer": "https://d/a.exe", "sha256": "CD", "signature": "x"},
                        "arm64": {"installer": "https://d/a2.exe", "sha256": "EF", "signature": "y"}},
      "extra": [1, {"deep": null}]
    },
    "stable": null,
    "future": {"anything": 1}
  })");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->schema, 1u);
  EXPECT_FALSE(m->stable);
  ASSERT_TRUE(m->beta);
  const ChannelEntry& e = *m->beta;
  EXPECT_EQ(e.version, "1.4.0-beta.1");
  EXPECT_EQ(e.published, "2026-09-16T10:00:00+02:00");
  // Stays in upper case: the reader hands over the text as written, and lowering is left to
  // verification.
  EXPECT_EQ(e.sha256, "AB");
  EXPECT_EQ(e.notes, (ReleaseNotes{.summary = "Faster", .changes = {"one", "two"}}));
  EXPECT_EQ(e.components, (ComponentVersions{"1.2.0", "1.1.0"}));
  EXPECT_EQ(e.min_upgrade_from, "1.0.0");
  // Of two equal architecture keys the later one counts.
  ASSERT_EQ(e.architectures.size(), 1u);
  EXPECT_EQ(e.architectures.at(Architecture::Arm64),
            (ArchitectureInstaller{"https://d/a2.exe", "EF", "y"}));
}

TEST(ManifestReader, NullCountsAsAbsentWhereOptional) {
  OrderedJson e = entry_json();
  e["notes"] = nullptr;
  e["components"] = nullptr;
  e["minUpgradeFrom"] = nullptr;
  const auto m = parse_update_manifest(
      OrderedJson{{"schema", nullptr}, {"beta", nullptr}, {"stable", e}}.dump());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->schema);
  EXPECT_FALSE(m->beta);
  ASSERT_TRUE(m->stable);
  EXPECT_FALSE(m->stable->notes);
  EXPECT_FALSE(m->stable->components);
  EXPECT_FALSE(m->stable->min_upgrade_from);
  EXPECT_TRUE(m->stable->architectures.empty());

  // A null summary and missing changes still give a notes object, only an empty one, unlike
  // `"notes": null` above, which gives none.
  const auto notes = parse_update_manifest(R"({"stable": {"version": "1", "published": "p",
    "installer": "i", "sha256": "s", "signature": "g", "notes": {"summary": null}}})");
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(notes->stable->notes, ReleaseNotes{});
  EXPECT_EQ(parse_update_manifest("{}"), UpdateManifest{});
}

TEST(ManifestReader, RefusesTheWholeDocumentOnAnyFault) {
  // Assigning to a member that exists keeps its place, while a new one goes to the end. Faults in
  // "version" or "sha256" are therefore reported in mid-entry and those in "notes" after the
  // signature.
  auto with = [](std::string_view key, OrderedJson value) {
    OrderedJson e = entry_json();
    e[std::string(key)] = std::move(value);
    return OrderedJson{{"stable", e}}.dump();
  };
  auto without = [](std::string_view key) {
    OrderedJson e = entry_json();
    e.erase(std::string(key));
    return OrderedJson{{"stable", e}}.dump();
  };
  // A missing field is reported at the closing brace of its object. The full entry closes at
  // column 146, and without `"version":"1.4.0",`, which is 18 characters, at column 128. A wrong
  // scalar is reported at its last character: null after `{"stable":{"version":` fills columns 22
  // to 25. A repeated struct field is a fault, whereas a repeated architecture key is not.
  const std::vector<std::pair<std::string, std::string>> cases{
      {without("version"), "missing field `version` at line 1 column 128"},
      {without("published"), "missing field `published` at line 1 column 111"},
      {without("installer"), "missing field `installer` at line 1 column 97"},
      {without("sha256"), "missing field `sha256` at line 1 column 132"},
      {without("signature"), "missing field `signature` at line 1 column 127"},
      {with("version", nullptr), "invalid type: null, expected a string at line 1 column 25"},
      {with("sha256", 5), "invalid type: integer `5`, expected a string at line 1 column 123"},
      {with("installer", OrderedJson::array()),
       "invalid type: sequence, expected a string at line 1 column 76"},
      {with("notes", OrderedJson{{"changes", nullptr}}),
       "invalid type: null, expected a sequence at line 1 column 169"},
      {with("notes", OrderedJson{{"changes", {"a", 1}}}),
       "invalid type: integer `1`, expected a string at line 1 column 171"},
      {with("notes", "text"),
       "invalid type: string \"text\", expected struct ReleaseNotes at line 1 column 160"},
      {with("components", OrderedJson{{"service", "1"}}),
       "missing field `driver` at line 1 column 174"},
      {with("architectures", nullptr), "invalid type: null, expected a map at line 1 column 166"},
      {with("architectures", OrderedJson{{"x86", entry_json()}}),
       "unknown variant `x86`, expected `x64` or `arm64` at line 1 column 168"},
      {with("architectures", OrderedJson{{"arm64", {{"installer", "i"}, {"sha256", "s"}}}}),
       "missing field `signature` at line 1 column 201"},
      {R"({"stable": {"version": "1", "version": "2"}})",
       "duplicate field `version` at line 1 column 37"},
      {R"({"beta": null, "beta": null})", "duplicate field `beta` at line 1 column 21"},
      {R"({"schema": 1, "schema": 1})", "duplicate field `schema` at line 1 column 22"},
      {R"({"schema": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"schema": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"schema": 1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"schema": "1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"([])", "invalid type: sequence, expected struct UpdateManifest at line 1 column 0"},
      {R"({"stable": [1]})",
       "invalid type: sequence, expected struct ChannelEntry at line 1 column 11"},
      {R"({"schema": 1} x)", "trailing characters at line 1 column 15"},
      {R"({"schema": 1,})", "trailing comma at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"stable\": \"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& [text, fault] : cases) {
    const auto m = parse_update_manifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message(), fault) << text;
  }
}

TEST(ManifestReader, ADocumentOverOneMebibyteIsRefusedUnread) {
  std::string text = R"({"pad": ")";
  // The opening is 9 characters and the closing `"}` is 2, so the filling brings the text to
  // exactly 1048576 bytes, the largest size accepted.
  text += std::string(kMaxManifestBytes - text.size() - 2, 'x');
  text += "\"}";
  ASSERT_EQ(text.size(), kMaxManifestBytes);
  EXPECT_TRUE(parse_update_manifest(text));
  // Position 9 is just inside the string value, so the document remains valid JSON and its length
  // is the only thing wrong with it.
  text.insert(9, "x");
  const auto m = parse_update_manifest(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "the document is 1048577 bytes long, more than the 1048576 bytes allowed");
}

TEST(ManifestSchema, NewerFormatsSendTheUserToTheWebsite) {
  // An absent or null number counts as acceptable, like 0 and 1; refusal starts at 2. The last
  // case is the largest value a u32 holds, so it still parses and is refused here and not by the
  // reader.
  const std::vector<std::pair<std::string_view, bool>> cases{
      {R"({})", true},
      {R"({"schema": null})", true},
      {R"({"schema": 0})", true},
      {R"({"schema": 1})", true},
      {R"({"schema": 2})", false},
      {R"({"schema": 4294967295})", false},
  };
  for (const auto& [text, accepted] : cases) {
    const auto m = parse_update_manifest(text);
    ASSERT_TRUE(m) << text;
    const auto checked = check_manifest_schema(*m, "pivane.example");
    EXPECT_EQ(checked.has_value(), accepted) << text;
    if (!accepted) {
      EXPECT_EQ(checked.error().message(),
                "This update needs a newer version of Pivane - update from pivane.example.");
    }
  }
}

TEST(ManifestSchema, IsRefusedEvenWhenTheEntryWouldVerify) {
  OrderedJson e = entry_json();
  const ChannelEntry good = signed_entry(Channel::Stable);
  e["version"] = good.version;
  e["published"] = good.published;
  e["installer"] = good.installer;
  e["sha256"] = good.sha256;
  e["signature"] = good.signature;
  // Signed for schema 1 or 2 alike: the number is not part of the signed text, so raising it
  // leaves the signature valid.
  const auto m = parse_update_manifest(OrderedJson{{"schema", 2}, {"stable", e}}.dump());
  ASSERT_TRUE(m) << m.error().message();
  std::vector<std::string_view> keys{first_key().hex};
  // Succeeds although the format is too new. Whoever offers the installer must therefore run the
  // schema check as well.
  EXPECT_EQ(error_text(check_manifest_signature(*m, Channel::Stable, Architecture::X64, keys)),
            "verified");
  EXPECT_FALSE(check_manifest_schema(*m, "pivane.example"));
}

}  // namespace
}  // namespace pivane::updates
