/*
 * Turns session records into JSON and back, names and cleans up the files of each session, decides
 * which events an enabled provider lets through, and encodes and decodes the frames sent between
 * processes. A sender appends frames to a string and passes it to send_all on a socket from
 * connect_trace_socket; a receiver appends bytes to a FrameReader and calls next until it returns
 * false. The session's lock file orders the work on its socket and backlog, so it is taken before
 * either is chosen or removed.
 */
#include "platform/sim/sim_trace_sessions.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/winpath.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/unix_socket.hpp"

namespace pivane::platform::sim {
namespace {

using json::Json;

// The width on the wire is that of T, so callers cast or name the type wherever the argument's own
// type would differ from the format.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // the sim runs little-endian, as the wire is
  out.append(bytes, sizeof(T));
}

void put_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads fixed-size fields off a frame body, failing once it runs short.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> body) : body_(body) {}
  // A failed read changes neither the value nor the position, so a chain of && stops cleanly at
  // the first missing field.
  template <class T>
  bool get(T& value) {
    if (body_.size() < sizeof(T)) return false;
    std::memcpy(&value, body_.data(), sizeof(T));
    body_ = body_.subspan(sizeof(T));
    return true;
  }
  // Hands out a view into the body without copying, so the result lasts as long as the bytes
  // beneath it.
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (body_.size() < n) return false;
    out = body_.first(n);
    body_ = body_.subspan(n);
    return true;
  }
  bool done() const { return body_.empty(); }

 private:
  std::span<const std::uint8_t> body_;
};

// A missing key counts as 0, while a key that is present but not readable as a number is an error
// that names it.
Result<std::uint64_t> number(const Json& object, std::string_view key) {
  const Json* v = json::find(object, key);
  if (!v) return std::uint64_t{0};
  auto n = json::as_u64(*v);
  if (!n) return fail(std::move(n.error()).context(std::string(key)));
  return n;
}

Result<EnabledProvider> provider_from_json(const Json& value) {
  EnabledProvider p;
  auto text = json::require(value, "guid");
  if (!text) return fail(std::move(text.error()));
  auto guid = (*text)->is_string() ? parse_guid((*text)->get<std::string>()) : std::nullopt;
  if (!guid) return fail("guid: not a GUID");
  p.provider = *guid;
  auto level = number(value, "level");
  auto any = number(value, "match_any");
  auto all = number(value, "match_all");
  if (!level || !any || !all) return fail("a provider's level or keywords are unreadable");
  p.level = static_cast<std::uint8_t>(*level);
  p.match_any = *any;
  p.match_all = *all;
  // No filter and an empty filter differ: without one every id passes, but an empty list with
  // filter_in true lets none through.
  if (const Json* ids = json::find(value, "event_ids"); ids && ids->is_object()) {
    EventIdFilter f;
    f.filter_in = ids->value("filter_in", true);
    for (const auto& id : ids->value("ids", Json::array()))
      if (id.is_number_unsigned()) f.ids.push_back(id.get<std::uint16_t>());
    p.event_ids = std::move(f);
  }
  return p;
}

Json provider_to_json(const EnabledProvider& p) {
  Json out = {{"guid", to_text(p.provider)},
              {"level", p.level},
              {"match_any", p.match_any},
              {"match_all", p.match_all}};
  // Written just when a filter exists, so reading the record back keeps the difference between no
  // filter and an empty one.
  if (p.event_ids)
    out["event_ids"] = {{"filter_in", p.event_ids->filter_in}, {"ids", p.event_ids->ids}};
  return out;
}

}  // namespace

std::filesystem::path trace_folder(const SimRoot& root) { return root.path() / "etw"; }
std::filesystem::path trace_sessions_file(const SimRoot& root) {
  return trace_folder(root) / "sessions.json";
}
std::filesystem::path trace_session_socket(const SimRoot& root, TraceHandle session) {
  return trace_folder(root) / fmt::format("session-{}.sock", session);
}
std::filesystem::path trace_session_backlog(const SimRoot& root, TraceHandle session) {
  return trace_folder(root) / fmt::format("session-{}.backlog", session);
}
std::filesystem::path trace_session_lock(const SimRoot& root, TraceHandle session) {
  return trace_folder(root) / fmt::format("session-{}.lock", session);
}

UniqueFd lock_trace_session(const SimRoot& root, TraceHandle session) {
  UniqueFd lock(
      ::open(trace_session_lock(root, session).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // A signal can interrupt the wait, hence the retry. The kernel releases the lock with the
  // descriptor, so a process that dies holding it does not block the others.
  if (lock.get() >= 0)
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  return lock;
}

namespace {

// The handle of a "session-<handle><suffix>" name.
std::optional<TraceHandle> session_file_handle(std::string_view name, std::string_view suffix) {
  constexpr std::string_view kPrefix = "session-";
  if (!name.starts_with(kPrefix) || !name.ends_with(suffix)) return std::nullopt;
  // The suffixes start with a dot and the prefix has none, so the two cannot overlap and the
  // length cannot wrap. "session-12.sock" has 15 characters, less 8 and 5, which leaves "12".
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size());
  TraceHandle handle = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), handle);
  // The number must fill the whole middle part: "12x" stops early and a value too large for a
  // handle reports an error, so such names are ignored.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
    return std::nullopt;
  return handle;
}

// Whether a consumer listens on the socket: a connection is refused only when none does. The
// probe does not wait, also for one whose queue is full.
bool consumer_listens(const std::filesystem::path& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const auto addr = unix_address(socket);
  if (fd.get() < 0 || !addr) return true;  // cannot tell: left alone
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    // Other errors, such as EAGAIN from a full queue, count as listening. The sweep deletes on
    // false, so doubt has to end in true.
    return errno != ECONNREFUSED && errno != ENOENT;
  }
  return true;
}

}  // namespace

void sweep_trace_files(const SimRoot& root, const std::vector<TraceSessionRecord>& sessions) {
  std::error_code ec;
  // Handles are gathered before any work starts, because taking a lock can create a file and the
  // sweep removes others, which would change the folder during the iteration. The set also merges
  // the up to three files of one session.
  std::set<TraceHandle> handles;
  for (const auto& entry : std::filesystem::directory_iterator(trace_folder(root), ec)) {
    const std::string name = entry.path().filename().string();
    for (std::string_view suffix : {".sock", ".backlog", ".lock"})
      if (auto handle = session_file_handle(name, suffix)) handles.insert(*handle);
  }
  for (const TraceHandle handle : handles) {
    const bool listed =
        std::any_of(sessions.begin(), sessions.end(),
                    [&](const TraceSessionRecord& s) { return s.handle == handle; });
    // A consumer binds and listens under the lock, so a socket found refusing here is not one
    // that is just starting.
    const UniqueFd lock = lock_trace_session(root, handle);
    const auto socket = trace_session_socket(root, handle);
    // Checking for the socket first matters because consumer_listens answers true when it cannot
    // tell, which would keep the files of a session that has no socket at all.
    const bool listening = std::filesystem::exists(std::filesystem::symlink_status(socket, ec)) &&
                           consumer_listens(socket);
    if (!listening) ::unlink(socket.c_str());
    // A listed session keeps its backlog for the next consumer even after its dead socket is
    // removed. An unlisted one keeps its files as long as somebody still listens.
    if (listed || listening) continue;
    ::unlink(trace_session_backlog(root, handle).c_str());
    ::unlink(trace_session_lock(root, handle).c_str());  // while held: nobody waits on it
  }
}

Json trace_session_to_json(const TraceSessionRecord& s) {
  Json providers = Json::array();
  for (const auto& p : s.providers) providers.push_back(provider_to_json(p));
  return {{"name", s.name},
          {"handle", s.handle},
          {"owner_pid", s.owner_pid},
          {"buffer_size", s.buffer_size},
          {"client_context", s.client_context},
          {"flags", s.flags},
          {"log_file_mode", s.log_file_mode},
          {"providers", std::move(providers)}};
}

Result<TraceSessionRecord> trace_session_from_json(const Json& value) {
  if (!value.is_object()) return fail("a session is not an object");
  TraceSessionRecord s;
  // The name is read first because it labels the errors of the fields after it.
  auto name = json::require(value, "name");
  if (!name) return fail(std::move(name.error()));
  auto text = json::as_string(**name);
  if (!text) return fail(std::move(text.error()).context("name"));
  s.name = std::move(*text);
  auto handle = number(value, "handle");
  auto owner = number(value, "owner_pid");
  auto buffer = number(value, "buffer_size");
  auto context = number(value, "client_context");
  auto flags = number(value, "flags");
  auto mode = number(value, "log_file_mode");
  for (auto* r : {&handle, &owner, &buffer, &context, &flags, &mode})
    if (!*r) return fail(std::move(r->error()).context(fmt::format("session {}", s.name)));
  s.handle = *handle;
  s.owner_pid = static_cast<std::uint32_t>(*owner);
  s.buffer_size = static_cast<std::uint32_t>(*buffer);
  s.client_context = static_cast<std::uint32_t>(*context);
  s.flags = static_cast<std::uint32_t>(*flags);
  s.log_file_mode = static_cast<std::uint32_t>(*mode);
  // A missing list, or one that is not an array, gives a session without providers, but a single
  // unreadable provider fails the whole record.
  if (const Json* list = json::find(value, "providers"); list && list->is_array()) {
    for (const auto& p : *list) {
      auto provider = provider_from_json(p);
      if (!provider)
        return fail(std::move(provider.error()).context(fmt::format("session {}", s.name)));
      s.providers.push_back(std::move(*provider));
    }
  }
  return s;
}

Result<std::vector<TraceSessionRecord>> read_trace_sessions(const SimRoot& root) {
  std::error_code ec;
  // No table yet means no sessions, which is not an error.
  if (!std::filesystem::exists(trace_sessions_file(root), ec))
    return std::vector<TraceSessionRecord>{};
  auto doc = LockedJsonFile(trace_sessions_file(root)).read();
  if (!doc) return fail(std::move(doc.error()));
  std::vector<TraceSessionRecord> out;
  if (const Json* list = json::find(*doc, "sessions"); list && list->is_array()) {
    for (const auto& item : *list) {
      auto s = trace_session_from_json(item);
      // One bad record fails the whole read. A shortened list would make sweep_trace_files take
      // the omitted sessions for gone and delete their backlogs.
      if (!s) return fail(std::move(s.error()).context(trace_sessions_file(root).string()));
      out.push_back(std::move(*s));
    }
  }
  return out;
}

std::optional<TraceSessionRecord> find_trace_session(
    const std::vector<TraceSessionRecord>& sessions, std::string_view name) {
  // The first match wins, and the caller gets a copy that does not depend on the vector's
  // lifetime.
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const TraceSessionRecord& s) {
    return winpath::iequals(s.name, name);
  });
  if (it == sessions.end()) return std::nullopt;
  return *it;
}

std::expected<UniqueFd, int> connect_trace_socket(const std::filesystem::path& socket) {
  // Unlike the probe in consumer_listens, this socket blocks, so connect may wait while the
  // listener's queue is full.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  const auto addr = unix_address(socket);
  if (!addr) return std::unexpected(ENAMETOOLONG);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    if (errno != EINTR) return std::unexpected(errno);
  return fd;
}

int send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The socket may accept fewer bytes than offered, so the view moves on by what was taken and
    // the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool provider_wants(const EnabledProvider& p, const EventHeader& h) {
  if (p.provider != h.provider) return false;
  // With level 3 enabled, events of levels 0 to 3 pass and level 4 is dropped.
  if (p.level != 0 && h.level > p.level) return false;
  // The event needs at least one bit of match_any and every bit of match_all. With masks 0x6 and
  // 0x2, keyword 0x3 passes both tests, while 0x4 passes the first and fails the second.
  if (h.keyword != 0) {
    if (p.match_any != 0 && (h.keyword & p.match_any) == 0) return false;
    if ((h.keyword & p.match_all) != p.match_all) return false;
  }
  if (p.event_ids) {
    const bool listed =
        std::find(p.event_ids->ids.begin(), p.event_ids->ids.end(), h.id) != p.event_ids->ids.end();
    // The event passes when the two agree: a listed id on an admitting filter, or an unlisted id
    // on a dropping one.
    if (listed != p.event_ids->filter_in) return false;
  }
  return true;
}

// Event body: provider (16, as in memory), id u16, version u8, level u8, keyword u64,
// process id u32, timestamp u64, payload (u32 length, bytes), property count u16, then each
// property: name (u16 length, UTF-8), value (u32 length, bytes).
void append_event_frame(std::string& out, const TraceEvent& e, const EventHeader* stamp) {
  // The string may already hold earlier frames, so the position of this one is remembered. An
  // offset stays valid when appending moves the storage, which a pointer would not.
  const std::size_t start = out.size();
  put<std::uint32_t>(out, 0);
  put(out, static_cast<std::uint8_t>(FrameKind::Event));
  put_bytes(out, to_bytes(e.header.provider));
  put(out, e.header.id);
  put(out, e.header.version);
  put(out, e.header.level);
  put(out, e.header.keyword);
  // Process id and time are filled in separately: an event with its own process id but time 0
  // keeps the id and takes the stamp's time.
  put(out, e.header.process_id || !stamp ? e.header.process_id : stamp->process_id);
  put(out, e.header.timestamp || !stamp ? e.header.timestamp : stamp->timestamp);
  put(out, static_cast<std::uint32_t>(e.payload.size()));
  put_bytes(out, e.payload);
  put(out, static_cast<std::uint16_t>(e.properties.size()));
  for (const auto& p : e.properties) {
    put(out, static_cast<std::uint16_t>(p.name.size()));
    out += p.name;
    put(out, static_cast<std::uint32_t>(p.value.size()));
    put_bytes(out, p.value);
  }
  // The length leaves out its own four bytes. An event without payload or properties gives 1 + 16
  // + 2 + 1 + 1 + 8 + 4 + 8 + 4 + 2 = 47, and the frame takes 51 bytes.
  const auto length = static_cast<std::uint32_t>(out.size() - start - sizeof(std::uint32_t));
  std::memcpy(out.data() + start, &length, sizeof length);
}

void append_stop_frame(std::string& out) {
  // The kind byte is all that follows, so the whole frame is five bytes.
  put<std::uint32_t>(out, 1);
  put(out, static_cast<std::uint8_t>(FrameKind::Stop));
}

Result<bool> FrameReader::next(FrameView& out) {
  const std::size_t left = buffer_.size() - taken_;
  std::uint32_t length = 0;
  if (left < sizeof length) return false;
  std::memcpy(&length, buffer_.data() + taken_, sizeof length);
  // Nothing is consumed until the frame is complete, so the caller can append more bytes and call
  // again. Subtracting from what is left, which is at least 4 here, avoids a sum that could wrap.
  if (left - sizeof length < length) return false;
  std::span<const std::uint8_t> body(
      reinterpret_cast<const std::uint8_t*>(buffer_.data() + taken_ + sizeof length), length);
  taken_ += sizeof length + length;

  Cursor c(body);
  std::uint8_t kind = 0;
  if (!c.get(kind)) return fail("an empty trace frame");
  // Clearing keeps the vector's capacity for the next event. The views stored below point into
  // buffer_, so they end with the next append() or compact().
  out.properties.clear();
  out.payload = {};
  // The header is not reset here, so after a stop frame it still holds the values of an earlier
  // event.
  if (kind == static_cast<std::uint8_t>(FrameKind::Stop)) {
    out.kind = FrameKind::Stop;
    return true;
  }
  if (kind != static_cast<std::uint8_t>(FrameKind::Event))
    return fail(fmt::format("a trace frame of unknown kind {}", kind));
  out.kind = FrameKind::Event;
  std::array<std::uint8_t, 16> guid{};
  std::span<const std::uint8_t> guid_bytes;
  std::uint32_t payload_size = 0;
  std::uint16_t count = 0;
  EventHeader& h = out.header;
  // The reads follow the order in which append_event_frame writes, so a change to one side must be
  // made to the other. payload_size has to be read before the take that uses it.
  bool ok = c.take(16, guid_bytes) && c.get(h.id) && c.get(h.version) && c.get(h.level) &&
            c.get(h.keyword) && c.get(h.process_id) && c.get(h.timestamp) && c.get(payload_size) &&
            c.take(payload_size, out.payload) && c.get(count);
  for (std::uint16_t i = 0; ok && i < count; ++i) {
    std::uint16_t name_size = 0;
    std::uint32_t value_size = 0;
    std::span<const std::uint8_t> name, value;
    ok = c.get(name_size) && c.take(name_size, name) && c.get(value_size) &&
         c.take(value_size, value);
    if (ok)
      out.properties.emplace_back(
          std::string_view(reinterpret_cast<const char*>(name.data()), name.size()), value);
  }
  // Bytes left over are refused like missing ones, so a body laid out differently is not half
  // understood. The fields were filled in place, so `out` holds a partial event after this failure
  // and must not be used.
  if (!ok || !c.done()) return fail("a truncated trace event frame");
  std::copy(guid_bytes.begin(), guid_bytes.end(), guid.begin());
  h.provider = from_bytes(guid);
  return true;
}

void FrameReader::compact() {
  // An incomplete frame at the end moves to the front and waits for its remaining bytes: with 120
  // bytes buffered and 100 taken, 20 stay and reading restarts at 0.
  buffer_.erase(0, taken_);
  taken_ = 0;
}

}  // namespace pivane::platform::sim
