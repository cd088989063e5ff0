// The hand-written files the app's file and record writers are compared against.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sim/testing/build_paths.hpp"

namespace pivane::core::testing {

inline std::string golden(const std::string& name) {
  std::ifstream in(::pivane::platform::sim::testing::source_dir() / "app/core/tests/golden" / name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pivane::core::testing
