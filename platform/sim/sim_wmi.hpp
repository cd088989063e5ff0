// WMI on machine.json: the namespace ROOT\StandardCimv2 with its MSFT_NetUDPEndpoint
// instances from `udp_endpoints`, read when a query runs; `wmi_faults` make the calls fail.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/wmi.hpp"

namespace pivane::platform::sim {

// The HRESULTs the sim answers on its own.
inline constexpr std::uint32_t kWbemFailed = 0x80041001;
inline constexpr std::uint32_t kWbemInvalidNamespace = 0x8004100E;
inline constexpr std::uint32_t kWbemInvalidClass = 0x80041010;
inline constexpr std::uint32_t kWbemInvalidQuery = 0x80041017;

class SimWmi final : public Wmi {
 public:
  explicit SimWmi(std::filesystem::path machine_file) : file_(std::move(machine_file)) {}
  // Namespaces and class names compare without regard to case, as WMI's do; "\" and "/"
  // both separate.
  [[nodiscard]] Result<std::unique_ptr<WmiConnection>> connect(
      std::string_view name_space) override;

 private:
  std::filesystem::path file_;
};

}  // namespace pivane::platform::sim
