#include "platform/win32/win32_pipes.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "common/winpath.hpp"
#include "platform/win32/win32_base.hpp"

// After <windows.h>, which the base header brings in.
#include <sddl.h>
#include <winternl.h>

namespace pivane::platform::w32 {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr std::string_view kLocalPipePrefix = "\\\\.\\pipe\\";
constexpr PipeCode kErrorGenFailure = 31;
// How often an instance whose client has left bytes unread looks whether the client has gone.
constexpr std::chrono::milliseconds kHangUpLook{100};
// The pipe state FilePipeLocalInformation gives once the client end has been closed.
constexpr ULONG kPipeClosingState = 4;

PipeCode code_of(const error_code& ec) {
  if (ec == asio::error::eof) return kErrorPipeBrokenPipe;
  if (ec.category() == boost::system::system_category()) return static_cast<PipeCode>(ec.value());
  return kErrorGenFailure;
}

DWORD clamp_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
}

// Frees what ConvertStringSecurityDescriptorToSecurityDescriptorW allocated.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// Cancels one overlapped operation when the coroutine awaiting it is cancelled. Asio clears
// the slot as the operation completes, so it never outlives its OVERLAPPED.
struct CancelOverlapped {
  HANDLE handle;
  OVERLAPPED* overlapped;
  void operator()(asio::cancellation_type type) const {
    constexpr auto kinds = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                           asio::cancellation_type::total;
    if ((type & kinds) != asio::cancellation_type::none) CancelIoEx(handle, overlapped);
  }
};

using Completion = std::tuple<error_code, std::size_t>;

// One overlapped call that asio has no operation for, completed through the handle's
// completion port. `start` makes the call and gives back the code it finished with when no
// completion will be queued for it, or nothing when one will (it is pending, or it succeeded
// at once).
template <class Start>
asio::awaitable<Completion> overlapped_call(asio::windows::stream_handle& handle, Start start) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
      [&handle, start](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::windows::overlapped_ptr op(handle.get_executor(), std::move(handler));
        const HANDLE native = handle.native_handle();
        if (const std::optional<DWORD> finished = start(native, op.get())) {
          op.complete(error_code(static_cast<int>(*finished), boost::system::system_category()), 0);
          return;
        }
        // The completion cannot run before release(), so the canceller is in place first.
        if (slot.is_connected()) slot.template emplace<CancelOverlapped>(native, op.get());
        op.release();
      },
      token);
}

// Whether the awaiting coroutine was cancelled as its last wait ended: its next co_await on an
// operation would throw, where the port answers 995. Taking the state is no operation, so it
// never throws.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

std::optional<DWORD> pending_or(BOOL done) {
  if (done) return std::nullopt;
  const DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) return std::nullopt;
  return error;
}

// One FlushFileBuffers on a thread of its own: the call waits until the client has read every
// byte in the pipe and has no overlapped form. The thread wakes the awaiting coroutine through
// `woken`, posted to its executor, once the call is over.
struct Flush {
  Flush(HANDLE pipe, const asio::any_io_executor& executor) : pipe(pipe), woken(executor) {}
  const HANDLE pipe;
  asio::steady_timer woken;
  std::mutex mutex;
  HANDLE thread = nullptr;
  bool stopping = false;  // under the mutex
  bool over = false;      // under the mutex
  DWORD error = ERROR_SUCCESS;

  static DWORD WINAPI run(void* context) {
    auto self = static_cast<std::shared_ptr<Flush>*>(context);
    std::shared_ptr<Flush> flush = std::move(*self);
    delete self;
    bool stopped;
    {
      std::lock_guard lock(flush->mutex);
      stopped = flush->stopping;
    }
    DWORD error = ERROR_OPERATION_ABORTED;
    if (!stopped) error = FlushFileBuffers(flush->pipe) ? ERROR_SUCCESS : GetLastError();
    {
      std::lock_guard lock(flush->mutex);
      flush->error = error;
      flush->over = true;
    }
    asio::post(flush->woken.get_executor(), [flush] { flush->woken.cancel(); });
    return 0;
  }
  // Ends the call and waits for its thread, which must be over before the pipe's handle
  // closes. A cancel that comes before the thread is in the call finds nothing to cancel, so
  // it is repeated until the thread has ended.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    while (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
      CancelSynchronousIo(thread);
      WaitForSingleObject(thread, 10);
    }
  }
  ~Flush() {
    if (thread) CloseHandle(thread);
  }
};

class Win32PipeInstance final : public PipeInstance {
 public:
  explicit Win32PipeInstance(asio::windows::stream_handle handle) : handle_(std::move(handle)) {}
  ~Win32PipeInstance() override { close(); }

  asio::awaitable<PipeResult<void>> wait_for_client() override {
    if (connected_) co_return PipeResult<void>{};
    if (!handle_.is_open()) co_return std::unexpected(kErrorPipeNotConnected);
    auto [ec, n] = co_await overlapped_call(handle_, [](HANDLE pipe, OVERLAPPED* overlapped) {
      const std::optional<DWORD> finished = pending_or(ConnectNamedPipe(pipe, overlapped));
      // A client that came between the instance's creation and this call is connected
      // already, and no completion is queued for it.
      if (finished == ERROR_PIPE_CONNECTED) return std::optional<DWORD>(ERROR_SUCCESS);
      return finished;
    });
    (void)n;
    if (ec) co_return std::unexpected(code_of(ec));
    connected_ = true;
    co_return PipeResult<void>{};
  }

  PipeResult<std::uint32_t> client_process_id() override {
    if (!connected_) return std::unexpected(kErrorPipeNotConnected);
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(handle_.native_handle(), &pid))
      return std::unexpected(static_cast<PipeCode>(GetLastError()));
    return static_cast<std::uint32_t>(pid);
  }

  asio::awaitable<PipeResult<std::size_t>> write(std::span<const char> bytes) override {
    if (!connected_) co_return std::unexpected(kErrorPipeNotConnected);
    auto [ec, n] = co_await handle_.async_write_some(
        asio::buffer(bytes.data(), clamp_size(bytes.size())), asio::as_tuple(asio::use_awaitable));
    co_return taken(ec, n);
  }

  asio::awaitable<PipeResult<std::size_t>> write_gather(
      std::span<const std::span<const char>> buffers) override {
    if (!connected_) co_return std::unexpected(kErrorPipeNotConnected);
    joined_.clear();
    for (const auto& buffer : buffers) {
      const std::size_t room = kPipeGatherBytes - joined_.size();
      if (room == 0) break;
      const std::size_t here = std::min(room, buffer.size());
      joined_.insert(joined_.end(), buffer.data(), buffer.data() + here);
    }
    auto [ec, n] = co_await handle_.async_write_some(asio::buffer(joined_),
                                                     asio::as_tuple(asio::use_awaitable));
    co_return taken(ec, n);
  }

  // A zero-byte read waits for the client without taking anything: it ends when the client
  // writes or goes. Once bytes wait unread it would end at once, so from then on the pipe's
  // state is looked at on a short period instead.
  asio::awaitable<PipeResult<void>> wait_for_disconnect() override {
    if (!connected_) co_return std::unexpected(kErrorPipeNotConnected);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (client_has_gone()) co_return std::unexpected(kErrorPipeBrokenPipe);
      if (cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(kErrorOperationAborted);
      auto [ec, n] = co_await overlapped_call(handle_, [](HANDLE pipe, OVERLAPPED* overlapped) {
        static char nothing;
        return pending_or(ReadFile(pipe, &nothing, 0, nullptr, overlapped));
      });
      (void)n;
      if (ec) co_return std::unexpected(code_of(ec));
      if (cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(kErrorOperationAborted);
      timer.expires_after(kHangUpLook);
      auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (waited) co_return std::unexpected(code_of(waited));
    }
  }

  // PeekNamedPipe and the pipe's local information tell only what waits inbound (the write
  // quota also drops while the client's read is pending), so the flush is the one call that
  // knows whether the client has read what it was sent.
  asio::awaitable<PipeResult<void>> wait_until_read() override {
    if (!connected_) co_return std::unexpected(kErrorPipeNotConnected);
    auto flush =
        std::make_shared<Flush>(handle_.native_handle(), co_await asio::this_coro::executor);
    flush->woken.expires_at(std::chrono::steady_clock::time_point::max());
    auto* context = new std::shared_ptr<Flush>(flush);
    flush->thread = CreateThread(nullptr, 0, &Flush::run, context, 0, nullptr);
    if (!flush->thread) {
      const DWORD error = GetLastError();
      delete context;
      co_return std::unexpected(static_cast<PipeCode>(error));
    }
    flushing_ = flush;
    (void)co_await flush->woken.async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken by the thread, or cancelled: either way the call is over once stop() returns.
    flush->stop();
    if (flushing_ == flush) flushing_.reset();
    if (flush->error != ERROR_SUCCESS)
      co_return std::unexpected(static_cast<PipeCode>(flush->error));
    co_return PipeResult<void>{};
  }

  // Closing the handle gives the instance back (the name goes with the last one) and ends
  // the client's stream after what it has not read yet; a disconnect would drop that.
  void close() override {
    if (flushing_) {
      flushing_->stop();
      flushing_.reset();
    }
    error_code ignored;
    handle_.close(ignored);
    connected_ = false;
  }

 private:
  // What the pipe took counts even when the write was cut short, so a failure always means
  // that nothing was taken.
  static PipeResult<std::size_t> taken(const error_code& ec, std::size_t n) {
    if (ec && n == 0) return std::unexpected(code_of(ec));
    return n;
  }

  bool client_has_gone() {
    IO_STATUS_BLOCK status{};
    FILE_PIPE_LOCAL_INFORMATION info{};
    const NTSTATUS queried = NtQueryInformationFile(handle_.native_handle(), &status, &info,
                                                    sizeof info, FilePipeLocalInformation);
    return queried >= 0 && info.NamedPipeState == kPipeClosingState;
  }

  asio::windows::stream_handle handle_;
  bool connected_ = false;
  // The flush of a wait until read that is under way, ended before the handle closes.
  std::shared_ptr<Flush> flushing_;
  // The bytes of the gathered write in progress, kept for the next one (an instance writes
  // one at a time).
  std::vector<char> joined_;
};

class Win32PipeClient final : public PipeClient {
 public:
  Win32PipeClient(UniqueHandle pipe, UniqueHandle cancelled, UniqueHandle read_done,
                  UniqueHandle write_done)
      : pipe_(std::move(pipe)),
        cancelled_event_(std::move(cancelled)),
        read_done_(std::move(read_done)),
        write_done_(std::move(write_done)) {}

  PipeResult<std::uint32_t> server_process_id() override {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe_.get(), &pid))
      return std::unexpected(static_cast<PipeCode>(GetLastError()));
    return static_cast<std::uint32_t>(pid);
  }

  PipeResult<std::size_t> read(std::span<char> into) override {
    return transfer(read_done_.get(), [&](OVERLAPPED* overlapped) {
      return ReadFile(pipe_.get(), into.data(), clamp_size(into.size()), nullptr, overlapped);
    });
  }

  PipeResult<std::size_t> write(std::span<const char> bytes) override {
    return transfer(write_done_.get(), [&](OVERLAPPED* overlapped) {
      return WriteFile(pipe_.get(), bytes.data(), clamp_size(bytes.size()), nullptr, overlapped);
    });
  }

  // The flag stops calls not yet made, the event ends a wait about to begin, and CancelIoEx
  // ends the I/O already pending.
  void cancel() override {
    cancelled_ = true;
    SetEvent(cancelled_event_.get());
    CancelIoEx(pipe_.get(), nullptr);
  }

 private:
  // One read or write, each direction with its own completion event so that a read and a
  // write on two threads never share one.
  template <class Start>
  PipeResult<std::size_t> transfer(HANDLE done, Start start) {
    if (cancelled_) return std::unexpected(kErrorOperationAborted);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done;
    if (!start(&overlapped)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return std::unexpected(static_cast<PipeCode>(error));
    }
    const HANDLE waits[] = {done, cancelled_event_.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
      CancelIoEx(pipe_.get(), &overlapped);
    // The I/O has to be over before its OVERLAPPED leaves the stack.
    DWORD n = 0;
    if (!GetOverlappedResult(pipe_.get(), &overlapped, &n, TRUE))
      return std::unexpected(static_cast<PipeCode>(GetLastError()));
    if (cancelled_) return std::unexpected(kErrorOperationAborted);
    return static_cast<std::size_t>(n);
  }

  UniqueHandle pipe_;
  UniqueHandle cancelled_event_;
  UniqueHandle read_done_;
  UniqueHandle write_done_;
  std::atomic<bool> cancelled_ = false;
};

HANDLE open_client_end(const std::wstring& name) {
  return CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                     nullptr);
}

}  // namespace

bool is_local_pipe_name(std::string_view name) {
  return name.size() > kLocalPipePrefix.size() && winpath::starts_with_ci(name, kLocalPipePrefix);
}

PipeResult<std::unique_ptr<PipeInstance>> Win32Pipes::create_instance(
    const asio::any_io_executor& executor, const PipeInstanceSpec& wanted) {
  if (!is_local_pipe_name(wanted.name)) return std::unexpected(kErrorPipeInvalidName);
  PSECURITY_DESCRIPTOR converted = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          wide(wanted.security_descriptor).c_str(), SDDL_REVISION_1, &converted, nullptr))
    return std::unexpected(static_cast<PipeCode>(GetLastError()));
  const std::unique_ptr<void, LocalFreer> descriptor(converted);
  SECURITY_ATTRIBUTES attributes{.nLength = sizeof attributes,
                                 .lpSecurityDescriptor = descriptor.get(),
                                 .bInheritHandle = FALSE};
  // Completions need an overlapped handle whatever the open mode says.
  UniqueHandle pipe(CreateNamedPipeW(
      wide(wanted.name).c_str(), wanted.open_mode | FILE_FLAG_OVERLAPPED,
      wanted.pipe_mode | PIPE_REJECT_REMOTE_CLIENTS, wanted.max_instances, wanted.out_buffer_size,
      wanted.in_buffer_size, wanted.default_timeout_ms, &attributes));
  if (!pipe) return std::unexpected(static_cast<PipeCode>(GetLastError()));
  asio::windows::stream_handle handle(executor);
  error_code ec;
  handle.assign(pipe.get(), ec);
  if (ec) return std::unexpected(code_of(ec));
  pipe.release();
  return std::make_unique<Win32PipeInstance>(std::move(handle));
}

PipeResult<std::unique_ptr<PipeClient>> Win32Pipes::open(std::string_view name) {
  if (!is_local_pipe_name(name)) return std::unexpected(kErrorPipeInvalidName);
  const std::wstring path = wide(name);
  UniqueHandle pipe(open_client_end(path));
  if (!pipe && GetLastError() == ERROR_PIPE_BUSY) {
    if (!WaitNamedPipeW(path.c_str(), NMPWAIT_USE_DEFAULT_WAIT)) {
      const DWORD error = GetLastError();
      return std::unexpected(error == ERROR_SEM_TIMEOUT ? kErrorPipeBusy
                                                        : static_cast<PipeCode>(error));
    }
    pipe.reset(open_client_end(path));
  }
  if (!pipe) return std::unexpected(static_cast<PipeCode>(GetLastError()));
  // Manual-reset events, as waits on overlapped results want.
  UniqueHandle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle read_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle write_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelled || !read_done || !write_done)
    return std::unexpected(static_cast<PipeCode>(GetLastError()));
  return std::make_unique<Win32PipeClient>(std::move(pipe), std::move(cancelled),
                                           std::move(read_done), std::move(write_done));
}

}  // namespace pivane::platform::w32
