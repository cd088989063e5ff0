// Threads on the simulated machine: the name is kept whole for the thread itself and given to
// the host thread as far as it takes one (15 bytes), so tools like top show it; there is no
// COM, so entering an apartment always succeeds and is counted per thread.
#pragma once

#include "platform/threads.hpp"

namespace pivane::platform::sim {

class SimThreads final : public Threads {
 public:
  void name_current(std::string_view name) override;
  std::string current_name() const override;
  std::uint32_t enter_apartment(Apartment apartment) override;
  void leave_apartment() override;
  // glibc's backtrace with the names backtrace_symbols finds.
  std::string capture_backtrace() const override;
  // How many apartments the calling thread entered and has not left.
  static int apartments_entered();
};

// The name of the calling thread for the machine's faults: the one it was given, else "main"
// for the process's first thread, else empty.
std::string sim_thread_name();

}  // namespace pivane::platform::sim
