// The registry port on registry.json in the sim root. Each key is an object
// {"keys": {...}, "values": {"Name": {"type": "REG_SZ", "data": "..."}}} under its root key's
// full name ("HKEY_CURRENT_USER"); the short names HKCU, HKLM, HKCR, HKU and HKCC are accepted.
#pragma once

#include <filesystem>

#include "common/json.hpp"
#include "platform/registry.hpp"
#include "platform/sim/locked_json.hpp"

namespace pivane::platform::sim {

class SimRegistry final : public Registry {
 public:
  explicit SimRegistry(std::filesystem::path file)
      : file_(std::move(file), kMaxRegistryFileBytes) {}
  // Far above any registry a test or fixture writes.
  static constexpr std::uint64_t kMaxRegistryFileBytes = std::uint64_t{16} << 20;

  Result<RegValue> get_value(std::string_view key, std::string_view name) const override;
  Result<> set_value(std::string_view key, std::string_view name, const RegValue& value) override;
  Result<> delete_value(std::string_view key, std::string_view name) override;
  Result<> create_key(std::string_view key) override;
  Result<> delete_key(std::string_view key) override;
  Result<std::vector<std::string>> subkeys(std::string_view key) const override;
  Result<std::vector<std::string>> value_names(std::string_view key) const override;

 private:
  // A copy of the key's node; error 2 when it does not exist.
  Result<json::Json> key_node(std::string_view key) const;
  // The names under a key's "keys" or "values" member.
  Result<std::vector<std::string>> member_names(std::string_view key, std::string_view kind) const;
  LockedJsonFile file_;
};

// A value as registry.json and machine.json write it: {"type": "REG_DWORD", "data": 1}.
// Text types take a string, REG_MULTI_SZ a list of strings, REG_DWORD and REG_QWORD a
// number, REG_BINARY and REG_NONE a string of hexadecimal digits.
json::Json reg_value_to_json(const RegValue& value);
[[nodiscard]] Result<RegValue> reg_value_from_json(const json::Json& value);
std::string_view reg_type_name(RegType type);
std::optional<RegType> reg_type_from_name(std::string_view name);
// The value's data as a person reads it.
std::string reg_value_display(const RegValue& value);

}  // namespace pivane::platform::sim
