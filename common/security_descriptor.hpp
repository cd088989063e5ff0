// Security descriptors in their string form (SDDL, revision 1): the owner, group and access
// list the system builds, parsed into entries that can be checked and changed, and written
// back in the canonical text; and in the self-relative binary form Windows hands over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pivane::security {

// Well-known SIDs.
inline constexpr std::string_view kLocalSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kAuthenticatedUsers = "S-1-5-11";

enum class AceType { Allow, Deny };

// Inheritance flags by their Windows bits.
inline constexpr std::uint8_t kObjectInherit = 0x01;     // OI
inline constexpr std::uint8_t kContainerInherit = 0x02;  // CI
inline constexpr std::uint8_t kNoPropagate = 0x04;       // NP
inline constexpr std::uint8_t kInheritOnly = 0x08;       // IO
inline constexpr std::uint8_t kInherited = 0x10;         // ID

struct Ace {
  AceType type = AceType::Allow;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;  // "S-1-5-11"
  bool operator==(const Ace&) const = default;
};

struct Acl {
  bool is_protected = false;      // P
  bool auto_inherit_req = false;  // AR
  bool auto_inherited = false;    // AI
  std::vector<Ace> aces;
  bool operator==(const Acl&) const = default;
};

struct SecurityDescriptor {
  std::optional<std::string> owner;
  std::optional<std::string> group;
  // None: no access list part. A present access list with `null_dacl` set grants everyone
  // everything ("D:NO_ACCESS_CONTROL").
  std::optional<Acl> dacl;
  bool null_dacl = false;
  bool operator==(const SecurityDescriptor&) const = default;
};

// Parses the owner (O:), group (G:) and access list (D:) parts; a system access list (S:)
// and object entries are refused as unsupported. SIDs are taken as aliases ("SY", "BA",
// "AU", ...) or in their "S-1-..." form and kept in the latter, as sid_of gives it.
[[nodiscard]] Result<SecurityDescriptor> parse_sddl(std::string_view text);
std::string to_sddl(const SecurityDescriptor& descriptor);
// "S-1-5-18" for "SY"; a SID text is checked and returned in the form Windows writes
// ("S-1-5-18" for "S-1-0x5-018"), its authority in hexadecimal from 2^32 up.
[[nodiscard]] Result<std::string> sid_of(std::string_view alias_or_sid);

// A binary SID: revision 1, the sub-authority count, the 48-bit authority big-endian, then
// the sub-authorities as 32-bit little-endian words. Error 1337 for a malformed SID.
[[nodiscard]] Result<std::vector<std::uint8_t>> sid_to_bytes(std::string_view sid_text);
// "S-1-5-80-..." from a binary SID that fills `bytes` exactly.
[[nodiscard]] Result<std::string> sid_from_bytes(std::span<const std::uint8_t> bytes);

// The self-relative binary form: revision 1, the control flags with SE_SELF_RELATIVE, the
// offsets of owner, group, system and access lists, then the access list (revision 2,
// allow and deny entries) followed by the owner and group SIDs, as Windows lays them out.
[[nodiscard]] Result<std::vector<std::uint8_t>> to_self_relative(
    const SecurityDescriptor& descriptor);
// Reads the self-relative form back; error 1338 for anything malformed or out of bounds, and
// for the parts this type does not hold (a system access list, object entries).
[[nodiscard]] Result<SecurityDescriptor> from_self_relative(std::span<const std::uint8_t> bytes);

}  // namespace pivane::security
