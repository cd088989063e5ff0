// The reconnecting line reader behind the status and activity subscriptions: it opens the
// pipe, makes sure the server is the installed service, hands every line to its instance
// and, once the stream ends, tries again after the retry period, forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/pipe_client.hpp"
#include "platform/processes.hpp"

namespace pivane::core {

inline constexpr std::chrono::milliseconds kRetryPeriod{1500};
inline constexpr std::size_t kReadBufferBytes = 8192;

// The longest line accepted. The activity line is the longest the service writes: each
// element is a fixed part plus its texts, and the writer's fixed part with every number at
// its widest is 453 bytes for an entry and 513 for a record. The driver's flow event caps
// the program path at 260 bytes and the service name at 64, so a sighting at those widths
// (IPv6 texts for both addresses, a warning) writes 777 bytes, and its record 837. At the
// largest settings the 200,000 entries come to about 156 MB, and the records (200 per rule
// id) to about 17 MB for 100 rule ids with traffic: some 173 MB in all. The cap leaves room
// above that for escaped characters and the longer paths of reset connections, and still
// bounds what a runaway server can make the app hold.
inline constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;

// What a subscription reaches Windows through, and the app program whose folder holds the
// only service it believes.
struct PipePorts {
  platform::PipeClients& pipes;
  platform::Processes& processes;
  platform::Files& files;
  std::string app_program;  // the running app's Windows path
};

// Takes one line (valid UTF-8, without its line end); an error marks it malformed, and it
// is skipped with a warning while the connection stays open.
using LineHandler = std::function<Result<>(std::string_view line)>;

template <class Record>
using LineDecoder = std::function<Result<Record>(std::string_view line)>;

// A line handler that decodes each line as one record and passes it on.
template <class Record>
LineHandler decoding_lines(LineDecoder<Record> decode, std::function<void(Record)> handle) {
  return
      [decode = std::move(decode), handle = std::move(handle)](std::string_view line) -> Result<> {
        auto record = decode(line);
        if (!record) return fail(std::move(record.error()));
        handle(std::move(*record));
        return {};
      };
}

struct SubscriptionSpec {
  std::string pipe_path;  // "\\.\pipe\NAME"
  std::string label;      // names the stream in log lines
  LineHandler on_line;
  // After each failed open, refused server and closed stream; may be empty.
  std::function<void()> on_disconnect;
  std::chrono::milliseconds retry_period = kRetryPeriod;
  std::size_t max_line_bytes = kMaxLineBytes;
};

// One subscription loop on a thread of its own. The app detaches it and it runs until the
// process ends; a test stops it, which ends a blocked read by cancelling the pipe client
// and then joins the thread. The ports must outlive the loop.
class Subscription {
 public:
  Subscription(PipePorts ports, SubscriptionSpec spec);
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) = delete;
  ~Subscription();  // stops, unless detached

  void stop();
  void detach();

  struct Control;

 private:
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

// The app's form: starts the loop and lets it run on its own.
void spawn_subscription_thread(PipePorts ports, SubscriptionSpec spec);

}  // namespace pivane::core
