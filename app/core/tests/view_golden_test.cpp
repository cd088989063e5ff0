// The whole rules page, activity table and status banner of the one rich picture, byte for
// byte against hand-checked files: the writers' compact form is what the page reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/core/tests/controller_machine.hpp"
#include "app/core/tests/golden.hpp"
#include "app/core/tests/view_fixture.hpp"
#include "app/core/view_model/activity_view.hpp"
#include "app/core/view_model/rules_view.hpp"
#include "app/core/view_model/status_view.hpp"
#include "common/overloaded.hpp"

namespace pivane::core::testing {
namespace {

// A controller filled with the fixture at a stopped time, plus a service monitor whose answers the
// test chooses through `run_state`.
class ViewGolden : public ControllerMachine {
 protected:
  // The monitor is replaced first because fill() reports the connected status to whichever monitor
  // the view holds; in the other order that status would be lost with the old one.
  ViewGolden() {
    fresh_monitor();
    fill(view);
  }
  // Unknown, and asks the service control manager for `run_state`.
  void fresh_monitor() {
    // The query reads `run_state` through `this` when it is asked, not when the monitor is built,
    // so a test can change the answer later. Starting the service does nothing and reports
    // success.
    view.service_monitor = std::make_shared<ServiceMonitor>(
        ServiceSteps{.query_service = [this]() -> Result<ServiceRunState> { return run_state; },
                     .ensure_service_running = []() -> Result<> { return {}; }},
        std::make_shared<QuietNotifier>());
  }
  // Names the current state in words, with the run state's number added when disconnected, so that
  // a test can compare it as text. The visit has to handle each kind of link state, or it does not
  // compile.
  std::string link_state() {
    return std::visit(Overloaded{
                          [](const LinkUnknown&) { return std::string("unknown"); },
                          [](const LinkChecking&) { return std::string("checking"); },
                          [](const LinkConnected&) { return std::string("connected"); },
                          [](const LinkDisconnected& d) {
                            return fmt::format("disconnected {}", static_cast<int>(d.run_state));
                          },
                      },
                      *view.service_monitor->current_link_state());
  }

  // What the service control manager answers while the pipe is away.
  ServiceRunState run_state = ServiceRunState::Stopped;
  // The fixture's times are counted back from this one.
  StoppedClock clock_{kRichNow};
  // Declared after `clock_` because members are initialised in order of declaration and the ports
  // are built with that clock.
  AppController view{ports_with_clock(clock_), {packages, exe_facts, folders, icons}};
};

TEST_F(ViewGolden, TheRulesPage) {
  std::string out;
  append_rules_page_view(out, build_rules_view(view));
  EXPECT_EQ(out, golden("rules-view-rich.json"));
}

TEST_F(ViewGolden, TheActivityTable) {
  std::string out;
  append_activity_page_view(out, build_activity_view(view));
  EXPECT_EQ(out, golden("activity-view-fixture.json"));
}

// Installed, running and enforcing leaves nothing to warn about, and that is written as null, not
// as an empty alert.
TEST_F(ViewGolden, TheStatusBannerOfAHealthyServiceIsEmpty) {
  std::string out;
  append_status_view(out, build_status_view(*view.service_monitor->current_link_state()));
  EXPECT_EQ(out, R"({"alert":null})");
}

// The service's left-out groups are only as good as a live status.
TEST_F(ViewGolden, LeftOutNotesOnlyInTheConnectedState) {
  // Returns an action to run later, so `state` is captured by value: the parameter is gone by
  // then. The answer is set before the disconnect, which may ask for it.
  const auto disconnected = [&](ServiceRunState state) {
    return [&, state] {
      run_state = state;
      view.service_monitor->status_disconnected();
    };
  };
  const auto state_text = [](ServiceRunState s) {
    return fmt::format("disconnected {}", static_cast<int>(s));
  };
  struct Case {
    std::string state;
    std::function<void()> act;
    bool noted;
  };
  // Checking is reached from a stopped service by asking to start it. A failed ASSERT_TRUE leaves
  // only that lambda, but the state comparison in the loop then stops the test.
  const Case cases[] = {
      {"unknown", [] {}, false},
      {"checking",
       [&] {
         disconnected(ServiceRunState::Stopped)();
         ASSERT_TRUE(view.service_monitor->ensure_service_with_progress());
       },
       false},
      {state_text(ServiceRunState::NotInstalled), disconnected(ServiceRunState::NotInstalled),
       false},
      {state_text(ServiceRunState::Stopped), disconnected(ServiceRunState::Stopped), false},
      {state_text(ServiceRunState::Running), disconnected(ServiceRunState::Running), false},
      {state_text(ServiceRunState::Starting), disconnected(ServiceRunState::Starting), false},
      {state_text(ServiceRunState::Stopping), disconnected(ServiceRunState::Stopping), false},
      {state_text(ServiceRunState::Other), disconnected(ServiceRunState::Other), false},
      {"connected", [&] { view.service_monitor->status_received(rich_status()); }, true},
  };
  // A new monitor per case keeps one state from leading into the next. The rules stay as the
  // constructor stored them, so only the link can change the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    fresh_monitor();
    c.act();
    // Proves that the action reached the state it names; without this a missing note could pass
    // for the wrong reason.
    ASSERT_EQ(link_state(), c.state);
    std::vector<std::string> notes;
    for (const auto& card : build_rules_view(view).groups)
      if (card.left_out) notes.push_back(fmt::format("{} {}", card.id, card.left_out->title));
    // The notes follow card order, so group 3 comes before 4.
    if (c.noted)
      EXPECT_EQ(notes, (std::vector<std::string>{"3 This service isn't on this PC",
                                                 "4 This app isn't on this PC"}));
    else
      EXPECT_EQ(notes, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pivane::core::testing
