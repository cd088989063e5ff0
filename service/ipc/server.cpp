#include "service/ipc/server.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "service/ipc/security.hpp"
#include "service/runtime/interval.hpp"

namespace pivane::service::ipc {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "pivane_service::ipc::server";
// Each line starts in a buffer this size that grows as the document needs.
constexpr std::size_t kInitialLine = 128;

bool is_descriptor_code(platform::PipeCode code) {
  return (code >= platform::kErrorDescriptorFirst && code <= platform::kErrorDescriptorLast) ||
         code == win32::kInvalidParameter;
}

// One of the server's own instances; the count tells the server whether it still holds the
// name, and so whether its next instance must be a first one.
class CountedInstance final : public platform::PipeInstance {
 public:
  CountedInstance(std::unique_ptr<platform::PipeInstance> pipe,
                  std::shared_ptr<std::atomic<int>> live)
      : pipe_(std::move(pipe)), live_(std::move(live)) {
    ++*live_;
  }
  ~CountedInstance() override {
    pipe_.reset();
    --*live_;
  }
  asio::awaitable<platform::PipeResult<void>> wait_for_client() override {
    return pipe_->wait_for_client();
  }
  platform::PipeResult<std::uint32_t> client_process_id() override {
    return pipe_->client_process_id();
  }
  asio::awaitable<platform::PipeResult<std::size_t>> write(std::span<const char> bytes) override {
    return pipe_->write(bytes);
  }
  asio::awaitable<platform::PipeResult<void>> wait_for_disconnect() override {
    return pipe_->wait_for_disconnect();
  }
  void close() override { pipe_->close(); }

 private:
  std::unique_ptr<platform::PipeInstance> pipe_;
  std::shared_ptr<std::atomic<int>> live_;
};

void append_value(std::string& out, const StatusSnapshot& value) {
  append_status_snapshot(out, value);
}
void append_value(std::string& out, const ActivityView& value) { append_activity_view(out, value); }

// 1. The value is taken and marked seen in one step; the copy is serialised outside the
//    hub's lock and let go before the write, so a slow client never holds up the hub. The
//    line's buffer is the subscriber's own and kept from line to line: an activity line can
//    run to tens of megabytes, and faulting in a fresh buffer of that size for every change
//    costs more than writing it.
template <class Value>
void fill_line(typename runtime::LatestValue<Value>::Receiver& hub, std::string& line) {
  line.clear();
  line.reserve(kInitialLine);
  {
    const Value value = hub.borrow_and_update();
    append_value(line, value);
  }
  line += '\n';
}

// A buffer far larger than the lines it now carries is given back.
void trim_line_buffer(std::string& line) {
  constexpr std::size_t kSlack = std::size_t{1} << 20;
  if (line.capacity() > 2 * line.size() + kSlack) {
    line.clear();
    line.shrink_to_fit();
  }
}

template <class Value>
asio::awaitable<void> send_lines(std::unique_ptr<platform::PipeInstance> pipe,
                                 typename runtime::LatestValue<Value>::Receiver hub,
                                 StopReceiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  std::string line;
  for (;;) {
    // 1-2.
    fill_line<Value>(hub, line);
    auto written = co_await write_all(*pipe, line);
    if (!written) {
      log::debug(kLog, "Subscriber dropped: {}", written.error().message());
      break;
    }
    trim_line_buffer(line);
    // 3-5. A change of the signal that leaves it down goes on waiting.
    bool changed = false;
    while (!changed && !shutdown.borrow()) {
      auto woke = co_await (hub.changed() || shutdown.changed());
      changed = woke.index() == 0;
    }
    if (!changed) break;
  }
  pipe->close();
}

// 4.
void log_shutting_down(const PipeSettings& pipe) {
  log::debug(kLog, "IPC {} server shutting down", pipe.kind);
}

// 7.
asio::awaitable<void> start_subscriber(PipeKind kind, SharedServiceState& shared,
                                       std::unique_ptr<platform::PipeInstance> pipe,
                                       const StopReceiver& shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  auto guard = co_await shared.lock.read();
  if (kind == PipeKind::Status)
    asio::co_spawn(executor,
                   send_snapshots(std::move(pipe), shared.state.status_hub.subscribe(), shutdown),
                   asio::detached);
  else
    asio::co_spawn(executor,
                   send_snapshots(std::move(pipe), shared.state.activity_hub.subscribe(), shutdown),
                   asio::detached);
}

}  // namespace

const PipeSettings& settings_of(PipeKind kind) {
  return kind == PipeKind::Status ? kStatusPipe : kActivityPipe;
}

Result<std::unique_ptr<platform::PipeInstance>> create_pipe_instance(
    const asio::any_io_executor& executor, platform::Pipes& pipes, std::string_view name,
    std::uint32_t out_buffer_size, bool first) {
  platform::PipeInstanceSpec spec{
      .name = std::string(name),
      .open_mode = platform::kPipeAccessDuplex | platform::kFileFlagOverlapped |
                   (first ? platform::kFileFlagFirstPipeInstance : 0),
      .pipe_mode = platform::kPipeTypeByte,
      .max_instances = platform::kPipeUnlimitedInstances,
      .out_buffer_size = out_buffer_size,
      .in_buffer_size = kPipeInBufferSize,
      .default_timeout_ms = 0,
      .security_descriptor = std::string(kPipeSecurity),
  };
  auto instance = pipes.create_instance(executor, spec);
  if (instance) return std::move(*instance);
  // A descriptor that does not convert is the conversion's own error.
  Error e = Error::os(instance.error());
  if (is_descriptor_code(instance.error())) return fail(std::move(e));
  return fail(Error(fmt::format("Failed to create named pipe: {}", e.message())));
}

asio::awaitable<Result<>> write_all(platform::PipeInstance& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = co_await pipe.write(std::span<const char>(bytes.data(), bytes.size()));
    if (!n) co_return fail(Error::os(n.error()));
    if (*n == 0) co_return fail("failed to write whole buffer");
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  co_return Result<>{};
}

asio::awaitable<void> send_snapshots(std::unique_ptr<platform::PipeInstance> pipe,
                                     runtime::LatestValue<StatusSnapshot>::Receiver hub,
                                     StopReceiver shutdown) {
  return send_lines<StatusSnapshot>(std::move(pipe), std::move(hub), std::move(shutdown));
}

asio::awaitable<void> send_snapshots(std::unique_ptr<platform::PipeInstance> pipe,
                                     runtime::LatestValue<ActivityView>::Receiver hub,
                                     StopReceiver shutdown) {
  return send_lines<ActivityView>(std::move(pipe), std::move(hub), std::move(shutdown));
}

asio::awaitable<void> serve_pipe(PipeKind kind, std::shared_ptr<SharedServiceState> shared,
                                 StopReceiver shutdown, std::chrono::milliseconds retry_pause) {
  using namespace asio::experimental::awaitable_operators;
  const PipeSettings& pipe = settings_of(kind);
  platform::Platform& platform = shared->ports.platform;
  const auto executor = co_await asio::this_coro::executor;
  auto live = std::make_shared<std::atomic<int>>(0);
  // 1.
  log::debug(kLog, "Starting IPC {} server on {}", pipe.kind, pipe.name);
  for (;;) {
    // 2. A failure waits before the next try, never spinning; the shutdown ends the wait.
    auto created = create_pipe_instance(executor, *platform.pipes, pipe.name, pipe.out_buffer_size,
                                        live->load() == 0);
    if (!created) {
      log::error(kLog, "Failed to create {} pipe server: {}", pipe.kind, created.error().message());
      if (co_await runtime::sleep_or_stop(retry_pause, shutdown)) {
        log_shutting_down(pipe);
        co_return;
      }
      continue;
    }
    auto instance = std::make_unique<CountedInstance>(std::move(*created), live);
    // 3. A change of the signal that leaves it down goes on waiting for the same client.
    std::optional<platform::PipeResult<void>> connected;
    while (!connected && !shutdown.borrow()) {
      auto woke = co_await (instance->wait_for_client() || shutdown.changed());
      if (woke.index() == 0) connected = std::get<0>(std::move(woke));
    }
    // 4.
    if (!connected) {
      log_shutting_down(pipe);
      instance->close();
      co_return;
    }
    // 5.
    if (!*connected) {
      log::error(kLog, "Failed to accept {} connection: {}", pipe.kind,
                 Error::os(connected->error()).message());
      instance->close();
      continue;
    }
    // 6.
    if (auto verified = verify_pipe_client(*instance, platform); !verified) {
      log::warn(kLog, "Refused a {} connection from an unrecognised program: {}", pipe.kind,
                verified.error().message());
      instance->close();
      continue;
    }
    // 7. The lock's read side is held only to subscribe.
    log::debug(kLog, "{} subscriber connected", pipe.kind);
    co_await start_subscriber(kind, *shared, std::move(instance), shutdown);
  }
}

}  // namespace pivane::service::ipc
