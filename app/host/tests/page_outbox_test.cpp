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
  const auto post_all = [&](std::string t, const TextReturn&) { posted.push_back(std::move(t)); };
  post_queued_replies(*outbox, true, post_all);
  ASSERT_EQ(posted.size(), 200u);
  // Each worker's replies keep their order among the others'.
  std::vector<int> next(4, 0);
  for (const auto& t : posted) {
    const int n = std::stoi(t);
    EXPECT_EQ(n % 1000, next[n / 1000]++) << t;
  }
  EXPECT_TRUE(outbox->empty());
  post_queued_replies(*outbox, true, post_all);
  EXPECT_EQ(posted.size(), 200u);
}

TEST(PageOutbox, RepliesWaitWhileTheViewIsHiddenAndGoOutOnceItIsShown) {
  PageOutbox outbox;
  CountingNotifier wake;
  queue_page_message(outbox, wake, R"({"id":1,"ok":true,"result":null})");
  std::vector<std::string> posted;
  const auto post = [&](std::string t, const TextReturn&) { posted.push_back(std::move(t)); };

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

// A text queued with a return reaches the post itself, not a copy, with that return, so the
// view can give it back for its writer to write the next one in its memory; one without goes
// out as any reply does.
TEST(PageOutbox, APostedTextGoesWithItsReturn) {
  auto outbox = std::make_shared<PageOutbox>();
  auto wake = std::make_shared<CountingNotifier>();
  const ReturningPageQueue queue = returning_page_queue(outbox, wake);
  std::vector<std::string> returned;
  std::string big(64, 'x');
  const char* const memory = big.data();
  queue(std::move(big), [&](std::string t) { returned.push_back(std::move(t)); });
  queue_page_message(*outbox, *wake, R"({"id":1})");
  EXPECT_EQ(wake->count, 2);

  std::vector<std::string> posted;
  std::vector<const char*> posted_memory;
  std::vector<TextReturn> returns;
  const auto post = [&](std::string t, TextReturn back) {
    posted_memory.push_back(t.data());
    posted.push_back(std::move(t));
    returns.push_back(std::move(back));
  };
  post_queued_replies(*outbox, false, post);
  EXPECT_TRUE(posted.empty());
  post_queued_replies(*outbox, true, post);
  EXPECT_EQ(posted, (std::vector<std::string>{std::string(64, 'x'), R"({"id":1})"}));
  ASSERT_EQ(returns.size(), 2u);
  EXPECT_EQ(posted_memory[0], memory);
  EXPECT_FALSE(returns[1]);
  ASSERT_TRUE(returns[0]);
  EXPECT_TRUE(returned.empty());
  returns[0](std::move(posted[0]));
  EXPECT_EQ(returned, (std::vector<std::string>{std::string(64, 'x')}));
  EXPECT_EQ(returned[0].data(), memory);
  EXPECT_TRUE(outbox->empty());
}

}  // namespace
}  // namespace pivane::host
