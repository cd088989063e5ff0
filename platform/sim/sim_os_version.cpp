/*
 * Reports the Windows version of the machine as it is now; a configured error comes before the
 * numbers, and an unreadable machine fails too.
 */
#include "platform/sim/sim_os_version.hpp"

namespace pivane::platform::sim {

std::expected<OsVersionInfo, std::uint32_t> SimOsVersion::rtl_get_version() {
  auto machine = machine_.current();
  if (!machine) return std::unexpected(kStatusUnsuccessful);
  const auto& v = machine->windows_version;
  if (v.error) return std::unexpected(*v.error);
  return OsVersionInfo{.major = v.major, .minor = v.minor, .build = v.build};
}

}  // namespace pivane::platform::sim
