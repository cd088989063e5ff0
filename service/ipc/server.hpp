// The status and activity pipes: each server keeps one listening instance, checks every
// client and hands an accepted one to a subscriber task of its own, which writes the hub's
// value as one JSON line when it connects and again after each change. Nothing is ever read
// from a client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "platform/pipes.hpp"
#include "service/ipc/pipe_records.hpp"
#include "service/runtime/latest_value.hpp"
#include "service/state.hpp"

namespace pivane::service::ipc {

enum class PipeKind { Status, Activity };

struct PipeSettings {
  std::string_view kind;  // in log lines
  std::string_view name;
  std::uint32_t out_buffer_size;
};
inline constexpr PipeSettings kStatusPipe{"status", "\\\\.\\pipe\\pivane-service", 4096};
inline constexpr PipeSettings kActivityPipe{"activity", "\\\\.\\pipe\\pivane-service-activity",
                                            65536};
inline constexpr std::uint32_t kPipeInBufferSize = 4096;
// Local System may do anything; signed-in users may read and write but not create an
// instance (all of FILE_GENERIC_READ | FILE_GENERIC_WRITE but FILE_CREATE_PIPE_INSTANCE), so
// no other program can add an instance of the service's pipe and pose as it.
inline constexpr std::string_view kPipeSecurity = "D:(A;;GA;;;SY)(A;;0x12019b;;;AU)";

const PipeSettings& settings_of(PipeKind kind);

using StopReceiver = runtime::LatestValue<bool>::Receiver;

// What one server allows its clients, so that no client, nor a crowd of them, can use up the
// service's descriptors, memory or log.
struct PipeLimits {
  // Clients served at once; a further one waits to be accepted until one of them leaves.
  std::size_t max_clients = 32;
  // A client that has not taken its whole line this long after a newer value came is dropped:
  // a client that stopped reading pins an old line for this long at most.
  std::chrono::milliseconds slow_client = std::chrono::seconds(10);
  // A client that has not read a line this long after the pipe took it is dropped, whether a
  // newer value came or not: a line small enough to sit in the pipe would let a client that
  // never reads hold its place for good.
  std::chrono::milliseconds unread_line = std::chrono::seconds(10);
  // Refusals logged one by one per window; the rest are counted in one line when it ends.
  int refusals_shown = 5;
  std::chrono::milliseconds refusal_window = std::chrono::seconds(10);
  // A failure to create or accept an instance that repeats is written once; its repeats are
  // counted and told once per window.
  std::chrono::milliseconds repeat_window = std::chrono::minutes(1);
};

// The server loop; returns once the shutdown signal is raised. An instance that cannot be
// created is tried again after `retry_pause`; accepts that fail in a row wait ever longer
// between tries, up to the same pause.
boost::asio::awaitable<void> serve_pipe(
    PipeKind kind, std::shared_ptr<SharedServiceState> shared, StopReceiver shutdown,
    std::chrono::milliseconds retry_pause = std::chrono::seconds(1), PipeLimits limits = {});

// A listening instance registered with `executor`. `first` asks for the first-instance flag,
// which the server sets whenever none of its own instances is open.
[[nodiscard]] Result<std::unique_ptr<platform::PipeInstance>> create_pipe_instance(
    const boost::asio::any_io_executor& executor, platform::Pipes& pipes, std::string_view name,
    std::uint32_t out_buffer_size, bool first);

// The subscriber of a client alone: runs until the client is gone (noticed at once) or the
// service stops, then closes the pipe. The servers' subscribers share each line among them.
boost::asio::awaitable<void> send_snapshots(std::unique_ptr<platform::PipeInstance> pipe,
                                            runtime::LatestValue<StatusSnapshot>::Receiver hub,
                                            StopReceiver shutdown);
boost::asio::awaitable<void> send_snapshots(std::unique_ptr<platform::PipeInstance> pipe,
                                            runtime::LatestValue<SharedActivityView>::Receiver hub,
                                            StopReceiver shutdown);

// Writes every byte, write after write; a write that takes nothing is a failure.
[[nodiscard]] boost::asio::awaitable<Result<>> write_all(platform::PipeInstance& pipe,
                                                         std::string_view bytes);
// Writes the activity line of `view` (append_activity_view's bytes, then the line feed) in
// gathered writes, never assembling the whole line; a write that takes nothing is a failure.
[[nodiscard]] boost::asio::awaitable<Result<>> write_activity_line(platform::PipeInstance& pipe,
                                                                   const ActivityView& view);

}  // namespace pivane::service::ipc
