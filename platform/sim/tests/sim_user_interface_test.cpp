/*
 * Exercises the simulated windows, messages, monitors, tray, menus, dialogs and named mutexes.
 * Some tests use a SimUserInterface in this process and pump its messages themselves; others start
 * a small program as a child on the same temporary root and read the lines it prints. The
 * processes meet through that root: per-process state files and control sockets in its UI folder,
 * and a machine document that tests edit to add monitors, answers and faults. A window belongs to
 * the thread that made it, so that thread must pump for posted messages and control requests to be
 * carried out.
 */
#include "platform/sim/sim_user_interface.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/sim/locked_json.hpp"
#include "platform/sim/sim_named_objects.hpp"
#include "platform/sim/sim_threads.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "platform/sim/unique_fd.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::ChildProcess;
using testing::TempRoot;

// The helper program run as a second process. Its first argument picks what it does: "window"
// makes one and pumps, "find" looks one up and posts to it, "mutex" takes a named mutex.
const fs::path kUiApp =
    ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_ui_app";

// Points a child at this test's root, so that both processes see the same machine.
std::map<std::string, std::string> root_env(const TempRoot& t) {
  return {{"PIVANE_SIM_ROOT", t.path().string()}};
}

// Waits until a killed child has ended, every thread of it, without reaping it: its pid
// still names a process.
void wait_until_dead_unreaped(pid_t pid) {
  siginfo_t info{};
  // Repeats only when a signal interrupts the wait. WNOWAIT is what leaves the child as a zombie
  // for the test to look at.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// A window whose procedure keeps every message it is given.
struct Recorder {
  std::vector<WindowMessage> seen;
  WindowHandle window = 0;
};

// Registers a class and creates one window of it on the calling thread, which becomes its owner.
// The procedure keeps ui and rec by reference, so both must outlive the window; the extra hook is
// copied.
WindowHandle make_window(SimUserInterface& ui, const std::string& class_name, Recorder& rec,
                         std::function<void(const WindowMessage&)> also = {}) {
  EXPECT_TRUE(
      ui.register_class({.name = class_name, .procedure = [&, also](const WindowMessage& m) {
                           // Recorded before the hook runs, so a message the hook itself causes
                           // lands after the one that caused it. The drag tests rely on this
                           // order.
                           rec.seen.push_back(m);
                           if (also) also(m);
                           // The default procedure runs last, after the hook has had its say; it
                           // is also what destroys the window on kWmClose.
                           return ui.default_procedure(m);
                         }}));
  auto w = ui.create_window(
      {.class_name = class_name, .title = "Pivane", .x = 10, .y = 20, .width = 300, .height = 200});
  EXPECT_TRUE(w.has_value());
  // Stays 0 if creation failed; the expectation above has already failed the test by then.
  rec.window = w.value_or(0);
  return rec.window;
}

TEST(SimUserInterface, PostsFromAnotherThreadKeepTheirOrderAndQuitEndsTheLoop) {
  TempRoot t;
  SimUserInterface ui(t.root());
  Recorder rec;
  std::promise<WindowHandle> made;
  // The window is created and pumped on this thread, and the promise hands its handle to the test.
  // Created on the test's thread, it would belong there and the loop below would get nothing.
  std::thread owner([&] {
    make_window(ui, "Queue", rec, [&](const WindowMessage& m) {
      // Asked for from inside the procedure and so on the owner's thread, whose loop is the one
      // that has to end.
      if (m.message == kWmApp + 2) ui.post_quit_message(3);
    });
    made.set_value(rec.window);
    while (auto m = ui.get_message()) ui.dispatch_message(*m);
  });
  const auto window = made.get_future().get();
  // Only the owning thread may destroy it.
  auto destroyed = ui.destroy_window(window);
  // If the call wrongly succeeded this compares 0 with 5 and fails, without reading an error that
  // is not there.
  EXPECT_EQ(destroyed ? 0u : destroyed.error().os_code().value_or(0), 5u);
  // Number and negated number travel together, so a lost, swapped or truncated message shows, and
  // the sign of lparam is covered too.
  for (std::uint64_t i = 0; i < 500; ++i)
    EXPECT_TRUE(ui.post_message(window, kWmApp + 1, i, -static_cast<std::int64_t>(i)));
  EXPECT_TRUE(ui.post_message(window, kWmApp + 2, 0, 0));
  owner.join();  // ends only when get gave the quit message
  // The 500 numbered messages plus the one that asked to quit. The quit message itself ends the
  // loop and does not reach the procedure.
  ASSERT_EQ(rec.seen.size(), 501u);
  for (std::uint64_t i = 0; i < 500; ++i) {
    EXPECT_EQ(rec.seen[i], (WindowMessage{window, kWmApp + 1, i, -static_cast<std::int64_t>(i)}));
  }
  // The window went with its thread.
  auto posted = ui.post_message(window, kWmApp + 1, 0, 0);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().os_code(), kErrorInvalidWindowHandle);
  EXPECT_EQ(ui.state()["windows"], Json::array());
}

TEST(SimUserInterface, TheQuitMessageComesAfterWhatWasPostedAndCarriesItsCode) {
  TempRoot t;
  SimUserInterface ui(t.root());
  Recorder rec;
  const auto w = make_window(ui, "Q", rec);
  // Asked for before the post below, yet it must come out after it.
  ui.post_quit_message(7);
  ASSERT_TRUE(ui.post_message(w, kWmApp + 5, 1, 2));
  EXPECT_EQ(ui.peek_message(), (WindowMessage{w, kWmApp + 5, 1, 2}));
  // The quit message names no window and carries its code, 7, in wparam. It is given once, so the
  // next look finds the queue empty.
  EXPECT_EQ(ui.peek_message(), (WindowMessage{0, kWmQuit, 7, 0}));
  EXPECT_EQ(ui.peek_message(), std::nullopt);
  // A handle that names no window.
  auto posted = ui.post_message(w + 1, kWmApp + 1, 0, 0);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().os_code(), kErrorInvalidWindowHandle);
}

TEST(SimUserInterface, ClassesWindowsAndTheirStateAreWhatTheCallsMade) {
  TempRoot t;
  SimUserInterface ui(t.root());
  Recorder rec;
  const auto w = make_window(ui, "PivaneWebView2Host", rec);
  // Class names ignore case, so this counts as the same class.
  auto again = ui.register_class({.name = "pivanewebview2host"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), kErrorClassAlreadyExists);
  auto unknown = ui.create_window({.class_name = "Nothing"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().os_code(), kErrorCannotFindWindowClass);

  // The result is whether the window was visible before the call, hence false first and true the
  // second time.
  EXPECT_FALSE(ui.show_window(w, kSwShow));
  EXPECT_TRUE(ui.show_window(w, kSwShow));
  EXPECT_TRUE(ui.is_visible(w));
  EXPECT_EQ(ui.window_rect(w).value(), (Rect{10, 20, 310, 220}));
  // A new size is sent to the procedure at once; a move alone is not.
  ASSERT_TRUE(ui.set_window_pos(w, {50, 60, 450, 360}, kSwpNoZOrder | kSwpNoActivate));
  // With kSwpNoSize the zero width and height are ignored and only the corner moves, so the 400 x
  // 300 from the call before stays.
  ASSERT_TRUE(ui.set_window_pos(w, {0, 0, 0, 0}, kSwpNoSize | kSwpNoZOrder));
  EXPECT_EQ(ui.window_rect(w).value(), (Rect{0, 0, 400, 300}));
  // The client area is as large as the whole window; no border or caption is taken off.
  EXPECT_EQ(ui.client_rect(w).value(), (Rect{0, 0, 400, 300}));
  // Creating, showing and moving sent the procedure nothing, so the size message is the only one.
  ASSERT_EQ(rec.seen.size(), 1u);
  // lparam packs the height into the upper 16 bits and the width into the lower.
  EXPECT_EQ(rec.seen[0], (WindowMessage{w, kWmSize, 0, (300 << 16) | 400}));

  EXPECT_EQ(ui.set_window_attribute(w, kDwmUseImmersiveDarkMode, 1), 0u);
  // This call reports failure as an HRESULT in its return value, not as an error object.
  EXPECT_EQ(ui.set_window_attribute(w + 1, kDwmUseImmersiveDarkMode, 1), 0x80070006u);
  ASSERT_TRUE(ui.trim_working_set());
  ASSERT_TRUE(ui.make_per_monitor_dpi_aware());
  // Awareness can be set once per process. The second call fails with 5, and the state below still
  // says it is on.
  auto twice = ui.make_per_monitor_dpi_aware();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().os_code(), 5u);
  ui.show_window(w, kSwHide);

  // What other processes and pivane-sim read.
  std::ifstream in(ui_folder(t.root()) / fmt::format("{}.json", ::getpid()));
  // No message is pumped before the file is read, so the calls above must have written it
  // themselves.
  const auto state = Json::parse(in);
  EXPECT_EQ(state, ui.state());
  ASSERT_EQ(state["windows"].size(), 1u);
  const auto& window = state["windows"][0];
  EXPECT_EQ(window["class"], "PivaneWebView2Host");
  EXPECT_EQ(window["title"], "Pivane");
  EXPECT_EQ(window["visible"], false);
  EXPECT_EQ(window["rect"], (Json{{"left", 0}, {"top", 0}, {"right", 400}, {"bottom", 300}}));
  // Attributes are keyed by their number as decimal text.
  EXPECT_EQ(window["attributes"], (Json{{"20", 1}}));
  EXPECT_EQ(state["working_set_trims"], 1);
  EXPECT_EQ(state["per_monitor_dpi_aware"], true);

  // WM_CLOSE through the default procedure destroys the window, WM_DESTROY first.
  ASSERT_TRUE(ui.post_message(w, kWmClose, 0, 0));
  // One dispatch is enough: the default procedure sends kWmDestroy while it handles the close, so
  // that is the last message seen.
  ui.dispatch_message(ui.peek_message().value());
  EXPECT_EQ(rec.seen.back().message, kWmDestroy);
  EXPECT_FALSE(ui.is_visible(w));
  EXPECT_FALSE(ui.window_rect(w));
  EXPECT_EQ(ui.state()["windows"].size(), 0u);
}

TEST(SimUserInterface, MonitorsComeFromTheMachine) {
  TempRoot t;
  {
    SimUserInterface ui(t.root());
    // No monitors listed: one 1920 x 1080 primary at 96 DPI with the taskbar's 40 pixels off.
    auto m = ui.monitor_from_point({0, 0}, kMonitorDefaultToNull);
    ASSERT_TRUE(m);
    auto info = ui.monitor_info(*m).value();
    // The work area ends at 1040 because the 40 pixels of the taskbar come off the height of 1080.
    EXPECT_EQ(info.monitor, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(info.work, (Rect{0, 0, 1920, 1040}));
    EXPECT_TRUE(info.primary);
    EXPECT_EQ(ui.monitor_dpi(*m), 96u);
  }
  testing::edit_machine(t.root(), [](Json& doc) {
    doc["monitors"] =
        Json::array({{{"rect", {{"left", 0}, {"top", 0}, {"right", 2560}, {"bottom", 1440}}},
                      {"work_area", {{"left", 0}, {"top", 0}, {"right", 2560}, {"bottom", 1392}}},
                      {"dpi", 144},
                      {"primary", true}},
                     {{"rect", {{"left", 2560}, {"top", 0}, {"right", 4480}, {"bottom", 1080}}},
                      {"dpi_error", 0x80004005u}},
                     {{"rect", {{"left", -1920}, {"top", 0}, {"right", 0}, {"bottom", 1080}}},
                      {"info_fails", true}}});
  });
  SimUserInterface ui(t.root());
  struct Case {
    // Passed with the fallback to monitor_from_rect; the fallback matters when the rectangle
    // touches no monitor.
    Rect rect;
    std::uint32_t fallback;
    std::optional<MonitorHandle> expected;  // by its index in the list, from 0
  };
  // The second rectangle runs from 2400 to 3200 and the first monitor ends at 2560, so 160 pixels
  // lie on the first and 640 on the second. The one at 9000 is nearest to the second monitor, and
  // the one at -9000 to the third, which lies left of zero.
  const Case cases[] = {
      {{100, 100, 900, 700}, kMonitorDefaultToNull, 0},
      {{2400, 100, 3200, 700}, kMonitorDefaultToNull, 1},  // more of it on the second
      {{9000, 9000, 9100, 9100}, kMonitorDefaultToNull, std::nullopt},
      {{9000, 100, 9100, 200}, kMonitorDefaultToNearest, 1},
      {{-9000, 100, -8000, 200}, kMonitorDefaultToNearest, 2},
      {{9000, 9000, 9100, 9100}, kMonitorDefaultToPrimary, 0},
  };
  // Monitor handles follow the order of the list without gaps, so the distance from this one is
  // the index.
  const auto first = ui.monitor_from_point({0, 0}, kMonitorDefaultToNull).value();
  for (const auto& c : cases) {
    auto got = ui.monitor_from_rect(c.rect, c.fallback);
    if (!c.expected) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got) << c.rect.left;
    EXPECT_EQ(*got - first, *c.expected) << c.rect.left;
  }
  EXPECT_EQ(ui.monitor_info(first).value().work, (Rect{0, 0, 2560, 1392}));
  EXPECT_EQ(ui.monitor_dpi(first), 144u);
  // The machine can make the DPI query fail for one monitor while the others still answer.
  EXPECT_EQ(ui.monitor_dpi(first + 1), std::unexpected(0x80004005u));
  // A monitor whose information is set to fail and a handle past the end of the list give the same
  // code.
  EXPECT_EQ(ui.monitor_info(first + 2).error().os_code(), 1461u);
  EXPECT_EQ(ui.monitor_info(first + 3).error().os_code(), 1461u);
  // 16 pixels at 96 DPI, scaled by the primary monitor's 144: 16 x 144 / 96 = 24.
  EXPECT_EQ(ui.small_icon_size(), 24u);
}

TEST(SimUserInterface, BoxesAndDialogsTakeTheScriptedAnswersInOrder) {
  TempRoot t;
  testing::edit_machine(t.root(), [](Json& doc) {
    // These stand in the machine document and are used before the pushed ones. Message boxes and
    // dialogs draw on separate queues.
    doc["ui_answers"] = {{"messagebox", {"yes"}}, {"dialog", {"C:\\Tools\\app.exe"}}};
  });
  ASSERT_TRUE(push_ui_answer(t.root(), kAnswerMessageBox, "ok"));
  ASSERT_TRUE(push_ui_answer(t.root(), kAnswerMessageBox, 7));
  ASSERT_TRUE(push_ui_answer(t.root(), kAnswerDialog, "cancel"));
  ASSERT_TRUE(push_ui_answer(t.root(), kAnswerDialog, "D:\\Games"));
  SimUserInterface ui(t.root());
  const auto yes_no = kMbYesNo | kMbIconError;
  struct Case {
    std::uint32_t type;
    std::uint32_t expected;
  };
  // The machine's answer first, then the pushed ones, then the box closed.
  const Case boxes[] = {{yes_no, kIdYes}, {kMbOk | kMbIconError, kIdOk}, {yes_no, kIdNo},
                        {yes_no, kIdNo},  {kMbOkCancel, kIdCancel},      {kMbOk, kIdOk}};
  // Three answers are queued, so the last three boxes go unanswered and take what closing gives:
  // No for Yes/No, Cancel for OK/Cancel, and OK where that is the only button.
  for (const auto& c : boxes)
    EXPECT_EQ(ui.message_box(std::nullopt, "Text", "Caption", c.type), c.expected);

  const std::vector<FileFilter> exe{{"Executable", "*.exe"}};
  // File and folder pickers share the dialog queue. Its answers run out after "D:\\Games", so the
  // last folder pick counts as cancelled.
  EXPECT_EQ(ui.pick_file("Select Application", exe).value(), std::u16string(u"C:\\Tools\\app.exe"));
  // A cancelled dialog is a success without a path, not an error.
  EXPECT_EQ(ui.pick_file("Select Application", exe).value(), std::nullopt);
  EXPECT_EQ(ui.pick_folder("Select Folder").value(), std::u16string(u"D:\\Games"));
  EXPECT_EQ(ui.pick_folder("Select Folder").value(), std::nullopt);  // unanswered: cancelled

  const auto shown = read_json_lines(ui_folder(t.root()) / "shown.jsonl");
  // One line per box or dialog in the order shown: six boxes at 0 to 5, then four dialogs at 6 to
  // 9.
  ASSERT_EQ(shown.size(), 10u);
  EXPECT_EQ(shown[0]["kind"], "messagebox");
  EXPECT_EQ(shown[0]["caption"], "Caption");
  EXPECT_EQ(shown[0]["type"], yes_no);
  EXPECT_EQ(shown[0]["answer"], "yes");
  // The log keeps the scripted answer as it was pushed, here the number and not a name.
  EXPECT_EQ(shown[2]["given"], 7);  // IDNO
  EXPECT_EQ(shown[6]["kind"], "file");
  EXPECT_EQ(shown[6]["title"], "Select Application");
  EXPECT_EQ(shown[6]["filters"], (Json::array({{{"name", "Executable"}, {"pattern", "*.exe"}}})));
  EXPECT_EQ(shown[6]["answer"], "C:\\Tools\\app.exe");
  // Null marks a dialog that was cancelled.
  EXPECT_EQ(shown[7]["answer"], nullptr);
  EXPECT_EQ(shown[9]["kind"], "folder");
}

TEST(SimUserInterface, TheTrayIconAndItsMenu) {
  TempRoot t;
  // Menu answers are matched against the item text without regard to case: "exit" picks "Exit",
  // while "Nothing" matches no item.
  ASSERT_TRUE(push_ui_answer(t.root(), kAnswerMenu, "exit"));
  ASSERT_TRUE(push_ui_answer(t.root(), kAnswerMenu, "Nothing"));
  SimUserInterface ui(t.root());
  Recorder rec;
  const auto w = make_window(ui, "PivaneTrayWindow", rec);
  const NotifyIconData icon{.window = w,
                            .id = 1,
                            .flags = kNifMessage | kNifTip,
                            .callback_message = kWmApp + 1,
                            .tip = "Pivane"};
  EXPECT_TRUE(ui.notify_icon(kNimAdd, icon));
  // The same window and id cannot be added twice, and the next call shows that an icon needs an
  // existing window.
  EXPECT_FALSE(ui.notify_icon(kNimAdd, icon));
  EXPECT_FALSE(ui.notify_icon(kNimAdd, {.window = w + 1, .id = 1}));
  // The icon field is false because the flags announce a message and a tip but no icon. 0x8001 is
  // kWmApp + 1.
  EXPECT_EQ(ui.state()["tray_icons"], (Json::array({{{"window", w},
                                                     {"id", 1},
                                                     {"callback_message", 0x8001},
                                                     {"icon", false},
                                                     {"tip", "Pivane"},
                                                     {"version", 0}}})));
  auto menu = ui.create_popup_menu().value();
  ASSERT_TRUE(ui.append_menu(menu, kMfString, 1, "Open Pivane"));
  ASSERT_TRUE(ui.append_menu(menu, kMfSeparator, 0, ""));
  ASSERT_TRUE(ui.append_menu(menu, kMfString, 2, "Exit"));
  const Point at = ui.cursor_position().value();
  // With kTpmReturnCmd the result is the id of the chosen item, 2 for "Exit"; 0 means nothing was
  // chosen.
  EXPECT_EQ(ui.track_popup_menu(menu, kTpmRightButton | kTpmReturnCmd, at, w), 2u);
  EXPECT_EQ(ui.track_popup_menu(menu, kTpmRightButton | kTpmReturnCmd, at, w), 0u);  // no such item
  EXPECT_EQ(ui.track_popup_menu(menu, kTpmRightButton | kTpmReturnCmd, at, w), 0u);  // unanswered
  ASSERT_TRUE(ui.destroy_menu(menu));
  EXPECT_EQ(ui.destroy_menu(menu).error().os_code(), kErrorInvalidMenuHandle);
  const auto shown = read_json_lines(ui_folder(t.root()) / "shown.jsonl");
  ASSERT_EQ(shown.size(), 3u);
  // The separator was appended too but is left out of the logged items.
  EXPECT_EQ(shown[0]["items"], (Json::array({"Open Pivane", "Exit"})));
  EXPECT_EQ(shown[0]["chosen"], 2);
  EXPECT_EQ(shown[1]["chosen"], nullptr);
  // Deleting works once; the second call finds no such icon.
  EXPECT_TRUE(ui.notify_icon(kNimDelete, icon));
  EXPECT_FALSE(ui.notify_icon(kNimDelete, icon));
  EXPECT_EQ(ui.state()["tray_icons"], Json::array());
}

TEST(SimUserInterface, ASecondProcessFindsTheWindowByClassAndItsPostArrives) {
  TempRoot t;
  ChildProcess first(kUiApp, {"window", "PivaneWebView2Host"}, root_env(t));
  // The program prints this line once its window exists, so the search below cannot run too early.
  auto ready = first.read_line();
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("");
  // Skips the six characters of "ready "; the rest is the window handle in hexadecimal.
  const std::string hwnd = ready->substr(6);

  ChildProcess second(kUiApp, {"find", "pivanewebview2host"}, root_env(t));
  // The second program searches with the class name in lower case and must still reach the first
  // one's window.
  EXPECT_EQ(second.read_line(), "posted " + hwnd);
  EXPECT_EQ(second.wait(), 0);
  // The line gives window, message, wparam and lparam in hexadecimal: 8001 is kWmApp + 1.
  EXPECT_EQ(first.read_line(), "message " + hwnd + " 8001 0 0");
  // A service's program runs in session 0 and sees no window of the user's session.
  auto env = root_env(t);
  env["PIVANE_SIM_SERVICE"] = "PivaneService";
  ChildProcess service(kUiApp, {"find", "PivaneWebView2Host"}, env);
  EXPECT_EQ(service.read_line(), "none");

  // Nothing of that class: the search finds nothing, here and in the program.
  SimUserInterface ui(t.root());
  EXPECT_EQ(ui.find_window("Other", std::nullopt), std::nullopt);
  // Class and title must both match; passing no title accepts whatever title the window has.
  EXPECT_EQ(ui.find_window("PivaneWebView2Host", "Other title"), std::nullopt);
  const auto found = ui.find_window("PivaneWebView2Host", "Pivane");
  ASSERT_TRUE(found);
  EXPECT_EQ(fmt::format("{:x}", *found), hwnd);

  // Once the program is gone its window is too.
  ASSERT_TRUE(ui.post_message(*found, kWmClose, 0, 0));
  // The posted close is 10 in hexadecimal and the destroy that follows from it is 2, after which
  // the loop ends with code 0.
  EXPECT_EQ(first.read_line(), "message " + hwnd + " 10 0 0");
  EXPECT_EQ(first.read_line(), "message " + hwnd + " 2 0 0");
  EXPECT_EQ(first.read_line(), "quit 0");
  // Waiting for the exit makes sure the process is gone before the next search.
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(ui.find_window("PivaneWebView2Host", std::nullopt), std::nullopt);
  auto posted = ui.post_message(*found, kWmApp + 1, 0, 0);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().os_code(), kErrorInvalidWindowHandle);
  ChildProcess third(kUiApp, {"find", "PivaneWebView2Host"}, root_env(t));
  EXPECT_EQ(third.read_line(), "none");
}

// A program of the machine with its window, and the socket its control requests go to.
class ControlSocket : public ::testing::Test {
 protected:
  // The socket may be used only once the program is up. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    auto ready = program.read_line();
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("");
  }
  // The socket is named after the program's process id, so several programs can share one UI
  // folder.
  fs::path socket_file() const {
    return ui_folder(t.root()) / fmt::format("{}.sock", program.pid());
  }
  // A connection of its own, its request not yet sent.
  UniqueFd connect() const {
    // A bare connection lets a test send a request in pieces or not at all, which ui_request gives
    // no chance to do.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_file().c_str());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }
  static bool send_text(int fd, std::string_view text) { return write_all(fd, text) == 0; }
  // The line the program answers with; empty when the connection closed without one.
  static std::string answer_of(int fd) {
    // Reads byte by byte up to the newline. Each byte may take up to a minute; a timeout, an error
    // or a closed connection gives an empty string.
    std::string line;
    for (char c; line.find('\n') == std::string::npos;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0 || ::read(fd, &c, 1) != 1) return {};
      line += c;
    }
    return line;
  }
  // Sends a whole request the usual way. A transport failure fails the test and gives a null
  // value; a refusal by the program comes back as a normal reply with "ok" false.
  Json ask(const Json& request) {
    auto reply = ui_request(t.root(), static_cast<std::uint32_t>(program.pid()), request);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().chain());
    return reply.value_or(Json());
  }

  // Declared before program, which takes its environment from it, so the child object is also
  // destroyed before the root it uses.
  TempRoot t;
  ChildProcess program{kUiApp, {"window", "PivaneWebView2Host"}, root_env(t)};
};

TEST_F(ControlSocket, ARequestOfTheWrongTypesIsRefusedWithAnErrorLine) {
  const std::pair<Json, std::string> cases[] = {
      {{{"op", 5}}, R"("op" must be a text)"},
      {{{"op", nullptr}}, R"("op" must be a text)"},
      {{{"op", "tray"}, {"click", 5}}, R"("click" must be a text)"},
      {{{"op", "tray-menu"}, {"item", Json::array({1})}}, R"("item" must be a text)"},
      {{{"op", "screenshot"}, {"file", Json::object()}}, R"("file" must be a text)"},
      {{{"op", "move"}, {"left", "10"}}, "give left, top, width and height as numbers"},
  };
  // The refusal must come as a normal answer with the exact text, so a wrong type neither drops
  // the connection nor ends the program.
  for (const auto& [request, error] : cases)
    EXPECT_EQ(ask(request), (Json{{"ok", false}, {"error", error}})) << request.dump();
  // The program is still there and answers.
  EXPECT_EQ(ask({{"op", "windows"}})["ok"], true);
  EXPECT_FALSE(program.ended());
}

TEST_F(ControlSocket, AClientSlowToSendHoldsUpNoOther) {
  std::vector<UniqueFd> idle;
  // These connect and send nothing, and the slow one sends half a request. A server that read its
  // clients one after another would be stuck on the first of them.
  for (int i = 0; i < 6; ++i) idle.push_back(connect());
  UniqueFd slow = connect();
  ASSERT_TRUE(send_text(slow.get(), R"({"op":)"));
  // Another client is answered while those are still being read.
  EXPECT_EQ(ask({{"op", "windows"}})["ok"], true);
  // And the slow one, once its request is whole.
  ASSERT_TRUE(send_text(slow.get(), "\"windows\"}\n"));
  // Both pieces must have been joined into one request that ends at the newline.
  const std::string line = answer_of(slow.get());
  ASSERT_FALSE(line.empty()) << "the slow client was dropped";
  EXPECT_EQ(Json::parse(line)["ok"], true) << line;
}

TEST_F(ControlSocket, OnlyItsOwnerMayReachIt) {
  // Covers read, write and execute for group and others; none of these bits may be set on the
  // socket or on its folder.
  const auto others = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(socket_file()).permissions() & others, fs::perms::none);
  EXPECT_EQ(fs::status(ui_folder(t.root())).permissions() & others, fs::perms::none);
}

TEST(SimUserInterface, TheWindowListenerHearsEveryShowHideMoveAndSize) {
  TempRoot t;
  SimUserInterface ui(t.root());
  std::vector<std::pair<WindowHandle, WindowFacts>> heard;
  // Set before the window is made, so the count of three below also shows that creating a window
  // is not reported.
  ui.set_window_listener([&](WindowHandle w, const WindowFacts& f) { heard.emplace_back(w, f); });
  Recorder rec;
  const auto w = make_window(ui, "PivaneWebView2Host", rec);
  ui.show_window(w, kSwShow);
  ASSERT_TRUE(ui.set_window_pos(w, {5, 6, 705, 506}, kSwpNoZOrder));
  ui.show_window(w, kSwHide);
  ASSERT_EQ(heard.size(), 3u);
  for (const auto& [window, facts] : heard) {
    EXPECT_EQ(window, w);
    EXPECT_EQ(facts.class_name, "PivaneWebView2Host");
    EXPECT_EQ(facts.title, "Pivane");
  }
  EXPECT_TRUE(heard[0].second.visible);
  // The first report has the rectangle from make_window: the corner 10, 20 plus 300 x 200.
  EXPECT_EQ(heard[0].second.rect, (Rect{10, 20, 310, 220}));
  EXPECT_EQ(heard[1].second.rect, (Rect{5, 6, 705, 506}));
  EXPECT_FALSE(heard[2].second.visible);
}

// Two monitors side by side: 96 DPI on the left (primary), 144 on the right.
void two_monitors(const TempRoot& t) {
  // The left monitor gives no DPI and so gets 96. The right one starts at 1920, so a window at
  // 2000 lies wholly on it.
  testing::edit_machine(t.root(), [](Json& doc) {
    doc["monitors"] =
        Json::array({{{"rect", {{"left", 0}, {"top", 0}, {"right", 1920}, {"bottom", 1080}}},
                      {"primary", true}},
                     {{"rect", {{"left", 1920}, {"top", 0}, {"right", 4480}, {"bottom", 1440}}},
                      {"dpi", 144}}});
  });
}

// A control request of `pivane-sim ui`, answered while this thread pumps its messages, as the
// program's UI thread would.
Json ask(SimUserInterface& ui, const TempRoot& t, const Json& request) {
  // The request runs on another thread because it is finished by messages this thread has to
  // dispatch; calling it here directly would wait for itself. The captured references stay valid,
  // since get() below returns before the function does.
  auto reply =
      std::async(std::launch::async, [&] { return ui_request(t.root(), ::getpid(), request); });
  // Waits 1 ms at a time and empties the queue in between, until the answer is there.
  while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    while (auto m = ui.peek_message()) ui.dispatch_message(*m);
  }
  auto got = reply.get();
  EXPECT_TRUE(got) << (got ? "" : got.error().chain());
  return got.value_or(Json());
}

TEST(SimUserInterface, ADragAndAScaleChangeSendTheNewDpiWithTheSuggestedRectangle) {
  TempRoot t;
  two_monitors(t);
  SimUserInterface ui(t.root());
  // Without this the window would hear nothing of the new DPI, as the next test shows.
  ASSERT_TRUE(ui.make_per_monitor_dpi_aware());
  Recorder rec;
  std::vector<Rect> suggested;
  const auto w = make_window(ui, "PivaneWebView2Host", rec, [&](const WindowMessage& m) {
    if (m.message != kWmDpiChanged) return;
    suggested.push_back(dpi_changed_rect(m).value());
    // Takes the suggested rectangle as real programs do. This call is what sets the new size and
    // sends kWmSize.
    EXPECT_TRUE(ui.set_window_pos(m.window, suggested.back(), kSwpNoZOrder | kSwpNoActivate));
  });

  // Dragged onto the right monitor: the frame keeps its corner, the size grows by 144 / 96.
  Json moved =
      ask(ui, t, {{"op", "move"}, {"left", 2000}, {"top", 100}, {"width", 300}, {"height", 200}});
  // 300 x 200 becomes 450 x 300 at 144 / 96, so the corner 2000, 100 gives a right edge of 2450
  // and a bottom of 400.
  EXPECT_EQ(moved["rect"], (Json{{"left", 2000}, {"top", 100}, {"right", 2450}, {"bottom", 400}}));
  std::vector<std::uint32_t> order;
  for (const auto& m : rec.seen) order.push_back(m.message);
  // The limits are asked for before the DPI change. kWmSize comes from the hook's own
  // set_window_pos, so it follows kWmDpiChanged and still precedes the end of the drag.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0x0231, kWmGetMinMaxInfo, kWmDpiChanged, kWmSize,
                                               kWmExitSizeMove}));
  // The new DPI is in both halves of wparam, once for each axis.
  EXPECT_EQ(rec.seen[2].wparam, (144u << 16) | 144u);
  EXPECT_EQ(suggested, (std::vector<Rect>{{2000, 100, 2450, 400}}));

  // The right monitor set to 192 DPI: only the window on it hears, and grows by 192 / 144.
  ASSERT_TRUE(set_monitor_dpi(
      t.root(),
      monitor_showing(load_machine(t.root().machine_file())->monitors, ui.window_rect(w).value()),
      192));
  EXPECT_EQ(ask(ui, t, {{"op", "display-changed"}})["told"], Json::array({w}));
  // From 450 x 300 the size grows by 192 / 144 to 600 x 400, with the corner kept.
  EXPECT_EQ(suggested.back(), (Rect{2000, 100, 2600, 500}));
  EXPECT_EQ(ui.window_rect(w).value(), (Rect{2000, 100, 2600, 500}));
  // Nothing changed since: nobody hears.
  EXPECT_EQ(ask(ui, t, {{"op", "display-changed"}})["told"], Json::array());
}

TEST(SimUserInterface, AProcessNotAwareOfEachMonitorsDpiHearsNoChange) {
  TempRoot t;
  two_monitors(t);
  SimUserInterface ui(t.root());
  Recorder rec;
  make_window(ui, "PivaneWebView2Host", rec);
  ask(ui, t, {{"op", "move"}, {"left", 2000}, {"top", 100}, {"width", 300}, {"height", 200}});
  ASSERT_TRUE(set_monitor_dpi(t.root(), 1, 192));
  EXPECT_EQ(ask(ui, t, {{"op", "display-changed"}})["told"], Json::array());
  std::vector<std::uint32_t> order;
  for (const auto& m : rec.seen) order.push_back(m.message);
  // No DPI message and no size message either: the frame was already 300 x 200, so the move
  // changed just its place.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0x0231, kWmGetMinMaxInfo, kWmExitSizeMove}));
}

TEST(SimUserInterface, ADraggedFrameStopsAtTheSizesTheWindowAnswers) {
  TempRoot t;
  SimUserInterface ui(t.root());
  Recorder rec;
  std::optional<Point> given_min;
  make_window(ui, "PivaneWebView2Host", rec, [&](const WindowMessage& m) {
    if (m.message != kWmGetMinMaxInfo) return;
    // A reference into the message's own data: what the hook writes here is what the drag is held
    // to.
    auto& info = min_max_info(m);
    // Each move asks again, so this keeps the values from the first one, before the hook has put
    // in its own.
    if (!given_min) given_min = info.min_track_size;
    info.min_track_size = {640, 480};
    info.max_track_size = {1600, 1000};
  });
  struct Case {
    const char* what;
    std::int32_t width, height;
    Rect ends;
  };
  // The corner stays at 10, 20 and each side is held within 640 x 480 and 1600 x 1000 separately.
  // For 500 x 700 only the width is raised, giving 10 + 640 = 650 and 20 + 700 = 720.
  const Case cases[] = {
      {"too small both ways", 300, 200, {10, 20, 650, 500}},
      {"too narrow only", 500, 700, {10, 20, 650, 720}},
      {"within the bounds", 900, 600, {10, 20, 910, 620}},
      {"too large", 3000, 2000, {10, 20, 1610, 1020}},
  };
  for (const auto& c : cases) {
    Json moved =
        ask(ui, t,
            {{"op", "move"}, {"left", 10}, {"top", 20}, {"width", c.width}, {"height", c.height}});
    EXPECT_EQ(moved["rect"], (Json{{"left", c.ends.left},
                                   {"top", c.ends.top},
                                   {"right", c.ends.right},
                                   {"bottom", c.ends.bottom}}))
        << c.what;
    // The reply and the window itself must agree, so the limit is applied to the real rectangle
    // and not just to the answer.
    EXPECT_EQ(ui.window_rect(rec.window).value(), c.ends) << c.what;
  }
  // The procedure is offered the system's own smallest frame first.
  EXPECT_EQ(given_min, (Point{136, 39}));
}

TEST(SimUserInterface, TheDefaultDisplayIsWrittenOutToChangeItsScale) {
  TempRoot t;
  // The machine lists no monitors here, so changing the default one must first write it into the
  // document, with its other values kept.
  ASSERT_TRUE(set_monitor_dpi(t.root(), 0, 120));
  auto machine = load_machine(t.root().machine_file());
  ASSERT_TRUE(machine);
  ASSERT_EQ(machine->monitors.size(), 1u);
  EXPECT_EQ(machine->monitors[0].dpi, 120u);
  EXPECT_EQ(machine->monitors[0].work_bottom, 1040);
  EXPECT_TRUE(machine->monitors[0].primary);
  // The list now holds one monitor, so index 1 names none and the call fails.
  EXPECT_FALSE(set_monitor_dpi(t.root(), 1, 120));
}

TEST(SimUserInterface, FaultsOfTheMachine) {
  TempRoot t;
  testing::edit_machine(t.root(), [](Json& doc) {
    // Creation errors are given per class and the name ignores case, as the creation in lower case
    // below shows. Registering the class still works.
    doc["ui_faults"] = {{"create_window_errors", {{"PivaneTrayWindow", 8}}},
                        {"icon_missing", true},
                        {"dark_mode_error", 0x80070057u}};
  });
  SimUserInterface ui(t.root());
  ASSERT_TRUE(ui.register_class({.name = "PivaneTrayWindow"}));
  auto tray = ui.create_window({.class_name = "pivanetraywindow", .title = "Pivane"});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().os_code(), 8u);
  auto icon = ui.load_icon(1, 16);
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().os_code(), kErrorResourceNameNotFound);
  Recorder rec;
  const auto w = make_window(ui, "PivaneWebView2Host", rec);
  EXPECT_EQ(ui.set_window_attribute(w, kDwmUseImmersiveDarkMode, 1), 0x80070057u);
  // A call that failed must leave no attribute in the state.
  EXPECT_EQ(ui.state()["windows"][0]["attributes"], Json::object());
  // The same ui object loads the icon afterwards, so faults are looked up when a call is made and
  // not once at the start.
  testing::edit_machine(t.root(), [](Json& doc) { doc.erase("ui_faults"); });
  auto loaded = ui.load_icon(1, 16);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(ui.destroy_icon(*loaded));
  EXPECT_EQ(ui.destroy_icon(*loaded).error().os_code(), 1403u);
  // Fails without any fault set: the program has no icon 2.
  EXPECT_EQ(ui.load_icon(2, 16).error().os_code(), kErrorResourceNameNotFound);
}

TEST(SimUserInterface, APostFromTheThreadTheMachineNamesCrashesIt) {
  TempRoot t;
  testing::edit_machine(t.root(), [](Json& doc) {
    doc["ui_faults"] = {{"post_crash", {{"thread", "pivane-tray-pump"}, {"message", "gone"}}}};
  });
  SimUserInterface ui(t.root());
  Recorder rec;
  const auto w = make_window(ui, "PivaneWebView2Host", rec);
  // Only the named thread: this one (the process's first) posts as usual.
  EXPECT_TRUE(ui.post_message(w, kWmApp + 1, 0, 0));
  std::string caught;
  // The name is given inside the thread because it applies to the caller. The exception is caught
  // there too, since one that leaves a thread's function ends the process. The join makes caught
  // readable.
  std::thread([&] {
    SimThreads().name_current("pivane-tray-pump");
    try {
      (void)ui.post_message(w, kWmApp + 1, 0, 0);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  }).join();
  EXPECT_EQ(caught, "gone");
  // "main" names the process's first thread.
  testing::edit_machine(t.root(), [](Json& doc) {
    doc["ui_faults"] = {{"post_crash", {{"thread", "main"}}}};
  });
  // No message was given this time, so just the type of the exception is checked.
  EXPECT_THROW((void)ui.post_message(w, kWmApp + 1, 0, 0), std::runtime_error);
}

TEST(SimUserInterface, TheWindowsOfAKilledProcessAreGone) {
  TempRoot t;
  ChildProcess app(kUiApp, {"window", "PivaneWebView2Host"}, root_env(t));
  auto ready = app.read_line();
  ASSERT_TRUE(ready && ready->starts_with("ready "));
  SimUserInterface ui(t.root());
  const auto found = ui.find_window("PivaneWebView2Host", std::nullopt);
  ASSERT_TRUE(found);
  // Killed and not yet reaped: its pid still names a process, but not one with windows.
  app.signal(SIGKILL);
  // The signal is delivered asynchronously, so the search must wait until the process is really
  // dead. Asking whether the pid exists would still say yes, so the lookup has to tell a zombie
  // from a living process.
  wait_until_dead_unreaped(app.pid());
  EXPECT_EQ(ui.find_window("PivaneWebView2Host", std::nullopt), std::nullopt);
  auto posted = ui.post_message(*found, kWmApp + 1, 0, 0);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().os_code(), kErrorInvalidWindowHandle);
  EXPECT_TRUE(ui_processes(t.root()).empty());
}

TEST(SimNamedObjects, AMutexHeldByAKilledProcessIsFreeAgain) {
  TempRoot t;
  SimNamedObjects objects(t.root());
  ChildProcess holder(kUiApp, {"mutex", "PivaneAppSingleInstance"}, root_env(t));
  ASSERT_EQ(holder.read_line(), "new");
  {
    // Creating a mutex another process holds succeeds and says that it already existed. Both
    // objects of this block are released at its end, so afterwards the child is the only holder.
    auto second = objects.create_mutex("PivaneAppSingleInstance", true);
    ASSERT_TRUE(second);
    EXPECT_TRUE((*second)->already_existed());
    auto other = objects.create_mutex("OtherName", true);
    ASSERT_TRUE(other);
    EXPECT_FALSE((*other)->already_existed());
  }
  holder.signal(SIGKILL);
  // The name is free only once the holder has really ended, so the next try has to come after this
  // wait.
  holder.wait();
  // Lives until the end of the test, which is why the program started next finds the name taken.
  auto third = objects.create_mutex("PivaneAppSingleInstance", true);
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->already_existed());
  // While this process holds it, another one finds it taken.
  ChildProcess fourth(kUiApp, {"mutex", "PivaneAppSingleInstance"}, root_env(t));
  EXPECT_EQ(fourth.read_line(), "exists");
  // A backslash in the name is refused with 123.
  EXPECT_EQ(objects.create_mutex("a\\b", false).error().os_code(), 123u);
}

}  // namespace
}  // namespace pivane::platform::sim
