// Rewrites a sim root's machine.json through an edit of its JSON, as a test changing the
// machine does; a root without the file starts from an empty machine.
#pragma once

#include <fstream>
#include <functional>

#include "common/json.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim::testing {

inline void edit_machine(const SimRoot& root, const std::function<void(json::Json&)>& edit) {
  json::Json doc = json::Json::object();
  if (std::ifstream in(root.machine_file()); in) doc = json::Json::parse(in);
  edit(doc);
  std::ofstream(root.machine_file(), std::ios::trunc) << doc.dump(2);
}

}  // namespace pivane::platform::sim::testing
