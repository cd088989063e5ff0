// System libraries on the simulated machine: nsi.dll's NsiSetAllParameters resets IPv6
// connections of machine.json. The library counts as the one in System32, the only place
// the port ever loads from; machine.json's faults make it or its export missing.
#pragma once

#include <filesystem>

#include "platform/system_libraries.hpp"

namespace pivane::platform::sim {

class SimSystemLibraries final : public SystemLibraries {
 public:
  explicit SimSystemLibraries(std::filesystem::path machine_file)
      : file_(std::move(machine_file)) {}
  [[nodiscard]] Result<std::unique_ptr<NsiSetAllParameters>> load_nsi_set_all_parameters() override;

 private:
  std::filesystem::path file_;
};

}  // namespace pivane::platform::sim
