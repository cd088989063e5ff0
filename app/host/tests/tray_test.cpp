// The notification-area icon on a simulated desktop, in this process: its clicks and menu
// become events, its pump hands them to the main window, and closing it removes the icon.
#include "app/host/tray.hpp"

#include <gtest/gtest.h>

#include "app/host/messages.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/sim_threads.hpp"
#include "platform/sim/sim_user_interface.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::host {
namespace {

using json::Json;
using platform::sim::testing::TempRoot;

constexpr std::uint32_t kMouseMove = 0x0200;  // WM_MOUSEMOVE, which the icon ignores

class Tray : public ::testing::Test {
 protected:
  void click(const TrayHandle& tray, std::uint32_t mouse) {
    ASSERT_TRUE(ui.post_message(tray.window, kTrayCallbackMessage, 0, mouse));
  }
  void answer_menu(const char* item) {
    ASSERT_TRUE(platform::sim::push_ui_answer(t.root(), platform::sim::kAnswerMenu, item));
  }

  TempRoot t;
  platform::sim::SimUserInterface ui{t.root()};
  platform::sim::SimThreads threads;
};

TEST_F(Tray, ClicksAndTheMenuBecomeOpenAndExitAndClosingRemovesTheIcon) {
  answer_menu("Exit");
  answer_menu("Open Pivane");
  auto tray = spawn_tray(threads, ui);
  ASSERT_TRUE(tray) << tray.error().chain();
  const Json icons = ui.state()["tray_icons"];
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0]["window"], tray->window);
  EXPECT_EQ(icons[0]["tip"], "Pivane");
  EXPECT_EQ(icons[0]["callback_message"], kTrayCallbackMessage);

  click(*tray, platform::kWmLButtonUp);
  click(*tray, platform::kWmLButtonDblClk);
  click(*tray, platform::kWmRButtonUp);  // "Exit"
  click(*tray, platform::kWmRButtonUp);  // "Open Pivane"
  click(*tray, platform::kWmRButtonUp);  // dismissed
  click(*tray, kMouseMove);
  close_tray(ui, *tray);
  std::vector<TrayEvent> events;
  while (auto event = tray->events->receive()) events.push_back(*event);
  EXPECT_EQ(events, (std::vector<TrayEvent>{TrayEvent::Open, TrayEvent::Open, TrayEvent::Exit,
                                            TrayEvent::Open}));
  EXPECT_EQ(ui.state()["tray_icons"], Json::array());
  const auto shown =
      platform::sim::read_json_lines(platform::sim::ui_folder(t.root()) / "shown.jsonl");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]["items"], (Json::array({"Open Pivane", "Exit"})));
}

TEST_F(Tray, AWindowTheSystemRefusesIsReported) {
  platform::sim::testing::edit_machine(t.root(), [](Json& m) {
    m["ui_faults"] = {{"create_window_errors", {{"PivaneTrayWindow", 8}}}};
  });
  auto tray = spawn_tray(threads, ui);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().message(), "tray window creation failed");
  EXPECT_EQ(ui.state()["tray_icons"], Json::array());
}

TEST_F(Tray, ATrayThreadThatPanicsBeforeItsWindowIsReportedNotWaitedForForEver) {
  platform::sim::testing::edit_machine(t.root(), [](Json& m) {
    m["ui_faults"]["post_crash"] = {
        {"thread", "pivane-tray"}, {"call", "create_window"}, {"message", "no memory left"}};
  });
  ::testing::internal::CaptureStderr();
  auto tray = spawn_tray(threads, ui);
  const std::string report = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().message(), "tray thread exited before reporting its window handle");
  EXPECT_TRUE(report.ends_with("panicked: uncaught exception std::runtime_error: no memory left\n"))
      << report;
  EXPECT_EQ(ui.state()["tray_icons"], Json::array());
}

TEST_F(Tray, ThePumpHandsEachChoiceToTheMainWindowUntilTheTrayEnds) {
  std::vector<std::uint32_t> seen;
  ASSERT_TRUE(ui.register_class(
      {.name = "PivaneWebView2Host", .procedure = [&](const platform::WindowMessage& m) {
         seen.push_back(m.message);
         return ui.default_procedure(m);
       }}));
  auto main = ui.create_window({.class_name = "PivaneWebView2Host", .title = "Pivane"});
  ASSERT_TRUE(main);
  seen.clear();
  TrayChannel events;
  events.send(TrayEvent::Open);
  events.send(TrayEvent::Exit);
  events.close();
  pump_tray_events(ui, events, *main);
  while (auto m = ui.peek_message()) (void)ui.dispatch_message(*m);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{kShowWindowMessage, kExitAppMessage}));
}

}  // namespace
}  // namespace pivane::host
