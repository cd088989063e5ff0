// A WMI client: connect to a namespace, query one class for some of its properties, and
// read the rows one by one. A property the instance leaves null is absent from its row.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace pivane::platform {

using WmiValue = std::variant<std::string, std::uint64_t>;

struct WmiRow {
  std::map<std::string, WmiValue> properties;  // by property name
};

// The rows of one query; none once every row was read.
class WmiRows {
 public:
  virtual ~WmiRows() = default;
  [[nodiscard]] virtual Result<std::optional<WmiRow>> next() = 0;
};

class WmiConnection {
 public:
  virtual ~WmiConnection() = default;
  // "SELECT <properties> FROM <class_name>".
  [[nodiscard]] virtual Result<std::unique_ptr<WmiRows>> query(
      std::string_view class_name, const std::vector<std::string>& properties) = 0;
};

class Wmi {
 public:
  virtual ~Wmi() = default;
  // `name_space` as "ROOT\StandardCimv2".
  [[nodiscard]] virtual Result<std::unique_ptr<WmiConnection>> connect(
      std::string_view name_space) = 0;
};

}  // namespace pivane::platform
