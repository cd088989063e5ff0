// The desktop program itself on a simulated PC, beside the real service: its windows, the
// notification-area icon, a second start, "--startup", leaving it, a change of scale or
// monitor, and what a crash leaves in the panic log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <signal.h>

#include "app/core/tests/probe_machine.hpp"
#include "app/updates/versions.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/sim_user_interface.hpp"
#include "platform/sim/testing/browser_process.hpp"
#include "platform/sim/testing/build_paths.hpp"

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
    install(::pivane::platform::sim::testing::binary_dir() / "app" / "pivane",
            "Program Files/Pivane/pivane.exe");
  }
  void TearDown() override {
    if (app) {
      app->signal(SIGKILL);
      (void)app->wait();
      app.reset();
    }
    ProbeMachine::TearDown();
  }
  std::unique_ptr<ChildProcess> run_app(std::vector<std::string> args = {},
                                        std::map<std::string, std::string> environment = {}) {
    std::vector<std::string> all{"--root", root.string(), "run", kApp};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(
        ::pivane::platform::sim::testing::binary_dir() / "tools" / "pivane-sim", all,
        std::move(environment));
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
  // The machine's fault: a post from the tray's pump thread crashes it.
  void crash_the_tray_pump(bool terminate) {
    edit_machine([&](Json& m) {
      m["ui_faults"]["post_crash"] = {
          {"thread", "pivane-tray-pump"}, {"terminate", terminate}, {"message", kCrash}};
    });
  }
  static std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The size of the page's picture: the web view's bounds.
  std::pair<std::uint32_t, std::uint32_t> picture_size() {
    const fs::path file = folder / "size.png";
    if (!eventually([&] { return ui({"screenshot", file.string()}).exit_code == 0; })) return {};
    const std::string png = read_text(file);
    if (png.size() < 24) return {};
    const auto word = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    return {word(16), word(20)};  // the IHDR chunk's width and height
  }
  Json rect_of_main_window() {
    const Json r = main_window(windows())["rect"];
    return Json{r["left"], r["top"], r["right"], r["bottom"]};
  }
  static constexpr const char* kCrash = "the pump fell over";
  std::unique_ptr<ChildProcess> app;
};

// One whole record: "{timestamp} UTC - Pivane {version} (pid {pid}), thread '{thread}' {panic}",
// then the backtrace's frames, one a line, numbered from 0, then an empty line.
void expect_panic_record(const std::string& record, std::uint32_t pid, const std::string& thread,
                         const std::string& panic) {
  const std::size_t line_end = record.find('\n');
  ASSERT_NE(line_end, std::string::npos) << record.substr(0, 400);
  const std::string head = record.substr(0, line_end);
  // "2026-03-01 07:05:09": digits where the pattern has 9.
  const std::string_view pattern = "9999-99-99 99:99:99";
  ASSERT_GT(head.size(), pattern.size()) << head;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    EXPECT_TRUE(pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(head[i])) != 0
                                  : head[i] == pattern[i])
        << head;
  EXPECT_EQ(head.substr(pattern.size()), fmt::format(" UTC - Pivane {} (pid {}), thread '{}' {}",
                                                     updates::kAppVersion, pid, thread, panic));
  // Written now, in UTC.
  std::tm t{};
  ASSERT_EQ(std::sscanf(head.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                        &t.tm_hour, &t.tm_min, &t.tm_sec),
            6);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  EXPECT_LT(std::abs(std::difftime(std::time(nullptr), ::timegm(&t))), 600.0);

  ASSERT_TRUE(record.ends_with("\n\n"));
  std::istringstream frames(record.substr(line_end + 1, record.size() - line_end - 3));
  int count = 0;
  for (std::string line; std::getline(frames, line); ++count)
    EXPECT_TRUE(line.starts_with(fmt::format("{}: ", count)) && line.size() > 4) << line;
  EXPECT_GE(count, 3);
}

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
  // The icon comes before the web view: the exit is acted on while the page may still load.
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

TEST_F(AppProgram, ExitGivesUpOnAServiceThatStopsAnsweringAndEnds) {
  ASSERT_EQ(service("install").exit_code, 0);
  start_service();
  edit_machine([](Json& m) { m["service_control_timeout_ms"] = 500; });
  write_text(data / "settings.json", R"({"close_behavior": "stop_service_and_exit"})");
  start();
  // The service's process is held: its control handler never answers.
  const auto services =
      platform::sim::load_service_database(platform::sim::SimRoot::open(root).value()).value();
  std::uint32_t pid = 0;
  for (const auto& s : services)
    if (s.name == "PivaneService") pid = s.pid;
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  ASSERT_EQ(ui({"close"}).exit_code, 0);
  const bool ended = eventually([&] { return app->ended().has_value(); });
  ::kill(static_cast<pid_t>(pid), SIGCONT);
  ASSERT_TRUE(ended);
  EXPECT_EQ(app->wait(), 0);
  app.reset();
}

TEST_F(AppProgram, AScaleChangeWithoutASuggestedRectangleLeavesTheWindowAsItIs) {
  start();
  const Json state = windows();
  const Json before = rect_of_main_window();
  // Any program may post the message; one without the rectangle's address is ignored.
  auto posted = platform::sim::ui_request(platform::sim::SimRoot::open(root).value(),
                                          state["pid"].get<std::uint32_t>(),
                                          Json{{"op", "post"},
                                               {"window", main_window(state)["hwnd"]},
                                               {"message", platform::kWmDpiChanged},
                                               {"wparam", (120u << 16) | 120u},
                                               {"lparam", 0}});
  ASSERT_TRUE(posted) << posted.error().chain();
  EXPECT_EQ((*posted)["ok"], true) << posted->dump();
  // A scale change after it still takes the suggested rectangle, so the post was handled.
  const Outcome scaled = ui({"dpi", "120"});
  ASSERT_EQ(scaled.exit_code, 0) << scaled.output;
  EXPECT_EQ(before, (Json{360, 120, 1560, 920}));
  EXPECT_EQ(rect_of_main_window(), (Json{360, 120, 1860, 1120}));
  EXPECT_FALSE(app->ended().has_value());
}

TEST_F(AppProgram, AScaleChangeTakesTheSuggestedRectangleAndLeavesTheSavedPlacement) {
  start();
  // Centred on the fixture's 1920 x 1040 work area at 96 DPI.
  ASSERT_EQ(rect_of_main_window(), (Json{360, 120, 1560, 920}));
  const Outcome scaled = ui({"dpi", "120"});
  ASSERT_EQ(scaled.exit_code, 0) << scaled.output;
  // The corner stays and the size grows by 120 / 96; the web view follows the new size.
  EXPECT_EQ(rect_of_main_window(), (Json{360, 120, 1860, 1120}));
  EXPECT_EQ(picture_size(), std::make_pair(1500u, 1000u));
  // Only the end of a move or resize by the user is saved.
  const Json state =
      fs::exists(data / "app-state.json") ? read_json(data / "app-state.json") : Json::object();
  EXPECT_TRUE(state.value("window", Json()).is_null()) << state.dump();
}

TEST_F(AppProgram, ADragOntoAMonitorOfAnotherDpiTakesItsSizeAndIsSavedAtTheEnd) {
  edit_machine([&](Json& m) {
    m["monitors"] =
        Json::array({{{"rect", {{"left", 0}, {"top", 0}, {"right", 1920}, {"bottom", 1080}}},
                      {"work_area", {{"left", 0}, {"top", 0}, {"right", 1920}, {"bottom", 1040}}},
                      {"primary", true}},
                     {{"rect", {{"left", 1920}, {"top", 0}, {"right", 4480}, {"bottom", 1440}}},
                      {"dpi", 144}}});
  });
  start();
  // Shown while its page still opens: the drag waits for the window's thread.
  const Outcome dragged = ui({"move", "2000", "100", "1200", "800"});
  ASSERT_EQ(dragged.exit_code, 0) << dragged.output;
  EXPECT_EQ(rect_of_main_window(), (Json{2000, 100, 3800, 1300}));
  EXPECT_EQ(picture_size(), std::make_pair(1800u, 1200u));
  EXPECT_EQ(read_json(data / "app-state.json")["window"],
            (Json{{"x", 2000.0}, {"y", 100.0}, {"width", 1800.0}, {"height", 1200.0}}));
  // Back on the first monitor, at its own DPI again.
  const Outcome back = ui({"move", "100", "50", "1800", "1200"});
  ASSERT_EQ(back.exit_code, 0) << back.output;
  EXPECT_EQ(rect_of_main_window(), (Json{100, 50, 1300, 850}));
  EXPECT_EQ(read_json(data / "app-state.json")["window"],
            (Json{{"x", 100.0}, {"y", 50.0}, {"width", 1200.0}, {"height", 800.0}}));
}

TEST_F(AppProgram, PivaneConsoleOpensAConsoleWhereTheErrorLineGoes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool console;
  };
  const Case cases[] = {
      {"set, even to nothing", {{"PIVANE_CONSOLE", ""}}, true},
      {"not set", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The details of a folder that is not there cannot be written: status 1 and the line.
    ChildProcess details(
        ::pivane::platform::sim::testing::binary_dir() / "tools" / "pivane-sim",
        {"--root", root.string(), "run", kApp, "--uninstall-feedback-details", R"(C:\No\d.txt)"},
        c.environment);
    EXPECT_EQ(details.wait(), 1);
    const fs::path console = root / "consoles" / fmt::format("{}.txt", details.pid());
    if (c.console) {
      EXPECT_TRUE(
          read_text(console).starts_with(R"(Error: writing the feedback details to C:\No\d.txt: )"))
          << read_text(console);
    } else {
      EXPECT_FALSE(fs::exists(console));
    }
  }
}

TEST_F(AppProgram, APanicOnANamedThreadIsRecordedWithTheWholeNameAndTheAppGoesOn) {
  crash_the_tray_pump(false);
  start();
  const auto pid = windows()["pid"].get<std::uint32_t>();
  // Open from the icon: the pump's post to the main window throws.
  ASSERT_EQ(ui({"tray-click"}).exit_code, 0);
  const fs::path log = data / "app-panic.log";
  ASSERT_TRUE(eventually([&] { return read_text(log).ends_with("\n\n"); }));
  // The name is longer than the 15 bytes a Linux thread takes, and comes whole.
  expect_panic_record(read_text(log), pid, "pivane-tray-pump",
                      fmt::format("panicked: uncaught exception std::runtime_error: {}", kCrash));
  // Only that thread ended.
  EXPECT_EQ(windows()["pid"], pid);
}

// A terminate ends the process after its record, which goes behind a log of the limit and
// into an emptied one past it.
TEST_F(AppProgram, APanicLogOfExactlyTheLimitIsAppendedTo) {
  crash_the_tray_pump(true);
  const fs::path log = data / "app-panic.log";
  const std::string before(1'048'576, 'x');
  write_text(log, before);
  start();
  const auto pid = windows()["pid"].get<std::uint32_t>();
  ASSERT_EQ(ui({"tray-click"}).exit_code, 0);
  EXPECT_EQ(app->wait(), -1);  // aborted
  app.reset();
  const std::string text = read_text(log);
  ASSERT_GT(text.size(), before.size());
  EXPECT_EQ(text.substr(0, before.size()), before);
  expect_panic_record(text.substr(before.size()), pid, "pivane-tray-pump",
                      "panicked: terminate called without an active exception");
}

TEST_F(AppProgram, APanicLogOneByteOverTheLimitIsEmptiedFirst) {
  crash_the_tray_pump(true);
  const fs::path log = data / "app-panic.log";
  write_text(log, std::string(1'048'577, 'x'));
  start();
  const auto pid = windows()["pid"].get<std::uint32_t>();
  ASSERT_EQ(ui({"tray-click"}).exit_code, 0);
  EXPECT_EQ(app->wait(), -1);
  app.reset();
  expect_panic_record(read_text(log), pid, "pivane-tray-pump",
                      "panicked: terminate called without an active exception");
}

TEST_F(AppProgram, PanicsOnTheUnnamedThreadsAreRecordedAndTheStatusStreamComesBack) {
  ASSERT_EQ(service("install").exit_code, 0);
  start_service();
  // Every post from a thread without a name throws: the status subscription's, at each line.
  edit_machine([&](Json& m) {
    m["ui_faults"]["post_crash"] = {{"thread", ""}, {"message", kCrash}};
  });
  start();
  const auto pid = windows()["pid"].get<std::uint32_t>();
  const fs::path log = data / "app-panic.log";
  const std::string unnamed =
      fmt::format("thread 'unnamed' panicked: uncaught exception std::runtime_error: {}\n", kCrash);
  const auto records = [&] {
    const std::string text = read_text(log);
    std::size_t n = 0;
    for (auto at = text.find(unnamed); at != std::string::npos; at = text.find(unnamed, at + 1))
      ++n;
    return n;
  };
  // A second record means the stream was opened again after the first panic.
  ASSERT_TRUE(eventually([&] { return records() >= 2; })) << read_text(log);
  expect_panic_record(read_text(log).substr(0, read_text(log).find("\n\n") + 2), pid, "unnamed",
                      fmt::format("panicked: uncaught exception std::runtime_error: {}", kCrash));
  EXPECT_EQ(windows()["pid"], pid);
}

// The app's browser on this machine; 0 when there is none.
pid_t app_browser(const fs::path& root) {
  return ::pivane::platform::sim::testing::browser_pid(fs::canonical(root));
}

TEST_F(AppProgram, ABrowserThatEndsIsStartedAgainAndThePageComesBack) {
  app = run_app({}, {{"PIVANE_CONSOLE", ""}});
  ASSERT_TRUE(until_main_window(true));
  const auto pid = windows()["pid"].get<std::uint32_t>();
  const fs::path shot = folder / "page.png";
  ASSERT_TRUE(eventually([&] { return ui({"screenshot", shot.string()}).exit_code == 0; }));
  const pid_t first = app_browser(root);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    const pid_t now = app_browser(root);
    return now != 0 && now != first;
  }));
  // Only a page that loaded again gives its picture.
  ASSERT_TRUE(eventually([&] { return ui({"screenshot", shot.string()}).exit_code == 0; }));
  EXPECT_EQ(windows()["pid"], pid);
  const std::string console = read_text(root / "consoles" / fmt::format("{}.txt", app->pid()));
  std::size_t stopped = 0;
  for (auto at = console.find("the web view stopped: "); at != std::string::npos;
       at = console.find("the web view stopped: ", at + 1))
    ++stopped;
  EXPECT_EQ(stopped, 1u) << console;
  EXPECT_NE(console.find("; starting it again"), std::string::npos) << console;

  // One that ends again at once would only end again: the window stays without a page.
  const pid_t second = app_browser(root);
  ASSERT_GT(second, 0);
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  const fs::path console_file = root / "consoles" / fmt::format("{}.txt", app->pid());
  ASSERT_TRUE(eventually([&] {
    return read_text(console_file).find("the web view stopped again within 60 s of its start: ") !=
           std::string::npos;
  })) << read_text(console_file);
  EXPECT_EQ(windows()["pid"], pid);
}

}  // namespace
}  // namespace pivane::host
