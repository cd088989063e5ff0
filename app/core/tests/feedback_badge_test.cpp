/*
 * Checks how long the feedback badge stays visible, what ends it, and how its state is kept in
 * app-state.json. Each test hands the code under test a StateFiles from `at`, which sets a movable
 * clock first, and then reads the saved state back through `load`. The stored state matters as
 * much as the answer, because the two weeks are counted from a saved stamp.
 */
#include "app/core/feedback_badge.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/rules/tests/store_fixture.hpp"

namespace pivane::core {
namespace {

// A clock at a given second since 1970.
class UnixClock final : public platform::Clock {
 public:
  std::int64_t seconds = 1'800'000'000;
  FileTime now() const override {
    // FileTime counts steps of 100 ns, so one second is 10,000,000 of them. The sum is signed,
    // which lets a negative `seconds` give a time before 1970.
    return static_cast<FileTime>(static_cast<std::int64_t>(kUnixEpochAs100ns) +
                                 seconds * 10'000'000);
  }
  CivilTime to_local(FileTime t) const override { return to_utc_civil(t); }
};

class FeedbackBadge : public rules::testing::RulesStoreTest {
 protected:
  StateFiles at(std::int64_t seconds) {
    unix_clock.seconds = seconds;
    return {files, env, unix_clock};
  }
  AppState load() { return load_app_state({files, env, clock}); }
  UnixClock unix_clock;
};

TEST_F(FeedbackBadge, ShowsForTwoWeeksFromTheFirstAsk) {
  const std::int64_t first = 1'800'000'000;
  EXPECT_TRUE(feedback_badge_visible(at(first)));
  EXPECT_EQ(load().feedback_badge, (BadgeState{static_cast<std::uint64_t>(first), false}));
  struct Case {
    std::int64_t at;
    bool visible;
  };
  // Two weeks are 14 * 86400 = 1209600 seconds, and the end is exclusive: the badge still shows
  // one second earlier. A clock set back before the stamp keeps the badge visible and leaves the
  // stamp alone.
  const Case cases[] = {{first + 1209599, true}, {first + 1209600, false}, {first - 5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(feedback_badge_visible(at(c.at)), c.visible);
    EXPECT_EQ(load().feedback_badge.first_shown,
              static_cast<std::uint64_t>(first));  // stamped once
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(FeedbackBadge, OpeningTheFormEndsItForGood) {
  mark_feedback_badge_opened(at(1'800'000'000));
  EXPECT_EQ(load().feedback_badge, (BadgeState{std::nullopt, true}));
  // Asking after the form was opened answers no and adds no stamp either.
  EXPECT_FALSE(feedback_badge_visible(at(1'800'000'000)));
  EXPECT_EQ(load().feedback_badge, (BadgeState{std::nullopt, true}));
  // A clock before 1970 stamps 0.
  std::filesystem::remove(data("app-state.json"));
  // With the file gone the opened mark is gone too, so this counts as a first ask.
  EXPECT_TRUE(feedback_badge_visible(at(-100)));
  EXPECT_EQ(load().feedback_badge.first_shown, 0u);
}

// The badge shares app-state.json with the other writers: neither loses the other's change.
TEST_F(FeedbackBadge, ChangesBesideAnotherWriterAreAllKept) {
  constexpr std::uint32_t kRounds = 150;
  // ASSERT_TRUE returns from the lambda alone, so a failed save ends this loop but not the test.
  std::thread selections([&] {
    for (std::uint32_t i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(persist_selection({files, env, clock}, AppSelection{.id = i}));
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(feedback_badge_visible(at(1'800'000'000)));
  mark_feedback_badge_opened(at(1'800'000'000));
  // Joined before loading, so that both writers' last changes are in the file.
  selections.join();
  const AppState state = load();
  EXPECT_EQ(state.feedback_badge, (BadgeState{1'800'000'000u, true}));
  EXPECT_EQ(state.selection, ShellSelection(AppSelection{.id = kRounds}));
}

TEST_F(FeedbackBadge, AFailedSaveIsLoggedAndAskedAgainLater) {
  // A directory in the temporary file's place makes the save fail, yet the badge still shows.
  std::filesystem::create_directories(data("app-state.json.tmp"));
  EXPECT_TRUE(feedback_badge_visible(at(1'800'000'000)));
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_TRUE(logs()[0].starts_with(
      "WARN pivane::core::feedback::badge: Couldn't save the feedback badge's state: "))
      << logs()[0];
  EXPECT_EQ(load().feedback_badge, BadgeState{});
}

}  // namespace
}  // namespace pivane::core
