// The page outbox between the workers and the UI thread: every reply goes out once, in the
// order queued, and none is lost while the window is hidden.
#include "app/host/page_outbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pivane::host {
namespace {

class CountingNotifier final : public core::WindowNotifier {
 public:
  void notify() override { ++count; }
  std::atomic<int> count = 0;
};

TEST(PageOutbox, RepliesFromManyThreadsGoOutOnceEachInTheOrderQueued) {
  auto outbox = std::make_shared<PageOutbox>();
  auto wake = std::make_shared<CountingNotifier>();
  const PageQueue queue = page_queue(outbox, wake);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) queue(std::to_string(w * 1000 + i));
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(wake->count, 200);

  std::vector<std::string> posted;
  post_queued_replies(*outbox, true, [&](std::string t) { posted.push_back(std::move(t)); });
  ASSERT_EQ(posted.size(), 200u);
  // Each worker's replies keep their order among the others'.
  std::vector<int> next(4, 0);
  for (const auto& t : posted) {
    const int n = std::stoi(t);
    EXPECT_EQ(n % 1000, next[n / 1000]++) << t;
  }
  EXPECT_TRUE(outbox->empty());
  post_queued_replies(*outbox, true, [&](std::string t) { posted.push_back(std::move(t)); });
  EXPECT_EQ(posted.size(), 200u);
}

TEST(PageOutbox, RepliesWaitWhileTheViewIsHiddenAndGoOutOnceItIsShown) {
  PageOutbox outbox;
  CountingNotifier wake;
  queue_page_message(outbox, wake, R"({"id":1,"ok":true,"result":null})");
  std::vector<std::string> posted;
  const auto post = [&](std::string t) { posted.push_back(std::move(t)); };

  // Hidden: the wake-up finds the view suspended.
  post_queued_replies(outbox, false, post);
  queue_page_message(outbox, wake, R"({"error":"No update is being offered.","id":2,"ok":false})");
  post_queued_replies(outbox, false, post);
  EXPECT_TRUE(posted.empty());
  EXPECT_FALSE(outbox.empty());
  EXPECT_EQ(wake.count, 2);

  // Shown again.
  post_queued_replies(outbox, true, post);
  EXPECT_EQ(posted, (std::vector<std::string>{
                        R"({"id":1,"ok":true,"result":null})",
                        R"({"error":"No update is being offered.","id":2,"ok":false})"}));
  EXPECT_TRUE(outbox.empty());
}

// A text queued with a return goes back to it once posted, itself, so that its writer can
// write the next one in its memory; one without goes out as any reply does.
TEST(PageOutbox, APostedTextGoesBackToItsReturn) {
  auto outbox = std::make_shared<PageOutbox>();
  auto wake = std::make_shared<CountingNotifier>();
  const ReturningPageQueue queue = returning_page_queue(outbox, wake);
  std::vector<std::string> returned;
  std::string big(64, 'x');
  const char* const memory = big.data();
  const char* returned_memory = nullptr;
  queue(std::move(big), [&](std::string t) {
    returned_memory = t.data();
    returned.push_back(std::move(t));
  });
  queue_page_message(*outbox, *wake, R"({"id":1})");
  EXPECT_EQ(wake->count, 2);

  std::vector<std::string> posted;
  post_queued_replies(*outbox, false, [&](const std::string& t) { posted.push_back(t); });
  EXPECT_TRUE(returned.empty());
  post_queued_replies(*outbox, true, [&](const std::string& t) {
    // Given back only after it is posted.
    EXPECT_TRUE(returned.empty() || t == R"({"id":1})");
    posted.push_back(t);
  });
  EXPECT_EQ(posted, (std::vector<std::string>{std::string(64, 'x'), R"({"id":1})"}));
  EXPECT_EQ(returned, (std::vector<std::string>{std::string(64, 'x')}));
  EXPECT_EQ(returned_memory, memory);
  EXPECT_TRUE(outbox->empty());
}

}  // namespace
}  // namespace pivane::host
