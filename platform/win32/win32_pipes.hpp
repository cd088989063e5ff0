// Named pipes on Windows. A server instance is an overlapped pipe handle registered with the
// completion port of the run time's io_context, so connects, writes and the wait for a
// client to leave are completions the awaiting coroutine can cancel. A client end is
// overlapped too, but its calls block the calling thread: each waits on its own completion
// and on the client's cancel event, so a cancel from another thread always ends it.
#pragma once

#include <cstddef>

#include "platform/pipes.hpp"

namespace pivane::platform::w32 {

// One gathered write joins at most this many bytes: a pipe has no vectored write, so the
// buffers are copied into one and written with one WriteFile.
inline constexpr std::size_t kPipeGatherBytes = 64 * 1024;

// Whether `name` is "\\.\pipe\" (any case) and something after it: only the local pipe
// namespace is a pipe here, so a plain path never opens a file and no name reaches another
// machine.
[[nodiscard]] bool is_local_pipe_name(std::string_view name);

class Win32Pipes final : public Pipes {
 public:
  Win32Pipes() = default;
  // Remote clients are always refused, whatever the pipe mode asks, and the descriptor
  // text is converted with ConvertStringSecurityDescriptorToSecurityDescriptorW.
  PipeResult<std::unique_ptr<PipeInstance>> create_instance(
      const boost::asio::any_io_executor& executor, const PipeInstanceSpec& wanted) override;
  // Asks for reading and for writing data, not for the right to create instances, which the
  // service's access list keeps from users. When every instance is in use it waits the
  // server's default time for one (WaitNamedPipeW) and tries once more before answering 231.
  // The server may identify the client but never act as it.
  PipeResult<std::unique_ptr<PipeClient>> open(std::string_view name) override;
};

}  // namespace pivane::platform::w32
