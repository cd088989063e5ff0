// The client end of a named pipe, as the desktop app uses it: open the pipe by name, then
// read and write, blocking, as its subscription threads do. Failures are the raw Windows
// error codes, which the server end shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace pivane::platform {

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

class PipeClients {
 public:
  virtual ~PipeClients() = default;
  // CreateFileW on the pipe's name for reading and writing.
  virtual PipeResult<std::unique_ptr<PipeClient>> open(std::string_view name) = 0;
};

}  // namespace pivane::platform
