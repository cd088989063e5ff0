#include "platform/sim/sim_pipes.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/security_descriptor.hpp"
#include "common/winpath.hpp"
#include "platform/sim/unique_fd.hpp"
#include "platform/sim/unix_socket.hpp"

namespace pivane::platform::sim {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr PipeCode kErrorFileNameTooLong = 206;
constexpr PipeCode kErrorGenFailure = 31;  // a device attached to the system is not functioning
// How often a connected instance looks whether its client has hung up.
constexpr std::chrono::milliseconds kHangUpLook{100};
// A client is accepted only while the process has this many descriptors free: the accept
// takes two (the connection and its hang-up watch), and the rest of the process must never be
// left without one. Reading a file needs one, and the sanitizer build's type check opens a
// pipe, so at the last descriptor it takes any object for a bad one and ends the process.
constexpr int kDescriptorsKept = 8;
// The most buffers one vectored send takes.
constexpr std::size_t kMaxBuffers = IOV_MAX;

PipeCode code_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
      return kErrorPipeNotFound;  // no listener: no instance of the name
    case EAGAIN:
      return kErrorPipeBusy;
    case EPIPE:
    case ECONNRESET:
      return kErrorPipeNoData;
    case ENOTCONN:
      return kErrorPipeNotConnected;
    case ECANCELED:
      return kErrorOperationAborted;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    default:
      return win32_from_errno(err);
  }
}

// The sockets here fail only with the system's errno (nothing is ever read, so there is no
// end of file), told by the category's identity. Comparing with Asio's enumerations instead
// would make codes of its other categories, and the sanitizer's check of their first virtual
// call needs a pipe of its own: when descriptors have run out that check fails and aborts the
// sanitizer build on the first failed accept.
PipeCode code_of(const boost::system::error_code& ec) {
  if (&ec.category() != &boost::system::system_category()) return kErrorGenFailure;
  return code_of_errno(ec.value());
}

// Windows converts the text afresh for each instance; a text that does not convert is the
// conversion's error. Anyone may connect when the list lets a local user in at all.
PipeResult<mode_t> socket_mode_of(std::string_view sddl) {
  auto descriptor = security::parse_sddl(sddl);
  if (!descriptor)
    return std::unexpected(descriptor.error().os_code().value_or(win32::kInvalidParameter));
  if (!descriptor->dacl || descriptor->null_dacl) return 0666;
  for (const auto& ace : descriptor->dacl->aces) {
    const bool local_users = ace.sid == security::kAuthenticatedUsers || ace.sid == "S-1-1-0" ||
                             ace.sid == "S-1-5-32-545" || ace.sid == "S-1-5-4";
    if (ace.type == security::AceType::Allow && local_users && ace.mask != 0) return 0666;
  }
  return 0600;
}

// The bound socket of one pipe name and the lock that says it is alive. Instances of this
// process share it; its last one removes the socket file before the lock is let go, so a
// successor never has its fresh socket removed.
struct Listener {
  UniqueFd lock;
  UniqueFd socket;
  fs::path path;
  std::uint32_t max_instances = kPipeUnlimitedInstances;
  std::uint32_t instances = 0;  // under the registry's mutex
  ~Listener() {
    if (socket.get() >= 0) ::unlink(path.c_str());
  }
};

// The listeners of this process by socket path. An entry is only touched under the mutex,
// and a listener is destroyed under it too, so a name is never seen half gone.
struct ListenerRegistry {
  std::mutex mutex;
  std::map<fs::path, std::weak_ptr<Listener>> listeners;
};
ListenerRegistry& listener_registry() {
  static ListenerRegistry r;
  return r;
}

PipeResult<std::shared_ptr<Listener>> bind_listener(const fs::path& path,
                                                    const PipeInstanceSpec& spec, mode_t mode) {
  std::error_code ec;
  const fs::path locks = path.parent_path() / ".locks";
  fs::create_directories(locks, ec);
  if (ec) return std::unexpected(win32_from_errno(ec.value()));
  auto listener = std::make_shared<Listener>();
  listener->path = path;
  listener->max_instances = spec.max_instances;
  listener->lock =
      UniqueFd(::open((locks / path.filename()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (listener->lock.get() < 0) return std::unexpected(win32_from_errno(errno));
  (void)::fchmod(listener->lock.get(), 0666);
  if (::flock(listener->lock.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(errno == EWOULDBLOCK ? kErrorPipeAccessDenied : win32_from_errno(errno));
  // The socket listens under a name of its own before it is renamed into place, over any
  // file a server that died left there (the lock is ours): a client never finds a pipe that
  // refuses it.
  const fs::path bound = bound_socket_path(path);
  ::unlink(bound.c_str());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::unexpected(code_of_errno(errno));
  const auto address = unix_address(bound);
  if (!address) return std::unexpected(kErrorFileNameTooLong);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return std::unexpected(win32_from_errno(errno));
  if (::chmod(bound.c_str(), mode) != 0 || ::listen(socket.get(), SOMAXCONN) != 0 ||
      ::rename(bound.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(bound.c_str());
    return std::unexpected(win32_from_errno(err));
  }
  listener->socket = std::move(socket);
  return listener;
}

// Takes one instance of the name: a share of this process's listener, or a new one.
PipeResult<std::shared_ptr<Listener>> take_instance(const fs::path& path,
                                                    const PipeInstanceSpec& spec, mode_t mode) {
  auto& r = listener_registry();
  std::lock_guard lock(r.mutex);
  std::shared_ptr<Listener> listener;
  if (auto it = r.listeners.find(path); it != r.listeners.end()) listener = it->second.lock();
  if (listener) {
    if (spec.open_mode & kFileFlagFirstPipeInstance) return std::unexpected(kErrorPipeAccessDenied);
    if (listener->instances >= listener->max_instances) return std::unexpected(kErrorPipeBusy);
  } else {
    auto bound = bind_listener(path, spec, mode);
    if (!bound) return std::unexpected(bound.error());
    listener = std::move(*bound);
    r.listeners[path] = listener;
  }
  ++listener->instances;
  return listener;
}

void give_back_instance(std::shared_ptr<Listener>& listener) {
  auto& r = listener_registry();
  std::lock_guard lock(r.mutex);
  --listener->instances;
  const fs::path path = listener->path;
  listener.reset();
  if (auto it = r.listeners.find(path); it != r.listeners.end() && it->second.expired())
    r.listeners.erase(it);
}

// Whether the process has `kDescriptorsKept` descriptors free, found by taking them.
bool descriptors_to_spare(int any) {
  std::array<int, kDescriptorsKept> taken;
  taken.fill(-1);
  bool spare = true;
  for (int& t : taken)
    if ((t = ::fcntl(any, F_DUPFD_CLOEXEC, 0)) < 0) {
      spare = false;
      break;
    }
  for (int t : taken)
    if (t >= 0) ::close(t);
  return spare;
}

// The client end has closed (or the connection failed). A hang-up is told even while bytes
// the client wrote wait unread, which a read would have to take first.
bool hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return cred;
}

class SimPipeInstance final : public PipeInstance {
 public:
  SimPipeInstance(std::shared_ptr<Listener> listener, stream::acceptor acceptor,
                  const PipeInstanceSpec& spec)
      : listener_(std::move(listener)),
        acceptor_(std::move(acceptor)),
        out_buffer_(spec.out_buffer_size),
        in_buffer_(spec.in_buffer_size) {}
  ~SimPipeInstance() override { close(); }

  asio::awaitable<PipeResult<void>> wait_for_client() override {
    if (client_) co_return PipeResult<void>{};
    if (!acceptor_.is_open()) co_return std::unexpected(kErrorPipeNotConnected);
    // The accept waits for a client first, so that it can leave the client waiting (as at the
    // server's client bound) while descriptors are short. Another instance of the name may
    // take the client meanwhile, and then this one waits again.
    stream::socket socket(acceptor_.get_executor());
    for (;;) {
      auto [waited] = co_await acceptor_.async_wait(stream::acceptor::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
      if (waited) co_return std::unexpected(code_of(waited));
      if (!descriptors_to_spare(acceptor_.native_handle()))
        co_return std::unexpected(kErrorTooManyOpenFiles);
      boost::system::error_code ec;
      acceptor_.non_blocking(true, ec);
      if (!ec) acceptor_.accept(socket, ec);
      if (!ec) break;
      // EAGAIN: no client is waiting any more.
      if (const PipeCode code = code_of(ec); code != kErrorPipeBusy)
        co_return std::unexpected(code);
    }
    // The id is the kernel's record of who connected, never anything the client sends.
    auto cred = peer_credentials(socket.native_handle());
    if (!cred) co_return std::unexpected(code_of_errno(errno));
    // The hang-up watch has a descriptor of its own, so that waiting on it never touches a
    // write in progress on the connection.
    stream::socket watch(acceptor_.get_executor());
    const int watch_fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (watch_fd < 0) co_return std::unexpected(code_of_errno(errno));
    boost::system::error_code assigned;
    watch.assign(stream(), watch_fd, assigned);
    if (assigned) {
      ::close(watch_fd);
      co_return std::unexpected(code_of(assigned));
    }
    client_pid_ = static_cast<std::uint32_t>(cred->pid);
    // The output buffer bounds what a client that stops reading can hold up.
    const int out = static_cast<int>(out_buffer_), in = static_cast<int>(in_buffer_);
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &out, sizeof out);
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &in, sizeof in);
    client_.emplace(std::move(socket));
    watch_.emplace(std::move(watch));
    // A connected instance takes no further clients.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    co_return PipeResult<void>{};
  }

  PipeResult<std::uint32_t> client_process_id() override {
    if (!client_) return std::unexpected(kErrorPipeNotConnected);
    return client_pid_;
  }

  asio::awaitable<PipeResult<std::size_t>> write(std::span<const char> bytes) override {
    if (!client_) co_return std::unexpected(kErrorPipeNotConnected);
    auto [ec, n] = co_await client_->async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(code_of(ec));
    co_return n;
  }

  // A vectored send of at most the system's limit on buffers, taken without waiting where the
  // socket has room; only a full socket waits, until it has room again.
  asio::awaitable<PipeResult<std::size_t>> write_gather(
      std::span<const std::span<const char>> buffers) override {
    if (!client_) co_return std::unexpected(kErrorPipeNotConnected);
    vectors_.clear();
    for (const auto& buffer : buffers.first(std::min(buffers.size(), kMaxBuffers)))
      vectors_.push_back(iovec{const_cast<char*>(buffer.data()), buffer.size()});
    msghdr message{};
    message.msg_iov = vectors_.data();
    message.msg_iovlen = vectors_.size();
    for (;;) {
      const ssize_t n = ::sendmsg(client_->native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) co_return static_cast<std::size_t>(n);
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(code_of_errno(err));
      auto [ec] = co_await client_->async_wait(stream::socket::wait_write,
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(code_of(ec));
    }
  }

  // The hang-up is looked for on a short period rather than waited for: a reactor wait on
  // the socket misses a hang-up that came before it was queued, and a look from the queuing
  // thread could outlive the instance once the wait ends on another thread.
  asio::awaitable<PipeResult<void>> wait_for_disconnect() override {
    if (!watch_) co_return std::unexpected(kErrorPipeNotConnected);
    asio::steady_timer timer(watch_->get_executor());
    for (;;) {
      if (hung_up(watch_->native_handle())) co_return std::unexpected(kErrorPipeBrokenPipe);
      timer.expires_after(kHangUpLook);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(code_of(ec));
    }
  }

  // The socket's send queue holds what the client has not read yet (its count includes the
  // kernel's own overhead, but is 0 only once every byte is read); it is looked at on the same
  // short period as the hang-up.
  asio::awaitable<PipeResult<void>> wait_until_read() override {
    if (!watch_) co_return std::unexpected(kErrorPipeNotConnected);
    asio::steady_timer timer(watch_->get_executor());
    for (;;) {
      int unread = 0;
      if (::ioctl(watch_->native_handle(), SIOCOUTQ, &unread) != 0)
        co_return std::unexpected(code_of_errno(errno));
      if (unread == 0) co_return PipeResult<void>{};
      if (hung_up(watch_->native_handle())) co_return std::unexpected(kErrorPipeBrokenPipe);
      timer.expires_after(kHangUpLook);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(code_of(ec));
    }
  }

  // The instance goes back before the client is cut off: as the close of a last instance on
  // Windows, the name is gone by the time the client sees its pipe end.
  void close() override {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (watch_) {
      watch_->close(ignored);
      watch_.reset();
    }
    if (listener_) give_back_instance(listener_);
    if (client_) {
      client_->shutdown(stream::socket::shutdown_both, ignored);
      client_->close(ignored);
      client_.reset();
    }
  }

 private:
  std::shared_ptr<Listener> listener_;
  stream::acceptor acceptor_;
  std::optional<stream::socket> client_;
  // A second descriptor of the client's socket, looked at for its hang-up.
  std::optional<stream::socket> watch_;
  std::uint32_t client_pid_ = 0;
  // The buffers of the write in progress, kept for the next one (an instance writes one at a
  // time).
  std::vector<iovec> vectors_;
  std::uint32_t out_buffer_;
  std::uint32_t in_buffer_;
};

class SimPipeClient final : public PipeClient {
 public:
  SimPipeClient(UniqueFd fd, std::uint32_t server_pid)
      : fd_(std::move(fd)), server_pid_(server_pid) {}

  PipeResult<std::uint32_t> server_process_id() override { return server_pid_; }

  PipeResult<std::size_t> read(std::span<char> into) override {
    for (;;) {
      if (cancelled_) return std::unexpected(kErrorOperationAborted);
      const ssize_t n = ::read(fd_.get(), into.data(), into.size());
      if (cancelled_) return std::unexpected(kErrorOperationAborted);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(errno == ECONNRESET ? kErrorPipeBrokenPipe : code_of_errno(errno));
      if (n == 0 && !into.empty()) return std::unexpected(kErrorPipeBrokenPipe);
      return static_cast<std::size_t>(n);
    }
  }

  PipeResult<std::size_t> write(std::span<const char> bytes) override {
    for (;;) {
      if (cancelled_) return std::unexpected(kErrorOperationAborted);
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (cancelled_) return std::unexpected(kErrorOperationAborted);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(code_of_errno(errno));
      return static_cast<std::size_t>(n);
    }
  }

  // A shutdown wakes a read or send blocked on the socket; the descriptor stays open until
  // the destructor, so no other thread's call can meet a reused number.
  void cancel() override {
    cancelled_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  UniqueFd fd_;
  std::uint32_t server_pid_;
  std::atomic<bool> cancelled_ = false;
};

}  // namespace

fs::path bound_socket_path(const fs::path& socket_file) {
  return socket_file.parent_path() / ".locks" / (socket_file.filename().string() + ".bound");
}

PipeResult<fs::path> pipe_socket_path(const SimRoot& root, std::string_view name) {
  if (name.size() <= kPipePrefix.size() || !winpath::starts_with_ci(name, kPipePrefix))
    return std::unexpected(kErrorPipeInvalidName);
  const std::string_view rest = name.substr(kPipePrefix.size());
  // One plain name inside the pipes folder; a leading dot is kept for the folder's own use.
  if (rest.front() == '.' ||
      rest.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos)
    return std::unexpected(kErrorPipeInvalidName);
  fs::path path = root.pipes_folder() / winpath::to_lower(rest);
  if (!unix_address(bound_socket_path(path))) return std::unexpected(kErrorFileNameTooLong);
  return path;
}

PipeResult<std::unique_ptr<PipeInstance>> SimPipes::create_instance(
    const asio::any_io_executor& executor, const PipeInstanceSpec& spec) {
  auto path = pipe_socket_path(root_, spec.name);
  if (!path) return std::unexpected(path.error());
  if (spec.max_instances == 0 || spec.max_instances > kPipeUnlimitedInstances ||
      (spec.open_mode & kPipeAccessDuplex) == 0)
    return std::unexpected(win32::kInvalidParameter);
  auto mode = socket_mode_of(spec.security_descriptor);
  if (!mode) return std::unexpected(mode.error());
  auto listener = take_instance(*path, spec, *mode);
  if (!listener) return std::unexpected(listener.error());
  // Each instance accepts through its own descriptor of the shared socket, so instances on
  // different threads never share an I/O object.
  stream::acceptor acceptor(executor);
  const int fd = ::fcntl((*listener)->socket.get(), F_DUPFD_CLOEXEC, 0);
  boost::system::error_code ec;
  if (fd >= 0) acceptor.assign(stream(), fd, ec);
  if (fd < 0 || ec) {
    const PipeCode code = fd < 0 ? code_of_errno(errno) : code_of(ec);
    if (fd >= 0 && ec) ::close(fd);
    give_back_instance(*listener);
    return std::unexpected(code);
  }
  return std::make_unique<SimPipeInstance>(std::move(*listener), std::move(acceptor), spec);
}

PipeResult<std::unique_ptr<PipeClient>> SimPipes::open(std::string_view name) {
  auto path = pipe_socket_path(root_, name);
  if (!path) return std::unexpected(path.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(code_of_errno(errno));
  const auto address = unix_address(*path);
  if (!address) return std::unexpected(kErrorFileNameTooLong);
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(code_of_errno(errno));
  auto cred = peer_credentials(fd.get());
  if (!cred) return std::unexpected(win32_from_errno(errno));
  return std::make_unique<SimPipeClient>(std::move(fd), static_cast<std::uint32_t>(cred->pid));
}

}  // namespace pivane::platform::sim
