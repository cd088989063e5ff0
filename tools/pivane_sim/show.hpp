// `pivane-sim show`: what is on the simulated machine, as tables.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::tools {

// The sections a person can ask for, in the order they are shown.
const std::vector<std::string>& show_sections();
[[nodiscard]] Result<std::string> show(const platform::sim::SimRoot& root,
                                       const std::vector<std::string>& sections);

}  // namespace pivane::tools
