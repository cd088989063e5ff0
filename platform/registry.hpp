// The Windows registry: keys under the predefined roots, values with their raw types.
// Key paths are full texts such as
// "HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run"; key and value names compare
// case-insensitively. A missing key or value is error 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace pivane::platform {

// Registry value types by their Windows numbers.
enum class RegType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
  Qword = 11,
};

struct RegValue {
  RegType type = RegType::None;
  // Sz and ExpandSz: text; MultiSz: texts; Dword and Qword: number; Binary and None: bytes.
  std::variant<std::string, std::vector<std::string>, std::uint64_t, std::vector<std::uint8_t>>
      data;

  static RegValue sz(std::string text) { return {RegType::Sz, std::move(text)}; }
  static RegValue dword(std::uint32_t value) { return {RegType::Dword, std::uint64_t{value}}; }
  const std::string* text() const { return std::get_if<std::string>(&data); }
  std::optional<std::uint64_t> number() const {
    if (auto* n = std::get_if<std::uint64_t>(&data)) return *n;
    return std::nullopt;
  }
  bool operator==(const RegValue&) const = default;
};

class Registry {
 public:
  virtual ~Registry() = default;
  [[nodiscard]] virtual Result<RegValue> get_value(std::string_view key,
                                                   std::string_view name) const = 0;
  // Creates the key and its missing parents as needed.
  [[nodiscard]] virtual Result<> set_value(std::string_view key, std::string_view name,
                                           const RegValue& value) = 0;
  [[nodiscard]] virtual Result<> delete_value(std::string_view key, std::string_view name) = 0;
  [[nodiscard]] virtual Result<> create_key(std::string_view key) = 0;
  // Deletes the key with everything below it.
  [[nodiscard]] virtual Result<> delete_key(std::string_view key) = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> subkeys(std::string_view key) const = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> value_names(
      std::string_view key) const = 0;
};

}  // namespace pivane::platform
