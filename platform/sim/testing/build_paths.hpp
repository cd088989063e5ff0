// Where a test finds the project's sources and the build's programs. Both are read at run
// time from the CMakeCache.txt of the build the running test program belongs to, so no
// absolute path of the clone is compiled in and a compiler cache serves any clone.
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace pivane::platform::sim::testing {

namespace build_paths_detail {

struct BuildPaths {
  std::filesystem::path source;
  std::filesystem::path binary;
};

inline BuildPaths find_build_paths() {
  namespace fs = std::filesystem;
  const fs::path program = fs::read_symlink("/proc/self/exe");
  for (fs::path folder = program.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    std::ifstream cache(folder / "CMakeCache.txt");
    if (!cache) {
      if (folder == folder.root_path()) break;
      continue;
    }
    constexpr std::string_view kHome = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
      if (line.starts_with(kHome)) return {fs::path(line.substr(kHome.size())), folder};
    throw std::runtime_error("no CMAKE_HOME_DIRECTORY in " + (folder / "CMakeCache.txt").string());
  }
  throw std::runtime_error("no CMakeCache.txt above " + program.string());
}

inline const BuildPaths& build_paths() {
  static const BuildPaths paths = find_build_paths();
  return paths;
}

}  // namespace build_paths_detail

// The clone's top folder.
inline const std::filesystem::path& source_dir() {
  return build_paths_detail::build_paths().source;
}
// The build folder of the preset the test program was built in.
inline const std::filesystem::path& binary_dir() {
  return build_paths_detail::build_paths().binary;
}

}  // namespace pivane::platform::sim::testing
