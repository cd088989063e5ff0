// Named pipes as the service and the desktop app use them: the service creates listening
// instances and writes to each connected client; the app opens the pipe by name and reads.
// The server side is asynchronous on the service's run time (overlapped connect and write);
// the client side blocks, as the app's subscription threads do. Failures are the raw Windows
// error codes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// The codes a pipe answers with.
inline constexpr std::uint32_t kErrorPipeNotFound = 2;  // no instance of that name
inline constexpr std::uint32_t kErrorPipeAccessDenied = 5;
inline constexpr std::uint32_t kErrorPipeBrokenPipe = 109;  // the other end closed
inline constexpr std::uint32_t kErrorPipeInvalidName = 123;
inline constexpr std::uint32_t kErrorPipeBusy = 231;    // every instance is in use
inline constexpr std::uint32_t kErrorPipeNoData = 232;  // the pipe is being closed
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;
// Handles (descriptors) have run out; 4 is the code the system gives.
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
// A descriptor text that does not convert answers the conversion's code: 1332 (an unknown
// account), 1336 (a malformed access list), 1337 (a malformed SID) or 87.
inline constexpr std::uint32_t kErrorDescriptorFirst = 1332;
inline constexpr std::uint32_t kErrorDescriptorLast = 1338;

using PipeCode = std::uint32_t;
template <class T>
using PipeResult = std::expected<T, PipeCode>;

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
  virtual void close() = 0;
};

// One client end of a pipe.
class PipeClient {
 public:
  virtual ~PipeClient() = default;
  // GetNamedPipeServerProcessId.
  virtual PipeResult<std::uint32_t> server_process_id() = 0;
  // ReadFile: blocks until bytes arrive; 109 once the server has closed its end.
  virtual PipeResult<std::size_t> read(std::span<char> into) = 0;
  // WriteFile: blocks while the server's input buffer is full.
  virtual PipeResult<std::size_t> write(std::span<const char> bytes) = 0;
  // CancelIoEx on the handle: a read or write blocked on another thread returns 995, and so
  // does every later one. The handle itself is closed by the destructor.
  virtual void cancel() = 0;
};

class Pipes {
 public:
  virtual ~Pipes() = default;
  // CreateNamedPipeW, the instance then registered with `executor` for overlapped I/O.
  virtual PipeResult<std::unique_ptr<PipeInstance>> create_instance(
      const boost::asio::any_io_executor& executor, const PipeInstanceSpec& spec) = 0;
  // CreateFileW on the pipe's name for reading and writing.
  virtual PipeResult<std::unique_ptr<PipeClient>> open(std::string_view name) = 0;
};

}  // namespace pivane::platform
