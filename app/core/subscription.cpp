#include "app/core/subscription.hpp"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "app/core/panic.hpp"
#include "common/log.hpp"
#include "common/pipe_peer.hpp"
#include "common/text.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kSubscriptionTarget = "pivane::core::subscription";

}  // namespace

// What stop() reaches from another thread: the flag, the sleep between tries and the
// client a read may be blocked on.
struct Subscription::Control {
  std::mutex mutex;
  std::condition_variable woken;
  bool stopping = false;
  platform::PipeClient* client = nullptr;

  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  // False when the loop is to end instead.
  bool hold(platform::PipeClient* c) {
    std::lock_guard lock(mutex);
    client = stopping ? nullptr : c;
    return !stopping;
  }
  // False when stopped during the wait.
  bool sleep_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, period, [this] { return stopping; });
  }
  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    if (client) client->cancel();
    woken.notify_all();
  }
};

namespace {

using Control = Subscription::Control;

enum class StreamEnd { Closed, LineTooLong };

// Reads lines until the stream ends, a read fails or a line cannot be taken (not UTF-8, or
// longer than the bound). Lines are cut at line feeds out of one buffer; what was handed
// on is erased only before the next read, so a long line is never moved chunk by chunk. The
// last line of a stream that ends counts without its line feed.
StreamEnd read_lines(platform::PipeClient& client, const SubscriptionSpec& spec, Control& control) {
  std::string buffer;
  std::size_t start = 0;    // where the current line begins
  std::size_t scanned = 0;  // no line feed between start and this
  std::array<char, kReadBufferBytes> chunk;
  // False when the stream is to close after this line.
  const auto take = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) return false;
    if (auto taken = spec.on_line(line); !taken)
      log::warn(kSubscriptionTarget, "Ignoring malformed {} event: {}", spec.label,
                taken.error().message());
    return !control.stopped();
  };
  for (;;) {
    auto n = client.read(chunk);
    if (!n || *n == 0) {
      // The server closing its end is the stream's end; a cancelled read (a stop) is not.
      const bool ended = n || n.error() == platform::kErrorPipeBrokenPipe;
      if (ended && start < buffer.size()) (void)take(std::string_view(buffer).substr(start));
      return StreamEnd::Closed;
    }
    buffer.erase(0, start);
    scanned -= start;
    start = 0;
    buffer.append(chunk.data(), *n);
    for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos;) {
      std::string_view line(buffer.data() + start, nl - start);
      start = scanned = nl + 1;
      if (line.size() > spec.max_line_bytes) return StreamEnd::LineTooLong;
      if (!take(line)) return StreamEnd::Closed;
    }
    scanned = buffer.size();
    if (scanned - start > spec.max_line_bytes) return StreamEnd::LineTooLong;
  }
}

// One connection, from the open to the end of its stream.
void connect_once(const PipePorts& ports, const SubscriptionSpec& spec, Control& control) {
  auto pipe = ports.pipes.open(spec.pipe_path);
  if (!pipe) {
    log::debug(kSubscriptionTarget, "{} pipe unavailable: {}", spec.label,
               Error::os(pipe.error()).message());
    return;
  }
  platform::PipeClient& client = **pipe;
  if (!control.hold(&client)) return;
  struct Release {
    Control& control;
    ~Release() { control.hold(nullptr); }
  } release{control};
  // Another program may hold the name while the service is down; nothing it writes counts.
  if (auto verified =
          pipe_peer::verify_pipe_server(client, ports.processes, ports.files, ports.app_program);
      !verified) {
    log::warn(kSubscriptionTarget, "Refusing the {} pipe server: {}", spec.label,
              verified.error().chain());
    return;
  }
  log::info(kSubscriptionTarget, "Subscribed to {} stream", spec.label);
  if (read_lines(client, spec, control) == StreamEnd::LineTooLong)
    log::warn(kSubscriptionTarget, "A {} line is longer than {} bytes; closing the stream",
              spec.label, spec.max_line_bytes);
  log::info(kSubscriptionTarget, "{} stream closed", spec.label);
}

void run_subscription(const PipePorts& ports, const SubscriptionSpec& spec, Control& control) {
  while (!control.stopped()) {
    // A panic ends this connection only: the stream must keep coming, after the usual pause.
    if (!run_guarded([&] { connect_once(ports, spec, control); }))
      log::error(kSubscriptionTarget, "The {} stream panicked; reconnecting", spec.label);
    if (control.stopped()) return;
    if (spec.on_disconnect) (void)run_guarded(spec.on_disconnect);
    if (!control.sleep_for(spec.retry_period)) return;
  }
}

std::thread start_thread(PipePorts ports, SubscriptionSpec spec, std::shared_ptr<Control> control) {
  try {
    return std::thread([ports = std::move(ports), spec = std::move(spec),
                        control = std::move(control)] { run_subscription(ports, spec, *control); });
  } catch (const std::system_error&) {
    log::error(kSubscriptionTarget, "failed to spawn thread");
    std::terminate();
  }
}

}  // namespace

Subscription::Subscription(PipePorts ports, SubscriptionSpec spec)
    : control_(std::make_shared<Control>()),
      thread_(start_thread(std::move(ports), std::move(spec), control_)) {}

Subscription::~Subscription() { stop(); }

void Subscription::stop() {
  if (control_) control_->stop();
  if (thread_.joinable()) thread_.join();
}

void Subscription::detach() {
  if (thread_.joinable()) thread_.detach();
  control_.reset();  // the loop keeps its own; nobody stops it now
}

void spawn_subscription_thread(PipePorts ports, SubscriptionSpec spec) {
  Subscription(std::move(ports), std::move(spec)).detach();
}

}  // namespace pivane::core
