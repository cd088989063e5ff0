// Real pipe clients for the service's pipe tests: the pipe reader installed where a test
// wants it on the sample machine and run as a process of its own, so the client check sees
// a real image.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sim_pipes.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::service::testing {

inline const std::filesystem::path kPipeReader =
    ::pivane::platform::sim::testing::binary_dir() / "tools/pivane-pipe-reader";
inline const std::filesystem::path kPipeHolder =
    ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_pipe_holder";

// Copies `program` to `relative` under C: (as the app is installed) and answers the file.
inline std::filesystem::path install_program(const platform::sim::testing::TempRoot& sim,
                                             const std::string& relative,
                                             const std::filesystem::path& program = kPipeReader) {
  const auto target = sim.c(relative);
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

inline std::unique_ptr<platform::sim::testing::ChildProcess> start_in_root(
    const platform::sim::testing::TempRoot& sim, const std::filesystem::path& program,
    std::vector<std::string> args) {
  return std::make_unique<platform::sim::testing::ChildProcess>(
      program, std::move(args),
      std::map<std::string, std::string>{{"PIVANE_SIM_ROOT", sim.path().string()}});
}

// The bytes this process has written to clients of the pipe at `socket_file` that they have
// not read yet: a client that stopped reading holds them.
inline long unread_by_clients(const std::filesystem::path& socket_file) {
  long total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_un address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX)
      continue;
    if (platform::sim::bound_socket_path(socket_file).string() != address.sun_path) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || listening)
      continue;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0) total += queued;
  }
  return total;
}

}  // namespace pivane::service::testing
