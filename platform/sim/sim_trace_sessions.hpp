// What the sim's trace sessions share between processes: the session table in
// <root>/etw/sessions.json (sessions outlive the process that started them, as the
// system's do), the files of one session, and the frames that carry events from the
// providers to the session's real-time consumer over its Unix socket.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/sim/unique_fd.hpp"
#include "platform/tracing.hpp"

namespace pivane::platform::sim {

struct EventIdFilter {
  bool filter_in = true;  // true: only these ids pass; false: these ids are dropped
  std::vector<std::uint16_t> ids;
  bool operator==(const EventIdFilter&) const = default;
};

// A provider as EnableTraceEx2 enabled it on a session.
struct EnabledProvider {
  Guid provider;
  std::uint8_t level = 0;
  std::uint64_t match_any = 0;
  std::uint64_t match_all = 0;
  std::optional<EventIdFilter> event_ids;
};

struct TraceSessionRecord {
  std::string name;  // compared without regard to case
  TraceHandle handle = 0;
  std::uint32_t owner_pid = 0;  // the process that started it; the session outlives it
  std::uint32_t buffer_size = 0;
  std::uint32_t client_context = 0;
  std::uint32_t flags = 0;
  std::uint32_t log_file_mode = 0;
  std::vector<EnabledProvider> providers;
};

std::filesystem::path trace_folder(const SimRoot& root);
std::filesystem::path trace_sessions_file(const SimRoot& root);
// The consumer listens here while ProcessTrace runs.
std::filesystem::path trace_session_socket(const SimRoot& root, TraceHandle session);
// Events written while no consumer listens wait here, up to kTraceBacklogLimit bytes.
std::filesystem::path trace_session_backlog(const SimRoot& root, TraceHandle session);
// Held while a consumer attaches or a provider decides between the socket and the backlog.
std::filesystem::path trace_session_lock(const SimRoot& root, TraceHandle session);
inline constexpr std::size_t kTraceBacklogLimit = 16u << 20;
// The session's lock, held until the descriptor closes (none when it cannot be opened).
UniqueFd lock_trace_session(const SimRoot& root, TraceHandle session);

// Removes what processes that are gone left of the sessions in the folder: the socket of a
// consumer that no longer listens, and the backlog and lock of a session the table no longer
// holds. `sessions` is the table.
void sweep_trace_files(const SimRoot& root, const std::vector<TraceSessionRecord>& sessions);

// The table's JSON: {"next_handle": n, "sessions": [record...]}.
json::Json trace_session_to_json(const TraceSessionRecord& session);
[[nodiscard]] Result<TraceSessionRecord> trace_session_from_json(const json::Json& value);
[[nodiscard]] Result<std::vector<TraceSessionRecord>> read_trace_sessions(const SimRoot& root);
std::optional<TraceSessionRecord> find_trace_session(
    const std::vector<TraceSessionRecord>& sessions, std::string_view name);

// A stream connection to a session's socket; errno when nobody listens there.
[[nodiscard]] std::expected<UniqueFd, int> connect_trace_socket(
    const std::filesystem::path& socket);
// Sends every byte without raising SIGPIPE; 0 or the errno of the failure.
int send_all(int fd, std::string_view bytes);

// Whether an enabled provider lets the event through: its level (0 passes everything), its
// keyword masks (an event without keywords passes) and its event-id filter.
bool provider_wants(const EnabledProvider& enabled, const EventHeader& header);

// A property an event carries by name, for the consumer's property reads.
struct TraceProperty {
  std::string name;
  std::vector<std::uint8_t> value;
};

struct TraceEvent {
  EventHeader header;
  std::vector<std::uint8_t> payload;
  std::vector<TraceProperty> properties;
};

// A frame: u32 length of what follows, u8 kind, then the body (little-endian throughout).
enum class FrameKind : std::uint8_t { Event = 1, Stop = 2 };
// The header as given, except that `stamp` fills in a process id or time stamp left 0.
void append_event_frame(std::string& out, const TraceEvent& event,
                        const EventHeader* stamp = nullptr);
void append_stop_frame(std::string& out);

// One frame as read, its body viewing the reader's buffer.
struct FrameView {
  FrameKind kind = FrameKind::Event;
  EventHeader header;
  std::span<const std::uint8_t> payload;
  // (name, value) pairs, viewing the buffer.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> properties;
};

// Splits a byte stream into frames. A frame that cannot be read ends the stream.
class FrameReader {
 public:
  void append(std::span<const char> bytes) { buffer_.append(bytes.data(), bytes.size()); }
  // The next whole frame, reusing `out`; false when none is complete yet.
  [[nodiscard]] Result<bool> next(FrameView& out);
  // Drops the frames already taken; call before append() once their views are no longer used.
  void compact();

 private:
  std::string buffer_;
  std::size_t taken_ = 0;
};

}  // namespace pivane::platform::sim
