/*
 * Simulates Windows event tracing with files and Unix sockets. Controllers add, change and remove
 * sessions in a JSON table that processes share under a file lock; a consumer is registered in
 * memory by open_trace and then runs process_trace, which blocks in a poll loop on the session's
 * socket and hands each event to the callback. A stop frame from control_trace ends that loop with
 * 0, and close_trace ends it through an eventfd. start_trace must come before enable_trace and
 * process_trace, since both look the session up.
 */
#include "platform/sim/sim_tracing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/bytes.hpp"
#include "common/text.hpp"
#include "common/winpath.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_trace_sessions.hpp"
#include "platform/sim/unique_fd.hpp"
#include "platform/sim/unix_socket.hpp"

namespace pivane::platform::sim {

namespace {

using json::Json;
namespace fs = std::filesystem;

constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
// Counted in UTF-16 units, without the closing zero.
constexpr std::size_t kMaxSessionName = 1024;
// Used when the table holds no next_handle yet. It must not be 0, since handle 0 means that a
// session is looked up by name.
constexpr TraceHandle kFirstSessionHandle = 0x100;

using bytes::load_le;

// The machine file is read again on each call, so a changed fault counts from the next tracing
// call on. A file that is absent or cannot be loaded means no faults.
TraceFaults faults_of(const SimRoot& root) {
  std::error_code ec;
  if (!fs::exists(root.machine_file(), ec)) return {};
  auto machine = load_machine(root.machine_file());
  return machine ? machine->trace_faults : TraceFaults{};
}

// The first entry whose text parses to this provider's GUID wins; entries are compared as parsed
// values, not as text, and no match means no fault.
std::optional<std::uint32_t> enable_fault(const TraceFaults& faults, const Guid& provider) {
  for (const auto& [text, code] : faults.enable_errors)
    if (parse_guid(text) == provider) return code;
  return std::nullopt;
}

// A session-table change under the table's lock; answers a Windows code.
std::uint32_t change_sessions(
    const SimRoot& root, const std::function<std::uint32_t(Json& doc, Json& sessions)>& change) {
  std::error_code ec;
  fs::create_directories(trace_folder(root), ec);
  // Set inside the callback below, so that the reason for a refusal survives the generic failure
  // that update() is given.
  std::uint32_t code = 0;
  auto updated = LockedJsonFile(trace_sessions_file(root)).update([&](Json& doc) -> Result<> {
    Json& sessions = doc["sessions"];
    // A new document, or one whose member has another type, starts with an empty table.
    if (!sessions.is_array()) sessions = Json::array();
    code = change(doc, sessions);
    if (code != 0) return fail("unchanged");  // nothing is written
    return {};
  });
  // Tested first: a refused change makes `updated` a failure as well, and would otherwise be
  // answered as access denied.
  if (code != 0) return code;
  return updated ? 0 : win32::kAccessDenied;
}

// The index of the session with this handle, or with handle 0 this name.
std::optional<std::size_t> session_index(const Json& sessions, TraceHandle handle,
                                         std::string_view name) {
  // Entries that cannot be parsed are skipped but still counted, so the index fits the JSON array
  // that callers erase from or write to.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto s = trace_session_from_json(sessions[i]);
    if (!s) continue;
    if (handle != 0 ? s->handle == handle : winpath::iequals(s->name, name)) return i;
  }
  return std::nullopt;
}

// Decodes the event-id filter: byte 0 tells whether the ids are let in, bytes 2 and 3 hold the
// count, and the ids follow, two bytes each, low byte first. The bytes 01 00 02 00 0A 00 14 00
// give filter_in with ids 10 and 20. An empty result with `valid` true means that no such filter
// was given; `valid` false means a malformed one.
std::optional<EventIdFilter> event_id_filter(const EnableTraceParameters& p, bool& valid) {
  valid = true;
  std::optional<EventIdFilter> out;
  for (const auto& f : p.filters) {
    if (f.type != etw::kFilterTypeEventId) continue;
    // The count lies in bytes 2 and 3, so a shorter block cannot even be measured.
    if (f.data.size() < 4) {
      valid = false;
      return std::nullopt;
    }
    const std::uint16_t count = static_cast<std::uint16_t>(f.data[2] | (f.data[3] << 8));
    // Two ids need 4 + 2 * 2 = 8 bytes. Bytes beyond the ids are ignored, but an empty list is
    // refused.
    if (count == 0 || f.data.size() < 4u + 2u * count) {
      valid = false;
      return std::nullopt;
    }
    EventIdFilter ids{.filter_in = f.data[0] != 0};
    for (std::uint16_t i = 0; i < count; ++i)
      ids.ids.push_back(static_cast<std::uint16_t>(f.data[4 + 2 * i] | (f.data[5 + 2 * i] << 8)));
    // With several filters of this type the last one counts.
    out = std::move(ids);
  }
  return out;
}

// Takes what providers wrote while nobody listened; the caller holds the session's lock, so
// that no provider appends to it while the consumer is starting to listen.
std::string take_backlog(const SimRoot& root, TraceHandle session) {
  const fs::path file = trace_session_backlog(root, session);
  std::ifstream in(file, std::ios::binary);
  // A file that does not exist reads as an empty string, so a session without a backlog needs no
  // check of its own.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  // Removed once read, so the next consumer does not get the same events again.
  fs::remove(file, ec);
  return bytes;
}

// A table that cannot be read counts as a session that is gone, which makes process_trace end
// instead of waiting for a stop that may not come.
bool session_exists(const SimRoot& root, TraceHandle session) {
  auto sessions = read_trace_sessions(root);
  if (!sessions) return false;
  return std::any_of(sessions->begin(), sessions->end(),
                     [&](const TraceSessionRecord& s) { return s.handle == session; });
}

}  // namespace

// Held by shared_ptr: process_trace keeps its own reference, so the callback and the eventfd stay
// alive after close_trace has taken the consumer out of the map.
struct SimTracing::Consumer {
  std::string logger_name;
  EventRecordCallback callback;
  // The counter stays raised until it is read, so a close that comes before process_trace reaches
  // its poll is still seen there.
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

namespace {

// One ProcessTrace: the listening socket and the providers' connections.
class Delivery {
 public:
  // Keeps a reference, so the callback must outlive this object; process_trace ensures that by
  // holding on to the consumer.
  Delivery(const EventRecordCallback& callback) : callback_(callback) {}

  // Delivers every whole frame in the reader; true once a stop frame came.
  bool deliver(FrameReader& reader) {
    bool stopped = false;
    // Reused for each frame. The record's adapter_context points at it, so a record must not be
    // kept after the callback returns.
    FrameView frame;
    for (;;) {
      auto next = reader.next(frame);
      // A read error and a frame that is not complete yet both end the loop.
      if (!next || !*next) break;
      if (frame.kind == FrameKind::Stop) {
        stopped = true;
        // Goes on after a stop, so events queued behind it in the same reader are still delivered.
        continue;
      }
      EventRecord record{
          .header = frame.header,
          .user_data = frame.payload.empty() ? std::span<const std::uint8_t>{} : frame.payload,
          .adapter_context = &frame};
      callback_(&record);
    }
    // Done after the loop, when no callback is using a frame any more.
    reader.compact();
    return stopped;
  }

 private:
  const EventRecordCallback& callback_;
};

// Each connection has its own reader, so a frame split over several reads is joined from one
// provider's bytes and not mixed with another's.
struct Client {
  UniqueFd fd;
  FrameReader reader;
};

// Reads what a client has; false once it is closed or broken.
bool read_client(Client& c, bool wait) {
  // With `wait` one chunk is taken, after poll has reported data; without it, what has arrived is
  // drained without blocking, which the final flush in process_trace needs.
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, wait ? 0 : MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Nothing waiting is no failure: the client stays open.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    c.reader.append(std::span<const char>(chunk, static_cast<std::size_t>(n)));
    // While draining, a full chunk of 65536 bytes may have more behind it, so it reads again; a
    // shorter one ends the drain.
    if (wait || static_cast<std::size_t>(n) < sizeof chunk) return true;
  }
}

}  // namespace

SimTracing::SimTracing(SimRoot root) : root_(std::move(root)) {}
SimTracing::~SimTracing() = default;

// Checks the caller's block first, then adds the session under the table's lock, and writes the
// name and the handle back only on success, so a refused call leaves both untouched.
std::uint32_t SimTracing::start_trace(TraceHandle& handle, std::u16string_view name,
                                      std::span<std::uint8_t> properties) {
  namespace p = etw::properties;
  if (auto code = faults_of(root_).start_error) return *code;
  if (properties.size() < p::kSize || name.empty() || name.size() > kMaxSessionName)
    return win32::kInvalidParameter;
  const std::uint32_t buffer_size = load_le<std::uint32_t>(properties, p::kBufferSize);
  const std::uint32_t flags = load_le<std::uint32_t>(properties, p::kFlags);
  const std::uint32_t mode = load_le<std::uint32_t>(properties, p::kLogFileMode);
  const std::uint32_t name_offset = load_le<std::uint32_t>(properties, p::kLoggerNameOffset);
  // The block states its own size, which may be less than the span but not more; the name written
  // back at the end relies on this bound.
  if (buffer_size < p::kSize || buffer_size > properties.size() || !(flags & etw::kFlagTracedGuid))
    return win32::kInvalidParameter;
  // Without a log file only a real-time session has somewhere to deliver to.
  if (!(mode & etw::kRealTimeMode) &&
      load_le<std::uint32_t>(properties, p::kLogFileNameOffset) == 0)
    return win32::kInvalidParameter;
  if (name_offset < p::kSize) return win32::kInvalidParameter;
  // The name needs two bytes per unit and a closing zero: "abc" takes (3 + 1) * 2 = 8 bytes from
  // name_offset on.
  if (name_offset + (name.size() + 1) * 2 > buffer_size) return etw::kErrorBadLength;

  const std::string utf8 = text::from_utf16_lossy(name);
  TraceSessionRecord record{.name = utf8,
                            .owner_pid = static_cast<std::uint32_t>(::getpid()),
                            .buffer_size = buffer_size,
                            .client_context = load_le<std::uint32_t>(properties, p::kClientContext),
                            .flags = flags,
                            .log_file_mode = mode};
  const std::uint32_t code =
      change_sessions(root_, [&](Json& doc, Json& sessions) -> std::uint32_t {
        // The check and the insertion share one lock, so two processes starting the same name
        // cannot both succeed. Letter case makes no difference.
        if (session_index(sessions, 0, utf8)) return win32::kAlreadyExists;
        // The counter is kept in the document and goes up only, so the handle of a stopped session
        // is not given out again: after 0x100 comes 0x101, whichever process asks.
        TraceHandle next = doc.value("next_handle", kFirstSessionHandle);
        record.handle = next;
        doc["next_handle"] = next + 1;
        sessions.push_back(trace_session_to_json(record));
        return 0;
      });
  if (code != 0) return code;
  // What consumers and sessions of processes that are gone left goes now.
  if (auto sessions = read_trace_sessions(root_)) sweep_trace_files(root_, *sessions);
  // The system copies the name into the block's room for it.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    // The step past the end writes the closing zero. Units are stored low byte first: 'A' becomes
    // 41 00.
    const char16_t unit = i < name.size() ? name[i] : u'\0';
    properties[name_offset + 2 * i] = static_cast<std::uint8_t>(unit & 0xFF);
    properties[name_offset + 2 * i + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  handle = record.handle;
  return 0;
}

std::uint32_t SimTracing::control_trace(TraceHandle handle, std::u16string_view name,
                                        std::span<std::uint8_t> properties,
                                        std::uint32_t control_code) {
  // A session is meant by its handle or, with handle 0, by its name; giving neither is refused
  // before the table is touched.
  if (properties.size() < etw::properties::kSize || (handle == 0 && name.empty()))
    return win32::kInvalidParameter;
  const std::string utf8 = text::from_utf16_lossy(name);
  switch (control_code) {
    case etw::kControlQuery:
    case etw::kControlUpdate:
    // These three answer only whether the session exists; the properties block stays as it came.
    case etw::kControlFlush: {
      auto sessions = read_trace_sessions(root_);
      if (!sessions) return win32::kAccessDenied;
      const bool found = std::any_of(sessions->begin(), sessions->end(), [&](const auto& s) {
        return handle != 0 ? s.handle == handle : winpath::iequals(s.name, utf8);
      });
      return found ? 0 : etw::kErrorInstanceNotFound;
    }
    case etw::kControlStop:
      break;
    default:
      return win32::kInvalidParameter;
  }
  // Filled from the table entry, because a caller that stops by name passes handle 0, and the
  // socket and backlog paths need the real one.
  TraceHandle stopped = 0;
  const std::uint32_t code = change_sessions(root_, [&](Json&, Json& sessions) -> std::uint32_t {
    auto at = session_index(sessions, handle, utf8);
    if (!at) return etw::kErrorInstanceNotFound;
    stopped = sessions[*at].value("handle", TraceHandle{0});
    sessions.erase(*at);
    return 0;
  });
  if (code != 0) return code;
  // The consumer ends once it reads the stop; one that is not listening yet sees the session
  // gone when it starts; a listening one still takes the backlog, so it goes only without.
  if (auto fd = connect_trace_socket(trace_session_socket(root_, stopped))) {
    std::string frame;
    append_stop_frame(frame);
    (void)send_all(fd->get(), frame);
  } else {
    std::error_code ec;
    fs::remove(trace_session_backlog(root_, stopped), ec);
  }
  return 0;
}

std::uint32_t SimTracing::enable_trace(TraceHandle session, const Guid& provider,
                                       std::uint32_t control_code, std::uint8_t level,
                                       std::uint64_t match_any, std::uint64_t match_all,
                                       std::uint32_t, const EnableTraceParameters* parameters) {
  if (control_code != etw::kEnableProvider && control_code != etw::kDisableProvider)
    return win32::kInvalidParameter;
  // The injected fault applies to enabling; a provider can still be disabled while it is set.
  if (control_code == etw::kEnableProvider)
    if (auto code = enable_fault(faults_of(root_), provider)) return *code;
  EnabledProvider enabled{
      .provider = provider, .level = level, .match_any = match_any, .match_all = match_all};
  if (parameters) {
    if (parameters->version != 2) return win32::kInvalidParameter;
    bool valid = true;
    enabled.event_ids = event_id_filter(*parameters, valid);
    if (!valid) return win32::kInvalidParameter;
  }
  return change_sessions(root_, [&](Json&, Json& sessions) -> std::uint32_t {
    auto at = session_index(sessions, session, {});
    // Handle 0 would make session_index search by the empty name, so it is refused whatever that
    // search found.
    if (!at || session == 0) return win32::kInvalidParameter;
    auto record = trace_session_from_json(sessions[*at]);
    if (!record) return win32::kInvalidParameter;
    auto& list = record->providers;
    // Dropping the old entry first makes a second enable replace the settings: level 4 and then
    // level 5 leaves one entry with level 5. For a disable this is the whole change, and it
    // succeeds even when the provider was not listed.
    std::erase_if(list, [&](const EnabledProvider& p) { return p.provider == provider; });
    if (control_code == etw::kEnableProvider) list.push_back(enabled);
    sessions[*at] = trace_session_to_json(*record);
    return 0;
  });
}

// Registers a consumer without looking for its session; process_trace does that, so a trace may be
// opened before its session is started.
TraceHandle SimTracing::open_trace(const TraceLogfile& logfile) {
  // Both bits must be present; others are ignored.
  constexpr std::uint32_t kWanted =
      etw::kProcessTraceModeRealTime | etw::kProcessTraceModeEventRecord;
  if (faults_of(root_).open_fails) return kInvalidProcessTraceHandle;
  if (logfile.logger_name.empty() || (logfile.process_trace_mode & kWanted) != kWanted ||
      !logfile.event_record_callback)
    return kInvalidProcessTraceHandle;
  auto consumer = std::make_shared<Consumer>();
  consumer->logger_name = text::from_utf16_lossy(logfile.logger_name);
  consumer->callback = logfile.event_record_callback;
  if (consumer->wake.get() < 0) return kInvalidProcessTraceHandle;
  std::lock_guard lock(mutex_);
  // Consumer handles count from 1 within this object and are unrelated to session handles.
  const TraceHandle handle = next_consumer_++;
  consumers_[handle] = std::move(consumer);
  return handle;
}

// Takes the consumer out of the map under the lock and wakes its loop afterwards. A second close
// of the same handle finds nothing and answers 6.
std::uint32_t SimTracing::close_trace(TraceHandle handle) {
  std::shared_ptr<Consumer> consumer;
  {
    std::lock_guard lock(mutex_);
    auto it = consumers_.find(handle);
    if (it == consumers_.end()) return kErrorInvalidHandle;
    consumer = std::move(it->second);
    consumers_.erase(it);
  }
  // An eventfd takes an eight-byte integer, which is added to its counter.
  const std::uint64_t one = 1;
  (void)!::write(consumer->wake.get(), &one, sizeof one);
  return 0;
}

std::uint32_t SimTracing::process_trace(std::span<const TraceHandle> handles) {
  if (handles.size() != 1) return win32::kInvalidParameter;
  std::shared_ptr<Consumer> consumer;
  {
    std::lock_guard lock(mutex_);
    auto it = consumers_.find(handles[0]);
    if (it == consumers_.end()) return kErrorInvalidHandle;
    consumer = it->second;
  }
  if (auto code = faults_of(root_).process_error) return *code;
  auto sessions = read_trace_sessions(root_);
  if (!sessions) return win32::kAccessDenied;
  auto session = find_trace_session(*sessions, consumer->logger_name);
  if (!session) return etw::kErrorInstanceNotFound;

  // 1. Listen, so that providers from now on reach us, not the backlog; under the session's
  // lock, so that a sweep never takes our socket for one left behind.
  const fs::path socket_path = trace_session_socket(root_, session->handle);
  std::error_code ec;
  fs::create_directories(trace_folder(root_), ec);
  UniqueFd lock = lock_trace_session(root_, session->handle);
  ::unlink(socket_path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto addr = unix_address(socket_path);
  // The path did not fit into a socket address.
  if (!addr) return etw::kErrorBadLength;
  // Non-blocking, so the accept loop after a stop ends when no connection is left instead of
  // waiting for one.
  if (listener.get() < 0 || ::fcntl(listener.get(), F_SETFL, O_NONBLOCK) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listener.get(), 64) != 0)
    return win32_from_errno(errno);
  // Removes the socket on every way out from here on, so that no later connect finds the path of a
  // consumer that has ended.
  struct Unlink {
    const fs::path& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_at_end{socket_path};

  // 2. What was written before we listened, then a check that no stop slipped in between.
  Delivery delivery(consumer->callback);
  FrameReader backlog;
  const std::string early = take_backlog(root_, session->handle);
  // Released before the callbacks run, so that a slow callback does not keep others waiting for
  // the lock; providers that connect meanwhile wait in the listen queue.
  lock = UniqueFd();
  backlog.append(early);
  if (delivery.deliver(backlog) || !session_exists(root_, session->handle)) return 0;

  // 3. Live events until the session stops or the trace is closed.
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  // Each round rebuilds the list, as clients come and go: entry 0 is the wake-up, entry 1 the
  // listener, and client i sits at i + 2.
  for (;;) {
    fds.clear();
    fds.push_back({consumer->wake.get(), POLLIN, 0});
    fds.push_back({listener.get(), POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return win32_from_errno(errno);
    }
    // Looked at first, so a close wins over events that are ready at the same time.
    if (fds[0].revents) return etw::kErrorCancelled;
    bool stopped = false;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      const bool open = read_client(clients[i], true);
      // deliver() stands on the left so that it runs even after an earlier client brought the
      // stop; the other way round, this client's frames would be skipped.
      stopped = delivery.deliver(clients[i].reader) || stopped;
      // Marked here and erased after the loop, because removing it now would shift the later
      // clients away from their poll entries.
      if (!open) clients[i].fd = UniqueFd();
    }
    std::erase_if(clients, [](const Client& c) { return c.fd.get() < 0; });
    if (fds[1].revents & POLLIN) {
      // Accepted after the clients were read, so the new one needs no poll entry in this round;
      // others still queued make the next poll return at once.
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back(Client{.fd = UniqueFd(fd)});
    }
    if (stopped) {
      // What the providers wrote before the stop is still delivered, as the system flushes
      // a session's buffers when it stops: also from connections not accepted yet.
      for (int fd;
           (fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
        clients.push_back(Client{.fd = UniqueFd(fd)});
      for (auto& c : clients) {
        read_client(c, false);
        delivery.deliver(c.reader);
      }
      return 0;
    }
  }
}

// The adapter_context is the frame that Delivery put there, so this works while the callback runs.
// Exactly one descriptor is taken, the first property of that name wins, and `size` is set only
// when it is found.
std::uint32_t SimTracing::get_property_size(const EventRecord& event,
                                            std::span<const PropertyDataDescriptor> descriptors,
                                            std::uint32_t& size) {
  const auto* frame = static_cast<const FrameView*>(event.adapter_context);
  if (!frame || descriptors.size() != 1) return win32::kInvalidParameter;
  const std::string name = text::from_utf16_lossy(descriptors[0].property_name);
  for (const auto& [n, value] : frame->properties) {
    if (n != name) continue;
    size = static_cast<std::uint32_t>(value.size());
    return 0;
  }
  return etw::kErrorNotFound;
}

// Looks the property up as get_property_size does. A buffer that is too small gets nothing; in a
// larger one the bytes behind the value stay as they were.
std::uint32_t SimTracing::get_property(const EventRecord& event,
                                       std::span<const PropertyDataDescriptor> descriptors,
                                       std::span<std::uint8_t> buffer) {
  const auto* frame = static_cast<const FrameView*>(event.adapter_context);
  if (!frame || descriptors.size() != 1) return win32::kInvalidParameter;
  const std::string name = text::from_utf16_lossy(descriptors[0].property_name);
  for (const auto& [n, value] : frame->properties) {
    if (n != name) continue;
    if (buffer.size() < value.size()) return kErrorInsufficientBuffer;
    std::copy(value.begin(), value.end(), buffer.begin());
    return 0;
  }
  return etw::kErrorNotFound;
}

}  // namespace pivane::platform::sim
