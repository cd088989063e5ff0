// The package manager on machine.json: the current user's packages are `packaged_apps` in
// their order, read when a query runs; each package's `faults` make its reads fail and
// `package_manager_faults` the manager itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/package_manager.hpp"
#include "platform/sim/machine.hpp"

namespace pivane::platform::sim {

inline constexpr std::uint32_t kHresultFail = 0x80004005;  // E_FAIL

class SimPackageManager final : public PackageManager {
 public:
  explicit SimPackageManager(const std::filesystem::path& machine_file) : machine_(machine_file) {}
  std::expected<std::vector<std::unique_ptr<Package>>, std::uint32_t> packages_for_user() override;
  // Family names compare without regard to ASCII case, as the manager's do.
  std::expected<std::vector<std::unique_ptr<Package>>, std::uint32_t> packages_for_user_in_family(
      std::u16string_view family_name) override;

 private:
  // Every package, or those of one family.
  std::expected<std::vector<std::unique_ptr<Package>>, std::uint32_t> find(
      const std::optional<std::string>& family);
  LiveMachine machine_;
};

}  // namespace pivane::platform::sim
