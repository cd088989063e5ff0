// The activity push written on its worker, against the sample PC's controller: the texts it
// hands to the page outbox, their order, and the folding of inputs that wait.
#include "app/host/activity_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "app/command/page_envelopes.hpp"
#include "app/core/tests/controller_machine.hpp"

namespace pivane::host {
namespace {

using namespace std::chrono_literals;

// The page outbox's side: the texts in the order they came, with their returns.
class Received {
 public:
  ReturningPageQueue queue() {
    return [this](std::string text, TextReturn give_back) {
      std::lock_guard lock(mutex_);
      texts_.push_back(std::move(text));
      returns_.push_back(std::move(give_back));
      changed_.notify_all();
    };
  }
  // Waits until `last` has come (a deadline for a loaded machine, not a measure).
  std::vector<std::string> until(const std::string& last) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] { return !texts_.empty() && texts_.back() == last; });
    return texts_;
  }
  // The text that came last, itself (not a copy, which would not keep its capacity), and
  // where it goes back.
  std::pair<std::string, TextReturn> take_last() {
    std::lock_guard lock(mutex_);
    return {std::exchange(texts_.back(), {}), returns_.back()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::vector<TextReturn> returns_;
};

class ActivityWriterTest : public core::testing::ControllerMachine {
 protected:
  // The snapshot in view with one record seen `count` times.
  core::ActivityInputs gather(std::uint32_t count) {
    records::ActivitySnapshot s;
    s.records.push_back({.key = {.rule_id = 1, .process = R"(C:\Tools\App.exe)", .protocol = "TCP"},
                         .count = count});
    app.activity_feed->set_latest(std::move(s));
    (void)app.activity_feed->take_changed_activity();
    return core::gather_activity_inputs(app);
  }
  std::string text_of(const core::ActivityInputs& inputs) {
    return command::build_written_push_text(command::kActivityChannel, [&](std::string& out) {
      core::append_activity_page(out, inputs, app.facts);
    });
  }
};

TEST_F(ActivityWriterTest, TheTextsComeInOrderAndTheNewestLast) {
  Received received;
  ActivityWriter writer(*platform().threads, app.facts, received.queue());
  std::vector<std::string> expected;
  for (std::uint32_t count = 1; count <= 30; ++count) {
    core::ActivityInputs inputs = gather(count);
    expected.push_back(text_of(inputs));
    writer.write(std::move(inputs));
  }
  const std::vector<std::string> texts = received.until(expected.back());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), expected.back());
  // Each text is one of the inputs' whole texts, later inputs after earlier ones; those that
  // waited behind a newer one are left out.
  std::size_t at = 0;
  for (const auto& text : texts) {
    while (at < expected.size() && expected[at] != text) ++at;
    ASSERT_LT(at, expected.size()) << text;
    ++at;
  }
  // Written again after it went idle, the writer starts once more.
  core::ActivityInputs again = gather(99);
  const std::string last = text_of(again);
  writer.write(std::move(again));
  EXPECT_EQ(received.until(last).back(), last);
}

// Once posted, a text comes back and the next one is written over it, in the memory it took,
// unless it is far larger than what it held or the window was hidden meanwhile.
TEST_F(ActivityWriterTest, TheNextTextIsWrittenOverOneThatCameBack) {
  struct Case {
    const char* name;
    std::size_t capacity;
    bool hidden;
    bool written_over;
  };
  const Case cases[] = {
      {"posted and given back", 512 * 1024, false, true},
      {"far larger than it holds", 8 * 1024 * 1024, false, false},
      {"the window hidden after", 512 * 1024, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    std::optional<ActivityWriter> writer;
    writer.emplace(*platform().threads, app.facts, received.queue());
    core::ActivityInputs first = gather(1);
    const std::string first_text = text_of(first);
    writer->write(std::move(first));
    ASSERT_EQ(received.until(first_text).back(), first_text);
    auto [posted, give_back] = received.take_last();
    ASSERT_TRUE(give_back);
    posted.reserve(c.capacity);
    const std::size_t capacity = posted.capacity();
    give_back(std::move(posted));
    if (c.hidden) writer->drop_spare();

    core::ActivityInputs second = gather(2);
    const std::string second_text = text_of(second);
    writer->write(std::move(second));
    ASSERT_EQ(received.until(second_text).back(), second_text);
    auto [again, give_again] = received.take_last();
    EXPECT_EQ(again, second_text);
    EXPECT_EQ(again.capacity() == capacity, c.written_over) << again.capacity();
    // A text that comes back after its writer is gone is let go.
    writer.reset();
    give_again(std::move(again));
  }
}

}  // namespace
}  // namespace pivane::host
