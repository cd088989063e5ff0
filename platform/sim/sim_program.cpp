// The programs on the simulated machine: the machine's folder comes from the environment and
// the arguments are already UTF-8.
#include "platform/program.hpp"
#include "platform/sim/sim_platform.hpp"

namespace pivane::platform {

Result<Platform> open_program_platform() { return sim::open_platform_from_environment(); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace pivane::platform
