// The process environment, looked up as Windows does (names compare case-insensitively).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pivane::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value as the operating system holds it; none when it is not set.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  virtual std::vector<std::pair<std::string, std::string>> all() const = 0;
};

}  // namespace pivane::platform
