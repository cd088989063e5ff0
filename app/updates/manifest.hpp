// The release feed: the records of update.json, their strict reader, the schema rule, the
// exact texts each channel entry is signed over, and the Ed25519 check of an entry against
// the keys this build trusts. Nothing here touches the network or keeps state, so the
// check and the download may verify on different threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/settings.hpp"
#include "common/error.hpp"

namespace pivane::updates {

using core::Channel;

enum class Architecture { X64, Arm64 };
std::string_view architecture_name(Architecture architecture);  // "x64", "arm64"

// The desktop app is built for x64 only.
inline constexpr Architecture kOwnArchitecture = Architecture::X64;

// Bodies above this are refused before they are read; the download host's client caps
// what it receives at the same size.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

struct ReleaseNotes {
  std::optional<std::string> summary;
  std::vector<std::string> changes;
  bool operator==(const ReleaseNotes&) const = default;
};

struct ComponentVersions {
  std::string service;
  std::string driver;
  bool operator==(const ComponentVersions&) const = default;
};

struct ArchitectureInstaller {
  std::string installer;
  std::string sha256;
  std::string signature;
  bool operator==(const ArchitectureInstaller&) const = default;
};

struct ChannelEntry {
  std::string version;
  std::string published;  // RFC 3339, signed as written
  std::string installer;  // the x64 installer's address
  std::string sha256;     // either case
  std::optional<ReleaseNotes> notes;
  std::optional<ComponentVersions> components;
  std::optional<std::string> min_upgrade_from;  // carried, never acted on
  std::string signature;                        // Base64 of 64 bytes
  std::map<Architecture, ArchitectureInstaller> architectures;
  bool operator==(const ChannelEntry&) const = default;
};

struct UpdateManifest {
  std::optional<std::uint32_t> schema;
  std::optional<ChannelEntry> beta;
  std::optional<ChannelEntry> stable;
  bool operator==(const UpdateManifest&) const = default;
};

// Reads the body of update.json: unknown keys skipped, a known key twice a fault (except
// inside `architectures`, where the last one counts), required strings present and not
// null. The error is the JSON reader's description with its position.
[[nodiscard]] Result<UpdateManifest> parse_update_manifest(std::string_view text);

// A document of a newer format is refused before any signature is looked at; the user is
// sent to the website (`website_host`, such as "pivane.app") for a newer app.
[[nodiscard]] Result<> check_manifest_schema(const UpdateManifest& manifest,
                                             std::string_view website_host);

// The installer a verification vouches for.
struct VerifiedInstaller {
  std::string version;
  std::string published;
  std::string installer;
  std::string sha256;  // ASCII letters lower-cased
  Channel channel = Channel::Stable;
  bool operator==(const VerifiedInstaller&) const = default;
};

struct NoKey {
  bool operator==(const NoKey&) const = default;
};
struct MalformedKey {
  std::string text;  // "bad public key hex", "bad public key length", "bad public key"
  bool operator==(const MalformedKey&) const = default;
};
struct SignatureFailed {
  bool operator==(const SignatureFailed&) const = default;
};
using SignatureError = std::variant<NoKey, MalformedKey, SignatureFailed>;
std::string describe_signature_error(const SignatureError& error);

// A verified installer, nothing (no release for this channel or architecture), or the
// reason the entry is refused. A refused entry is never partly used.
using Verification = std::expected<std::optional<VerifiedInstaller>, SignatureError>;

using PublicKey = std::array<unsigned char, 32>;
// 64 hexadecimal characters of either case that decode to a point of the curve.
std::expected<PublicKey, std::string> parse_trusted_key(std::string_view text);

// The lines each signature covers, joined by line feeds with none after the last.
std::string signed_entry_text(Channel channel, const ChannelEntry& entry);
std::string signed_architecture_text(Channel channel, Architecture architecture,
                                     const ChannelEntry& entry,
                                     const ArchitectureInstaller& installer);

// Tries the keys in their order; the first that verifies wins.
[[nodiscard]] Verification verify_channel_entry(const ChannelEntry& entry, Channel channel,
                                                Architecture architecture,
                                                std::span<const std::string_view> trusted_keys);
// The entry of `channel` only; the other channel's is neither read nor verified.
[[nodiscard]] Verification check_manifest_signature(const UpdateManifest& manifest, Channel channel,
                                                    Architecture architecture,
                                                    std::span<const std::string_view> trusted_keys);
// The same against the keys this build trusts.
[[nodiscard]] Verification check_manifest_signature(const UpdateManifest& manifest, Channel channel,
                                                    Architecture architecture);

}  // namespace pivane::updates
