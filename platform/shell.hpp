// The shell's verbs: opening an address or a file with the program the user chose for it.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace pivane::platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // The "open" verb; an error when the shell could not start anything.
  [[nodiscard]] virtual Result<> open(std::string_view target) = 0;
};

}  // namespace pivane::platform
