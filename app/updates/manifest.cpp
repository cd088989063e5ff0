/*
 * Turns the text of update.json into records and checks one channel's entry against a list of
 * Ed25519 keys. parse_update_manifest bounds and validates the text, then nested readers, one per
 * record, walk it through a shared source. check_manifest_signature picks the channel's entry, and
 * verify_channel_entry rebuilds the signed lines from its fields, decodes the signature and tries
 * the keys. The verifying functions do not look at the schema number, so a caller runs
 * check_manifest_schema between parsing and verifying. Apart from constants, what outlives a call
 * is a name table and the result of starting libsodium, each set once.
 */
#include "app/updates/manifest.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <initializer_list>

#include "app/updates/trusted_keys.hpp"
#include "common/json_records.hpp"
#include "common/overloaded.hpp"
#include "common/text.hpp"

namespace pivane::updates {
namespace {

using namespace json::records;

// First line of both signed texts. It is part of the signed bytes, so changing a single character
// makes existing signatures fail.
constexpr std::string_view kSignedTextHeader = "pivane-update-manifest/v1";
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;

using json::EnumName;
// Serves two ends: reading the keys of `architectures` and, through architecture_name, one line of
// the signed text. Renaming an entry therefore changes what its signatures must cover.
constexpr std::array<EnumName<Architecture>, 2> kArchitectures{
    {{Architecture::X64, "x64"}, {Architecture::Arm64, "arm64"}}};

template <class S>
ReleaseNotes read_notes(S& s) {
  // The callback receives a position in this table, so the order here and the branches on `i` must
  // change together; the other readers work the same way.
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"summary", false, false}, {"changes", false, false}}};
  ReleaseNotes n;
  read_object(s, "struct ReleaseNotes", kFields, [&](std::size_t i) {
    if (i == 0)
      n.summary = read_optional_text(s);
    else
      read_list(s, n.changes, read_text<S>);
  });
  return n;
}

template <class S>
ComponentVersions read_components(S& s) {
  static constexpr std::array<FieldSpec, 2> kFields{
      {{"service", true, false}, {"driver", true, false}}};
  ComponentVersions c;
  // The conditional yields the member itself rather than a copy, so one assignment fills whichever
  // field was met.
  read_object(s, "struct ComponentVersions", kFields,
              [&](std::size_t i) { (i == 0 ? c.service : c.driver) = read_text(s); });
  return c;
}

template <class S>
ArchitectureInstaller read_architecture_installer(S& s) {
  static constexpr std::array<FieldSpec, 3> kFields{
      {{"installer", true, false}, {"sha256", true, false}, {"signature", true, false}}};
  ArchitectureInstaller a;
  read_object(s, "struct ArchitectureInstaller", kFields, [&](std::size_t i) {
    (i == 0 ? a.installer : i == 1 ? a.sha256 : a.signature) = read_text(s);
  });
  return a;
}

// Every key must name an architecture, even one no build reads; of two equal keys the
// later one counts.
template <class S>
void read_architectures(S& s, std::map<Architecture, ArchitectureInstaller>& out) {
  // The keys are data here, not fixed fields, so the object is walked by hand instead of through
  // read_object. The kind is tested first so that a list or a string is reported as a type error.
  if (s.peek() != Kind::Object) throw s.invalid_type("a map");
  static const auto names = json::names_of(kArchitectures);
  s.begin_object();
  std::string key;
  while (s.next_key(key)) {
    const auto architecture = json::value_of(kArchitectures, key);
    if (!architecture)
      throw s.error_after_key(
          fmt::format("unknown variant `{}`, expected {}", key, json::expected_names(names)));
    // Assigns the whole record, so nothing of an earlier equal key is mixed into the later one.
    out[*architecture] = read_architecture_installer(s);
  }
  s.end_object();
}

template <class S>
ChannelEntry read_entry(S& s) {
  // Positions 0 to 7 match the cases below and position 8, `architectures`, falls to the default.
  // A field added at the end would land in that default too unless it gets a case of its own.
  static constexpr std::array<FieldSpec, 9> kFields{{{"version", true, false},
                                                     {"published", true, false},
                                                     {"installer", true, false},
                                                     {"sha256", true, false},
                                                     {"notes", false, false},
                                                     {"components", false, false},
                                                     {"minUpgradeFrom", false, false},
                                                     {"signature", true, false},
                                                     {"architectures", false, false}}};
  ChannelEntry e;
  read_object(s, "struct ChannelEntry", kFields, [&](std::size_t i) {
    switch (i) {
      case 0:
        e.version = read_text(s);
        break;
      case 1:
        e.published = read_text(s);
        break;
      case 2:
        e.installer = read_text(s);
        break;
      case 3:
        e.sha256 = read_text(s);
        break;
      case 4:
        e.notes = read_nullable(s, read_notes<S>);
        break;
      case 5:
        e.components = read_nullable(s, read_components<S>);
        break;
      case 6:
        e.min_upgrade_from = read_optional_text(s);
        break;
      case 7:
        e.signature = read_text(s);
        break;
      default:
        read_architectures(s, e.architectures);
    }
  });
  return e;
}

template <class S>
UpdateManifest read_manifest(S& s) {
  static constexpr std::array<FieldSpec, 3> kFields{
      {{"schema", false, false}, {"beta", false, false}, {"stable", false, false}}};
  UpdateManifest m;
  read_object(s, "struct UpdateManifest", kFields, [&](std::size_t i) {
    if (i == 0)
      m.schema = read_nullable(s, read_u32<S>);
    else
      (i == 1 ? m.beta : m.stable) = read_nullable(s, read_entry<S>);
  });
  return m;
}

// sodium_init gives 0 on the first start, 1 when already started and -1 on failure, hence the test
// for 0 or more. The static is initialised once even with several threads calling, and a failure
// is remembered as well.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard alphabet, padding required, unused bits zero, nothing before or after.
std::optional<std::array<unsigned char, kSignatureBytes>> decode_signature(std::string_view text) {
  // Decoding shrinks the text, so its own length is room enough; the extra byte keeps the buffer
  // non-empty for an empty text.
  std::vector<unsigned char> bytes(text.size() + 1);
  std::size_t length = 0;
  // With no characters to ignore and no end pointer, a space or a leftover character fails the
  // whole decode.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Well-formed Base64 of another length is refused here, before the fixed-size copy. 64 bytes
  // take 88 characters, the last two of them padding.
  if (length != kSignatureBytes) return std::nullopt;
  std::array<unsigned char, kSignatureBytes> out{};
  std::copy_n(bytes.begin(), kSignatureBytes, out.begin());
  return out;
}

// Touches A to Z only, independent of the locale, and does not check that the text is hexadecimal
// or of any given length.
std::string lower_digest(std::string_view digest) {
  std::string out(digest);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The separator depends on the output so far being non-empty. "a", "", "b" gives "a", an empty
// line and "b", but an empty first line would vanish without its line feed; both callers start
// with the fixed header, so an empty field still keeps its line.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

std::string_view architecture_name(Architecture architecture) {
  return json::name_of(kArchitectures, architecture);
}

// The size is tested first, so an oversized text costs no scan. Exactly 1048576 bytes pass and one
// more is refused.
Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes)
    return fail(fmt::format("the document is {} bytes long, more than the {} bytes allowed",
                            text.size(), kMaxManifestBytes));
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return read_document<UpdateManifest>(text, [](TextSource& s) { return read_manifest(s); });
}

// A missing schema, 0 and 1 pass; 2 is the first value refused.
Result<> check_manifest_schema(const UpdateManifest& manifest, std::string_view website_host) {
  if (manifest.schema && *manifest.schema > 1)
    return fail(
        fmt::format("This update needs a newer version of Pivane - update from {}.", website_host));
  return {};
}

std::string describe_signature_error(const SignatureError& error) {
  return std::visit(
      Overloaded{
          [](const NoKey&) {
            return std::string("no update-signing key is configured in this build");
          },
          [](const MalformedKey& m) { return "update entry is malformed: " + m.text; },
          [](const SignatureFailed&) {
            return std::string("update entry failed signature verification");
          },
      },
      error);
}

// The order of the checks decides the message: 63 digits are odd and give "bad public key hex", 62
// digits give "bad public key length", and so does an empty text, which passes the digit test with
// nothing to test.
std::expected<PublicKey, std::string> parse_trusted_key(std::string_view text) {
  const bool hex =
      text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  if (!hex) return std::unexpected("bad public key hex");
  PublicKey key{};
  if (text.size() != 2 * key.size()) return std::unexpected("bad public key length");
  std::size_t length = 0;
  if (sodium_hex2bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length, nullptr) !=
          0 ||
      length != key.size())
    return std::unexpected("bad public key hex");
  // Adding the point to itself decodes it and checks it lies on the curve, and nothing more:
  // a key of small order still parses, and verification refuses it.
  std::array<unsigned char, crypto_core_ed25519_BYTES> sum{};
  // libsodium must be started before the point is used; a failed start is reported like a bad
  // point.
  if (!sodium_ready() || crypto_core_ed25519_add(sum.data(), key.data(), key.data()) != 0)
    return std::unexpected("bad public key");
  return key;
}

// The order and number of these lines are the signing format, so whoever signs must build the same
// text. The digest is lowered first, which lets the feed write it in either case. Notes,
// components, min_upgrade_from and architectures are not among the lines, and verify_channel_entry
// returns none of them.
std::string signed_entry_text(Channel channel, const ChannelEntry& entry) {
  return join_lines({kSignedTextHeader, core::channel_name(channel), entry.version, entry.published,
                     entry.installer, lower_digest(entry.sha256)});
}

// Version and date come from the entry, installer and digest from the architecture's own record.
// The architecture name as third line ties the signature to that architecture.
std::string signed_architecture_text(Channel channel, Architecture architecture,
                                     const ChannelEntry& entry,
                                     const ArchitectureInstaller& installer) {
  return join_lines({kSignedTextHeader, core::channel_name(channel),
                     architecture_name(architecture), entry.version, entry.published,
                     installer.installer, lower_digest(installer.sha256)});
}

Verification verify_channel_entry(const ChannelEntry& entry, Channel channel,
                                  Architecture architecture,
                                  std::span<const std::string_view> trusted_keys) {
  // 1. and 2. Every configured key must read before any is tried.
  if (trusted_keys.empty()) return std::unexpected(NoKey{});
  // Keys are collected before the entry is looked at, so a malformed second key refuses the entry
  // even when the first would have verified it.
  std::vector<PublicKey> keys;
  for (std::string_view text : trusted_keys) {
    auto key = parse_trusted_key(text);
    if (!key) return std::unexpected(MalformedKey{std::move(key.error())});
    keys.push_back(*key);
  }
  // 3. and 4. The x64 build takes the entry's own installer, every other its architecture's.
  std::string text;
  // Views into `entry`, which outlives the call; the result below copies what they show.
  std::string_view installer, sha256, signature;
  if (architecture == Architecture::X64) {
    text = signed_entry_text(channel, entry);
    installer = entry.installer;
    sha256 = entry.sha256;
    signature = entry.signature;
  } else {
    auto it = entry.architectures.find(architecture);
    // No record for this architecture means no release, not a refusal. Unreadable keys have been
    // reported by now, so they take precedence over this answer.
    if (it == entry.architectures.end()) return std::nullopt;
    text = signed_architecture_text(channel, architecture, entry, it->second);
    installer = it->second.installer;
    sha256 = it->second.sha256;
    signature = it->second.signature;
  }
  // 5. to 7. The strict check also refuses a non-canonical S and small-order points.
  const auto decoded = decode_signature(signature);
  // A signature that cannot be decoded gets the same error as one that does not match.
  if (!decoded || !sodium_ready()) return std::unexpected(SignatureFailed{});
  for (const PublicKey& key : keys) {
    // One match is enough, so the entry may be signed under any of the configured keys. The fields
    // returned are the ones just placed in `text`, with the digest in the lowered form that was
    // signed.
    if (crypto_sign_verify_detached(decoded->data(),
                                    reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), key.data()) == 0)
      return VerifiedInstaller{.version = entry.version,
                               .published = entry.published,
                               .installer = std::string(installer),
                               .sha256 = lower_digest(sha256),
                               .channel = channel};
  }
  return std::unexpected(SignatureFailed{});
}

Verification check_manifest_signature(const UpdateManifest& manifest, Channel channel,
                                      Architecture architecture,
                                      std::span<const std::string_view> trusted_keys) {
  // An absent entry returns before the keys are read, so a channel without a release is no error
  // even when no key is configured.
  const auto& entry = channel == Channel::Beta ? manifest.beta : manifest.stable;
  if (!entry) return std::nullopt;
  return verify_channel_entry(*entry, channel, architecture, trusted_keys);
}

Verification check_manifest_signature(const UpdateManifest& manifest, Channel channel,
                                      Architecture architecture) {
  return check_manifest_signature(manifest, channel, architecture, trusted_update_keys());
}

}  // namespace pivane::updates
