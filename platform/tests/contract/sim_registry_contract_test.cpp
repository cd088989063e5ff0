// The registry port's shared cases against the sim adapter, on the registry file of a fresh
// sim root.
#include "platform/tests/contract/registry_contract.hpp"

#include "platform/sim/sim_registry.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::contract {

class SimRegistryHarness {
 public:
  // The sim stands in for machines whose registry holds such texts, written by other
  // programs, which the readers must survive.
  static constexpr bool kRefusesNulTexts = false;
  Registry& registry() { return registry_; }
  // Each opener reads the file afresh, as another process would.
  std::unique_ptr<Registry> another() {
    return std::make_unique<sim::SimRegistry>(sim_.root().registry_file());
  }
  std::string base() const { return R"(HKEY_CURRENT_USER\Software\PivaneTest)"; }
  std::string shouting() const { return R"(HKCU\SOFTWARE\pivanetest)"; }

 private:
  sim::testing::TempRoot sim_;
  sim::SimRegistry registry_{sim_.root().registry_file()};
};

INSTANTIATE_TYPED_TEST_SUITE_P(SimRegistry, RegistryContract, SimRegistryHarness);

}  // namespace pivane::platform::contract
