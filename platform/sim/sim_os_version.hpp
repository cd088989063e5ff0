// RtlGetVersion on machine.json: `windows_version`, whose `error` makes the call fail.
#pragma once

#include <filesystem>

#include "platform/os_version.hpp"
#include "platform/sim/machine.hpp"

namespace pivane::platform::sim {

inline constexpr std::uint32_t kStatusUnsuccessful = 0xC0000001;

class SimOsVersion final : public OsVersion {
 public:
  explicit SimOsVersion(const std::filesystem::path& machine_file) : machine_(machine_file) {}
  std::expected<OsVersionInfo, std::uint32_t> rtl_get_version() override;

 private:
  LiveMachine machine_;
};

}  // namespace pivane::platform::sim
