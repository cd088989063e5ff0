// The pipe port's shared cases against the sim adapter, on the pipe folder of a fresh sim root.
#include "platform/tests/contract/pipes_contract.hpp"

#include <unistd.h>

#include "common/security_descriptor.hpp"
#include "platform/sim/sim_pipes.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::contract {

class SimPipesHarness {
 public:
  // A socket's end is seen by a watch on the run time, which a loaded sanitizer build may
  // take its time to run.
  static constexpr std::chrono::seconds kDisconnectBound{20};
  // A client of a name whose instances are all connected waits in the socket's queue for the
  // next instance; Windows turns it away. Only the server's side of the limit is simulated.
  static constexpr bool kBusyNameTurnsClientsAway = false;

  Pipes& pipes() { return pipes_; }
  std::string name() const { return R"(\\.\pipe\pivane-test)"; }
  std::string descriptor() const { return "D:(A;;GA;;;SY)(A;;0x12019b;;;AU)"; }
  std::uint32_t own_pid() const { return static_cast<std::uint32_t>(::getpid()); }
  // The sim converts access lists with the code base's own parser, whose code it answers.
  std::optional<PipeCode> descriptor_code(const char* text) const {
    const auto parsed = security::parse_sddl(text);
    if (parsed || !parsed.error().os_code()) {
      ADD_FAILURE() << text << " converts, or fails without a code";
      return std::nullopt;
    }
    return *parsed.error().os_code();
  }

 private:
  sim::testing::TempRoot sim_;
  sim::SimPipes pipes_{sim_.root()};
};

INSTANTIATE_TYPED_TEST_SUITE_P(SimPipes, PipesContract, SimPipesHarness);

}  // namespace pivane::platform::contract
