/*
 * Converts Windows security descriptors between SDDL text, the SecurityDescriptor structure and
 * the self-relative binary layout. The structure sits in the middle: parse_sddl and
 * from_self_relative fill it, to_sddl and to_self_relative write it out. Its SIDs are held as full
 * "S-1-..." text in one normal form, which both readers produce through sid_parts_text, so they
 * can be compared as strings. What one side cannot express, such as system access lists and object
 * entries, is refused on reading instead of being dropped.
 */
#include "common/security_descriptor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace pivane::security {
namespace {

// A two-letter SDDL account code and the SID it stands for.
struct Named {
  std::string_view code;
  std::string_view value;
};

// Searched in both directions: sid_of turns a code into a SID, sid_text turns a SID back into a
// code. Values must be in the form sid_parts_text writes, or sid_text will not match them. Keep
// the array size equal to the number of entries, because an unfilled slot has an empty code and
// would make sid_of accept empty text.
constexpr std::array<Named, 22> kAliases{{
    {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"AU", "S-1-5-11"}, {"WD", "S-1-1-0"},
    {"BU", "S-1-5-32-545"}, {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"}, {"IU", "S-1-5-4"},
    {"SU", "S-1-5-6"},      {"AN", "S-1-5-7"},      {"CO", "S-1-3-0"},  {"CG", "S-1-3-1"},
    {"BG", "S-1-5-32-546"}, {"AC", "S-1-15-2-1"},   {"RC", "S-1-5-12"}, {"SO", "S-1-5-32-549"},
    {"PU", "S-1-5-32-547"}, {"ED", "S-1-5-9"},      {"NU", "S-1-5-2"},  {"BO", "S-1-5-32-551"},
    {"PS", "S-1-5-10"},     {"OW", "S-1-3-4"},
}};

// A two-letter rights code and the access mask bits it stands for. "RC" and "WD" are also account
// codes in kAliases with unrelated meanings; the field a code stands in decides which table is
// searched.
struct Right {
  std::string_view code;
  std::uint32_t mask;
};

// Composite rights first: the writer prefers them when they fit exactly.
constexpr std::array<Right, 8> kComposite{{
    {"FA", 0x1F01FF},
    {"FR", 0x120089},
    {"FW", 0x120116},
    {"FX", 0x1200A0},
    {"KA", 0xF003F},
    {"KR", 0x20019},
    {"KW", 0x20006},
    {"KX", 0x20019},
}};
// In the order the system writes them: object-specific rights, standard rights, generic rights.
constexpr std::array<Right, 17> kSimple{{
    {"CC", 0x1},
    {"DC", 0x2},
    {"LC", 0x4},
    {"SW", 0x8},
    {"RP", 0x10},
    {"WP", 0x20},
    {"DT", 0x40},
    {"LO", 0x80},
    {"CR", 0x100},
    {"SD", 0x00010000},
    {"RC", 0x00020000},
    {"WD", 0x00040000},
    {"WO", 0x00080000},
    {"GA", 0x10000000},
    {"GR", 0x80000000},
    {"GW", 0x40000000},
    {"GX", 0x20000000},
}};
// An inheritance flag of an entry. The order of kFlags is the order in which to_sddl writes the
// codes.
struct Flag {
  std::string_view code;
  std::uint8_t bit;
};
constexpr std::array<Flag, 5> kFlags{{{"OI", kObjectInherit},
                                      {"CI", kContainerInherit},
                                      {"NP", kNoPropagate},
                                      {"IO", kInheritOnly},
                                      {"ID", kInherited}}};

// For errors in SDDL text; `text` is the whole descriptor, so the message shows the context and
// `why` the detail. Errors in the binary form go through bad_descriptor.
Error malformed(std::string_view text, std::string_view why) {
  return Error::os(1336,
                   fmt::format("The security descriptor \"{}\" is malformed: {}.", text, why));
}

// The parts of a SID text: the authority, in decimal or (as Windows writes one that needs
// more than 32 bits) "0x" and hexadecimal, then up to 15 decimal sub-authorities of 32 bits.
struct SidParts {
  std::uint64_t authority = 0;
  std::vector<std::uint32_t> sub_authorities;
};

// Splits at the dashes after "S-1-": "S-1-5-32-544" gives authority 5 and sub-authorities 32 and
// 544. An authority with no sub-authorities is accepted.
std::optional<SidParts> sid_parts(std::string_view s) {
  if (!s.starts_with("S-1-")) return std::nullopt;
  SidParts out;
  bool first = true;
  // The bound includes s.size() so that a trailing dash, as in "S-1-5-", leads to one more round
  // with empty digits and is refused.
  for (std::size_t i = 4; i <= s.size();) {
    const std::size_t dash = std::min(s.find('-', i), s.size());
    std::string_view digits = s.substr(i, dash - i);
    std::uint64_t v = 0;
    int base = 10;
    // Ten digits are enough for any 32-bit decimal number, and twelve hexadecimal digits are
    // exactly 48 bits, so the value cannot overflow 64 bits.
    std::size_t longest = 10;
    if (first && (digits.starts_with("0x") || digits.starts_with("0X"))) {
      // from_chars does not take a "0x" prefix, so it is removed first. Only the authority may be
      // hexadecimal.
      digits.remove_prefix(2);
      base = 16;
      longest = 12;
    }
    if (digits.empty() || digits.size() > longest) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // from_chars stops at the first character it cannot use, so the end must be checked as well:
    // "5x" would otherwise read as 5.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (first) {
      // The authority is 48 bits.
      if (v >= (std::uint64_t{1} << 48)) return std::nullopt;
      out.authority = v;
      first = false;
    } else {
      // A sub-authority is 32 bits: a larger one is refused, never cut down.
      if (v > 0xFFFFFFFFu || out.sub_authorities.size() == 15) return std::nullopt;
      out.sub_authorities.push_back(static_cast<std::uint32_t>(v));
    }
    if (dash == s.size()) break;
    i = dash + 1;
  }
  return out;
}

// The text Windows writes for a SID: the authority in decimal below 2^32, else in hexadecimal.
std::string sid_parts_text(const SidParts& p) {
  std::string out = p.authority >> 32 ? fmt::format("S-1-0x{:012X}", p.authority)
                                      : fmt::format("S-1-{}", p.authority);
  for (std::uint32_t sub : p.sub_authorities) out += fmt::format("-{}", sub);
  return out;
}

// Reads a mask written in hexadecimal or as a run of two-letter codes whose bits are combined:
// "FRSD" is 0x120089 | 0x10000 = 0x130089. Empty text gives a mask of 0. `whole` is the full
// descriptor, used for error messages.
Result<std::uint32_t> parse_rights(std::string_view text, std::string_view whole) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::uint64_t v = 0;
    // Refuses a bare "0x" and more than eight digits, so the value fits the 32 bits it is cast to.
    if (text.size() == 2 || text.size() > 10) return fail(malformed(whole, "bad access mask"));
    for (char c : text.substr(2)) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (d < 0) return fail(malformed(whole, "bad access mask"));
      v = (v << 4) | static_cast<unsigned>(d);
    }
    return static_cast<std::uint32_t>(v);
  }
  std::uint32_t mask = 0;
  if (text.size() % 2) return fail(malformed(whole, fmt::format("unknown rights \"{}\"", text)));
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::string_view code = text.substr(i, 2);
    bool found = false;
    for (const auto& r : kComposite)
      if (r.code == code) mask |= r.mask, found = true;
    for (const auto& r : kSimple)
      if (!found && r.code == code) mask |= r.mask, found = true;
    if (!found) return fail(malformed(whole, fmt::format("unknown right \"{}\"", code)));
  }
  return mask;
}

// The reverse of parse_rights. An exact composite wins; the first match is taken, so 0x20019 is
// written "KR" even if it was read from "KX". Otherwise single-bit codes are collected: 0x30000
// becomes "SDRC".
std::string rights_text(std::uint32_t mask) {
  for (const auto& r : kComposite)
    if (r.mask == mask) return std::string(r.code);
  std::string out;
  std::uint32_t rest = mask;
  for (const auto& r : kSimple) {
    if ((rest & r.mask) == r.mask) {
      out += r.code;
      rest &= ~r.mask;
    }
  }
  // If a bit has no code, the whole mask is written in hexadecimal rather than a partial list:
  // 0x130089 contains 0x100000, which kSimple lacks, so the text is "0x130089". A mask of 0
  // becomes "0x0", which parse_rights reads back as 0.
  if (rest != 0 || out.empty()) return fmt::format("{:#x}", mask);
  return out;
}

// Compares text exactly, so it relies on the SID already being in its normal form. A SID without a
// code is written in full.
std::string sid_text(std::string_view sid) {
  for (const auto& a : kAliases)
    if (a.value == sid) return std::string(a.code);
  return std::string(sid);
}

}  // namespace

// Takes a two-letter code or a full SID and returns the full SID. Codes are matched with case, so
// "sy" is refused.
Result<std::string> sid_of(std::string_view s) {
  for (const auto& a : kAliases)
    if (a.code == s) return std::string(a.value);
  // Kept in the form Windows writes, so equal SIDs compare equal as text.
  if (auto parts = sid_parts(s)) return sid_parts_text(*parts);
  return fail(Error::os(1337, fmt::format("The security ID \"{}\" is not valid.", s)));
}

// Cuts the text into parts and reads each by its letter. "O:BAG:SYD:P(A;;FA;;;SY)" gives the
// bodies "BA", "SY" and "P(A;;FA;;;SY)". Parts may come in any order and may be absent, so empty
// text yields an empty descriptor. The first problem ends the parse with an error and no partial
// result.
Result<SecurityDescriptor> parse_sddl(std::string_view text) {
  SecurityDescriptor sd;
  std::size_t i = 0;
  auto part_end = [&](std::size_t from) {
    // A part runs to the next "X:" that starts another part, outside parentheses.
    int depth = 0;
    for (std::size_t k = from; k < text.size(); ++k) {
      if (text[k] == '(')
        ++depth;
      else if (text[k] == ')')
        --depth;
      else if (depth == 0 && k + 1 < text.size() && text[k + 1] == ':' &&
               (text[k] == 'O' || text[k] == 'G' || text[k] == 'D' || text[k] == 'S'))
        return k;
    }
    return text.size();
  };
  while (i < text.size()) {
    if (i + 1 >= text.size() || text[i + 1] != ':')
      return fail(malformed(text, "a part must start with O:, G:, D: or S:"));
    const char kind = text[i];
    const std::size_t start = i + 2;
    const std::size_t end = part_end(start);
    std::string_view body = text.substr(start, end - start);
    i = end;
    if (kind == 'O' || kind == 'G') {
      auto sid = sid_of(body);
      if (!sid) return fail(malformed(text, fmt::format("bad owner or group \"{}\"", body)));
      (kind == 'O' ? sd.owner : sd.group) = *sid;
      continue;
    }
    if (kind == 'S') return fail(malformed(text, "system access lists are not supported"));
    // Catches both an unknown letter before the colon and a second access list.
    if (kind != 'D' || sd.dacl) return fail(malformed(text, "unexpected part"));
    Acl acl;
    std::size_t k = 0;
    if (body.starts_with("NO_ACCESS_CONTROL")) {
      // A null access list is not an empty one: Windows grants everyone full access for the first
      // and grants no one access for the second. The flag keeps them apart, since both have no
      // entries in `acl`.
      sd.null_dacl = true;
      k = 17;
    }
    // Flags come before the first parenthesis, in any order and without separators: "PAI" is P
    // followed by AI.
    while (k < body.size() && body[k] != '(') {
      if (body.substr(k, 2) == "AR")
        acl.auto_inherit_req = true, k += 2;
      else if (body.substr(k, 2) == "AI")
        acl.auto_inherited = true, k += 2;
      else if (body[k] == 'P')
        acl.is_protected = true, k += 1;
      else
        return fail(malformed(text, "unknown access list flag"));
    }
    // A null access list has no entries for its binary form to hold.
    if (sd.null_dacl && k < body.size())
      return fail(malformed(text, "a null access list holds no entries"));
    while (k < body.size()) {
      if (body[k] != '(') return fail(malformed(text, "an entry must be in parentheses"));
      auto close = body.find(')', k);
      if (close == std::string_view::npos) return fail(malformed(text, "an entry is not closed"));
      std::string_view entry = body.substr(k + 1, close - k - 1);
      k = close + 1;
      std::vector<std::string_view> fields;
      // Splits on every semicolon and keeps empty fields, since position gives a field its
      // meaning: "A;;FA;;;SY" becomes "A", "", "FA", "", "", "SY". The last field is pushed before
      // the loop ends, so a trailing semicolon counts as one more empty field.
      for (std::size_t a = 0;;) {
        auto semi = entry.find(';', a);
        fields.push_back(
            entry.substr(a, semi == std::string_view::npos ? std::string_view::npos : semi - a));
        if (semi == std::string_view::npos) break;
        a = semi + 1;
      }
      if (fields.size() != 6) return fail(malformed(text, "an entry has six fields"));
      Ace ace;
      if (fields[0] == "A")
        ace.type = AceType::Allow;
      else if (fields[0] == "D")
        ace.type = AceType::Deny;
      else
        return fail(malformed(text, fmt::format("unsupported entry type \"{}\"", fields[0])));
      // With an odd number of letters the last code is a single character, which matches no flag
      // and is refused.
      for (std::size_t f = 0; f < fields[1].size(); f += 2) {
        std::string_view code = fields[1].substr(f, 2);
        auto it = std::find_if(kFlags.begin(), kFlags.end(),
                               [&](const Flag& fl) { return fl.code == code; });
        if (it == kFlags.end())
          return fail(malformed(text, fmt::format("unknown entry flag \"{}\"", code)));
        ace.flags |= it->bit;
      }
      auto mask = parse_rights(fields[2], text);
      if (!mask) return fail(std::move(mask.error()));
      ace.mask = *mask;
      if (!fields[3].empty() || !fields[4].empty())
        return fail(malformed(text, "object entries are not supported"));
      auto sid = sid_of(fields[5]);
      if (!sid) return fail(malformed(text, fmt::format("bad account \"{}\"", fields[5])));
      ace.sid = *sid;
      acl.aces.push_back(std::move(ace));
    }
    // Stored once every entry has been read. A set `dacl` is also what marks a later D: part as a
    // repeat.
    sd.dacl = std::move(acl);
  }
  return sd;
}

// Writes the parts in the order owner, group, access list, skipping those not set. A list that is
// present but empty still gives "D:", which parse_sddl reads back as an empty list rather than
// none.
std::string to_sddl(const SecurityDescriptor& sd) {
  std::string out;
  if (sd.owner) out += "O:" + sid_text(*sd.owner);
  if (sd.group) out += "G:" + sid_text(*sd.group);
  if (sd.dacl) {
    out += "D:";
    // Has to come before the flags, because parse_sddl looks for this word at the very start of
    // the part.
    if (sd.null_dacl) out += "NO_ACCESS_CONTROL";
    if (sd.dacl->is_protected) out += "P";
    if (sd.dacl->auto_inherit_req) out += "AR";
    if (sd.dacl->auto_inherited) out += "AI";
    // Entries keep their stored order, which matters because Windows evaluates them in sequence.
    // The two empty fields before the account are the object fields that parse_sddl requires to be
    // empty, as in "(A;OICI;FA;;;SY)".
    for (const auto& a : sd.dacl->aces) {
      std::string flags;
      for (const auto& f : kFlags)
        if (a.flags & f.bit) flags += f.code;
      out += fmt::format("({};{};{};;;{})", a.type == AceType::Allow ? "A" : "D", flags,
                         rights_text(a.mask), sid_text(a.sid));
    }
  }
  return out;
}

namespace {

constexpr std::uint32_t kErrorInvalidSid = 1337;
constexpr std::uint32_t kErrorInvalidSecurityDescr = 1338;

// Control flags of a security descriptor.
constexpr std::uint16_t kDaclPresent = 0x0004;
constexpr std::uint16_t kSaclPresent = 0x0010;
constexpr std::uint16_t kDaclAutoInheritReq = 0x0100;
constexpr std::uint16_t kDaclAutoInherited = 0x0400;
constexpr std::uint16_t kDaclProtected = 0x1000;
constexpr std::uint16_t kSelfRelative = 0x8000;

// The writer uses this revision; acl_at accepts it and kAclRevisionDs.
constexpr std::uint8_t kAclRevision = 2;
constexpr std::uint8_t kAclRevisionDs = 4;
constexpr std::uint8_t kAccessAllowedAce = 0;
constexpr std::uint8_t kAccessDeniedAce = 1;
// The fixed start of the binary form: revision at byte 0, control flags at 2, then 32-bit offsets
// of the owner at 4, the group at 8, the system access list at 12 and the access list at 16.
// Offsets count from the start of the descriptor, and 0 means the part has no data.
constexpr std::size_t kHeaderSize = 20;
// Revision at byte 0, total size in bytes at 2 and number of entries at 4.
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::uint8_t kKnownAceFlags =
    kObjectInherit | kContainerInherit | kNoPropagate | kInheritOnly | kInherited;

Error bad_descriptor(std::string_view why) {
  return Error::os(kErrorInvalidSecurityDescr,
                   fmt::format("The security descriptor is not valid: {}.", why));
}

// Overwrites bytes in little-endian order and does not grow the vector, so the caller must have
// made room first. The same holds for put32.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened before it is shifted; shifting a promoted int left by 24 could reach its
// sign bit. The caller checks that four bytes are there.
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// The SID that starts at `at`, as long as its count says, within `b`.
Result<std::string> sid_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view what) {
  // Eight bytes must be present before the count at offset 1 is read. A count of 2 then makes the
  // SID 8 + 4 * 2 = 16 bytes long. The limit on the count itself is left to sid_from_bytes.
  if (at + 8 > b.size())
    return fail(bad_descriptor(fmt::format("the {} lies outside the descriptor", what)));
  const std::size_t size = 8 + 4 * std::size_t{b[at + 1]};
  if (at + size > b.size())
    return fail(bad_descriptor(fmt::format("the {} runs past the end", what)));
  auto sid = sid_from_bytes(b.subspan(at, size));
  if (!sid) return fail(bad_descriptor(fmt::format("the {} is not a valid SID", what)));
  return sid;
}

// Reads the access list at `at`. Its protection and inheritance flags live in the descriptor's
// control word, not in the list, which is why `control` is passed in.
Result<Acl> acl_at(std::span<const std::uint8_t> b, std::size_t at, std::uint16_t control) {
  if (at + kAclHeaderSize > b.size())
    return fail(bad_descriptor("the access list lies outside the descriptor"));
  const std::uint8_t revision = b[at];
  const std::size_t size = get16(b, at + 2);
  const std::size_t count = get16(b, at + 4);
  if (revision != kAclRevision && revision != kAclRevisionDs)
    return fail(bad_descriptor(fmt::format("access list revision {}", revision)));
  if (size < kAclHeaderSize || at + size > b.size())
    return fail(bad_descriptor("the access list runs past the end"));
  Acl acl;
  acl.is_protected = control & kDaclProtected;
  acl.auto_inherit_req = control & kDaclAutoInheritReq;
  acl.auto_inherited = control & kDaclAutoInherited;
  // Entries are checked against the list's own declared size, not against the whole descriptor, so
  // none can reach into the parts that follow. Space left after the last entry is ignored.
  const auto list = b.subspan(at, size);
  std::size_t pos = kAclHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    // Type, flags and size take four bytes, which must be there before the size can be read.
    if (pos + 4 > list.size()) return fail(bad_descriptor("an entry runs past the access list"));
    const std::uint8_t type = list[pos];
    const std::size_t ace_size = get16(list, pos + 2);
    // The smallest entry is 16 bytes: 4 of header, 4 of mask and 8 for a SID without
    // sub-authorities. The minimum also guarantees that `pos` moves forward in every round.
    if (ace_size < 16 || ace_size % 4 || pos + ace_size > list.size())
      return fail(bad_descriptor("an entry has a bad size"));
    if (type != kAccessAllowedAce && type != kAccessDeniedAce)
      return fail(bad_descriptor(fmt::format("entry type {} is not supported", type)));
    const auto entry = list.subspan(pos, ace_size);
    // Only the inheritance flags have an SDDL text here; the audit and critical flags do not.
    if (entry[1] & ~kKnownAceFlags)
      return fail(bad_descriptor(fmt::format("entry flags {:#x} are not supported", entry[1])));
    Ace ace;
    ace.type = type == kAccessAllowedAce ? AceType::Allow : AceType::Deny;
    ace.flags = entry[1];
    ace.mask = get32(entry, 4);
    // Looked up inside the entry alone, so a count too large for the entry is an error even when
    // more bytes follow in the list.
    auto sid = sid_at(entry, 8, "entry's SID");
    if (!sid) return fail(std::move(sid.error()));
    ace.sid = std::move(*sid);
    acl.aces.push_back(std::move(ace));
    // Steps by the declared size, which may be larger than the SID needs.
    pos += ace_size;
  }
  return acl;
}

}  // namespace

// Turns "S-1-5-32-544" into 16 bytes: 01 02, then the authority 00 00 00 00 00 05, then 20 00 00
// 00 and 20 02 00 00. Two-letter codes are not accepted here; sid_of expands those when text is
// parsed.
Result<std::vector<std::uint8_t>> sid_to_bytes(std::string_view text) {
  auto invalid = [&] {
    return fail(
        Error::os(kErrorInvalidSid, fmt::format("The security ID \"{}\" is not valid.", text)));
  };
  auto parts = sid_parts(text);
  if (!parts) return invalid();
  std::vector<std::uint8_t> out(8 + 4 * parts->sub_authorities.size(), 0);
  out[0] = 1;
  out[1] = static_cast<std::uint8_t>(parts->sub_authorities.size());
  // The authority is stored with its highest byte first, unlike the sub-authorities, which put32
  // writes lowest byte first.
  for (int i = 0; i < 6; ++i)
    out[static_cast<std::size_t>(2 + i)] =
        static_cast<std::uint8_t>(parts->authority >> (8 * (5 - i)));
  for (std::size_t k = 0; k < parts->sub_authorities.size(); ++k)
    put32(out, 8 + 4 * k, parts->sub_authorities[k]);
  return out;
}

// The size must match the count exactly, so bytes left over are refused too. The result has the
// same normal form as sid_of gives, so SIDs from either source can be compared.
Result<std::string> sid_from_bytes(std::span<const std::uint8_t> sid) {
  if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15 || sid.size() != 8 + 4 * std::size_t{sid[1]})
    return fail(Error::os(kErrorInvalidSid, "The security ID structure is not valid."));
  SidParts parts;
  for (std::size_t i = 2; i < 8; ++i) parts.authority = (parts.authority << 8) | sid[i];
  for (std::size_t i = 8; i < sid.size(); i += 4) parts.sub_authorities.push_back(get32(sid, i));
  return sid_parts_text(parts);
}

// Lays out a zeroed header, appends the parts and fills in each offset as its part is placed. With
// an access list of one entry for S-1-5-18 and the owner S-1-5-32-544, the list starts at 20 and
// takes 8 + 20 bytes, the owner starts at 48 and the total is 64. Each piece is a multiple of four
// bytes long, so the parts stay aligned.
Result<std::vector<std::uint8_t>> to_self_relative(const SecurityDescriptor& sd) {
  std::vector<std::uint8_t> out(kHeaderSize, 0);
  out[0] = 1;
  std::uint16_t control = kSelfRelative;
  // 1. The access list first, as Windows orders the parts.
  if (sd.dacl) {
    control |= kDaclPresent;
    if (sd.dacl->is_protected) control |= kDaclProtected;
    if (sd.dacl->auto_inherit_req) control |= kDaclAutoInheritReq;
    if (sd.dacl->auto_inherited) control |= kDaclAutoInherited;
    // A null list is expressed by the present flag together with an offset left at 0, which
    // from_self_relative turns back into null_dacl.
    if (!sd.null_dacl) {
      // Kept as an index because the vector may move its storage while it grows.
      const std::size_t start = out.size();
      put32(out, 16, static_cast<std::uint32_t>(start));
      out.resize(start + kAclHeaderSize, 0);
      out[start] = kAclRevision;
      for (const auto& ace : sd.dacl->aces) {
        auto sid = sid_to_bytes(ace.sid);
        if (!sid) return fail(std::move(sid.error()));
        const std::size_t at = out.size();
        out.resize(at + 8, 0);
        out[at] = ace.type == AceType::Allow ? kAccessAllowedAce : kAccessDeniedAce;
        out[at + 1] = ace.flags;
        put16(out, at + 2, static_cast<std::uint16_t>(8 + sid->size()));
        put32(out, at + 4, ace.mask);
        out.insert(out.end(), sid->begin(), sid->end());
      }
      // Size and count are stored in 16 bits, so this has to come before the casts below, which
      // would cut a larger value down without notice.
      if (out.size() - start > 0xFFFF || sd.dacl->aces.size() > 0xFFFF)
        return fail(bad_descriptor("the access list is too long"));
      put16(out, start + 2, static_cast<std::uint16_t>(out.size() - start));
      put16(out, start + 4, static_cast<std::uint16_t>(sd.dacl->aces.size()));
    }
  }
  // 2. Then the owner and the group.
  auto append_sid = [&](const std::optional<std::string>& text,
                        std::size_t offset_field) -> Result<> {
    if (!text) return {};
    auto sid = sid_to_bytes(*text);
    if (!sid) return fail(std::move(sid.error()));
    put32(out, offset_field, static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), sid->begin(), sid->end());
    return {};
  };
  if (auto r = append_sid(sd.owner, 4); !r) return fail(std::move(r.error()));
  if (auto r = append_sid(sd.group, 8); !r) return fail(std::move(r.error()));
  put16(out, 2, control);
  return out;
}

// The reverse of to_self_relative. It follows the offsets rather than assuming an order of parts,
// and the header length is checked first because the fixed fields are read without further checks.
Result<SecurityDescriptor> from_self_relative(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return fail(bad_descriptor("shorter than its header"));
  if (b[0] != 1) return fail(bad_descriptor(fmt::format("revision {}", b[0])));
  const std::uint16_t control = get16(b, 2);
  if (!(control & kSelfRelative)) return fail(bad_descriptor("not in the self-relative form"));
  // A present flag with a zero offset carries no entries to lose, so it is let through.
  if ((control & kSaclPresent) && get32(b, 12) != 0)
    return fail(bad_descriptor("system access lists are not supported"));
  SecurityDescriptor sd;
  if (std::uint32_t at = get32(b, 4)) {
    auto sid = sid_at(b, at, "owner");
    if (!sid) return fail(std::move(sid.error()));
    sd.owner = std::move(*sid);
  }
  if (std::uint32_t at = get32(b, 8)) {
    auto sid = sid_at(b, at, "group");
    if (!sid) return fail(std::move(sid.error()));
    sd.group = std::move(*sid);
  }
  // Without this flag the offset at 16 is not looked at and `dacl` stays unset, which differs from
  // both a null list and an empty one.
  if (control & kDaclPresent) {
    if (std::uint32_t at = get32(b, 16)) {
      auto acl = acl_at(b, at, control);
      if (!acl) return fail(std::move(acl.error()));
      sd.dacl = std::move(*acl);
    } else {
      // The control flags are kept for a null list too, so writing the descriptor again gives the
      // same control bits for it.
      sd.dacl = Acl{.is_protected = (control & kDaclProtected) != 0,
                    .auto_inherit_req = (control & kDaclAutoInheritReq) != 0,
                    .auto_inherited = (control & kDaclAutoInherited) != 0,
                    .aces = {}};
      sd.null_dacl = true;
    }
  }
  return sd;
}

}  // namespace pivane::security
