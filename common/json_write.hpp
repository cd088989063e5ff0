// Pieces of the compact JSON writers that append to a caller's buffer: keys, texts, numbers
// and lists written straight into the string, without building a document first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.hpp"

namespace pivane::json::write {

// Appends `,"key":` (without the comma for the first key of an object).
inline void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

inline void text(std::string& out, std::string_view value) { append_quoted(out, value); }

inline void optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value)
    text(out, *value);
  else
    out += "null";
}

inline void boolean(std::string& out, bool value) { out += value ? "true" : "false"; }

template <class Int>
void number(std::string& out, Int value) {
  static_assert(std::is_integral_v<Int>);
  out += std::to_string(value);
}

template <class T, class Write>
void list(std::string& out, const std::vector<T>& items, Write write) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write(out, items[i]);
  }
  out += ']';
}

// The shortest decimal that reads back as the same value, in plain notation (never an
// exponent, 1e-7 as 0.0000001 and 3.4028235e38 as 34028235 and 31 zeros), a whole number
// with ".0"; none for NaN and the infinities, which JSON cannot hold.
std::optional<std::string> plain_decimal(float value);
std::optional<std::string> plain_decimal(double value);

}  // namespace pivane::json::write
