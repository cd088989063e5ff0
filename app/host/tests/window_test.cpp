// The main window in this process on a simulated PC: where it opens and in which theme, and
// what its procedure does with the messages that need neither the page nor the service.
#include "app/host/window.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "app/core/activity.hpp"
#include "app/core/service_monitor.hpp"
#include "app/host/messages.hpp"
#include "app/host/tests/fixture_assets.hpp"
#include "app/host/tests/host_machine.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/testing/browser_process.hpp"
#include "platform/sim/testing/edit_machine.hpp"

namespace pivane::host {
namespace {

using json::Json;

class SilentNotifier final : public core::WindowNotifier {
 public:
  void notify() override {}
};

class MainWindow : public testing::HostMachine {
 protected:
  void open(bool startup = false) {
    program->startup = startup;
    // As the program starts: aware of each monitor's DPI before its window.
    ASSERT_TRUE(machine->ui->make_per_monitor_dpi_aware());
    auto opened = open_main_window(*program);
    ASSERT_TRUE(opened) << opened.error().chain();
  }
  Json main_window_state() {
    const Json state = sim_ui().state();
    for (const auto& w : state["windows"])
      if (w["class"] == "PivaneWebView2Host") return w;
    return nullptr;
  }
  Json main_window_rect() {
    const Json r = main_window_state()["rect"];
    return Json{r["left"], r["top"], r["right"], r["bottom"]};
  }
  // Hands one message to the window as the message loop would.
  void send(std::uint32_t message) {
    (void)machine->ui->dispatch_message({.window = program->window, .message = message});
  }
  // The app controller as the program makes it, not started, with the activity notifier.
  void add_controller() {
    auto& p = *machine;
    program->packages = std::make_unique<core::PackagedApps>(*p.packages, *p.os_version, *p.files);
    program->exe_facts = std::make_unique<core::ExeFacts>(*p.versions, *p.signatures);
    program->folders = std::make_unique<core::WindowsFolders>(*p.environment, *p.files);
    program->icons = std::make_unique<core::AppIcons>(*p.shell_images, *p.packages);
    program->controller = std::make_unique<core::AppController>(
        program->app_ports(), core::RuleTargetFacts{*program->packages, *program->exe_facts,
                                                    *program->folders, *program->icons});
    program->controller->service_monitor = std::make_shared<core::ServiceMonitor>(
        core::ServiceSteps{}, std::make_shared<SilentNotifier>());
    program->activity_notifier = fold_activity_posts(*machine->ui, program->window);
  }
  // The fixture page's view, stored as the program stores its own; what the page sends goes
  // to `answers` when given.
  void store_fixture_view(std::vector<std::string>* answers = nullptr) {
    auto view = create_webview({*machine->webview, *machine->environment, *machine->files,
                                *machine->registry, *machine->shell, fixture_assets()},
                               *program->view_window, [answers](std::string_view text) {
                                 if (answers) answers->emplace_back(text);
                               });
    ASSERT_TRUE(view) << view.error().chain();
    store_webview(*program, std::move(*view));
  }
  core::ActivityFeed& feed() { return *program->controller->activity_feed; }
  // An activity line as the subscription hands it on.
  void activity_line(std::uint32_t count) {
    records::ActivitySnapshot s;
    s.records.push_back({.key = {.rule_id = 1, .process = R"(C:\Tools\App.exe)", .protocol = "TCP"},
                         .count = count});
    core::handle_activity_line(feed(), *program->activity_notifier, std::move(s));
  }
};

TEST_F(MainWindow, OpensShownInTheLightThemeOrHiddenInTheDarkOneForTheSignInStart) {
  struct Case {
    const char* name;
    bool startup;
    const char* settings;
    bool visible;
    int dark;
  };
  const Case cases[] = {
      {"a fresh machine", false, nullptr, true, 0},
      {"the sign-in start, dark settings", true, R"({"theme": "dark"})", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    if (c.settings) write_data("settings.json", c.settings);
    open(c.startup);
    const Json w = main_window_state();
    EXPECT_EQ(w["title"], "Pivane");
    EXPECT_EQ(w["visible"], c.visible);
    EXPECT_EQ(w["attributes"]["20"], c.dark);
    EXPECT_EQ(program->view_window->handle(), program->window);
  }
}

TEST_F(MainWindow, SavedBoundsComeBackInsideTheWorkArea) {
  struct Case {
    const char* name;
    Json saved;
    Json rect;  // left, top, right, bottom
  };
  // The sample machine's one monitor: a 1920 x 1040 work area at 96 DPI.
  const Case cases[] = {
      {"none saved: centred", nullptr, {360, 120, 1560, 920}},
      {"far outside and too small",
       {{"x", -5000.0}, {"y", 99999.0}, {"width", 100.0}, {"height", 100.0}},
       {0, 560, 640, 1040}},
      // Saturated at the integer range; the far corner must not wrap.
      {"at the float range's end",
       {{"x", 3.0e38}, {"y", 3.0e38}, {"width", 3.0e38}, {"height", 3.0e38}},
       {0, 0, 1920, 1040}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write_data("app-state.json", Json{{"window", c.saved}}.dump());
    open();
    EXPECT_EQ(main_window_rect(), c.rect);
  }
}

TEST_F(MainWindow, SavedBoundsFollowTheNearestMonitorAndItsDpi) {
  struct Case {
    const char* name;
    bool info_fails;
    Json rect;
  };
  const Case cases[] = {
      // 640 x 480 at 96 DPI is 960 x 720 at 144 DPI.
      {"grown to the minimum at 144 DPI", false, {2000, 100, 2960, 820}},
      {"a monitor without information keeps the saved values", true, {2000, 100, 2300, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    platform::sim::testing::edit_machine(sim.root(), [&](Json& m) {
      m["monitors"] = Json::array(
          {{{"rect", {{"left", 0}, {"top", 0}, {"right", 1920}, {"bottom", 1080}}},
            {"work_area", {{"left", 0}, {"top", 0}, {"right", 1920}, {"bottom", 1040}}},
            {"dpi", 96},
            {"primary", true}},
           {{"rect", {{"left", 1920}, {"top", 0}, {"right", 4480}, {"bottom", 1440}}},
            {"work_area", {{"left", 1920}, {"top", 0}, {"right", 4480}, {"bottom", 1400}}},
            {"dpi", 144},
            {"info_fails", c.info_fails}}});
    });
    write_data("app-state.json",
               R"({"window": {"x": 2000, "y": 100, "width": 300, "height": 200}})");
    open();
    EXPECT_EQ(main_window_rect(), c.rect);
  }
}

TEST_F(MainWindow, TheEndOfAMoveIsSavedBesideTheRestOfTheAppState) {
  write_data("app-state.json", R"({"onboarding_complete": true, "accepted_terms_version": 3})");
  open();
  ASSERT_TRUE(machine->ui->set_window_pos(program->window, {100, 50, 1300, 850},
                                          platform::kSwpNoZOrder | platform::kSwpNoActivate));
  send(platform::kWmExitSizeMove);
  const Json state = read_data("app-state.json");
  ASSERT_TRUE(state.is_object()) << state.dump();
  EXPECT_EQ(state["window"],
            (Json{{"x", 100.0}, {"y", 50.0}, {"width", 1200.0}, {"height", 800.0}}));
  EXPECT_EQ(state["onboarding_complete"], true);
  EXPECT_EQ(state["accepted_terms_version"], 3);
}

TEST_F(MainWindow, ItCannotBeMadeSmallerThanEveryScreenNeeds) {
  struct Case {
    const char* name;
    std::uint32_t dpi;
    platform::Point minimum;
  };
  const Case cases[] = {
      {"at 96 DPI", 96, {640, 480}},
      {"at 144 DPI", 144, {960, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    platform::sim::testing::edit_machine(sim.root(), [&](Json& m) {
      m["monitors"] =
          Json::array({{{"rect", {{"left", 0}, {"top", 0}, {"right", 1920}, {"bottom", 1080}}},
                        {"dpi", c.dpi},
                        {"primary", true}}});
    });
    open();
    platform::MinMaxInfo info{.min_track_size = {136, 39}};
    (void)machine->ui->dispatch_message(
        {.window = program->window,
         .message = platform::kWmGetMinMaxInfo,
         .lparam = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&info))});
    EXPECT_EQ(info.min_track_size, c.minimum);
  }
}

TEST_F(MainWindow, ClosingHidesItToTheTrayAndShowingItPushesEverythingAgain) {
  open();
  send(platform::kWmClose);
  Json state = sim_ui().state();
  EXPECT_EQ(main_window_state()["visible"], false);
  EXPECT_EQ(state["working_set_trims"], 1);
  EXPECT_TRUE(waiting().empty());

  send(kShowWindowMessage);
  EXPECT_EQ(main_window_state()["visible"], true);
  EXPECT_EQ(sim_ui().state()["foreground"], program->window);
  // Every channel, then the replies that waited while it was hidden.
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{kRefreshAllMessage, kPageOutboxMessage}));
}

TEST_F(MainWindow, AFailedServiceBootstrapShowsAHiddenWindowAndLeavesAShownOneBe) {
  open(true);
  send(kBootstrapFailedMessage);
  EXPECT_EQ(main_window_state()["visible"], true);
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{kRefreshAllMessage, kPageOutboxMessage}));
  send(kBootstrapFailedMessage);
  EXPECT_TRUE(waiting().empty());
}

TEST_F(MainWindow, AnEnableThatFinishesWhileHiddenIsAnsweredOnceTheWindowShows) {
  open();
  core::PackagedApps packages(*machine->packages, *machine->os_version, *machine->files);
  core::ExeFacts exe_facts(*machine->versions, *machine->signatures);
  core::WindowsFolders folders(*machine->environment, *machine->files);
  core::AppIcons icons(*machine->shell_images, *machine->packages);
  program->controller = std::make_unique<core::AppController>(
      program->app_ports(), core::RuleTargetFacts{packages, exe_facts, folders, icons});
  send(platform::kWmClose);
  program->enables->store({.id = 9, .error = "could not install the service: declined"});
  send(kEnableFinishedMessage);
  EXPECT_TRUE(waiting().empty());
  send(kShowWindowMessage);
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{kRefreshAllMessage, kPageOutboxMessage}));
  EXPECT_EQ(program->outbox->take_all(), (std::vector<std::string>{worker_failure_reply(
                                             9, "could not install the service: declined")}));
  program->controller.reset();
}

TEST_F(MainWindow, WhatThePageMissedBeforeItsViewWasStoredReachesItOnceItIs) {
  open();
  // The page's first request may be answered, and its first refresh made, while the view is
  // still being created.
  post_page_text(*program, R"({"channel":"theme","payload":{"theme":"dark"}})");
  reply_to_page(*program, R"({"id":4,"ok":true,"result":null})");
  EXPECT_TRUE(waiting().empty());
  ASSERT_NO_FATAL_FAILURE(store_fixture_view());
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{kWebViewWakeMessage, kPageOutboxMessage,
                                                   kRefreshAllMessage}));
  EXPECT_EQ(program->outbox->take_all(),
            (std::vector<std::string>{R"({"id":4,"ok":true,"result":null})"}));
  (void)close_webview(*program->webview);
}

// A push longer than the page can take is not posted: the error is logged with the start of
// the text, cut, and the view takes the pushes after it.
TEST_F(MainWindow, APushTheViewCannotCarryIsALoggedErrorAndTheViewTakesTheNext) {
  open();
  std::vector<std::string> answers;
  ASSERT_NO_FATAL_FAILURE(store_fixture_view(&answers));
  auto capture = std::make_shared<rules::testing::LogCapture>();
  log::install(capture, log::Filter::parse("info"));
  constexpr std::size_t kTooLong = (std::size_t{1} << 29) - 23;
  std::string push(kTooLong, 'x');
  push.front() = '"';
  push.back() = '"';
  post_page_text(*program, std::move(push));
  post_page_text(*program, R"({"echo":"after"})");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto echoed = [&] {
    for (const auto& a : answers)
      if (a.find(R"("type":"echo")") != std::string::npos) return true;
    return false;
  };
  while (!echoed() && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(pump_webview(*program->webview, std::chrono::milliseconds(100)));
  log::uninstall();
  EXPECT_TRUE(echoed()) << "the view took nothing after the push it refused";
  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      fmt::format("ERROR pivane::host::window: push to page failed: the message is {} UTF-16 "
                  "code units long, more than the page's longest text ({}); the text: \"{}... "
                  "({} bytes in all)",
                  kTooLong, kTooLong - 1, std::string(199, 'x'), kTooLong));
  (void)close_webview(*program->webview);
}

// Pushes made while the view still carries an earlier one wait, the newer push of a channel
// replacing the one that waits, and go once it has carried everything: the page gets each
// channel's latest value in the order they were made.
TEST_F(MainWindow, PushesMadeWhileTheViewCarriesWaitAndTheNewestOfAChannelReplacesTheOneThatWaits) {
  open();
  std::vector<std::string> answers;
  ASSERT_NO_FATAL_FAILURE(store_fixture_view(&answers));
  const pid_t browser = platform::sim::testing::browser_pid(std::filesystem::canonical(sim.path()));
  ASSERT_GT(browser, 0);
  // Stopped, the browser answers nothing: the first push stays on its way.
  ASSERT_EQ(::kill(browser, SIGSTOP), 0);
  post_page_text(*program, R"({"channel":"activity","payload":{"v":1,"rows":")" +
                               std::string(std::size_t{2} << 20, 'r') + R"("}})");
  post_page_text(*program, R"({"channel":"rules","payload":{"v":1}})");
  post_page_text(*program, R"({"channel":"activity","payload":{"v":2}})");
  post_page_text(*program, R"({"channel":"rules","payload":{"v":2}})");
  post_page_text(*program, R"({"channels":true})");
  ASSERT_EQ(::kill(browser, SIGCONT), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<Json> seen;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    // As the message loop does on each wake-up of the view.
    ASSERT_TRUE(pump_webview(*program->webview, std::chrono::milliseconds(100)));
    post_held_texts(*program);
    for (const auto& a : answers) {
      Json m = Json::parse(a, nullptr, false);
      if (m.is_object() && m.value("type", "") == "channels") seen = m["payload"];
    }
  }
  ASSERT_TRUE(seen) << "the page never listed the channels it got";
  EXPECT_EQ(*seen, Json::array({"activity:1", "activity:2", "rules:2"}));
  (void)close_webview(*program->webview);
}

TEST_F(MainWindow, AnInstallerStartDestroysTheWindowAndEndsTheLoop) {
  open();
  send(kInstallerStartedMessage);
  EXPECT_TRUE(main_window_state().is_null());
  EXPECT_EQ(machine->ui->get_message(), std::nullopt);  // the quit message
}

// A burst of activity lines posts one WM_APP+4, not one a line; the refresh takes the mark
// before it builds, so a line after it posts again.
TEST_F(MainWindow, ActivityLinesFoldIntoOneRefreshUntilItRuns) {
  open();
  add_controller();
  std::thread burst([&] {
    for (std::uint32_t i = 1; i <= 1000; ++i) activity_line(i);
  });
  burst.join();
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{kRefreshRulesMessage}));
  // Still marked: more lines post nothing until the refresh runs.
  activity_line(1001);
  EXPECT_TRUE(waiting().empty());

  send(kRefreshRulesMessage);
  activity_line(1002);
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{kRefreshRulesMessage}));
  activity_line(1003);
  EXPECT_TRUE(waiting().empty());
}

// Hidden, no push is sent, so none is built: the view's snapshot stays where it was until
// the show pushes every channel.
TEST_F(MainWindow, HiddenInTheTrayNoPushIsBuilt) {
  struct Case {
    const char* name;
    std::uint32_t message;
    bool rules_asked;
  };
  const Case cases[] = {
      {"activity lines", kRefreshRulesMessage, false},
      {"a rules change from the page", kRefreshRulesMessage, true},
      {"every channel", kRefreshAllMessage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    open(true);
    add_controller();
    const core::SharedActivity before = feed().in_view();
    activity_line(7);
    if (c.rules_asked) request_rules_refresh(*program);
    (void)waiting();
    send(c.message);
    EXPECT_EQ(feed().in_view(), before);
  }
}

}  // namespace
}  // namespace pivane::host
