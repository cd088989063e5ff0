// GUIDs as Windows lays them out: a 32-bit, two 16-bit fields and eight bytes. Shared keys
// of the filtering objects are written as constants from their text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pivane {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // Field order, written out: libc++ 16 (the fuzz build) has no <=> for std::array.
  std::strong_ordering operator<=>(const Guid& other) const {
    if (auto c = data1 <=> other.data1; c != 0) return c;
    if (auto c = data2 <=> other.data2; c != 0) return c;
    if (auto c = data3 <=> other.data3; c != 0) return c;
    for (std::size_t i = 0; i < data4.size(); ++i)
      if (data4[i] != other.data4[i]) return data4[i] <=> other.data4[i];
    return std::strong_ordering::equal;
  }
  bool operator==(const Guid&) const = default;
  bool is_zero() const { return *this == Guid{}; }
};

namespace guid_detail {
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace guid_detail

// "8-4-4-4-12" hexadecimal digits, with or without braces, either case.
constexpr std::optional<Guid> parse_guid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int hi = guid_detail::hex_digit(text[i]), lo = guid_detail::hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    ++i;
  }
  Guid g;
  g.data1 =
      (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  g.data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  g.data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

// A constant from its text; a malformed text does not compile.
consteval Guid guid(std::string_view text) {
  auto g = parse_guid(text);
  if (!g) throw "malformed GUID text";
  return *g;
}

// "F406F15A-23BA-4C27-A941-3F81569BE0E3": upper case, no braces, as messages show GUIDs.
std::string to_text(const Guid& g);
// The 16 bytes as the structure sits in memory: the first three fields little-endian.
std::array<std::uint8_t, 16> to_bytes(const Guid& g);
Guid from_bytes(const std::array<std::uint8_t, 16>& bytes);
// A fresh random (version 4) GUID from the system's random source.
[[nodiscard]] Result<Guid> random_guid();

}  // namespace pivane
