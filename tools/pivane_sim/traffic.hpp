// `pivane-sim traffic`: plays a scenario of connection attempts through the sim callout
// driver against the filters installed on the machine, one verdict a line, and records the
// established TCP connections in the machine's TCP table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::tools {

// The attempts of `scenario` ({"traffic": [...]}), or of machine.json's traffic section.
[[nodiscard]] Result<std::string> traffic(const platform::sim::SimRoot& root,
                                          const std::optional<std::filesystem::path>& scenario,
                                          bool as_json);

}  // namespace pivane::tools
