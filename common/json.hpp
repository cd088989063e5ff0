// JSON helpers over nlohmann: parsing with positions, externally tagged enums (a unit
// variant as its name, others as a one-key object), and the field readers with the fault
// texts the system's files use ("missing field `id`", "invalid type: null, expected u32").
// Readers look up the keys they know, so unknown keys are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pivane::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 128;

// Parses a whole document. Faults read "<what> at line L column C"; nesting deeper than
// kMaxDepth is "recursion limit exceeded".
[[nodiscard]] Result<Json> parse(std::string_view text);

// The 1-based line and column of a byte offset.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_of(std::string_view text, std::size_t offset);

// A floating-point number as faults show it: the shortest text that reads back, with ".0"
// on whole numbers and an exponent ("1.8446744073709552e19") outside 1e-5 to 1e16.
std::string format_float(double value);

// How a fault names a value it found: null, boolean `true`, integer `5`, floating point
// `4.0`, string "x", map, sequence. The files' readers write a fraction as format_float does
// and a string as it is; the page's decoders write a fraction in plain decimal (never an
// exponent), a string quoted with its escapes, and name a byte array.
enum class FoundStyle { Files, Page };
std::string describe(const Json& value, FoundStyle style = FoundStyle::Files);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Json& found, std::string_view expected,
                         FoundStyle style = FoundStyle::Files);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_names(std::span<const std::string_view> names);

// Appends a JSON string: the quotation mark and backslash escaped, the control characters
// in their short forms or as \u00xx, everything else (non-ASCII, the solidus) as it is.
void append_quoted(std::string& out, std::string_view text);

// An enumeration value as read: its variant name and content (null for a unit variant).
struct Tagged {
  std::string name;
  const Json* content = nullptr;
};
// Reads a string (unit variant) or a one-key object; names outside `variants` are
// "unknown variant `X`, expected ...".
[[nodiscard]] Result<Tagged> read_tagged(const Json& value,
                                         std::span<const std::string_view> variants);

template <class J = Json>
J unit_variant(std::string_view name) {
  return J(std::string(name));
}
template <class J>
J tagged(std::string_view name, J content) {
  J out = J::object();
  out[std::string(name)] = std::move(content);
  return out;
}

// A table of the names of a plain enumeration, in declaration order.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};
template <class E, std::size_t N>
std::string_view name_of(const std::array<EnumName<E>, N>& table, E value) {
  for (const auto& e : table)
    if (e.value == value) return e.name;
  return {};
}
template <class E, std::size_t N>
std::optional<E> value_of(const std::array<EnumName<E>, N>& table, std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return e.value;
  return std::nullopt;
}
template <class E, std::size_t N>
std::array<std::string_view, N> names_of(const std::array<EnumName<E>, N>& table) {
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = table[i].name;
  return out;
}

// Field readers. A field absent from an object is nullptr; present but of the wrong type is
// an error with the invalid-type text.
const Json* find(const Json& object, std::string_view key);
[[nodiscard]] Result<const Json*> require(const Json& object,
                                          std::string_view key);  // "missing field `key`"
[[nodiscard]] Result<std::string> as_string(const Json& value);   // expected "a string"
[[nodiscard]] Result<bool> as_bool(const Json& value);            // "a boolean"
[[nodiscard]] Result<std::uint64_t> as_u64(const Json& value);    // "u64"
[[nodiscard]] Result<std::uint32_t> as_u32(const Json& value);    // "u32"

}  // namespace pivane::json
