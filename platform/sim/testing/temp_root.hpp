// A fresh sim root in a temporary folder for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/sim/provision.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/sim/testing/build_paths.hpp"

namespace pivane::platform::sim::testing {

inline std::filesystem::path make_temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pivane-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Removes a test's machine. A supervisor of the sim service manager may still be writing its
// last record into it when the test ends, so a file that vanishes under the walk is no fault:
// the walk starts again until the folder is gone, for at most 10 s.
inline void remove_temp_folder(const std::filesystem::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code ec;
  while (std::filesystem::remove_all(folder, ec),
         ec && std::filesystem::exists(folder) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

inline std::filesystem::path sample_fixture() {
  return source_dir() / "platform/sim/fixtures/home-pc.json";
}

class TempRoot {
 public:
  // An empty machine: only the C: drive folder.
  TempRoot() : folder_(make_temp_folder()) {
    std::filesystem::create_directories(folder_ / "drive_c");
    root_.emplace(SimRoot::open(folder_).value());
  }
  // A machine made from a fixture, as `pivane-sim create` makes it.
  explicit TempRoot(const std::filesystem::path& fixture) : folder_(make_temp_folder()) {
    auto root = create_root(folder_ / "root", fixture);
    if (!root) throw std::runtime_error(root.error().chain());
    root_.emplace(std::move(*root));
  }
  ~TempRoot() { remove_temp_folder(folder_); }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const SimRoot& root() const { return *root_; }
  const std::filesystem::path& path() const { return root_->path(); }
  std::filesystem::path c(const std::string& relative) const {
    return root_->path() / "drive_c" / relative;
  }

 private:
  std::filesystem::path folder_;
  std::optional<SimRoot> root_;
};

}  // namespace pivane::platform::sim::testing
