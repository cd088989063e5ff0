// Named pipes on a sim root: "\\.\pipe\NAME" is a Unix stream socket at <root>/pipes/NAME
// (the name in lower case, as Windows compares pipe names without case). The client's
// process id is the socket's peer credential, taken when the connection is accepted.
//
// The first instance of a name binds the socket and holds <root>/pipes/.locks/NAME for as
// long as any instance of it lives; a name whose lock another listener holds is refused
// with access denied, while a socket file left by a crashed server (its lock is gone with
// it) is replaced. Later instances in the same process share the listening socket, one
// accept each. The socket file goes when the last instance closes.
#pragma once

#include <filesystem>

#include "platform/pipes.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

class SimPipes final : public Pipes {
 public:
  explicit SimPipes(SimRoot root) : root_(std::move(root)) {}
  PipeResult<std::unique_ptr<PipeInstance>> create_instance(
      const boost::asio::any_io_executor& executor, const PipeInstanceSpec& spec) override;
  PipeResult<std::unique_ptr<PipeClient>> open(std::string_view name) override;

 private:
  SimRoot root_;
};

// The socket file of a pipe name; 123 for a name that is not "\\.\pipe\" and one plain name.
[[nodiscard]] PipeResult<std::filesystem::path> pipe_socket_path(const SimRoot& root,
                                                                 std::string_view name);

// The address the listening socket of `socket_file` is bound at, which is also the local
// address of each connection it accepts; the socket is renamed to `socket_file` once it
// listens.
std::filesystem::path bound_socket_path(const std::filesystem::path& socket_file);

}  // namespace pivane::platform::sim
