// The hand-written rules.json documents the tests compare against.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sim/testing/build_paths.hpp"

namespace pivane::rules::testing {

inline std::string golden(const std::string& name) {
  std::ifstream in(
      ::pivane::platform::sim::testing::source_dir() / "common/rules/tests/golden" / name,
      std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pivane::rules::testing
