// The Platform bundle on a simulated machine: the root comes from PIVANE_SIM_ROOT.
#pragma once

#include "platform/platform.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

[[nodiscard]] Result<Platform> open_platform(const SimRoot& root);
// Reads PIVANE_SIM_ROOT from the process environment.
[[nodiscard]] Result<Platform> open_platform_from_environment();

}  // namespace pivane::platform::sim
