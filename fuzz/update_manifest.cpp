// update.json and the signatures of its entries: the strict reader against strict JSON and
// the feed's field rules stated again here, and verification against a key of this target's
// own (the seeds are signed with it) and the build's keys, checked independently over the
// signed lines. An entry the harness signs itself must verify, and must stop verifying
// once any signed line changes.
#include <sodium.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "app/updates/manifest.hpp"
#include "app/updates/trusted_keys.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"
#include "fuzz/json_facts.hpp"

namespace {

using namespace pivane;
using namespace pivane::updates;
using Json = nlohmann::json;

// A fixed key, so that seeds signed with it stay valid from run to run.
struct Key {
  // The hex form is the one handed to the verification functions as a trusted key; the secret half
  // is used by sign alone.
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::string hex;
  Key() {
    // sodium_init returns 0 the first time and 1 when the library is already running, so only a
    // negative result is a failure.
    fuzz::require(sodium_init() >= 0, "libsodium starts");
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    // The seed bytes run 0x50, 0x51 and so on. Changing any of them gives another key pair, and
    // the signatures stored in the seeds would no longer verify.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0x50 + i);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    // sodium_bin2hex writes two digits a byte and a closing NUL: 32 bytes need 65 characters, and
    // dropping the NUL leaves the 64 that verifies insists on.
    hex.resize(public_key.size() * 2 + 1);
    sodium_bin2hex(hex.data(), hex.size(), public_key.data(), public_key.size());
    hex.pop_back();
  }
  // Signs the exact bytes of the text and returns padded Base64. The encoded length counts a
  // closing NUL, so 64 signature bytes give 89 characters and 88 once it is dropped.
  std::string sign(const std::string& text) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                         text.size(), secret_key.data());
    std::string out(sodium_base64_encoded_len(sizeof signature, sodium_base64_VARIANT_ORIGINAL),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), signature, sizeof signature,
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
  }
};

// Built on first use and kept until the process ends, so the string views taken of its hex stay
// valid across inputs.
const Key& own_key() {
  static const Key key;
  return key;
}

// Folds ASCII letters only and leaves other bytes alone, so it does not depend on the locale.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string_view channel_text(Channel channel) {
  return channel == Channel::Beta ? "beta" : "stable";
}

// The signed lines as the feed's format has them.
std::string signed_lines(Channel channel, std::optional<std::string_view> architecture,
                         const ChannelEntry& e, std::string_view installer,
                         std::string_view sha256) {
  // Each line but the last ends in a newline; the digest closes the text without one. Without an
  // architecture there are six lines, with one there are seven, so an x64 signature cannot pass
  // for an arm64 one.
  std::string out = "pivane-update-manifest/v1\n";
  out.append(channel_text(channel)).append("\n");
  if (architecture) out.append(*architecture).append("\n");
  out.append(e.version).append("\n").append(e.published).append("\n");
  out.append(installer).append("\n").append(lower(std::string(sha256)));
  return out;
}

// Whether Base64 (standard alphabet, padded) of 64 bytes verifies the text under a key.
bool verifies(std::string_view signature, const std::string& text, std::string_view key_hex) {
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  std::size_t key_length = 0;
  if (key_hex.size() != 64 ||
      sodium_hex2bin(key, sizeof key, key_hex.data(), key_hex.size(), nullptr, &key_length,
                     nullptr) != 0 ||
      key_length != sizeof key)
    return false;
  // The extra byte keeps the buffer from being empty when the signature is. Such a signature
  // decodes to length 0 and is refused by the comparison with 64 below.
  std::vector<unsigned char> bytes(signature.size() + 1);
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), signature.data(), signature.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != crypto_sign_BYTES)
    return false;
  return crypto_sign_verify_detached(bytes.data(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), key) == 0;
}

// Holds a verification to the independent check over the same keys.
void check_verification(const ChannelEntry& e, Channel channel, Architecture architecture,
                        std::span<const std::string_view> keys, const Verification& got) {
  // The entry's own installer, digest and signature are those of x64. Another architecture takes
  // all three from its map item, while version and publication date stay the entry's.
  std::string installer = e.installer, sha256 = e.sha256, signature = e.signature;
  std::optional<std::string_view> arch_line;
  if (architecture != Architecture::X64) {
    auto it = e.architectures.find(architecture);
    if (it == e.architectures.end()) {
      // A missing architecture is a success holding an empty optional, not an error, and this
      // holds whatever the keys are.
      fuzz::require(got && !got->has_value(), "no installer for an architecture is no release");
      return;
    }
    installer = it->second.installer;
    sha256 = it->second.sha256;
    signature = it->second.signature;
    arch_line = "arm64";
  }
  const std::string text = signed_lines(channel, arch_line, e, installer, sha256);
  bool good = false;
  // One key that verifies is enough. With no keys at all nothing verifies, so the entry must be
  // refused.
  for (std::string_view key : keys) good = good || verifies(signature, text, key);
  if (!good) {
    fuzz::require(!got && std::holds_alternative<SignatureFailed>(got.error()),
                  "an entry whose signature does not verify is refused", text + "\n" + signature);
    return;
  }
  fuzz::require(got && got->has_value(), "an entry whose signature verifies is taken", text);
  // The digest is expected in lower case even when the feed has it in upper case, as that is the
  // form that was signed.
  fuzz::require(**got == VerifiedInstaller{.version = e.version,
                                           .published = e.published,
                                           .installer = installer,
                                           .sha256 = lower(sha256),
                                           .channel = channel},
                "a verified entry vouches for its own signed lines", text);
}

void check_entry(const UpdateManifest& manifest, Channel channel) {
  const std::optional<ChannelEntry>& entry =
      channel == Channel::Beta ? manifest.beta : manifest.stable;
  const std::array<std::string_view, 1> own{own_key().hex};
  for (Architecture architecture : {Architecture::X64, Architecture::Arm64}) {
    // Each architecture is tried under two key sets: this target's own key, passed explicitly, and
    // below the build's keys, which the three-argument call must use by itself.
    const Verification got = check_manifest_signature(manifest, channel, architecture, own);
    if (!entry) {
      fuzz::require(got && !got->has_value(), "a channel without an entry has no release");
      continue;
    }
    check_verification(*entry, channel, architecture, own, got);
    check_verification(*entry, channel, architecture, trusted_update_keys(),
                       check_manifest_signature(manifest, channel, architecture));
  }
  // The remaining checks need an entry whose fields can be signed again. Its strings come from the
  // input, so the signed lines may hold odd text, newlines included.
  if (!entry) return;

  // Signed here: it verifies, also among other keys, and a change to any signed line stops it.
  ChannelEntry e = *entry;
  // Signed without an architecture line, which is why the calls below all ask for x64. The
  // signature itself is not among the signed lines, so replacing it does not alter them.
  e.signature = own_key().sign(signed_lines(channel, std::nullopt, e, e.installer, e.sha256));
  std::vector<std::string_view> keys(trusted_update_keys().begin(), trusted_update_keys().end());
  keys.push_back(own_key().hex);
  auto signed_here = verify_channel_entry(e, channel, Architecture::X64, keys);
  fuzz::require(signed_here && signed_here->has_value(),
                "an entry signed with a trusted key verifies");
  const std::string malformed = "zz";
  // The good key stands first on purpose: trying keys in order and stopping at the first match
  // would accept the entry and never notice the malformed one.
  const std::array<std::string_view, 2> with_bad{own_key().hex, malformed};
  auto bad = verify_channel_entry(e, channel, Architecture::X64, with_bad);
  fuzz::require(!bad && std::holds_alternative<MalformedKey>(bad.error()),
                "a malformed key refuses the entry before any key is tried");
  const Channel other = channel == Channel::Beta ? Channel::Stable : Channel::Beta;
  // The channel name is the second signed line, so the same entry read for the other channel gives
  // a different text.
  auto moved = verify_channel_entry(e, other, Architecture::X64, keys);
  fuzz::require(!moved, "an entry signed for one channel does not verify for the other");
  // Each round starts from a fresh copy, so a single line differs. Appending a character changes
  // an empty field too, and folding the digest's case cannot undo it.
  for (std::string ChannelEntry::*line : {&ChannelEntry::version, &ChannelEntry::published,
                                          &ChannelEntry::installer, &ChannelEntry::sha256}) {
    ChannelEntry changed = e;
    changed.*line += "0";
    auto refused = verify_channel_entry(changed, channel, Architecture::X64, keys);
    fuzz::require(!refused && std::holds_alternative<SignatureFailed>(refused.error()),
                  "a changed signed line fails verification");
  }
  // Signed lines hold the digest in lower case, so "AB" and "ab" sign alike. The notes are
  // replaced as well, to show that they take no part.
  ChannelEntry upper = e;
  for (char& c : upper.sha256)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  upper.notes = ReleaseNotes{.summary = "not signed"};
  auto still = verify_channel_entry(upper, channel, Architecture::X64, keys);
  fuzz::require(still && still->has_value(), "the digest's case and the notes are not signed");
}

// ---- The feed's field rules, over a generic parse.

std::optional<std::string> text_of(const Json& object, const char* key, bool required, bool& ok) {
  // A missing key is a fault only when required. Null passes for an optional key and fails for a
  // required one, and any other non-string always fails. The flag is only ever cleared here, so
  // one check at the end covers many calls.
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) ok = false;
    return std::nullopt;
  }
  if (!it->is_string()) {
    if (required || !it->is_null()) ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<ChannelEntry> entry_of(const Json& v, bool& ok) {
  if (!v.is_object()) {
    ok = false;
    return std::nullopt;
  }
  ChannelEntry e;
  // An empty string stands in for a faulty field so that reading can go on; the cleared flag makes
  // expected_manifest drop the whole result later.
  e.version = text_of(v, "version", true, ok).value_or("");
  e.published = text_of(v, "published", true, ok).value_or("");
  e.installer = text_of(v, "installer", true, ok).value_or("");
  e.sha256 = text_of(v, "sha256", true, ok).value_or("");
  e.signature = text_of(v, "signature", true, ok).value_or("");
  e.min_upgrade_from = text_of(v, "minUpgradeFrom", false, ok);
  if (auto n = v.find("notes"); n != v.end() && !n->is_null()) {
    // The comma clears the flag first and then yields the empty optional as the return value.
    if (!n->is_object()) return ok = false, std::nullopt;
    ReleaseNotes notes;
    notes.summary = text_of(*n, "summary", false, ok);
    // Unlike the notes themselves, a null list of changes is refused: it is present and is not an
    // array. A missing one leaves the list empty.
    if (auto c = n->find("changes"); c != n->end()) {
      if (!c->is_array()) return ok = false, std::nullopt;
      for (const Json& change : *c) {
        if (!change.is_string()) return ok = false, std::nullopt;
        notes.changes.push_back(change.get<std::string>());
      }
    }
    e.notes = notes;
  }
  if (auto c = v.find("components"); c != v.end() && !c->is_null()) {
    if (!c->is_object()) return ok = false, std::nullopt;
    // Components may be absent or null, but once given they must name both versions.
    e.components = ComponentVersions{.service = text_of(*c, "service", true, ok).value_or(""),
                                     .driver = text_of(*c, "driver", true, ok).value_or("")};
  }
  // Null is refused here, while an empty object is accepted and leaves the same empty map as a
  // missing key.
  if (auto a = v.find("architectures"); a != v.end()) {
    if (!a->is_object()) return ok = false, std::nullopt;
    for (const auto& [name, installer] : a->items()) {
      // One unknown architecture name refuses the whole feed instead of being skipped.
      if ((name != "x64" && name != "arm64") || !installer.is_object())
        return ok = false, std::nullopt;
      e.architectures[name == "x64" ? Architecture::X64 : Architecture::Arm64] =
          ArchitectureInstaller{
              .installer = text_of(installer, "installer", true, ok).value_or(""),
              .sha256 = text_of(installer, "sha256", true, ok).value_or(""),
              .signature = text_of(installer, "signature", true, ok).value_or("")};
    }
  }
  return e;
}

// The manifest a generic parse must read as, or none when the feed's rules refuse it.
std::optional<UpdateManifest> expected_manifest(const Json& root) {
  if (!root.is_object()) return std::nullopt;
  bool ok = true;
  UpdateManifest m;
  if (auto s = root.find("schema"); s != root.end() && !s->is_null()) {
    // Negative and fractional numbers are not unsigned to the parser, so -1 and 1.0 are refused.
    // 4294967295 still fits the 32-bit field; 4294967296 does not.
    if (!s->is_number_unsigned() ||
        s->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
    m.schema = static_cast<std::uint32_t>(s->get<std::uint64_t>());
  }
  // A null channel counts as absent. Keys not looked up here or in entry_of are ignored, so an
  // unknown field does not refuse a feed.
  for (auto [key, slot] : {std::pair{"beta", &m.beta}, std::pair{"stable", &m.stable}})
    if (auto v = root.find(key); v != root.end() && !v->is_null()) *slot = entry_of(*v, ok);
  if (!ok) return std::nullopt;
  return m;
}

Json written(const UpdateManifest& m) {
  Json root = Json::object();
  // Absent optionals are left out and not written as null, since the reading rules refuse null in
  // some places, such as the architectures.
  if (m.schema) root["schema"] = *m.schema;
  for (auto [key, slot] : {std::pair{"beta", &m.beta}, std::pair{"stable", &m.stable}}) {
    if (!*slot) continue;
    const ChannelEntry& e = **slot;
    Json v{{"version", e.version},
           {"published", e.published},
           {"installer", e.installer},
           {"sha256", e.sha256},
           {"signature", e.signature}};
    if (e.notes) {
      // The list is written even when empty; a missing and an empty list read the same, so the
      // round trip still compares equal.
      v["notes"] = Json{{"changes", e.notes->changes}};
      if (e.notes->summary) v["notes"]["summary"] = *e.notes->summary;
    }
    if (e.components)
      v["components"] = Json{{"service", e.components->service}, {"driver", e.components->driver}};
    if (e.min_upgrade_from) v["minUpgradeFrom"] = *e.min_upgrade_from;
    if (!e.architectures.empty()) {
      Json a = Json::object();
      for (const auto& [architecture, installer] : e.architectures)
        a[std::string(architecture_name(architecture))] = Json{{"installer", installer.installer},
                                                               {"sha256", installer.sha256},
                                                               {"signature", installer.signature}};
      v["architectures"] = a;
    }
    root[key] = v;
  }
  return root;
}

}  // namespace

// Checks in two directions: a feed that was read must have the properties an accepted one
// promises, and then an input the generic parser can judge must be read or refused exactly as the
// rules above say.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto manifest = parse_update_manifest(text);
  const bool utf8 = text::is_valid_utf8(text);
  if (!manifest) {
    // Only the JSON reader's own faults carry a position.
    if (utf8) fuzz::require_position(manifest.error());
  } else {
    // Checked before the feed is written out, because the generic writer's dump throws on strings
    // that are not UTF-8.
    fuzz::require(utf8, "a feed read is valid UTF-8");
    const fuzz::JsonFacts facts = fuzz::json_facts(text);
    fuzz::require(facts.grammar && facts.depth <= json::kMaxDepth,
                  "the feed reader accepts only JSON", text);

    // The host has no writer of the feed; the one here reads back the same.
    auto again = parse_update_manifest(written(*manifest).dump());
    fuzz::require(again && *again == *manifest, "a feed written out reads back the same");

    auto schema = check_manifest_schema(*manifest, "pivane.app");
    // No schema, 0 and 1 pass; 2 is refused. The reader itself accepts any 32-bit schema, so this
    // is a separate step.
    fuzz::require(schema.has_value() == (!manifest->schema || *manifest->schema <= 1),
                  "only a feed of a newer schema is refused");
    check_entry(*manifest, Channel::Beta);
    check_entry(*manifest, Channel::Stable);
  }

  // Nothing more to compare for bytes that are not UTF-8: had the feed been read, the check above
  // would have failed already.
  if (!utf8) return 0;
  const fuzz::JsonFacts facts = fuzz::json_facts(text);
  // A repeated key counts in some places only, and a number beyond a double only where read.
  if (!facts.grammar || !facts.in_range || facts.repeat_anywhere || facts.depth > json::kMaxDepth) {
    // Broken grammar must mean a refusal. Repeated keys, numbers out of range and deep nesting
    // leave the outcome open, so those inputs are let go without a verdict.
    if (!facts.grammar) fuzz::require(!manifest, "the feed reader accepts only JSON", text);
    return 0;
  }
  // Json::parse throws on input it cannot take; the filter above keeps such input away from it.
  const auto expected = expected_manifest(Json::parse(text));
  if (!expected) {
    fuzz::require(!manifest, "the feed reader refuses what the feed's rules refuse", text);
    return 0;
  }
  // The comparison after this dereferences the manifest, so it relies on this call not returning.
  if (!manifest) fuzz::broken("the feed reader reads a well-formed feed", manifest.error().chain());
  fuzz::require(*manifest == *expected, "the feed reads as written", text);
  return 0;
}
