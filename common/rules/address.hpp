// IP addresses and networks as the rules hold them: parsed by strict grammars and written in
// their canonical text (dotted decimal; RFC 5952 for IPv6).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pivane::rules {

struct Ipv4Addr {
  std::uint32_t value = 0;  // host order: 192.0.2.7 is 0xC0000207
  auto operator<=>(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
  std::array<std::uint8_t, 16> bytes{};
  // Byte order, written out: libc++ 16 (the fuzz build) has no <=> for std::array.
  std::strong_ordering operator<=>(const Ipv6Addr& other) const {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] != other.bytes[i]) return bytes[i] <=> other.bytes[i];
    return std::strong_ordering::equal;
  }
  bool operator==(const Ipv6Addr&) const = default;

  bool is_ipv4_mapped() const;  // ::ffff:a.b.c.d
  Ipv4Addr mapped_ipv4() const;
  static Ipv6Addr from_ipv4_mapped(Ipv4Addr v4);
  unsigned __int128 to_u128() const;
  static Ipv6Addr from_u128(unsigned __int128 v);
};

// A network keeps its address as written, host bits included.
struct Ipv4Net {
  Ipv4Addr addr;
  std::uint8_t prefix = 0;
  auto operator<=>(const Ipv4Net&) const = default;
};

struct Ipv6Net {
  Ipv6Addr addr;
  std::uint8_t prefix = 0;
  auto operator<=>(const Ipv6Net&) const = default;
};

// Four decimal parts 0-255 of one to three digits; a part of more than one digit may not
// begin with 0.
std::optional<Ipv4Addr> parse_ipv4(std::string_view text);
// The RFC 4291 text forms: up to eight groups of 1-4 hex digits, at most one "::", an
// optional dotted IPv4 tail; no zone, brackets or prefix.
std::optional<Ipv6Addr> parse_ipv6(std::string_view text);
// "a.b.c.d/n": parts of one to three digits below 256 (leading zeros allowed here), n of
// one or two digits, 0-32.
std::optional<Ipv4Net> parse_ipv4_net(std::string_view text);
// An IPv6 text, "/", one to three digits 0-128.
std::optional<Ipv6Net> parse_ipv6_net(std::string_view text);

std::string to_string(Ipv4Addr a);
std::string to_string(const Ipv6Addr& a);
std::string to_string(const Ipv4Net& n);
std::string to_string(const Ipv6Net& n);

}  // namespace pivane::rules
