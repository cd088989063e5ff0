#include "platform/sim/page_message_carrier.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::string_view kCarrierTarget = "pivane::platform::webview";
// Parts on their way at once: the next is written while the page takes the last, and a
// command of the poster's waits behind no more than these.
constexpr std::size_t kPartsInFlight = 2;

// Where the part that starts at `start` ends: at most `limit` bytes on, never inside a code
// point.
std::size_t part_end(std::string_view text, std::size_t start, std::size_t limit) {
  if (text.size() - start <= limit) return text.size();
  std::size_t end = start + limit;
  while (end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// What the page's answer to a part says went wrong; none when nothing did.
std::optional<std::string> part_fault(const json::Json& result) {
  auto details = result.find("exceptionDetails");
  if (details == result.end() || !details->is_object()) return std::nullopt;
  std::string text = details->value("text", std::string("an exception"));
  if (auto exception = details->find("exception");
      exception != details->end() && exception->is_object())
    text = exception->value("description", text);
  return text::escape_for_log(text::cut_outside_text(text));
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // a code point starts
    if (c >= 0xF0) ++units;           // one past the BMP takes two
  }
  return units;
}

PageMessageCarrier::PageMessageCarrier(DevToolsPipe& pipe, std::function<void()> idle)
    : pipe_(pipe), idle_(std::move(idle)) {
  thread_ = std::thread([this] { run(); });
}

PageMessageCarrier::~PageMessageCarrier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PageMessageCarrier::carry(std::string session, std::string text, bool checked,
                               std::function<void(std::string)> carried) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(
        {std::move(session), std::move(text), checked, next_number_++, std::move(carried)});
  }
  changed_.notify_all();
}

void PageMessageCarrier::forget(const std::string& session) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [&](const Message& m) { return m.session == session; });
}

bool PageMessageCarrier::carrying() const {
  std::lock_guard lock(mutex_);
  return busy_ || !waiting_.empty();
}

void PageMessageCarrier::run() {
  for (;;) {
    Message message;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      message = std::move(waiting_.front());
      waiting_.pop_front();
      busy_ = true;
    }
    deliver(message);
    if (message.carried) message.carried(std::move(message.text));
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      idle = waiting_.empty();
    }
    if (idle && idle_) idle_();
  }
}

void PageMessageCarrier::deliver(const Message& message) {
  const std::string_view text = message.text;
  if (!message.checked && !json::Json::accept(text)) {
    log::error(kCarrierTarget, "a message of {} bytes was not delivered: it is not JSON text",
               text.size());
    return;
  }
  std::deque<std::uint64_t> on_the_way;
  std::optional<std::string> fault;
  // Each answer is waited for in turn; after a fault the rest are only collected.
  auto finish_one = [&] {
    auto answer = pipe_.finish_call(on_the_way.front(), "Runtime.evaluate");
    on_the_way.pop_front();
    if (fault) return;
    if (!answer)
      fault = answer.error().chain();
    else
      fault = part_fault(*answer);
  };
  std::size_t start = 0;
  for (std::size_t index = 0; !fault; ++index) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    const std::size_t end = part_end(text, start, kPartBytes);
    const bool last = end == text.size();
    // A string literal the page's script engine reads, as JSON writes it: nothing is run.
    std::string expression =
        fmt::format("globalThis.__pivaneDeliver({},{},", message.number, index);
    json::append_quoted(expression, text.substr(start, end - start));
    expression += last ? ",true)" : ",false)";
    auto id = pipe_.start_call("Runtime.evaluate", {{"expression", std::move(expression)}},
                               message.session);
    if (!id) {
      fault = id.error().chain();
      break;
    }
    on_the_way.push_back(*id);
    if (on_the_way.size() >= kPartsInFlight) finish_one();
    if (last) break;
    start = end;
  }
  while (!on_the_way.empty()) finish_one();
  if (fault)
    log::error(kCarrierTarget, "a message of {} bytes did not reach the page: {}", text.size(),
               *fault);
}

}  // namespace pivane::platform::sim
