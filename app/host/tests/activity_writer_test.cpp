// The activity push written on its worker, against the sample PC's controller: the texts it
// hands to the page outbox, their order, and the folding of inputs that wait.
#include "app/host/activity_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/command/page_envelopes.hpp"
#include "app/core/tests/controller_machine.hpp"

namespace pivane::host {
namespace {

using namespace std::chrono_literals;

// The page outbox's side: the texts in the order they came.
class Received {
 public:
  PageQueue queue() {
    return [this](std::string text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(std::move(text));
      changed_.notify_all();
    };
  }
  // Waits until `last` has come (a deadline for a loaded machine, not a measure).
  std::vector<std::string> until(const std::string& last) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] { return !texts_.empty() && texts_.back() == last; });
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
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

}  // namespace
}  // namespace pivane::host
