#include "service/ipc/pipe_records.hpp"

#include <algorithm>
#include <cstring>

namespace pivane::service::ipc {
namespace {

// The framing of the activity line; append_activity_view writes the same around the texts.
constexpr std::string_view kOpen = "{\"records\":[";
constexpr std::string_view kMiddle = "],\"entries\":[";
constexpr std::string_view kClose = "]}";
constexpr std::string_view kCloseLine = "]}\n";
constexpr std::string_view kSeparator = ",";
// Holds the longest framing with room to spare.
constexpr std::size_t kShortestStaging = 64;
// Each text is two loads away from the view (its string, then its bytes), each in an
// allocation of its own, so a copy that waits for memory at every text runs several times
// slower than one of the same bytes in one piece. The strings some texts ahead and the bytes
// of a nearer one are asked for early, so that memory serves several at once.
constexpr std::size_t kStringsAhead = 16;
constexpr std::size_t kBytesAhead = 8;
constexpr std::size_t kCacheLine = 64;

void joined(std::string& out, const std::vector<std::shared_ptr<const std::string>>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += kSeparator;
    out += *texts[i];
  }
}

template <class T, class Append>
std::vector<std::shared_ptr<const std::string>> texts_of(const std::vector<T>& items,
                                                         Append append) {
  std::vector<std::shared_ptr<const std::string>> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    std::string text;
    append(text, item);
    out.push_back(std::make_shared<const std::string>(std::move(text)));
  }
  return out;
}

}  // namespace

void append_activity_view(std::string& out, const ActivityView& v) {
  std::size_t size = 32 + v.records.size() + v.entries.size();
  for (const auto& t : v.records) size += t->size();
  for (const auto& t : v.entries) size += t->size();
  out.reserve(out.size() + size);
  out += kOpen;
  joined(out, v.records);
  out += kMiddle;
  joined(out, v.entries);
  out += kClose;
}

ActivityView view_of(const ActivitySnapshot& snapshot) {
  return {texts_of(snapshot.records, append_activity_record),
          texts_of(snapshot.entries, append_activity_entry)};
}

ActivityLineBatches::ActivityLineBatches(const ActivityView& view, LineBatching batching)
    : view_(view), batching_(batching) {
  // Every batch makes progress: the longest framing fits an empty staging area, a text that is
  // copied fits it too, and a batch has room for a run, a longer text and the run after it.
  batching_.staging = std::max(batching_.staging, kShortestStaging);
  batching_.copy_below = std::clamp<std::size_t>(batching_.copy_below, 1, batching_.staging);
  batching_.max_buffers = std::max<std::size_t>(batching_.max_buffers, 3);
  for (auto& staging : staging_)
    staging = std::make_unique_for_overwrite<char[]>(batching_.staging);
}

std::span<std::span<const char>> ActivityLineBatches::next() {
  auto& buffers = buffers_[turn_];
  char* const begin = staging_[turn_].get();
  turn_ = 1 - turn_;
  buffers.clear();
  char* const end = begin + batching_.staging;
  char* at = begin;
  char* run = at;  // where the copies not yet in a buffer begin
  const auto copy = [&](std::string_view text) {
    if (static_cast<std::size_t>(end - at) < text.size()) return false;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    return true;
  };
  const auto end_run = [&] {
    if (at != run) buffers.emplace_back(run, static_cast<std::size_t>(at - run));
    run = at;
  };
  bool full = false;
  while (!full && step_ != Step::Done) {
    switch (step_) {
      case Step::Open:
        full = !copy(kOpen);
        if (!full) step_ = Step::Records;
        break;
      case Step::Middle:
        full = !copy(kMiddle);
        if (!full) step_ = Step::Entries;
        break;
      case Step::Close:
        full = !copy(kCloseLine);
        if (!full) step_ = Step::Done;
        break;
      case Step::Records:
      case Step::Entries: {
        const auto& texts = step_ == Step::Records ? view_.records : view_.entries;
        // The loop is the line's hot path: its place lives in locals, and the separator is
        // one byte stored, not a copy.
        std::size_t i = index_;
        bool separated = separated_;
        for (; i < texts.size(); ++i) {
          // Written here, not in a function: the compiler finds a function that only asks
          // for memory has no effect and drops its call.
          if (i + kStringsAhead < texts.size()) __builtin_prefetch(texts[i + kStringsAhead].get());
          if (i + kBytesAhead < texts.size()) {
            const std::string& ahead = *texts[i + kBytesAhead];
            for (std::size_t offset = 0; offset < ahead.size(); offset += kCacheLine)
              __builtin_prefetch(ahead.data() + offset);
          }
          if (i > 0 && !separated) {
            if ((full = at == end)) break;
            *at++ = kSeparator.front();
            separated = true;
          }
          const std::string& text = *texts[i];
          if (text.size() < batching_.copy_below) {
            if ((full = !copy(text))) break;
          } else {
            if ((full = buffers.size() + 3 > batching_.max_buffers)) break;
            end_run();
            buffers.emplace_back(text.data(), text.size());
          }
          separated = false;
        }
        index_ = i;
        separated_ = separated;
        if (!full) {
          step_ = step_ == Step::Records ? Step::Middle : Step::Close;
          index_ = 0;
        }
        break;
      }
      case Step::Done:
        break;
    }
  }
  end_run();
  return buffers;
}

}  // namespace pivane::service::ipc

namespace pivane::service {

bool ActivityView::operator==(const ActivityView& other) const {
  const auto same = [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i] && *a[i] != *b[i]) return false;
    return true;
  };
  return same(records, other.records) && same(entries, other.entries);
}

bool same_view(const SharedActivityView& a, const SharedActivityView& b) {
  if (a == b) return true;
  const ActivityView none;
  return (a ? *a : none) == (b ? *b : none);
}

}  // namespace pivane::service
