/*
 * Checks how the stored flags select the app mode and how the mode commands change it. A command
 * saves its flag to app-state.json and then sets app.app_mode; the tests compare that mode with
 * the file read back, also when saving fails.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/app.hpp"
#include "app/core/tests/controller_machine.hpp"

namespace pivane::core::testing {
namespace {

namespace fs = std::filesystem;

TEST(AppMode, TheStoredFlagsDecideTheMode) {
  struct Case {
    std::uint32_t terms;
    bool welcome_seen;
    bool onboarding_complete;
    AppMode mode;
  };
  // Terms below version 3 win over the other flags. After that, completed onboarding gives Ready
  // even if the welcome was never seen.
  const Case cases[] = {
      {0, false, false, AppMode::Terms},   {2, true, true, AppMode::Terms},
      {3, false, false, AppMode::Welcome}, {3, true, false, AppMode::Onboarding},
      {3, false, true, AppMode::Ready},    {4, true, true, AppMode::Ready},
  };
  for (const auto& c : cases) {
    AppState state;
    state.accepted_terms_version = c.terms;
    state.welcome_seen = c.welcome_seen;
    state.onboarding_complete = c.onboarding_complete;
    EXPECT_EQ(mode_of(state), c.mode) << c.terms << c.welcome_seen << c.onboarding_complete;
  }
  EXPECT_EQ(app_mode_wire_name(AppMode::Onboarding), "onboarding");
  EXPECT_EQ(app_mode_log_name(AppMode::Onboarding), "Onboarding");
  std::string out;
  append_mode_view(out, build_mode_view(AppMode::Ready));
  EXPECT_EQ(out, R"({"mode":"ready","message":null})");
}

class ModeCommands : public ControllerMachine {
 protected:
  // Reads the file again, so it shows what was saved and not what the app holds in memory.
  AppState stored() { return load_app_state(app.state_files()); }
  fs::path data() { return sim.c("ProgramData/Pivane"); }
};

TEST_F(ModeCommands, EachCommandStoresItsFlagAndRecomputesTheMode) {
  finish_welcome(app);
  EXPECT_EQ(app.app_mode, AppMode::Terms) << "the terms still come first";
  EXPECT_TRUE(stored().welcome_seen);
  accept_terms(app);
  EXPECT_EQ(app.app_mode, AppMode::Onboarding);
  EXPECT_EQ(stored().accepted_terms_version, 3u);
  complete_onboarding(app);
  EXPECT_EQ(app.app_mode, AppMode::Ready);
  EXPECT_TRUE(stored().onboarding_complete);
  EXPECT_TRUE(stored().welcome_seen);
  // Not refused in any mode.
  accept_terms(app);
  EXPECT_EQ(app.app_mode, AppMode::Ready);
}

TEST_F(ModeCommands, AFailedSaveIsLoggedAndTheModeChangesAllTheSame) {
  // A folder in the place of the temporary file makes the save fail.
  fs::create_directories(data() / "app-state.json.tmp");
  accept_terms(app);
  EXPECT_EQ(app.app_mode, AppMode::Welcome);
  finish_welcome(app);
  EXPECT_EQ(app.app_mode, AppMode::Terms) << "nothing was stored, so the terms come again";
  // By the table above, unaccepted terms would come first, yet this command has to end in Ready.
  complete_onboarding(app);
  EXPECT_EQ(app.app_mode, AppMode::Ready);
  // Only the fixed start is matched, as the reason for the failure follows it.
  for (const char* warning : {"WARN pivane::core::app: Failed to persist terms acceptance: ",
                              "WARN pivane::core::app: Failed to persist the welcome being seen: ",
                              "WARN pivane::core::app: Failed to persist onboarding completion: "})
    EXPECT_TRUE(logged(warning)) << warning;
  EXPECT_FALSE(fs::exists(data() / "app-state.json"));
}

}  // namespace
}  // namespace pivane::core::testing
