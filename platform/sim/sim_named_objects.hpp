// Named mutexes of the simulated session: `ui/mutex-<name>.lock` in the root, which every
// open handle holds a shared flock on. A creator that can take the exclusive lock finds no
// other handle and makes the object anew; the lock goes with the descriptor, so a holder
// that is killed lets go of the name as Windows lets go of its handles. The descriptors
// are not inherited, so the programs a holder starts keep nothing alive.
#pragma once

#include "platform/named_objects.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

class SimNamedObjects final : public NamedObjects {
 public:
  explicit SimNamedObjects(SimRoot root) : root_(std::move(root)) {}
  [[nodiscard]] Result<std::unique_ptr<MutexHandle>> create_mutex(std::string_view name,
                                                                  bool initially_owned) override;

 private:
  SimRoot root_;
};

}  // namespace pivane::platform::sim
