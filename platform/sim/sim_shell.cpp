#include "platform/sim/sim_shell.hpp"

#include "common/json.hpp"
#include "platform/sim/locked_json.hpp"

namespace pivane::platform::sim {

Result<> SimShell::open(std::string_view target) {
  return append_json_line(log_file(), json::Json{{"verb", "open"}, {"target", target}});
}

}  // namespace pivane::platform::sim
