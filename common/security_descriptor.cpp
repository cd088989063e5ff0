#include "common/security_descriptor.hpp"

#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <cctype>

namespace pivane::security {
namespace {

struct Named {
  std::string_view code;
  std::string_view value;
};

constexpr std::array<Named, 22> kAliases{{
    {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"AU", "S-1-5-11"},     {"WD", "S-1-1-0"},
    {"BU", "S-1-5-32-545"}, {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"IU", "S-1-5-4"},
    {"SU", "S-1-5-6"},      {"AN", "S-1-5-7"},      {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},
    {"BG", "S-1-5-32-546"}, {"AC", "S-1-15-2-1"},   {"RC", "S-1-5-12"},     {"SO", "S-1-5-32-549"},
    {"PU", "S-1-5-32-547"}, {"ED", "S-1-5-9"},      {"NU", "S-1-5-2"},      {"BO", "S-1-5-32-551"},
    {"PS", "S-1-5-10"},     {"OW", "S-1-3-4"},
}};

struct Right {
  std::string_view code;
  std::uint32_t mask;
};

// Composite rights first: the writer prefers them when they fit exactly.
constexpr std::array<Right, 8> kComposite{{
    {"FA", 0x1F01FF}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200A0},
    {"KA", 0xF003F},  {"KR", 0x20019},  {"KW", 0x20006},  {"KX", 0x20019},
}};
// In the order the system writes them: object-specific rights, standard rights, generic rights.
constexpr std::array<Right, 17> kSimple{{
    {"CC", 0x1},        {"DC", 0x2},        {"LC", 0x4},        {"SW", 0x8},        {"RP", 0x10},
    {"WP", 0x20},       {"DT", 0x40},       {"LO", 0x80},       {"CR", 0x100},      {"SD", 0x00010000},
    {"RC", 0x00020000}, {"WD", 0x00040000}, {"WO", 0x00080000}, {"GA", 0x10000000}, {"GR", 0x80000000},
    {"GW", 0x40000000}, {"GX", 0x20000000},
}};
struct Flag {
  std::string_view code;
  std::uint8_t bit;
};
constexpr std::array<Flag, 5> kFlags{{{"OI", kObjectInherit},
                                       {"CI", kContainerInherit},
                                       {"NP", kNoPropagate},
                                       {"IO", kInheritOnly},
                                       {"ID", kInherited}}};

Error malformed(std::string_view text, std::string_view why) {
  return Error::os(1336, fmt::format("The security descriptor \"{}\" is malformed: {}.", text, why));
}

bool valid_sid_text(std::string_view s) {
  if (!s.starts_with("S-1-")) return false;
  int parts = 0;
  std::size_t i = 4;
  while (i <= s.size()) {
    std::size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == i || j - i > 10) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '-') return false;
    i = j + 1;
  }
  return parts >= 1 && parts <= 16;
}

Result<std::uint32_t> parse_rights(std::string_view text, std::string_view whole) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::uint64_t v = 0;
    if (text.size() == 2 || text.size() > 10) return fail(malformed(whole, "bad access mask"));
    for (char c : text.substr(2)) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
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
  if (rest != 0 || out.empty()) return fmt::format("{:#x}", mask);
  return out;
}

std::string sid_text(std::string_view sid) {
  for (const auto& a : kAliases)
    if (a.value == sid) return std::string(a.code);
  return std::string(sid);
}

}  // namespace

Result<std::string> sid_of(std::string_view s) {
  for (const auto& a : kAliases)
    if (a.code == s) return std::string(a.value);
  if (valid_sid_text(s)) return std::string(s);
  return fail(Error::os(1337, fmt::format("The security ID \"{}\" is not valid.", s)));
}

Result<SecurityDescriptor> parse_sddl(std::string_view text) {
  SecurityDescriptor sd;
  std::size_t i = 0;
  auto part_end = [&](std::size_t from) {
    // A part runs to the next "X:" that starts another part, outside parentheses.
    int depth = 0;
    for (std::size_t k = from; k < text.size(); ++k) {
      if (text[k] == '(') ++depth;
      else if (text[k] == ')') --depth;
      else if (depth == 0 && k + 1 < text.size() && text[k + 1] == ':' &&
               (text[k] == 'O' || text[k] == 'G' || text[k] == 'D' || text[k] == 'S'))
        return k;
    }
    return text.size();
  };
  while (i < text.size()) {
    if (i + 1 >= text.size() || text[i + 1] != ':') return fail(malformed(text, "a part must start with O:, G:, D: or S:"));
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
    if (kind != 'D' || sd.dacl) return fail(malformed(text, "unexpected part"));
    Acl acl;
    std::size_t k = 0;
    if (body.starts_with("NO_ACCESS_CONTROL")) {
      sd.null_dacl = true;
      k = 17;
    }
    while (k < body.size() && body[k] != '(') {
      if (body.substr(k, 2) == "AR") acl.auto_inherit_req = true, k += 2;
      else if (body.substr(k, 2) == "AI") acl.auto_inherited = true, k += 2;
      else if (body[k] == 'P') acl.is_protected = true, k += 1;
      else return fail(malformed(text, "unknown access list flag"));
    }
    while (k < body.size()) {
      if (body[k] != '(') return fail(malformed(text, "an entry must be in parentheses"));
      auto close = body.find(')', k);
      if (close == std::string_view::npos) return fail(malformed(text, "an entry is not closed"));
      std::string_view entry = body.substr(k + 1, close - k - 1);
      k = close + 1;
      std::vector<std::string_view> fields;
      for (std::size_t a = 0;;) {
        auto semi = entry.find(';', a);
        fields.push_back(entry.substr(a, semi == std::string_view::npos ? std::string_view::npos : semi - a));
        if (semi == std::string_view::npos) break;
        a = semi + 1;
      }
      if (fields.size() != 6) return fail(malformed(text, "an entry has six fields"));
      Ace ace;
      if (fields[0] == "A") ace.type = AceType::Allow;
      else if (fields[0] == "D") ace.type = AceType::Deny;
      else return fail(malformed(text, fmt::format("unsupported entry type \"{}\"", fields[0])));
      for (std::size_t f = 0; f < fields[1].size(); f += 2) {
        std::string_view code = fields[1].substr(f, 2);
        auto it = std::find_if(kFlags.begin(), kFlags.end(), [&](const Flag& fl) { return fl.code == code; });
        if (it == kFlags.end()) return fail(malformed(text, fmt::format("unknown entry flag \"{}\"", code)));
        ace.flags |= it->bit;
      }
      auto mask = parse_rights(fields[2], text);
      if (!mask) return fail(std::move(mask.error()));
      ace.mask = *mask;
      if (!fields[3].empty() || !fields[4].empty()) return fail(malformed(text, "object entries are not supported"));
      auto sid = sid_of(fields[5]);
      if (!sid) return fail(malformed(text, fmt::format("bad account \"{}\"", fields[5])));
      ace.sid = *sid;
      acl.aces.push_back(std::move(ace));
    }
    sd.dacl = std::move(acl);
  }
  return sd;
}

std::string to_sddl(const SecurityDescriptor& sd) {
  std::string out;
  if (sd.owner) out += "O:" + sid_text(*sd.owner);
  if (sd.group) out += "G:" + sid_text(*sd.group);
  if (sd.dacl) {
    out += "D:";
    if (sd.null_dacl) out += "NO_ACCESS_CONTROL";
    if (sd.dacl->is_protected) out += "P";
    if (sd.dacl->auto_inherit_req) out += "AR";
    if (sd.dacl->auto_inherited) out += "AI";
    for (const auto& a : sd.dacl->aces) {
      std::string flags;
      for (const auto& f : kFlags)
        if (a.flags & f.bit) flags += f.code;
      out += fmt::format("({};{};{};;;{})", a.type == AceType::Allow ? "A" : "D", flags, rights_text(a.mask),
                         sid_text(a.sid));
    }
  }
  return out;
}

}  // namespace pivane::security
