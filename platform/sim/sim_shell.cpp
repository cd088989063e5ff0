#include "platform/sim/sim_shell.hpp"

#include <fcntl.h>

#include "common/json.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {

Result<> SimShell::open(std::string_view target) {
  std::string line = json::Json{{"verb", "open"}, {"target", target}}.dump(
      -1, ' ', false, json::Json::error_handler_t::replace);
  line.push_back('\n');
  // One append of the whole line, so lines of several processes never mix.
  UniqueFd fd(::open(log_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(os_error_from_errno(errno, "shell.log"));
  if (int err = write_all(fd.get(), line); err != 0)
    return fail(os_error_from_errno(err, "shell.log"));
  return {};
}

}  // namespace pivane::platform::sim
