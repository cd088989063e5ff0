// A browser process driven over its DevTools pipe: NUL-terminated JSON messages, commands
// with ids and their replies, and events, some of them for a session attached to a target.
// A reader thread takes every message off the pipe; replies go to the caller waiting for
// them, events into a queue the owner takes them from. Every wait has a deadline, and a
// browser that ends fails every wait at once with how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {

class DevToolsPipe {
 public:
  struct Event {
    std::string method;
    json::Json params;
    std::string session;         // empty for the browser's own events
    std::uint64_t reply_to = 0;  // the reply to a `call_async` command: the whole reply
  };

  // Starts `program` with the pipe on descriptors 3 (commands in) and 4 (messages out), in
  // its own process group, its standard error to `log_file`.
  [[nodiscard]] static Result<std::unique_ptr<DevToolsPipe>> start(
      const std::string& program, const std::vector<std::string>& args,
      const std::filesystem::path& log_file);
  // Asks the browser to close, then ends its process group if it has not gone in time.
  ~DevToolsPipe();
  // What the destructor does first: afterwards every wait fails at once, how it ended.
  void close();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends a command and waits for its reply: the result, or the protocol's error message.
  [[nodiscard]] Result<json::Json> call(std::string_view method,
                                        json::Json params = json::Json::object(),
                                        std::string_view session = {},
                                        std::chrono::milliseconds timeout = kCallTimeout);
  // The two halves of `call`, so a caller can have a few commands on their way at once: the
  // command's id once it is written, then its reply.
  [[nodiscard]] Result<std::uint64_t> start_call(std::string_view method, json::Json params,
                                                 std::string_view session = {});
  [[nodiscard]] Result<json::Json> finish_call(std::uint64_t id, std::string_view method,
                                               std::chrono::milliseconds timeout = kCallTimeout);
  // Sends a command whose reply is not waited for (a protocol error in it is dropped).
  [[nodiscard]] Result<> send(std::string_view method, json::Json params = json::Json::object(),
                              std::string_view session = {});

  // Sends a command whose reply arrives later as an event; returns the command's id.
  [[nodiscard]] Result<std::uint64_t> call_async(std::string_view method, json::Json params,
                                                 std::string_view session);

  // The next event, waiting up to `wait`; none when none came; an error once the browser
  // has ended and every event before that was taken.
  [[nodiscard]] Result<std::optional<Event>> next_event(std::chrono::milliseconds wait);
  void set_wake(std::function<void()> wake);

  pid_t pid() const { return pid_; }
  // How the browser ended, once it has.
  std::optional<std::string> ended() const;

  // The browser is a whole Chromium started for the window: on a loaded machine, with the
  // sanitizers, its first answers can take many times what WebView2's take.
  static constexpr std::chrono::milliseconds kCallTimeout{60000};

 private:
  DevToolsPipe(pid_t pid, UniqueFd socket);
  void read_loop();
  void on_message(std::string_view text);
  void mark_ended();
  // Writes a command under a new id, entered by `track` (under the state lock) before it goes,
  // so its reply cannot come first, and taken out by `untrack` when the write fails.
  template <class Track, class Untrack>
  [[nodiscard]] Result<std::uint64_t> write_tracked(std::string_view method, json::Json params,
                                                    std::string_view session, Track track,
                                                    Untrack untrack);
  [[nodiscard]] Result<> write_message(std::uint64_t id, std::string_view method, json::Json params,
                                       std::string_view session);

  pid_t pid_;
  UniqueFd socket_;
  std::mutex write_mutex_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;  // close() has ended the process group

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::optional<json::Json>> pending_;  // id -> reply once it came
  std::set<std::uint64_t> async_;                               // ids whose replies become events
  std::deque<Event> events_;
  std::optional<std::string> ended_;
  bool reaped_ = false;
  std::function<void()> wake_;
  std::thread reader_;
};

}  // namespace pivane::platform::sim
