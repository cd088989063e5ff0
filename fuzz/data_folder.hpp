// The service's data folder on a simulated machine in a scratch folder, for targets that
// hand their input to a loader the way the service reads it.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.hpp"
#include "platform/environment.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::fuzz {

class ProgramDataEnvironment final : public platform::Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    if (name == "ProgramData") return std::string("C:\\ProgramData");
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> all() const override {
    return {{"ProgramData", "C:\\ProgramData"}};
  }
};

struct DataFolder {
  DataFolder() : root(make_scratch_folder()), folder(root / "drive_c/ProgramData/Pivane") {
    std::filesystem::create_directories(folder);
    files.emplace(platform::sim::SimRoot::open(root).value());
  }
  void put(std::string_view name, std::string_view text) const {
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << text;
  }
  std::filesystem::path root;
  std::filesystem::path folder;  // C:\ProgramData\Pivane
  std::optional<platform::sim::SimFiles> files;
  ProgramDataEnvironment environment;
};

}  // namespace pivane::fuzz
