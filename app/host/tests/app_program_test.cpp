// The desktop program itself on a simulated PC, beside the real service: its windows, the
// notification-area icon, a second start, "--startup", leaving it and where it first appears.
#include <gtest/gtest.h>

#include "app/core/tests/probe_machine.hpp"

namespace pivane::host {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;
using platform::sim::testing::ChildProcess;
using service::testing::Outcome;
using service::testing::read_json;
using service::testing::write_text;

constexpr const char* kApp = R"(C:\Program Files\Pivane\pivane.exe)";

class AppProgram : public core::testing::ProbeMachine {
 protected:
  void SetUp() override {
    ProbeMachine::SetUp();
    install(fs::path(PIVANE_BINARY_DIR) / "app" / "pivane", "Program Files/Pivane/pivane.exe");
  }
  void TearDown() override {
    if (app) {
      app->signal(SIGKILL);
      (void)app->wait();
      app.reset();
    }
    ProbeMachine::TearDown();
  }
  std::unique_ptr<ChildProcess> run_app(std::vector<std::string> args = {}) {
    std::vector<std::string> all{"--root", root.string(), "run", kApp};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(fs::path(PIVANE_BINARY_DIR) / "tools" / "pivane-sim", all,
                                          std::map<std::string, std::string>{});
  }
  Outcome ui(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--root", root.string(), "ui"};
    all.insert(all.end(), args.begin(), args.end());
    return sim_cli(all);
  }
  // The app's window state; null while it has none to show.
  Json windows() {
    auto shown = ui({"windows", "--json"});
    if (shown.exit_code != 0) return nullptr;
    auto state = Json::parse(shown.output, nullptr, false);
    return state.is_discarded() ? Json(nullptr) : state;
  }
  Json main_window(const Json& state) {
    for (const auto& w : state.value("windows", Json::array()))
      if (w["class"] == "PivaneWebView2Host") return w;
    return nullptr;
  }
  // Waits until `done` holds (a deadline for a loaded machine, not a measure).
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // Waits until the app has its tray icon and its main window is in `visible`.
  bool until_main_window(bool visible) {
    return eventually([&] {
      Json state = windows();
      if (state.is_null() || state["tray_icons"].empty()) return false;
      Json w = main_window(state);
      return !w.is_null() && w["visible"] == visible;
    });
  }
  void start(std::vector<std::string> args = {}, bool visible = true) {
    app = run_app(std::move(args));
    ASSERT_TRUE(until_main_window(visible)) << windows().dump();
  }
  std::unique_ptr<ChildProcess> app;
};

TEST_F(AppProgram, ClosingHidesToTheTrayAndAClickShowsItAgain) {
  start();
  Json state = windows();
  EXPECT_EQ(state["working_set_trims"], 0);
  ASSERT_EQ(state["tray_icons"].size(), 1u);
  EXPECT_EQ(state["tray_icons"][0]["tip"], "Pivane");
  EXPECT_EQ(state["tray_icons"][0]["callback_message"], 0x8001);
  Json w = main_window(state);
  EXPECT_EQ(w["title"], "Pivane");
  EXPECT_EQ(w["attributes"]["20"], 0);  // the light theme of a fresh machine

  ASSERT_EQ(ui({"close"}).exit_code, 0);
  ASSERT_TRUE(until_main_window(false));
  EXPECT_EQ(windows()["working_set_trims"], 1);
  EXPECT_EQ(windows()["tray_icons"].size(), 1u);

  ASSERT_EQ(ui({"tray-click"}).exit_code, 0);
  ASSERT_TRUE(until_main_window(true));
  ASSERT_EQ(ui({"close"}).exit_code, 0);
  ASSERT_TRUE(until_main_window(false));
  ASSERT_EQ(ui({"tray-double-click"}).exit_code, 0);
  ASSERT_TRUE(until_main_window(true));
}

TEST_F(AppProgram, AScreenshotIsThePagePicture) {
  start();
  const fs::path file = folder / "shot.png";
  // The page may still be loading when the window first shows.
  ASSERT_TRUE(eventually([&] { return ui({"screenshot", file.string()}).exit_code == 0; }));
  std::ifstream in(file, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(fs::file_size(file), 1000u);
}

TEST_F(AppProgram, ASecondStartHandsOverToTheFirstAndEnds) {
  start();
  ASSERT_EQ(ui({"close"}).exit_code, 0);
  ASSERT_TRUE(until_main_window(false));
  const auto first_pid = windows()["pid"];

  // With "--startup" it leaves the first alone.
  EXPECT_EQ(run_app({"--startup"})->wait(), 0);
  EXPECT_FALSE(main_window(windows())["visible"].get<bool>());

  EXPECT_EQ(run_app()->wait(), 0);
  ASSERT_TRUE(until_main_window(true));
  EXPECT_EQ(windows()["pid"], first_pid);
}

TEST_F(AppProgram, AStartupStartShowsOnlyTheTrayIcon) {
  start({"--startup"}, false);
  // Hidden to the tray once the page is up: the view suspended and the working set trimmed.
  ASSERT_TRUE(eventually([&] { return windows()["working_set_trims"] == 1; }));
  Json state = windows();
  EXPECT_EQ(state["tray_icons"].size(), 1u);
  EXPECT_FALSE(main_window(state)["visible"].get<bool>());
  ASSERT_EQ(ui({"tray-click"}).exit_code, 0);
  ASSERT_TRUE(until_main_window(true));
}

TEST_F(AppProgram, ExitFromTheTrayMenuEndsTheAppCleanly) {
  start();
  ASSERT_EQ(ui({"tray-menu", "Exit"}).exit_code, 0);
  EXPECT_EQ(app->wait(), 0);
  app.reset();
  // No program answers for the app any more, and its icon went with it.
  EXPECT_TRUE(windows().is_null());
}

TEST_F(AppProgram, AnExitAsSoonAsTheIconShowsIsStillACleanExit) {
  app = run_app();
  // The icon comes before the web view; the exit waits in the queue while the page loads.
  ASSERT_TRUE(eventually([&] {
    Json state = windows();
    return !state.is_null() && !state["tray_icons"].empty();
  }));
  ASSERT_EQ(ui({"tray-menu", "Exit"}).exit_code, 0);
  EXPECT_EQ(app->wait(), 0);
  app.reset();
}

TEST_F(AppProgram, ExitStopsTheServiceWhenTheSettingsSaySo) {
  ASSERT_EQ(service("install").exit_code, 0);
  start_service();
  write_text(data / "settings.json", R"({"close_behavior": "stop_service_and_exit"})");
  start();
  ASSERT_EQ(ui({"close"}).exit_code, 0);
  EXPECT_EQ(app->wait(), 0);
  app.reset();
  EXPECT_TRUE(wait_for_state(platform::kServiceStopped));
}

TEST_F(AppProgram, SavedBoundsComeBackInsideTheWorkArea) {
  struct Case {
    const char* name;
    Json saved;
    Json rect;  // left, top, right, bottom
  };
  // The fixture's one monitor: a 1920 x 1040 work area at 96 DPI.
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
    Json state =
        fs::exists(data / "app-state.json") ? read_json(data / "app-state.json") : Json::object();
    state["window"] = c.saved;
    write_text(data / "app-state.json", state.dump());
    start();
    const Json r = main_window(windows())["rect"];
    EXPECT_EQ((Json{r["left"], r["top"], r["right"], r["bottom"]}), c.rect);
    ASSERT_EQ(ui({"tray-menu", "Exit"}).exit_code, 0);
    EXPECT_EQ(app->wait(), 0);
    app.reset();
  }
}

TEST_F(AppProgram, SavedBoundsFollowTheNearestMonitorAndItsDpi) {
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
    edit_machine([&](Json& m) {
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
    write_text(data / "app-state.json",
               R"({"window": {"x": 2000, "y": 100, "width": 300, "height": 200}})");
    start();
    const Json r = main_window(windows())["rect"];
    EXPECT_EQ((Json{r["left"], r["top"], r["right"], r["bottom"]}), c.rect);
    ASSERT_EQ(ui({"tray-menu", "Exit"}).exit_code, 0);
    EXPECT_EQ(app->wait(), 0);
    app.reset();
  }
}

}  // namespace
}  // namespace pivane::host
