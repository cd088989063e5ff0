// The server end of a named pipe, as the service uses it: listening instances it creates
// and writes to each connected client, asynchronously on the service's run time (overlapped
// connect and write).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/pipe_client.hpp"

namespace pivane::platform {

// Open mode bits.
inline constexpr std::uint32_t kPipeAccessDuplex = 0x00000003;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;
// Fails with access denied when an instance of the name already exists, so nobody who got
// there first can pose as the server.
inline constexpr std::uint32_t kFileFlagFirstPipeInstance = 0x00080000;
// Pipe mode 0: byte stream, byte reads, blocking waits.
inline constexpr std::uint32_t kPipeTypeByte = 0;
inline constexpr std::uint32_t kPipeUnlimitedInstances = 255;

// What CreateNamedPipeW is given.
struct PipeInstanceSpec {
  std::string name;  // "\\.\pipe\NAME"
  std::uint32_t open_mode = kPipeAccessDuplex | kFileFlagOverlapped;
  std::uint32_t pipe_mode = kPipeTypeByte;
  std::uint32_t max_instances = kPipeUnlimitedInstances;
  std::uint32_t out_buffer_size = 4096;
  std::uint32_t in_buffer_size = 4096;
  std::uint32_t default_timeout_ms = 0;  // the system default
  // The access list in its string form (revision 1), converted for this instance and freed
  // once it exists; the handle is never inheritable.
  std::string security_descriptor;
};

// One server end of a pipe; closing it (or destroying it) disconnects its client.
class PipeInstance {
 public:
  virtual ~PipeInstance() = default;
  // ConnectNamedPipe, overlapped: completes when a client has connected. Cancellable through
  // the awaiting coroutine's cancellation slot (995).
  virtual boost::asio::awaitable<PipeResult<void>> wait_for_client() = 0;
  // GetNamedPipeClientProcessId: the id the system recorded when the client connected.
  virtual PipeResult<std::uint32_t> client_process_id() = 0;
  // WriteFile, overlapped: how many bytes the pipe took; 0 is possible.
  virtual boost::asio::awaitable<PipeResult<std::size_t>> write(std::span<const char> bytes) = 0;
  // One write of the buffers as if joined, in order: how many bytes the pipe took, always a
  // prefix of the joined bytes and possibly 0 (it may take fewer buffers than given, at most
  // the system's limit on buffers per call). A failure means nothing was taken by this call.
  virtual boost::asio::awaitable<PipeResult<std::size_t>> write_gather(
      std::span<const std::span<const char>> buffers) = 0;
  // Completes with the reason (109) once the connected client has gone, whether or not
  // anything is being written; bytes the client writes are left unread and do not end it.
  // Cancellable through the awaiting coroutine's cancellation slot (995).
  virtual boost::asio::awaitable<PipeResult<void>> wait_for_disconnect() = 0;
  // FlushFileBuffers: completes once the client has read every byte written to it so far (at
  // once when it has) or has gone, then possibly with the reason; with the reason when the wait
  // failed. Cancellable through the awaiting coroutine's cancellation slot (995).
  virtual boost::asio::awaitable<PipeResult<void>> wait_until_read() = 0;
  virtual void close() = 0;
};

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // CreateNamedPipeW, the instance then registered with `executor` for overlapped I/O.
  virtual PipeResult<std::unique_ptr<PipeInstance>> create_instance(
      const boost::asio::any_io_executor& executor, const PipeInstanceSpec& spec) = 0;
};

}  // namespace pivane::platform
