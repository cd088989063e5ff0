// The registry port on the real registry: key texts are split into a predefined root and the
// path below it, values are read and written with their raw types.
#pragma once

#include "platform/registry.hpp"

namespace pivane::platform::w32 {

class Win32Registry final : public Registry {
 public:
  Win32Registry() = default;

  Result<RegValue> get_value(std::string_view key, std::string_view name) const override;
  Result<> set_value(std::string_view key, std::string_view name, const RegValue& value) override;
  Result<> delete_value(std::string_view key, std::string_view name) override;
  Result<> create_key(std::string_view key) override;
  // RegDeleteTreeW on the key itself; a root key is refused (error 5).
  Result<> delete_key(std::string_view key) override;
  Result<std::vector<std::string>> subkeys(std::string_view key) const override;
  Result<std::vector<std::string>> value_names(std::string_view key) const override;
};

}  // namespace pivane::platform::w32
