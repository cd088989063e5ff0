/*
 * Runs a browser as a child process and exchanges NUL-terminated JSON with it over one socket
 * pair. Callers write under write_mutex_, which also guards the id counter; what the reader thread
 * learns (replies, events, the end) is kept under mutex_ and announced through changed_. Where
 * both locks are needed, write_mutex_ is taken first. A reply goes to its waiting caller, into the
 * event queue or nowhere, depending on whether its id is in pending_, async_ or neither. When the
 * pipe ends, the reader sets ended_ as its last change of state, and that releases the waits.
 */
#include "platform/sim/devtools_pipe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.hpp"

extern char** environ;

namespace pivane::platform::sim {
namespace {

constexpr std::string_view kDevtoolsPipeTarget = "pivane::platform::devtools";
// How long close() lets the browser leave by itself before its process group is killed.
constexpr std::chrono::milliseconds kCloseGrace{3000};

// Turns a raw waitpid status into the text that failed calls report: a browser killed by close()
// gives "the browser was ended by signal 9".
std::string exit_text(int status) {
  if (WIFEXITED(status))
    return fmt::format("the browser ended with exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return fmt::format("the browser was ended by signal {}", WTERMSIG(status));
  return "the browser ended";
}

// A copy of the descriptor numbered 10 or above, so that moving it to 3 or 4 in the child
// always clears its close-on-exec flag (a dup2 onto itself would keep it).
Result<UniqueFd> high_copy(int fd) {
  // The kernel takes the lowest free number from 10 up, so the child's opens of 0 to 2 and its
  // dup2 onto 3 cannot overwrite the copy before it is used.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (copy < 0) return fail(fmt::format("could not copy a descriptor: {}", std::strerror(errno)));
  return UniqueFd(copy);
}

}  // namespace

Result<std::unique_ptr<DevToolsPipe>> DevToolsPipe::start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::filesystem::path& log_file) {
  int pair[2];
  // A socket pair carries both directions, so one end can serve as both 3 and 4 in the child.
  // Close-on-exec keeps the parent's end out of the browser; if it were inherited, the browser
  // would hold its own pipe open.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(fmt::format("could not make the DevTools pipe: {}", std::strerror(errno)));
  UniqueFd ours(pair[0]);
  UniqueFd theirs_low(pair[1]);
  auto theirs = high_copy(theirs_low.get());
  if (!theirs) return fail(std::move(theirs.error()));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, theirs->get(), 3);
  posix_spawn_file_actions_adddup2(&actions, theirs->get(), 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group numbered like the child's own pid, which is what lets close() signal
  // the whole group with -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The browser gets default signal handling whatever this process set for itself.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The signal mask is inherited across a spawn, so without the empty one a signal blocked in the
  // calling thread would stay blocked in the browser.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (err != 0) return fail(fmt::format("could not start {}: {}", program, std::strerror(err)));
  log::debug(kDevtoolsPipeTarget, "started {} as process {}", program, pid);
  // On return theirs_low and theirs close the parent's copies of the child's end. Were one left
  // open, recv would not report the end of the pipe when the browser goes.
  return std::unique_ptr<DevToolsPipe>(new DevToolsPipe(pid, std::move(ours)));
}

DevToolsPipe::DevToolsPipe(pid_t pid, UniqueFd socket) : pid_(pid), socket_(std::move(socket)) {
  // Started in the body, once the other members are constructed, because read_loop uses them at
  // once.
  reader_ = std::thread([this] { read_loop(); });
}

// Asks first, waits up to the grace time, then kills the group and shuts the socket down to get
// the reader out of recv. The last wait has no deadline: it relies on that shutdown and on
// mark_ended giving up its polling after about a second. A later call finds ended_ set and closed_
// true, so it neither asks, waits nor kills again.
void DevToolsPipe::close() {
  if (!ended()) (void)send("Browser.close");
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kCloseGrace, [&] { return ended_.has_value(); });
  }
  // Whatever is left of the browser, helpers included, goes with its group.
  if (!std::exchange(closed_, true)) ::kill(-pid_, SIGKILL);
  ::shutdown(socket_.get(), SHUT_RDWR);
  // The reader sees the pipe end and fails every wait.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_.has_value(); });
}

DevToolsPipe::~DevToolsPipe() {
  close();
  // The reader uses the members, so it has to finish before they are destroyed.
  reader_.join();
  std::lock_guard lock(mutex_);
  // The reader stopped polling before the process could be collected. This wait blocks, but the
  // group has been sent SIGKILL by now; without it the child would remain a zombie.
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Messages do not line up with reads. If a chunk holds "a", NUL, "b", NUL, "c", then "a" and "b"
// are handled, start ends at 4, and erasing 4 bytes leaves "c" to be completed by the next read.
void DevToolsPipe::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1)
      on_message(std::string_view(buffer).substr(start, end - start));
    buffer.erase(0, start);
  }
  mark_ended();
}

void DevToolsPipe::mark_ended() {
  // The pipe closes as the browser goes; give it a moment to be reaped for its status.
  std::string how = "the browser closed its DevTools pipe";
  bool reaped = false;
  // Up to 100 looks 10 ms apart, about a second in all; after that the general text stands and the
  // destructor collects the process.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      how = exit_text(status);
      reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    ended_ = how;
    reaped_ = reaped;
    // Copied under the lock but called after it is released, so that the callback can take events
    // without deadlocking on mutex_.
    wake = wake_;
  }
  log::debug(kDevtoolsPipeTarget, "{}", how);
  changed_.notify_all();
  if (wake) wake();
}

void DevToolsPipe::on_message(std::string_view text) {
  json::Json message = json::Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    log::warn(kDevtoolsPipeTarget, "the browser sent a message that is not a JSON object");
    return;
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (auto id = message.find("id"); id != message.end() && id->is_number_unsigned()) {
      // The number is copied out because `id` points into the message, which is moved from below.
      const auto number = id->get<std::uint64_t>();
      if (auto it = pending_.find(number); it != pending_.end()) {
        it->second = std::move(message);
      } else if (async_.erase(number)) {
        // Read before the message is moved into the event. The event has an empty method and
        // carries the id in reply_to; ids start at 1, so 0 there means an ordinary event.
        std::string session = message.value("sessionId", std::string());
        events_.push_back(Event{{}, std::move(message), std::move(session), number});
        wake = wake_;
      }
    } else if (auto method = message.find("method");
               method != message.end() && method->is_string()) {
      Event e{method->get<std::string>(), message.value("params", json::Json::object()),
              message.value("sessionId", std::string())};
      events_.push_back(std::move(e));
      wake = wake_;
    }
  }
  // Threads wait on this one condition for different things (a reply, an event, the end), so
  // waking a single one could pick the wrong thread.
  changed_.notify_all();
  if (wake) wake();
}

// The caller holds write_mutex_: a long message may take several sends, and another writer's bytes
// between them would break both messages.
Result<> DevToolsPipe::write_message(std::uint64_t id, std::string_view method, json::Json params,
                                     std::string_view session) {
  json::Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  // Invalid UTF-8 is replaced instead of making dump throw. A NUL inside a string is escaped by
  // dump, so the byte appended next is the only terminator.
  std::string text = message.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  text.push_back('\0');
  std::string_view rest = text;
  while (!rest.empty()) {
    // With MSG_NOSIGNAL a closed pipe gives an error here instead of a SIGPIPE that could end this
    // process.
    ssize_t n = ::send(socket_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      // A browser that has gone is reported as such once its reader has seen it go.
      std::unique_lock lock(mutex_);
      // Two seconds leave room for the second or so mark_ended may spend polling for the exit
      // status.
      if (changed_.wait_for(lock, std::chrono::seconds(2), [&] { return ended_.has_value(); }))
        return fail(*ended_);
      return fail(fmt::format("could not write to the browser: {}", std::strerror(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<json::Json> DevToolsPipe::call(std::string_view method, json::Json params,
                                      std::string_view session, std::chrono::milliseconds timeout) {
  auto id = start_call(method, std::move(params), session);
  if (!id) return fail(std::move(id.error()));
  return finish_call(*id, method, timeout);
}

template <class Track, class Untrack>
Result<std::uint64_t> DevToolsPipe::write_tracked(std::string_view method, json::Json params,
                                                  std::string_view session, Track track,
                                                  Untrack untrack) {
  // Held from taking the id until the message is written, so commands go out whole and in the
  // order of their ids.
  std::lock_guard write_lock(write_mutex_);
  const std::uint64_t id = next_id_++;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return fail(*ended_);
    track(id);
  }
  if (auto written = write_message(id, method, std::move(params), session); !written) {
    std::lock_guard lock(mutex_);
    // No reply is expected for a failed write, so the entry would otherwise stay in the map or set
    // for good.
    untrack(id);
    return fail(std::move(written.error()));
  }
  return id;
}

Result<std::uint64_t> DevToolsPipe::start_call(std::string_view method, json::Json params,
                                               std::string_view session) {
  return write_tracked(
      method, std::move(params), session,
      [this](std::uint64_t id) { pending_.emplace(id, std::nullopt); },
      [this](std::uint64_t id) { pending_.erase(id); });
}

// Takes an id from start_call, once: the entry is removed whatever the outcome, so a reply after
// the timeout is dropped. A reply that came before this call is found at once, and one that
// arrived before the browser ended is still returned.
Result<json::Json> DevToolsPipe::finish_call(std::uint64_t id, std::string_view method,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return pending_[id].has_value() || ended_.has_value(); });
  // With no reply this yields a JSON null, which the object test below turns into the end text or
  // the timeout error.
  json::Json reply = std::move(pending_[id]).value_or(json::Json());
  pending_.erase(id);
  if (!reply.is_object()) {
    if (ended_) return fail(*ended_);
    return fail(fmt::format("the browser did not answer {} within {} ms", method, timeout.count()));
  }
  if (auto error = reply.find("error"); error != reply.end()) {
    std::string text = error->is_object() ? error->value("message", std::string("unknown error"))
                                          : "unknown error";
    return fail(fmt::format("{} failed: {}", method, text));
  }
  return reply.value("result", json::Json::object());
}

Result<> DevToolsPipe::send(std::string_view method, json::Json params, std::string_view session) {
  std::lock_guard write_lock(write_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (ended_) return fail(*ended_);
  }
  // Ids of replies nobody waits for find no pending entry and are dropped.
  return write_message(next_id_++, method, std::move(params), session);
}

// If the browser ends before replying, no event comes for this id; the owner learns of it from
// next_event's error.
Result<std::uint64_t> DevToolsPipe::call_async(std::string_view method, json::Json params,
                                               std::string_view session) {
  return write_tracked(
      method, std::move(params), session, [this](std::uint64_t id) { async_.insert(id); },
      [this](std::uint64_t id) { async_.erase(id); });
}

Result<std::optional<DevToolsPipe::Event>> DevToolsPipe::next_event(
    std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return !events_.empty() || ended_.has_value(); });
  // The queue is looked at before ended_, so events received before the end are still handed out,
  // one per call.
  if (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    return std::optional<Event>(std::move(e));
  }
  if (ended_) return fail(*ended_);
  return std::optional<Event>();
}

// The callback runs on the reader thread, after an event is queued and once at the end, but not
// for replies that finish_call waits for. As the reader calls a copy, a replaced callback may
// still run once after this returns.
void DevToolsPipe::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<std::string> DevToolsPipe::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace pivane::platform::sim
