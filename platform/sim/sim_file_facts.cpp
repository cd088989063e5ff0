/*
 * Answers version, signature and catalog queries about a program file from the facts the machine
 * keeps of it. Each lookup takes the current machine and passes it with the path to facts_of,
 * which separates a refused or missing file from one that merely has no facts. Trust results and
 * signer names come from those facts, while catalog hashes are computed from the bytes on disk. A
 * match from find_catalog is meant to be handed to verify_catalog_member, which hashes the file
 * again and so notices a change between the two calls.
 */
#include "platform/sim/sim_file_facts.hpp"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/sim/sha1.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kNteBadAlgorithm = 0x80090008;  // NTE_BAD_ALGID
constexpr std::size_t kCertNameUnits = 256;             // the caller's buffer, terminator included

// Puts a Windows error code in the form of a failed HRESULT: 2 becomes 0x80070002.
std::uint32_t facts_hresult(std::uint32_t code) { return 0x80070000 | (code & 0xFFFF); }

// The facts of the file a path names: the Windows error code when the path is refused or the
// file is not there, none when machine.json keeps no facts of it.
std::expected<const FileFacts*, std::uint32_t> facts_of(const SimRoot& root, const Machine* machine,
                                                        std::string_view path) {
  auto file = root.map(path);
  if (!file) return std::unexpected(file.error().os_code().value_or(win32::kInvalidName));
  std::error_code ec;
  const auto status = fs::status(*file, ec);
  if (!fs::exists(status)) return std::unexpected(win32::kFileNotFound);
  if (!fs::is_regular_file(status)) return std::unexpected(win32::kAccessDenied);
  // Null means the file is there but has no facts, so callers test the result first and the
  // pointer second. A non-null pointer leads into the machine passed in, which the caller must
  // keep alive while using it.
  if (!machine) return nullptr;
  for (const auto& facts : machine->files) {
    auto named = root.map(facts.path);
    // Compares the files themselves, not their names, so another spelling or a hard link finds the
    // same facts. The first matching entry wins, and one whose own file is missing compares as
    // false.
    if (named && fs::equivalent(*named, *file, ec)) return &facts;
  }
  return nullptr;
}

// Low byte first whatever the host's order: 0x0409 is written as 09 04.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

std::vector<std::uint8_t> fixed_file_info(const std::array<std::uint16_t, 4>& v) {
  const std::uint32_t ms = std::uint32_t{v[0]} << 16 | v[1];
  const std::uint32_t ls = std::uint32_t{v[2]} << 16 | v[3];
  std::vector<std::uint8_t> out;
  for (std::uint32_t word : {kFixedFileInfoSignature, 0x00010000u, ms, ls, ms, ls,
                             0x3Fu,        // flags mask
                             0u,           // flags
                             0x00040004u,  // VOS_NT_WINDOWS32
                             1u,           // VFT_APP
                             0u, 0u, 0u})  // subtype, date
    put_u32(out, word);
  return out;
}

// Owns a copy of the facts, so a block stays usable after load has let go of the machine it read.
class SimVersionBlock final : public VersionInfoBlock {
 public:
  explicit SimVersionBlock(FileFacts facts) : facts_(std::move(facts)) {}

  // The number of path components picks the answer: none asks for the fixed info, two for the
  // translation table, three for a single string. Names are matched without regard to ASCII case,
  // and whatever is not found gives no value.
  std::optional<std::vector<std::uint8_t>> query(std::u16string_view sub_block) const override {
    const std::string text = text::from_utf16_lossy(sub_block);
    const auto parts = winpath::components(text);
    if (parts.empty()) {
      if (!facts_.file_version) return std::nullopt;
      return fixed_file_info(*parse_file_version(*facts_.file_version));
    }
    if (parts.size() == 2 && text::equals_ascii_ci(parts[0], "VarFileInfo") &&
        text::equals_ascii_ci(parts[1], "Translation")) {
      if (facts_.translations.empty()) return std::nullopt;
      std::vector<std::uint8_t> out;
      for (const auto& t : facts_.translations) {
        // "040904B0" splits into 0x0409 and 0x04B0, written as the bytes 09 04 B0 04.
        const auto pair = std::stoul(t, nullptr, 16);
        put_u16(out, static_cast<std::uint16_t>(pair >> 16));  // language
        put_u16(out, static_cast<std::uint16_t>(pair));        // code page
      }
      return out;
    }
    if (parts.size() == 3 && text::equals_ascii_ci(parts[0], "StringFileInfo")) {
      for (const auto& table : facts_.strings) {
        // If a matching table lacks the name, the search goes on, so a later table with the same
        // translation can still supply it.
        if (!text::equals_ascii_ci(table.translation, parts[1])) continue;
        for (const auto& [name, value] : table.values) {
          if (!text::equals_ascii_ci(name, parts[2])) continue;
          // An empty string is found but has no bytes, not even a terminator, which differs from
          // no value at all. A value such as "1.0" takes 8 bytes, terminator included.
          if (value.empty()) return std::vector<std::uint8_t>{};
          auto out = text::utf16le_bytes(value);
          put_u16(out, 0);
          return out;
        }
      }
    }
    return std::nullopt;
  }

 private:
  FileFacts facts_;
};

// Reads the whole file into memory and gives 32 bytes for SHA-256 or 20 for SHA-1. There is no
// value when the file cannot be opened; an empty file still has a hash.
std::optional<std::vector<std::uint8_t>> hash_of(const fs::path& file, bool sha256) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!sha256) {
    const auto digest = sha1(bytes);
    return std::vector<std::uint8_t>(digest.begin(), digest.end());
  }
  std::vector<std::uint8_t> digest(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return digest;
}

// What CertGetNameStringW leaves of a name in the caller's buffer.
TrustVerdict trusted_by(const Utf16& signer) {
  // A signer of 300 units comes back as its first 255.
  return {.result = 0, .leaf_display_name = signer.substr(0, kCertNameUnits - 1)};
}

}  // namespace

std::expected<std::unique_ptr<VersionInfoBlock>, std::uint32_t> SimVersionResources::load(
    std::string_view path) {
  const auto machine = machine_.current();
  auto facts = facts_of(root_, machine.get(), path);
  if (!facts) return std::unexpected(facts.error());
  if (!*facts || !(*facts)->version_resource) return std::unexpected(kErrorResourceTypeNotFound);
  return std::make_unique<SimVersionBlock>(**facts);
}

// The order of the checks decides the answer: without a signer the file counts as unsigned even if
// a trust result is set, and a nonzero trust result is returned without the signer's name.
TrustVerdict SimSignatures::verify_file(std::string_view path) {
  const auto machine = machine_.current();
  auto facts = facts_of(root_, machine.get(), path);
  if (!facts) return {.result = facts_hresult(facts.error())};
  if (!*facts || !(*facts)->signer) return {.result = kTrustENoSignature};
  if ((*facts)->trust_result != 0) return {.result = (*facts)->trust_result};
  return trusted_by(*(*facts)->signer);
}

std::expected<std::optional<CatalogMatch>, std::uint32_t> SimSignatures::find_catalog(
    std::string_view path, std::optional<std::u16string_view> algorithm) {
  // No algorithm selects SHA-1, and the only name accepted is exactly "SHA256". This comes before
  // the file lookup, so a wrong algorithm is reported even for a missing file.
  if (algorithm && *algorithm != u"SHA256") return std::unexpected(kNteBadAlgorithm);
  const auto machine = machine_.current();
  auto facts = facts_of(root_, machine.get(), path);
  if (!facts) return std::unexpected(facts.error());
  auto hash = hash_of(*root_.map(path), algorithm.has_value());
  // The hash is taken before the facts are consulted, so an unreadable file is an error even when
  // no catalog would list it.
  if (!hash) return std::unexpected(win32::kAccessDenied);
  if (!*facts) return std::nullopt;
  const std::optional<std::string> wanted =
      algorithm ? std::optional<std::string>(text::from_utf16_lossy(*algorithm)) : std::nullopt;
  for (const auto& catalog : (*facts)->catalogs)
    if (catalog.algorithm == wanted)
      return CatalogMatch{.catalog_file = text::to_utf16(catalog.file), .hash = *hash};
  return std::nullopt;
}

TrustVerdict SimSignatures::verify_catalog_member(const CatalogMatch& catalog,
                                                  std::u16string_view member_tag,
                                                  std::string_view path) {
  const auto machine = machine_.current();
  auto facts = facts_of(root_, machine.get(), path);
  if (!facts) return {.result = facts_hresult(facts.error())};
  if (!*facts) return {.result = kTrustENoSignature};
  // The match carries no algorithm, so the hash's length tells it: 32 bytes means SHA-256, and any
  // other length is treated as the default.
  const bool sha256 = catalog.hash.size() == crypto_hash_sha256_BYTES;
  const std::optional<std::string> algorithm =
      sha256 ? std::optional<std::string>("SHA256") : std::nullopt;
  for (const auto& entry : (*facts)->catalogs) {
    if (entry.algorithm != algorithm ||
        !winpath::iequals(entry.file, text::from_utf16_lossy(catalog.catalog_file)))
      continue;
    // The member is found by its tag, and its hash must still be the file's.
    auto tag = text::to_hex(catalog.hash);
    // Tags are compared as upper-case hex, so the bytes 0A FF must arrive as "0AFF".
    std::ranges::transform(tag, tag.begin(),
                           [](char c) { return static_cast<char>(std::toupper(c)); });
    if (text::to_utf16(tag) != member_tag) return {.result = kTrustENoSignature};
    // An unreadable file has no hash, which also differs from the catalog's and gives a bad
    // digest. The entry's own trust result counts only after the tag and the hash agree.
    if (hash_of(*root_.map(path), sha256) != catalog.hash) return {.result = kTrustEBadDigest};
    if (entry.trust_result != 0) return {.result = entry.trust_result};
    return trusted_by(entry.signer);
  }
  return {.result = kTrustENoSignature};
}

}  // namespace pivane::platform::sim
