// What the app's probe programs share: one line per event on standard output, the log as
// such lines, and a message queue that plays the UI thread's window messages.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "app/core/window_notifier.hpp"
#include "common/log.hpp"

namespace pivane::core::testing {

// Whole lines, so the threads' lines never mix.
inline void print(const std::string& line) {
  static std::mutex print_mutex;
  std::lock_guard lock(print_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintingSink final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    print(fmt::format("log {} {}: {}", log::level_name(r.level), r.target, r.message));
  }
};

template <class Message>
class Messages {
 public:
  void post(Message message) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(message));
    posted_.notify_one();
  }
  Message take() {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [this] { return !queue_.empty(); });
    Message message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Message> queue_;
};

// Posts one window message number.
template <class Message>
class Poster final : public WindowNotifier {
 public:
  Poster(Messages<Message>& messages, int message) : messages_(messages), message_(message) {}
  void notify() override { messages_.post(Message(message_)); }

 private:
  Messages<Message>& messages_;
  int message_;
};

}  // namespace pivane::core::testing
