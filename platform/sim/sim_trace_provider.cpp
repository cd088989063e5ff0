/*
 * Delivers this process's trace events to the sessions that want them, with one buffer per
 * session. write appends a frame to each interested buffer and sends a buffer once it reaches the
 * batch size; flush, refresh and the destructor send the rest. Nothing here locks the target list,
 * so calls on one object must not overlap.
 */
#include "platform/sim/sim_trace_provider.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/time.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::size_t kBatchBytes = 256 * 1024;

}  // namespace

SimTraceProvider::SimTraceProvider(SimRoot root)
    : root_(std::move(root)), pid_(static_cast<std::uint32_t>(::getpid())) {
  refresh();
}

SimTraceProvider::~SimTraceProvider() { flush(); }

void SimTraceProvider::refresh() {
  // Has to come before clear(), which discards the buffers and connections along with the targets.
  flush();
  targets_.clear();
  auto sessions = read_trace_sessions(root_);
  if (!sessions) return;  // an unreadable table has no session to deliver to
  for (auto& s : *sessions) targets_.push_back(Target{.session = std::move(s)});
}

std::size_t SimTraceProvider::sessions_wanting(const EventHeader& header) const {
  return static_cast<std::size_t>(
      std::count_if(targets_.begin(), targets_.end(), [&](const Target& t) {
        return std::any_of(t.session.providers.begin(), t.session.providers.end(),
                           [&](const EnabledProvider& p) { return provider_wants(p, header); });
      }));
}

void SimTraceProvider::write(const TraceEvent& event) {
  std::optional<EventHeader> stamp;
  for (auto& t : targets_) {
    if (t.lost) continue;
    const bool wanted =
        std::any_of(t.session.providers.begin(), t.session.providers.end(),
                    [&](const EnabledProvider& p) { return provider_wants(p, event.header); });
    if (!wanted) continue;
    // The clock is read once, for the first session that wants the event, so all sessions see the
    // same time.
    if (!stamp)
      stamp = EventHeader{.process_id = pid_,
                          .timestamp = to_file_time(std::chrono::system_clock::now())};
    append_event_frame(t.pending, event, &*stamp);
    if (t.pending.size() >= kBatchBytes) send(t);
  }
}

void SimTraceProvider::flush() {
  for (auto& t : targets_) send(t);
}

void SimTraceProvider::send(Target& t) {
  if (t.pending.empty()) return;
  if (!t.lost && !t.connection) {
    // Under the session's lock a consumer either listens already or takes the backlog
    // after we appended to it.
    const UniqueFd lock = lock_trace_session(root_, t.session.handle);
    if (auto fd = connect_trace_socket(trace_session_socket(root_, t.session.handle))) {
      t.connection = std::move(*fd);
    } else {
      const auto backlog = trace_session_backlog(root_, t.session.handle);
      struct stat st {};
      const std::size_t have =
          ::stat(backlog.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
      // A batch is kept or dropped whole, so the limit does not cut a frame in half. With 100
      // bytes of room left, a 100-byte batch still fits and a 101-byte one is dropped.
      if (have + t.pending.size() <= kTraceBacklogLimit) {
        UniqueFd file(::open(backlog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (file.get() >= 0) (void)write_all(file.get(), t.pending);
      }
      t.pending.clear();
      return;
    }
  }
  if (t.connection && send_all(t.connection->get(), t.pending) != 0) {
    // The stream may have stopped inside a frame, so there is no reconnecting; write skips this
    // target until refresh rebuilds the list.
    t.lost = true;
    t.connection.reset();
  }
  t.pending.clear();
}

}  // namespace pivane::platform::sim
