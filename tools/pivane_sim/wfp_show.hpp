// `pivane-sim wfp show`: the filters installed on the simulated machine, as a table a person
// reads (our sublayers, callouts and steering payloads by name), or as the mirror's JSON.
#pragma once

#include <string>

#include "common/error.hpp"
#include "platform/filtering.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::tools {

[[nodiscard]] Result<std::string> wfp_show(const platform::sim::SimRoot& root, bool as_json);

// "app_id=\device\...\x.exe", "remote in 10.0.0.0/8", "protocol!=6", "user_id=O:SYD:(...)".
std::string describe_condition(const platform::fwp::FilterCondition& condition);
// A steering context in words ("divert rule 7 via 10.1.2.3", "system-routed rule 1199",
// "block rule 3"); any other data as its length and leading bytes in hexadecimal.
std::string describe_context(const platform::fwp::Bytes& data);

}  // namespace pivane::tools
