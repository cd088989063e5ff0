// The enable request end to end on the sample PC's controller: the worker's ensure step with
// its progress, the outcomes it leaves, and what the UI thread does with each.
#include "app/host/enable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/core/settings.hpp"
#include "app/core/tests/controller_machine.hpp"
#include "platform/sim/sim_threads.hpp"

namespace pivane::host {
namespace {

// Counts the posts of one message and lets a test wait for them.
class WaitableNotifier final : public core::WindowNotifier {
 public:
  void notify() override {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  void wait_for(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

const std::vector<std::string_view> kEnablePushes = {"mode", "status", "rules", "activity"};

class Enable : public core::testing::ControllerMachine {
 protected:
  Enable() {
    monitor = std::make_shared<core::ServiceMonitor>(
        core::ServiceSteps{
            .query_service = [] { return core::ServiceRunState::Stopped; },
            .ensure_service_running = [this]() -> Result<> {
              ++ensured_with_progress;
              if (!install_refused) return {};
              return fail(
                  Error("the user declined elevation").context("could not install the service"));
            }},
        progress);
    app.app_mode = core::AppMode::Onboarding;
  }
  EnableReporting reporting() {
    return {
        .outcomes = outcomes, .finished = finished, .ensure_service_running = [this]() -> Result<> {
          ++ensured_directly;
          return {};
        }};
  }
  core::AppState state() { return core::load_app_state(app.state_files()); }
  bool start_with_windows_setting() {
    return core::load_settings(platform().files.operator*(), *platform().environment)
        .start_with_windows;
  }

  std::shared_ptr<WaitableNotifier> progress = std::make_shared<WaitableNotifier>();
  std::shared_ptr<WaitableNotifier> finished = std::make_shared<WaitableNotifier>();
  std::shared_ptr<EnableOutcomes> outcomes = std::make_shared<EnableOutcomes>();
  std::shared_ptr<core::ServiceMonitor> monitor;
  platform::sim::SimThreads threads;
  bool install_refused = false;
  int ensured_with_progress = 0;
  int ensured_directly = 0;
};

TEST_F(Enable, TwoEnablesThatFinishBeforeTheWindowLooksAreBothAnswered) {
  ASSERT_TRUE(start_enable(threads, {.id = 1, .start_with_windows = false, .monitor = monitor},
                           reporting()));
  finished->wait_for(1);
  ASSERT_TRUE(start_enable(threads, {.id = 2, .start_with_windows = false, .monitor = monitor},
                           reporting()));
  finished->wait_for(2);
  EXPECT_EQ(ensured_with_progress, 2);
  // Each ensure step shows its start and its end.
  EXPECT_EQ(progress->count(), 4);

  const auto done = finish_enables(app, *outcomes);
  EXPECT_EQ(done,
            (std::vector<FinishedEnable>{{R"({"id":1,"ok":true,"result":null})", kEnablePushes},
                                         {R"({"id":2,"ok":true,"result":null})", kEnablePushes}}));
  EXPECT_TRUE(finish_enables(app, *outcomes).empty());
}

TEST_F(Enable, ASuccessCompletesOnboardingAnswersTheOfferAndAppliesTheChoice) {
  enable_thread_main({.id = 7, .start_with_windows = false, .monitor = monitor}, reporting());
  ASSERT_EQ(finished->count(), 1);
  const auto done = finish_enables(app, *outcomes);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].reply, R"({"id":7,"ok":true,"result":null})");
  EXPECT_EQ(done[0].pushes, kEnablePushes);
  EXPECT_EQ(app.app_mode, core::AppMode::Ready);
  EXPECT_TRUE(state().onboarding_complete);
  EXPECT_TRUE(state().start_with_windows_offered);
  EXPECT_FALSE(start_with_windows_setting());
  EXPECT_FALSE(logged("Could not apply"));
}

TEST_F(Enable, AChoiceThatCannotBeAppliedIsAWarningAndTheReplyStillSucceeds) {
  // The test program is not installed on the machine, so it has no path to register.
  enable_thread_main({.id = 9, .start_with_windows = true, .monitor = monitor}, reporting());
  const auto done = finish_enables(app, *outcomes);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].reply, R"({"id":9,"ok":true,"result":null})");
  EXPECT_TRUE(start_with_windows_setting());
  EXPECT_TRUE(
      logged("WARN pivane::host::window: Could not apply the start-with-Windows choice: "
             "could not find Pivane's own path"));
}

TEST_F(Enable, AFailureAnswersWithTheWholeChainAndChangesNothing) {
  install_refused = true;
  enable_thread_main({.id = 8, .start_with_windows = true, .monitor = monitor}, reporting());
  const auto done = finish_enables(app, *outcomes);
  EXPECT_EQ(done, (std::vector<FinishedEnable>{
                      {R"({"id":8,"ok":false,)"
                       R"("error":"could not install the service: the user declined elevation"})",
                       {}}}));
  EXPECT_EQ(app.app_mode, core::AppMode::Onboarding);
  EXPECT_FALSE(state().onboarding_complete);
  EXPECT_FALSE(state().start_with_windows_offered);
  EXPECT_FALSE(start_with_windows_setting());
}

TEST_F(Enable, WithoutAControllerTheEnsureStepRunsWithoutProgress) {
  enable_thread_main({.id = 3, .start_with_windows = false}, reporting());
  EXPECT_EQ(ensured_directly, 1);
  EXPECT_EQ(ensured_with_progress, 0);
  EXPECT_EQ(progress->count(), 0);
  EXPECT_EQ(outcomes->take_all(),
            (std::vector<EnableOutcome>{{.id = 3, .start_with_windows = false}}));
}

}  // namespace
}  // namespace pivane::host
