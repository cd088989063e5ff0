/*
 * Parses and writes IPv4 and IPv6 addresses and networks, and converts IPv6 addresses to and from
 * 128-bit integers. The parsers accept the whole text or return nullopt, never a partial result.
 * The single-address and network parsers share the helpers for dotted quads and prefixes. Writing
 * goes through small functions that put characters at a pointer and return the position after the
 * last one; they check no bounds, so the caller's buffer must be large enough.
 */
#include "common/rules/address.hpp"

#include "common/rules/address_text.hpp"

#include <fmt/format.h>

#include <vector>

namespace pivane::rules {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a character that is not hex also serves parse_ipv6 as the end of a group.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Ipv4Addr> parse_dotted(std::string_view text, bool allow_leading_zero) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t start = i;
    unsigned part = 0;
    // Stopping after three digits keeps part at 999 or less. A fourth digit is left in place and
    // fails the test for a dot or for the end of the text: in 1234.0.0.1 the 4 stands where the
    // dot should be.
    while (i < text.size() && is_digit(text[i]) && i - start < 3)
      part = part * 10 + (text[i++] - '0');
    std::size_t digits = i - start;
    if (digits == 0 || part > 255) return std::nullopt;
    if (!allow_leading_zero && digits > 1 && text[start] == '0') return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return Ipv4Addr{value};
}

// The length test comes first, so value cannot overflow, and max must fit in a byte for the final
// cast. Leading zeros pass: "08" is 8.
std::optional<std::uint8_t> parse_prefix(std::string_view text, std::size_t max_digits,
                                         unsigned max) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// That is 32 digits and 7 colons. The mapped form is shorter, at most 7 characters for "::ffff:"
// and 15 for the dotted quad.
constexpr std::size_t kLongestAddressText = 39;  // eight groups of four digits

// The tests look at the whole value and not at the digit, so the middle zero of 105 is kept while
// 5 gets no zeros in front.
char* put_decimal(char* at, std::uint8_t v) {
  if (v >= 100) *at++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *at++ = static_cast<char>('0' + v / 10 % 10);
  *at++ = static_cast<char>('0' + v % 10);
  return at;
}

char* put_ipv4(char* at, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    at = put_decimal(at, static_cast<std::uint8_t>(v >> shift));
    if (shift != 0) *at++ = '.';
  }
  return at;
}

// Lower-case hex without leading zeros.
char* put_hex(char* at, std::uint16_t v) {
  constexpr char kDigits[] = "0123456789abcdef";
  // Starts at the top digit and skips zero digits, but never the last one: 0x0db8 gives "db8" and
  // 0 gives "0".
  int shift = 12;
  while (shift > 0 && (v >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *at++ = kDigits[(v >> shift) & 0xF];
  return at;
}

char* put_ipv6(char* at, const Ipv6Addr& a) {
  if (a.is_ipv4_mapped()) {
    for (char c : std::string_view("::ffff:")) *at++ = c;
    return put_ipv4(at, a.mapped_ipv4().value);
  }
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>((a.bytes[2 * i] << 8) | a.bytes[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equal runs, becomes "::".
  int best_start = -1, best_len = 1;
  // Because best_len starts at 1, a lone zero group is never shortened. In 2001:db8:0:0:1:0:0:1
  // both runs have length 2; the second is not longer, so the first stays and the text is
  // 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      *at++ = ':', *at++ = ':';
      // One less than the run, since the loop's own ++i takes the last step.
      i += best_len - 1;
      continue;
    }
    // The group right after the run gets no colon, as "::" has already separated it. Without a run
    // the sum is -1 + 1 = 0, which the first test excludes anyway.
    if (i != 0 && i != best_start + best_len) *at++ = ':';
    at = put_hex(at, g[i]);
  }
  return at;
}

}  // namespace

bool Ipv6Addr::is_ipv4_mapped() const {
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

// Takes the last four bytes without checking the prefix; only when is_ipv4_mapped() is true is the
// result the mapped address.
Ipv4Addr Ipv6Addr::mapped_ipv4() const {
  return Ipv4Addr{(std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                  (std::uint32_t{bytes[14]} << 8) | bytes[15]};
}

Ipv6Addr Ipv6Addr::from_ipv4_mapped(Ipv4Addr v4) {
  Ipv6Addr a;
  a.bytes[10] = a.bytes[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a.bytes[12 + i] = static_cast<std::uint8_t>(v4.value >> (24 - 8 * i));
  return a;
}

// The first byte becomes the most significant, so integers compare in the same order as the
// addresses: ::1 is 1.
unsigned __int128 Ipv6Addr::to_u128() const {
  unsigned __int128 v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

Ipv6Addr Ipv6Addr::from_u128(unsigned __int128 v) {
  Ipv6Addr a;
  for (int i = 15; i >= 0; --i) {
    a.bytes[i] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return a;
}

std::optional<Ipv4Addr> parse_ipv4(std::string_view text) { return parse_dotted(text, false); }

// Collects groups in head until "::" is met and in tail from then on, then lays head from the left
// and tail from the right over zeroed bytes. 2001:db8::1 gives two head groups and one tail group,
// which land in groups 0, 1 and 7.
std::optional<Ipv6Addr> parse_ipv6(std::string_view text) {
  // Groups before and after the "::" (if any); a dotted tail counts as two groups.
  std::vector<std::uint16_t> head, tail;
  bool compressed = false;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    compressed = true;
    i = 2;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  auto* groups = compressed ? &tail : &head;
  while (i < text.size()) {
    std::size_t start = i;
    while (i < text.size() && hex_value(text[i]) >= 0 && i - start < 5) ++i;
    // The scan takes up to five digits, one more than a group may have, so that a group that is
    // too long shows as len 5 and is refused below.
    std::size_t len = i - start;
    if (i < text.size() && text[i] == '.') {
      // The dotted IPv4 tail ends the address.
      auto v4 = parse_dotted(text.substr(start), false);
      if (!v4) return std::nullopt;
      groups->push_back(static_cast<std::uint16_t>(v4->value >> 16));
      groups->push_back(static_cast<std::uint16_t>(v4->value & 0xFFFF));
      i = text.size();
      break;
    }
    if (len == 0 || len > 4) return std::nullopt;
    std::uint16_t g = 0;
    for (std::size_t k = start; k < i; ++k)
      g = static_cast<std::uint16_t>((g << 4) | hex_value(text[k]));
    groups->push_back(g);
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    // After "::" the text may simply end, as in fe80::. A third colon in a row leaves the next
    // group with no digits, and that is refused.
    if (i < text.size() && text[i] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      groups = &tail;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  std::size_t total = head.size() + tail.size();
  // A "::" must stand for at least one group, hence at most 7 written ones; without it there must
  // be exactly 8. Empty text has 0 and fails here, while "::" alone passes as all zeros.
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  Ipv6Addr a;
  std::size_t g = 0;
  for (auto v : head) {
    a.bytes[2 * g] = static_cast<std::uint8_t>(v >> 8);
    a.bytes[2 * g + 1] = static_cast<std::uint8_t>(v);
    ++g;
  }
  g = 8 - tail.size();
  for (auto v : tail) {
    a.bytes[2 * g] = static_cast<std::uint8_t>(v >> 8);
    a.bytes[2 * g + 1] = static_cast<std::uint8_t>(v);
    ++g;
  }
  return a;
}

// Splits at the first slash; a second one ends up in the prefix text and fails as a non-digit.
// This is the one caller that lets parse_dotted accept leading zeros.
std::optional<Ipv4Net> parse_ipv4_net(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse_dotted(text.substr(0, slash), true);
  auto prefix = parse_prefix(text.substr(slash + 1), 2, 32);
  if (!addr || !prefix) return std::nullopt;
  return Ipv4Net{*addr, *prefix};
}

std::optional<Ipv6Net> parse_ipv6_net(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse_ipv6(text.substr(0, slash));
  auto prefix = parse_prefix(text.substr(slash + 1), 3, 128);
  if (!addr || !prefix) return std::nullopt;
  return Ipv6Net{*addr, *prefix};
}

void append_address_text(std::string& out, Ipv4Addr a) {
  char text[kLongestAddressText];
  out.append(text, static_cast<std::size_t>(put_ipv4(text, a.value) - text));
}

void append_address_text(std::string& out, const Ipv6Addr& a) {
  char text[kLongestAddressText];
  out.append(text, static_cast<std::size_t>(put_ipv6(text, a) - text));
}

std::string to_string(Ipv4Addr a) {
  std::string out;
  append_address_text(out, a);
  return out;
}

std::string to_string(const Ipv6Addr& a) {
  std::string out;
  append_address_text(out, a);
  return out;
}

std::string to_string(const Ipv4Net& n) {
  return fmt::format("{}/{}", to_string(n.addr), n.prefix);
}
std::string to_string(const Ipv6Net& n) {
  return fmt::format("{}/{}", to_string(n.addr), n.prefix);
}

}  // namespace pivane::rules
