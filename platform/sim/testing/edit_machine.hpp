// Rewrites a sim root's machine.json through an edit of its JSON, as a test changing the
// machine does; a root without the file starts from an empty machine.
#pragma once

#include <functional>
#include <stdexcept>

#include "common/json.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim::testing {

// Under the file's lock and by rename, as the sim's own writers do: a program reading the
// machine meanwhile never sees half a file, and no edit of one of them is lost.
inline void edit_machine(const SimRoot& root, const std::function<void(json::Json&)>& edit) {
  auto edited = LockedJsonFile(root.machine_file()).update([&](json::Json& doc) -> Result<> {
    edit(doc);
    return {};
  });
  if (!edited) throw std::runtime_error(edited.error().chain());
}

}  // namespace pivane::platform::sim::testing
