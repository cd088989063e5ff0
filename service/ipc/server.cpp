#include "service/ipc/server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/log.hpp"
#include "service/ipc/security.hpp"
#include "service/repeated_failures.hpp"
#include "service/runtime/interval.hpp"
#include "service/runtime/strand.hpp"

namespace pivane::service::ipc {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kServerLog = "pivane_service::ipc::server";
// Each line starts in a buffer this size that grows as the document needs.
constexpr std::size_t kInitialLine = 128;
// The pause after the second failed accept in a row; each further one doubles it.
constexpr std::chrono::milliseconds kFirstAcceptPause{50};

bool is_descriptor_code(platform::PipeCode code) {
  return (code >= platform::kErrorDescriptorFirst && code <= platform::kErrorDescriptorLast) ||
         code == win32::kInvalidParameter;
}

// One of the server's own instances; the count tells the server whether it still holds the
// name (so whether its next instance must be a first one) and how many clients it serves.
using InstanceCount = runtime::LatestValue<std::size_t>;
class CountedInstance final : public platform::PipeInstance {
 public:
  CountedInstance(std::unique_ptr<platform::PipeInstance> pipe, std::shared_ptr<InstanceCount> live)
      : pipe_(std::move(pipe)), live_(std::move(live)) {
    live_->send_if_modified([](std::size_t& n) { return ++n, true; });
  }
  ~CountedInstance() override {
    pipe_.reset();
    live_->send_if_modified([](std::size_t& n) { return --n, true; });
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
  asio::awaitable<platform::PipeResult<std::size_t>> write_gather(
      std::span<const std::span<const char>> buffers) override {
    return pipe_->write_gather(buffers);
  }
  asio::awaitable<platform::PipeResult<void>> wait_for_disconnect() override {
    return pipe_->wait_for_disconnect();
  }
  asio::awaitable<platform::PipeResult<void>> wait_until_read() override {
    return pipe_->wait_until_read();
  }
  void close() override { pipe_->close(); }

 private:
  std::unique_ptr<platform::PipeInstance> pipe_;
  std::shared_ptr<InstanceCount> live_;
};

void append_value(std::string& out, const StatusSnapshot& value) {
  append_status_snapshot(out, value);
}

// The line of the hub's current value, made once per value and shared by the subscribers of
// one pipe. It lives while some subscriber writes it.
template <class Value>
class SharedLines {
 public:
  // 1. The value is taken and marked seen in one step; the copy is serialised outside the
  //    hub's lock, so a slow client never holds up the hub. The first subscriber to wake on a
  //    change makes the line while the others wait for it, rather than each making its own.
  std::shared_ptr<const std::string> line_of(typename runtime::LatestValue<Value>::Receiver& hub) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<const std::string> line = line_.lock();
    std::optional<Value> value;
    hub.look_and_update([&](const Value& current, std::uint64_t version) {
      if (line && version == version_) return;
      value.emplace(current);
      version_ = version;
    });
    if (!value) return line;
    auto fresh = std::make_shared<std::string>();
    fresh->reserve(kInitialLine);
    append_value(*fresh, *value);
    *fresh += '\n';
    line_ = fresh;
    return fresh;
  }

 private:
  std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::weak_ptr<const std::string> line_;
};

// The activity hub's view is its line already, shared by the subscribers as it is: its texts
// are made once and never change and the framing around them is fixed, so a line of tens of
// megabytes is never made whole; each subscriber writes it from the view, batch by batch.
class ViewLines {
 public:
  SharedActivityView line_of(runtime::LatestValue<SharedActivityView>::Receiver& hub) {
    SharedActivityView view = hub.borrow_and_update();
    return view ? view : empty_;
  }

 private:
  const SharedActivityView empty_ = std::make_shared<const ActivityView>();
};

asio::awaitable<Result<>> write_line(platform::PipeInstance& pipe,
                                     const std::shared_ptr<const std::string>& line) {
  return write_all(pipe, *line);
}
asio::awaitable<Result<>> write_line(platform::PipeInstance& pipe, const SharedActivityView& line) {
  return write_activity_line(pipe, *line);
}

// Completes once a value newer than the one `watch` has seen has waited `limit`.
template <class Value>
asio::awaitable<void> newer_value_waited(typename runtime::LatestValue<Value>::Receiver watch,
                                         std::chrono::milliseconds limit) {
  co_await watch.changed();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// Completes once the oldest line the client may not have read yet, handed to the pipe at
// `unread_since`, has waited `limit` unread. Once the client has read everything it clears the
// time and waits until the other waits end it.
asio::awaitable<void> unread_too_long(
    platform::PipeInstance& pipe,
    std::optional<std::chrono::steady_clock::time_point>& unread_since,
    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  if (unread_since) {
    timer.expires_at(*unread_since + limit);
    auto read = co_await (pipe.wait_until_read() || timer.async_wait(asio::use_awaitable));
    if (read.index() == 1) co_return;
    // A client that has gone, or a look that failed, is left to the wait for the departure.
    if (std::get<0>(read)) unread_since.reset();
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  co_await timer.async_wait(asio::use_awaitable);
}

std::string seconds_text(std::chrono::milliseconds period) {
  return fmt::format("{:g} s", static_cast<double>(period.count()) / 1000.0);
}

template <class Value, class Lines>
asio::awaitable<void> send_lines(std::unique_ptr<platform::PipeInstance> pipe,
                                 typename runtime::LatestValue<Value>::Receiver hub,
                                 StopReceiver shutdown, std::shared_ptr<Lines> lines,
                                 std::string_view kind, PipeLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  const std::chrono::milliseconds slow_client = limits.slow_client;
  // When the oldest line the client may not have read yet was handed to the pipe.
  std::optional<std::chrono::steady_clock::time_point> unread_since;
  for (;;) {
    // 2. A client that takes nothing while a newer value waits is dropped, so it pins this
    //    line for a bounded time; the others never wait for it.
    {
      const auto line = lines->line_of(hub);
      auto written =
          co_await (write_line(*pipe, line) || newer_value_waited<Value>(hub, slow_client));
      if (written.index() == 1) {
        log::warn(kServerLog,
                  "Dropped a {} client that stopped reading: it had not taken its line {} after "
                  "a newer value came",
                  kind, seconds_text(slow_client));
        break;
      }
      if (auto& result = std::get<0>(written); !result) {
        log::debug(kServerLog, "Subscriber dropped: {}", result.error().message());
        break;
      }
      if (!unread_since) unread_since = std::chrono::steady_clock::now();
    }
    // 3-5. A client that leaves ends its subscriber at once, which frees its instance. A
    //    change of the signal that leaves it down goes on waiting. A client that has not read
    //    its line within the limit is dropped even while nothing changes: a small line sits in
    //    the pipe unread, so clients that never read would otherwise hold every place.
    bool changed = false, behind = false;
    std::optional<platform::PipeCode> gone;
    while (!changed && !gone && !behind && !shutdown.borrow()) {
      auto woke = co_await (hub.changed() || shutdown.changed() || pipe->wait_for_disconnect() ||
                            unread_too_long(*pipe, unread_since, limits.unread_line));
      changed = woke.index() == 0;
      behind = woke.index() == 3;
      if (const auto* left = std::get_if<2>(&woke))
        gone = left->has_value() ? platform::kErrorPipeBrokenPipe : left->error();
    }
    if (behind) {
      log::warn(kServerLog,
                "Dropped a {} client that stopped reading: it had not read its line {} after it "
                "was sent",
                kind, seconds_text(limits.unread_line));
      break;
    }
    if (gone) {
      log::debug(kServerLog, "Subscriber dropped: {}", Error::os(*gone).message());
      break;
    }
    if (!changed) break;
  }
  pipe->close();
}

// 4.
void log_shutting_down(const PipeSettings& pipe) {
  log::debug(kServerLog, "IPC {} server shutting down", pipe.kind);
}

// The refusal lines of one server: the first few of a window are written, the rest counted
// and told in one line when the window ends, so that foreign clients cannot flood the log.
class Refusals {
 public:
  using Clock = std::chrono::steady_clock;
  Refusals(std::string_view kind, const PipeLimits& limits) : kind_(kind), limits_(limits) {}

  // Whether the line of a refusal now is to be written; one that is not is counted.
  bool take(Clock::time_point now) {
    if (!window_end_ || now >= *window_end_) {
      tell_held();
      window_end_ = now + limits_.refusal_window;
      shown_ = 0;
    }
    if (shown_ < limits_.refusals_shown) return ++shown_, true;
    ++held_;
    return false;
  }
  // When the refusals counted in this window are to be told; never when there are none.
  Clock::time_point due() const { return held_ > 0 ? *window_end_ : Clock::time_point::max(); }
  void tell_held() {
    if (held_ == 0) return;
    log::warn(kServerLog, "Refused {} more {} connections from unrecognised programs in {}", held_,
              kind_, seconds_text(limits_.refusal_window));
    held_ = 0;
  }

 private:
  std::string_view kind_;
  const PipeLimits& limits_;
  std::optional<Clock::time_point> window_end_;
  int shown_ = 0;
  long held_ = 0;
};

// With `max` clients the server takes no new one until one leaves: a new client waits to be
// accepted, and nothing the service holds grows with the clients that come. The live count
// holds the listening instance as well, so `max` of them leave room for one more client.
// False when the shutdown signal is raised first.
asio::awaitable<bool> wait_for_room(InstanceCount& live, std::size_t max, std::string_view kind,
                                    StopReceiver& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto count = live.subscribe();
  if (count.borrow() <= max) co_return true;
  log::warn(kServerLog,
            "The {} pipe serves {} clients, the most it takes: a new client waits until one leaves",
            kind, max);
  while (count.borrow() > max) {
    if (shutdown.borrow()) co_return false;
    co_await (count.changed() || shutdown.changed());
  }
  co_return !shutdown.borrow();
}

// 7. The hubs have locks of their own: a subscriber never waits on the state's lock, which
//    an apply holds for as long as it runs, so a new client gets the value current at once.
//    Each subscriber takes turns only with itself, never with the server or the others.
template <class Value, class Hub, class Lines>
asio::awaitable<void> start_subscriber(std::unique_ptr<platform::PipeInstance> pipe, const Hub& hub,
                                       std::shared_ptr<Lines> lines, std::string_view kind,
                                       const StopReceiver& shutdown, const PipeLimits& limits) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      runtime::new_strand(executor),
      send_lines<Value>(std::move(pipe), hub.subscribe(), shutdown, std::move(lines), kind, limits),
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

asio::awaitable<Result<>> write_activity_line(platform::PipeInstance& pipe,
                                              const ActivityView& view) {
  ActivityLineBatches line(view);
  std::span<std::span<const char>> batch = line.next(), coming;
  bool made_coming = false;
  while (!batch.empty()) {
    // Every buffer holds a byte, so a write that takes none is a failure.
    auto n = co_await pipe.write_gather(batch);
    if (!n) co_return fail(Error::os(n.error()));
    if (*n == 0) co_return fail("failed to write whole buffer");
    // The buffers written go; a buffer the write stopped inside keeps its rest for the next one.
    for (std::size_t left = *n; left > 0 && !batch.empty();) {
      const std::size_t here = std::min(left, batch.front().size());
      batch.front() = batch.front().subspan(here);
      left -= here;
      if (batch.front().empty()) batch = batch.subspan(1);
    }
    if (batch.empty()) {
      batch = made_coming ? coming : line.next();
      made_coming = false;
    } else if (!made_coming) {
      // The pipe took less than the batch, so it is full: the next batch is made while the
      // client takes what the pipe holds, rather than after the pipe has room again.
      coming = line.next();
      made_coming = true;
    }
  }
  co_return Result<>{};
}

asio::awaitable<void> send_snapshots(std::unique_ptr<platform::PipeInstance> pipe,
                                     runtime::LatestValue<StatusSnapshot>::Receiver hub,
                                     StopReceiver shutdown) {
  return send_lines<StatusSnapshot>(std::move(pipe), std::move(hub), std::move(shutdown),
                                    std::make_shared<SharedLines<StatusSnapshot>>(),
                                    kStatusPipe.kind, PipeLimits{});
}

asio::awaitable<void> send_snapshots(std::unique_ptr<platform::PipeInstance> pipe,
                                     runtime::LatestValue<SharedActivityView>::Receiver hub,
                                     StopReceiver shutdown) {
  return send_lines<SharedActivityView>(std::move(pipe), std::move(hub), std::move(shutdown),
                                        std::make_shared<ViewLines>(), kActivityPipe.kind,
                                        PipeLimits{});
}

asio::awaitable<void> serve_pipe(PipeKind kind, std::shared_ptr<SharedServiceState> shared,
                                 StopReceiver shutdown, std::chrono::milliseconds retry_pause,
                                 PipeLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  const PipeSettings& pipe = settings_of(kind);
  platform::Platform& platform = shared->ports.platform;
  const auto executor = co_await asio::this_coro::executor;
  auto live = std::make_shared<InstanceCount>(0);
  auto status_lines = std::make_shared<SharedLines<StatusSnapshot>>();
  auto activity_lines = std::make_shared<ViewLines>();
  Refusals refusals(pipe.kind, limits);
  // A name held by another program, or descriptors run out, fail every try the same way: each
  // kind of failure is written once, then counted.
  RepeatedFailures create_failures(log::Level::Error, kServerLog, *platform.steady_clock,
                                   limits.repeat_window);
  RepeatedFailures accept_failures(log::Level::Error, kServerLog, *platform.steady_clock,
                                   limits.repeat_window);
  std::chrono::milliseconds accept_pause{0};
  // 1.
  log::debug(kServerLog, "Starting IPC {} server on {}", pipe.kind, pipe.name);
  // The server always holds a listening instance, made before the one a client took is let
  // go, so the name never goes while the server runs: a client that connects meanwhile waits
  // for its turn and is never dropped.
  std::unique_ptr<CountedInstance> listening;
  auto make_listening = [&]() -> bool {
    auto created = create_pipe_instance(executor, *platform.pipes, pipe.name, pipe.out_buffer_size,
                                        live->borrow() == 0);
    if (!created) {
      create_failures.failed(
          fmt::format("Failed to create {} pipe server: {}", pipe.kind, created.error().message()));
      return false;
    }
    create_failures.succeeded();
    listening = std::make_unique<CountedInstance>(std::move(*created), live);
    return true;
  };
  auto end_serving = [&] {
    refusals.tell_held();
    create_failures.tell_held();
    accept_failures.tell_held();
    log_shutting_down(pipe);
    if (listening) listening->close();
  };
  for (;;) {
    // 2. A failure waits before the next try, never spinning; the shutdown ends the wait.
    if (!listening && !make_listening()) {
      if (co_await runtime::sleep_or_stop(retry_pause, shutdown)) {
        end_serving();
        co_return;
      }
      continue;
    }
    if (!co_await wait_for_room(*live, limits.max_clients, pipe.kind, shutdown)) {
      end_serving();
      co_return;
    }
    // 3. A change of the signal that leaves it down goes on waiting for the same client, and
    //    so does the end of a window whose held refusals or failures are told.
    std::optional<platform::PipeResult<void>> connected;
    while (!connected && !shutdown.borrow()) {
      asio::steady_timer window_end(
          executor, std::min({refusals.due(), create_failures.due(), accept_failures.due()}));
      auto woke = co_await (listening->wait_for_client() || shutdown.changed() ||
                            window_end.async_wait(asio::use_awaitable));
      if (woke.index() == 0) connected = std::get<0>(std::move(woke));
      if (woke.index() == 2) {
        if (std::chrono::steady_clock::now() >= refusals.due()) refusals.tell_held();
        create_failures.tell_due();
        accept_failures.tell_due();
      }
    }
    // 4.
    if (!connected) {
      end_serving();
      co_return;
    }
    std::unique_ptr<CountedInstance> instance = std::move(listening);
    (void)make_listening();
    // 5. Failures in a row wait before the next try, each pause twice the one before up to
    //    the retry pause, so an accept that keeps failing (descriptors run out) never spins.
    if (!*connected) {
      accept_failures.failed(fmt::format("Failed to accept {} connection: {}", pipe.kind,
                                         Error::os(connected->error()).message()));
      instance->close();
      instance.reset();
      if (accept_pause.count() > 0 && co_await runtime::sleep_or_stop(accept_pause, shutdown)) {
        end_serving();
        co_return;
      }
      accept_pause = std::min(std::max(2 * accept_pause, kFirstAcceptPause), retry_pause);
      continue;
    }
    accept_pause = std::chrono::milliseconds{0};
    accept_failures.succeeded();
    // 6. The line names who connected, as far as can be told.
    if (auto verified = verify_pipe_client(*instance, platform); !verified) {
      if (refusals.take(std::chrono::steady_clock::now()))
        log::warn(kServerLog, "Refused a {} connection from an unrecognised program: {} ({})",
                  pipe.kind, verified.error().message(), describe_pipe_client(*instance, platform));
      instance->close();
      continue;
    }
    // 7.
    log::debug(kServerLog, "{} subscriber connected", pipe.kind);
    if (kind == PipeKind::Status)
      co_await start_subscriber<StatusSnapshot>(std::move(instance), shared->state.status_hub,
                                                status_lines, pipe.kind, shutdown, limits);
    else
      co_await start_subscriber<SharedActivityView>(std::move(instance), shared->state.activity_hub,
                                                    activity_lines, pipe.kind, shutdown, limits);
  }
}

}  // namespace pivane::service::ipc
