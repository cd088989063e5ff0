// The service's real-time trace session "PivaneActivity": the callout driver's provider and
// Windows' TCP/IP provider (its connection event only) enabled on it, the blocking
// consumer, and the event callback that checks each event and hands it to the sink.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/trace_events.hpp"
#include "platform/tracing.hpp"
#include "service/activity/events.hpp"

namespace pivane::service::activity {

inline constexpr std::u16string_view kSessionName = u"PivaneActivity";
using trace_events::kDriverProvider;
using trace_events::kTcpIpProvider;

// The trace-properties structure followed by 32 bytes of room for the session name.
inline constexpr std::size_t kSessionPropertiesSize = 152;
using SessionProperties = std::array<std::uint8_t, kSessionPropertiesSize>;
// A fresh block: real-time, query-performance-counter clock, no log file, and the
// system's defaults for buffers and flushing.
SessionProperties session_properties();
// The TCP/IP provider's event-id filter: only event 1033.
std::vector<std::uint8_t> tcp_connect_filter_data();

// The bytes of one top-level property of an event, or none.
std::optional<std::vector<std::uint8_t>> get_tdh_property(platform::Tracing& tracing,
                                                          const platform::EventRecord& event,
                                                          std::u16string_view name);
// The connection event's two socket addresses; none when either cannot be read.
std::optional<TcpConnectEvent> read_tcpip_event_properties(platform::Tracing& tracing,
                                                           const platform::EventRecord& event);

// The process's one activity session: the handle of the running session and whether the
// version mismatch has been reported. Start and stop run on the pipeline's task; the
// consumer and its callback on one blocking-pool thread.
class TraceSession {
 public:
  explicit TraceSession(platform::Tracing& tracing) : tracing_(tracing) {}
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  // Starts the session (once more after stopping one of the same name) and enables both
  // providers; the Windows error code on failure, with the session then not running.
  [[nodiscard]] std::expected<void, std::uint32_t> start_activity_session();
  // Stops the session by name, ignoring the result.
  void stop_activity_session();
  // Takes the stored handle, leaving 0, and stops that session when there was one; the
  // consumer's ProcessTrace then returns. Safe to call from any thread, any number of times.
  void stop_session_by_handle();
  // Attaches a real-time consumer and blocks until the session ends, delivering to `sink`.
  void consume_activity_session(EventSink& sink);
  // The consumer's callback.
  void on_activity_event(const platform::EventRecord* event, EventSink& sink);

  platform::TraceHandle session_handle() const { return session_handle_.load(); }

 private:
  platform::Tracing& tracing_;
  std::atomic<platform::TraceHandle> session_handle_{0};
  std::atomic<bool> driver_version_warned_{false};
};

}  // namespace pivane::service::activity
