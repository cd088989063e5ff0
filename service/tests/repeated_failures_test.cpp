/*
 * Checks how a run of equal failures is folded into log lines: the first is written at once,
 * repeats are held and counted, and the count is told later. A steady clock moved by hand sets the
 * time, so a minute passes without waiting. The table test plays steps against a fresh object and
 * compares the captured lines, while the second test reads due() between calls to see when a held
 * count must be told.
 */
#include "service/repeated_failures.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <vector>

#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/testing/manual_steady_clock.hpp"

namespace pivane::service {
namespace {

using namespace std::chrono_literals;

// One step of a failure's life: time passes, then one call.
enum class RepeatCall { Fail, Succeed, TellDue, TellHeld };
struct RepeatStep {
  // Counted from the step before, not from the start. Steps of 0, 1, 1 and 57 s end at 59 s, one
  // short of the window, so the count stays held; with 58 s they end at 60 s and it is told.
  std::chrono::milliseconds after;
  RepeatCall call;
  const char* message = "";
};

TEST(RepeatedFailures, RepeatsAreCountedAndToldOnceAWindow) {
  static constexpr const char* A = "Failed to create status pipe server: Access is denied.";
  static constexpr const char* B = "Failed to create status pipe server: Too many open files.";
  const auto a = [&](const char* times, const char* period) {
    return fmt::format("ERROR target: {} (repeated {} times in the last {} s)", A, times, period);
  };
  const std::string first_a = fmt::format("ERROR target: {}", A);
  const std::string first_b = fmt::format("ERROR target: {}", B);
  struct Case {
    const char* name;
    std::vector<RepeatStep> steps;
    std::vector<std::string> lines;
  };
  // A repeat past the window tells the count of those before it and is then held itself. With
  // failures 30 s apart, the one at 60 s tells 1 (from 30 s) and the one at 120 s tells 2 (from 60
  // and 90 s).
  const Case cases[] = {
      {"the first is written as it comes", {{0s, RepeatCall::Fail, A}}, {first_a}},
      {"repeats within the window are held",
       {{0s, RepeatCall::Fail, A},
        {1s, RepeatCall::Fail, A},
        {1s, RepeatCall::Fail, A},
        {57s, RepeatCall::TellDue}},
       {first_a}},
      {"the count is told once the window has passed",
       {{0s, RepeatCall::Fail, A},
        {1s, RepeatCall::Fail, A},
        {1s, RepeatCall::Fail, A},
        {58s, RepeatCall::TellDue}},
       {first_a, a("2", "60")}},
      {"a repeat after the window tells the count and is held itself",
       {{0s, RepeatCall::Fail, A},
        {1s, RepeatCall::Fail, A},
        {61s, RepeatCall::Fail, A},
        {30s, RepeatCall::TellHeld}},
       {first_a, a("1", "62"), a("1", "30")}},
      {"one count line a minute while it goes on",
       {{0s, RepeatCall::Fail, A},
        {30s, RepeatCall::Fail, A},
        {30s, RepeatCall::Fail, A},
        {30s, RepeatCall::Fail, A},
        {30s, RepeatCall::Fail, A},
        {30s, RepeatCall::Fail, A}},
       {first_a, a("1", "60"), a("2", "60")}},
      {"a window without repeats ends the run",
       {{0s, RepeatCall::Fail, A}, {60s, RepeatCall::TellDue}, {10s, RepeatCall::Fail, A}},
       {first_a, first_a}},
      {"a different failure tells the count and is written",
       {{0s, RepeatCall::Fail, A},
        {1s, RepeatCall::Fail, A},
        {500ms, RepeatCall::Fail, B},
        {1s, RepeatCall::Fail, A}},
       {first_a, a("1", "1.5"), first_b, first_a}},
      {"a success tells the count and resets",
       {{0s, RepeatCall::Fail, A},
        {2s, RepeatCall::Fail, A},
        {1s, RepeatCall::Succeed},
        {1s, RepeatCall::Fail, A}},
       {first_a, a("1", "3"), first_a}},
      {"a success with nothing held writes nothing",
       {{0s, RepeatCall::Succeed},
        {0s, RepeatCall::Fail, A},
        {1s, RepeatCall::Succeed},
        {1s, RepeatCall::TellHeld}},
       {first_a}},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<rules::testing::LogCapture>();
    log::install(capture, log::Filter(log::Level::Info));
    platform::sim::testing::ManualSteadyClock clock;
    // No window is given, so the cases rest on the default, which they take to be 60 s.
    RepeatedFailures failures(log::Level::Error, "target", clock);
    for (const auto& step : c.steps) {
      clock.advance(step.after);
      switch (step.call) {
        case RepeatCall::Fail:
          failures.failed(step.message);
          break;
        case RepeatCall::Succeed:
          failures.succeeded();
          break;
        case RepeatCall::TellDue:
          failures.tell_due();
          break;
        case RepeatCall::TellHeld:
          failures.tell_held();
          break;
      }
    }
    // The installed log is global, so the capture is removed before the next case installs its
    // own.
    log::uninstall();
    EXPECT_EQ(capture->lines(), c.lines) << c.name;
  }
}

TEST(RepeatedFailures, TheCountIsDueAWindowAfterTheLineBefore) {
  platform::sim::testing::ManualSteadyClock clock;
  RepeatedFailures failures(log::Level::Error, "target", clock, 10s);
  EXPECT_EQ(failures.due(), RepeatedFailures::time_point::max());
  const auto start = clock.now();
  failures.failed("x");
  EXPECT_EQ(failures.due(), RepeatedFailures::time_point::max()) << "nothing held";
  clock.advance(3s);
  failures.failed("x");
  // The window runs from the line written at 0 s, not from the repeat at 3 s.
  EXPECT_EQ(failures.due(), start + 10s);
  clock.advance(8s);
  failures.tell_due();
  EXPECT_EQ(failures.due(), RepeatedFailures::time_point::max()) << "told";
  failures.failed("x");
  // The count was told at 11 s, a second late, and that line opens the new window: 11 + 10 = 21 s,
  // not 20.
  EXPECT_EQ(failures.due(), start + 21s);
}

}  // namespace
}  // namespace pivane::service
