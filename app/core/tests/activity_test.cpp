#include "app/core/activity.hpp"

#include <gtest/gtest.h>

#include "app/core/tests/link_fakes.hpp"

namespace pivane::core {
namespace {

records::ActivitySnapshot one_record(std::uint32_t count) {
  records::ActivitySnapshot s;
  s.records.push_back(
      {.key = {.rule_id = 1, .process = R"(C:\Tools\App.exe)", .protocol = "TCP"}, .count = count});
  return s;
}

TEST(ActivityFeed, OnlyASnapshotWithOtherContentsReachesTheView) {
  ActivityFeed feed;
  testing::CountingNotifier notifier;
  // Nothing before any line.
  EXPECT_EQ(feed.take_changed_activity(), nullptr);
  // An empty first line is no change either.
  handle_activity_line(feed, notifier, {});
  EXPECT_EQ(feed.take_changed_activity(), nullptr);

  handle_activity_line(feed, notifier, one_record(1));
  auto changed = feed.take_changed_activity();
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(*changed, one_record(1));
  EXPECT_EQ(feed.in_view(), changed);
  // Taken already: the same object is no change.
  EXPECT_EQ(feed.take_changed_activity(), nullptr);

  // The service sends an equal snapshot again: the view keeps the older object.
  handle_activity_line(feed, notifier, one_record(1));
  EXPECT_EQ(feed.take_changed_activity(), nullptr);
  EXPECT_EQ(feed.in_view(), changed);

  auto entries = one_record(1);
  entries.entries.push_back({.key = entries.records[0].key, .at = 5});
  for (const auto& next : {one_record(2), entries, records::ActivitySnapshot{}}) {
    handle_activity_line(feed, notifier, next);
    auto taken = feed.take_changed_activity();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, next);
    EXPECT_EQ(feed.in_view(), taken);
  }
  // Every good line notifies, equal ones too.
  EXPECT_EQ(notifier.posted, 6);
}

}  // namespace
}  // namespace pivane::core
