// The host's messages to the pages of one browser, carried off the thread that posts them. A
// DevTools message is at most 100 MiB (the browser drops its pipe, and with it every page,
// past that) and the browser takes it at tens of MB/s, so a large message would hold the
// poster for seconds or could not go at all. One thread carries the messages in the order
// they were posted, each in parts the page joins before it dispatches the whole message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sim/devtools_pipe.hpp"

namespace pivane::platform::sim {

// The part of a document's script that takes the parts: `__pivaneDeliver(message, index, part,
// last)`, with `dispatch(text)` called with the joined text of a whole message. A part that
// does not follow the one before it (a message cut short, or begun in an earlier document)
// is dropped with what was gathered of its message.
inline constexpr std::string_view kPartsScript = R"JS(let gathered = [], gathering = null;
  const deliver = (message, index, part, last) => {
    if (index === 0) {
      gathered = [];
      gathering = message;
    } else if (gathering !== message || gathered.length !== index) {
      gathered = [];
      gathering = null;
      return;
    }
    gathered.push(part);
    if (!last) return;
    const text = gathered.length === 1 ? gathered[0] : gathered.join("");
    gathered = [];
    gathering = null;
    dispatch(text);
  };)JS";

class PageMessageCarrier {
 public:
  // The longest text a page takes: the browser's script engine holds no longer string, in
  // UTF-16 code units.
  static constexpr std::size_t kLongestPageText = (std::size_t{1} << 29) - 24;
  // Bytes of the message's text in one part; a part is escaped twice on its way, so even a
  // text of quotation marks stays far below the browser's bound.
  static constexpr std::size_t kPartBytes = std::size_t{1} << 20;

  // `idle` is called (on the carrier's thread) whenever the last message waiting has gone.
  PageMessageCarrier(DevToolsPipe& pipe, std::function<void()> idle);
  // The pipe must have ended or be about to: a part on its way is waited for until it has.
  ~PageMessageCarrier();
  PageMessageCarrier(const PageMessageCarrier&) = delete;
  PageMessageCarrier& operator=(const PageMessageCarrier&) = delete;

  // A text up to this long is checked for JSON by its poster at once; a longer one here,
  // before any of it leaves, since checking it would hold the poster as long as sending it.
  static constexpr std::size_t kCheckedByPoster = std::size_t{256} << 10;

  // Queues the UTF-8 text for the page of `session`; a text not yet checked is checked for
  // JSON first, and one that is not is logged and left undelivered. `carried`, when given,
  // gets the text back on the carrier's thread once it has gone.
  void carry(std::string session, std::string text, bool checked,
             std::function<void(std::string)> carried = {});
  // Drops what still waits for the page of `session`.
  void forget(const std::string& session);
  // Whether a message is still on its way or waiting.
  bool carrying() const;

 private:
  struct Message {
    std::string session;
    std::string text;
    bool checked = false;
    std::uint64_t number = 0;
    std::function<void(std::string)> carried;
  };
  void run();
  void deliver(const Message& message);

  DevToolsPipe& pipe_;
  std::function<void()> idle_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> waiting_;
  bool busy_ = false;
  bool stopping_ = false;
  std::uint64_t next_number_ = 1;
  std::thread thread_;
};

// The number of UTF-16 code units of a UTF-8 text.
std::size_t utf16_length(std::string_view utf8);

}  // namespace pivane::platform::sim
