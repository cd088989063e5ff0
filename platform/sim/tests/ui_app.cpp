// A program with windows for the user-interface tests, driven through the port as the app
// drives it. Every line it prints is flushed at once.
//
//   sim_ui_app window CLASS [--tray] [--capture]
//       registers CLASS, creates and shows a window titled "Pivane", says "ready <hwnd>",
//       then prints each message it dispatches ("message <hwnd> <number> <wparam> <lparam>",
//       numbers in hexadecimal) until the quit message ("quit <code>"). WM_CLOSE destroys the
//       window and WM_DESTROY posts the quit. --tray adds a thread with a tray window and an
//       icon that says "tray <mouse message>" and "menu <id>"; --capture answers pictures of
//       the window with the bytes "PNG <hwnd>".
//   sim_ui_app find CLASS
//       posts WM_APP+1 to the window of that class: "posted <hwnd>", or "none".
//   sim_ui_app mutex NAME
//       creates the named mutex: "new" or "exists", and holds it until its input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/sim/sim_named_objects.hpp"
#include "platform/sim/sim_user_interface.hpp"

using namespace pivane::platform;

namespace {

std::mutex print_mutex;

template <class... A>
void say(const char* format, A... args) {
  std::lock_guard lock(print_mutex);
  std::printf(format, args...);
  std::printf("\n");
  std::fflush(stdout);
}

int run_window(UserInterface& ui, const std::string& class_name, bool tray, bool capture) {
  WindowHandle main = 0;
  if (!ui.register_class(
          {.name = class_name, .procedure = [&](const WindowMessage& m) -> std::int64_t {
             say("message %llx %x %llx %llx", static_cast<unsigned long long>(m.window), m.message,
                 static_cast<unsigned long long>(m.wparam),
                 static_cast<unsigned long long>(m.lparam));
             if (m.message == kWmDestroy) ui.post_quit_message(0);
             return ui.default_procedure(m);
           }})) {
    say("error register");
    return 1;
  }
  auto window = ui.create_window({.class_name = class_name,
                                  .title = "Pivane",
                                  .style = kWsOverlappedWindow,
                                  .x = 100,
                                  .y = 100,
                                  .width = 800,
                                  .height = 600});
  if (!window) {
    say("error %u", window.error().os_code().value_or(0));
    return 1;
  }
  main = *window;
  ui.show_window(main, kSwShow);
  if (capture)
    ui.set_capture_handler(
        [main]() -> pivane::Result<std::string> { return "PNG " + std::to_string(main); });

  std::thread tray_thread;
  WindowHandle tray_window = 0;
  if (tray) {
    std::promise<WindowHandle> reported;
    auto report = reported.get_future();
    tray_thread = std::thread([&ui, &reported] {
      (void)ui.register_class(
          {.name = "PivaneTrayWindow", .procedure = [&ui](const WindowMessage& m) -> std::int64_t {
             if (m.message == kWmClose) {
               ui.post_quit_message(0);
               return 0;
             }
             if (m.message != kWmApp + 1) return ui.default_procedure(m);
             const auto mouse = static_cast<std::uint32_t>(m.lparam & 0xFFFF);
             say("tray %x", mouse);
             if (mouse == kWmRButtonUp) {
               auto menu = ui.create_popup_menu();
               if (!menu) return 0;
               (void)ui.append_menu(*menu, kMfString, 1, "Open Pivane");
               (void)ui.append_menu(*menu, kMfSeparator, 0, "");
               (void)ui.append_menu(*menu, kMfString, 2, "Exit");
               auto at = ui.cursor_position();
               ui.set_foreground(m.window);
               auto id = ui.track_popup_menu(*menu, kTpmRightButton | kTpmReturnCmd,
                                             at.value_or(Point{}), m.window);
               (void)ui.destroy_menu(*menu);
               say("menu %u", id);
             }
             return 0;
           }});
      auto w = ui.create_window({.class_name = "PivaneTrayWindow", .title = "Pivane"});
      if (!w) {
        reported.set_value(0);
        return;
      }
      auto icon = ui.load_icon(1, ui.small_icon_size());
      (void)ui.notify_icon(kNimAdd, {.window = *w,
                                     .id = 1,
                                     .flags = kNifMessage | kNifIcon | kNifTip,
                                     .callback_message = kWmApp + 1,
                                     .icon = icon ? std::optional(*icon) : std::nullopt,
                                     .tip = "Pivane"});
      reported.set_value(*w);
      while (auto m = ui.get_message()) ui.dispatch_message(*m);
      (void)ui.notify_icon(kNimDelete, {.window = *w, .id = 1});
    });
    tray_window = report.get();
  }
  say("ready %llx", static_cast<unsigned long long>(main));
  for (;;) {
    auto m = ui.get_message();
    if (!m) break;
    ui.translate_message(*m);
    ui.dispatch_message(*m);
  }
  say("quit 0");
  if (tray_thread.joinable()) {
    (void)ui.post_message(tray_window, kWmClose, 0, 0);
    tray_thread.join();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = std::getenv("PIVANE_SIM_ROOT");
  if (!folder || argc < 3) return 2;
  auto root = sim::SimRoot::open(folder);
  if (!root) return 2;
  const std::string_view mode = argv[1];
  if (mode == "mutex") {
    sim::SimNamedObjects objects(*root);
    auto m = objects.create_mutex(argv[2], true);
    if (!m) {
      say("error");
      return 1;
    }
    say((*m)->already_existed() ? "exists" : "new");
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
  }
  sim::SimUserInterface ui(*root);
  if (mode == "find") {
    auto w = ui.find_window(argv[2], std::nullopt);
    if (!w) {
      say("none");
      return 1;
    }
    if (auto r = ui.post_message(*w, kWmApp + 1, 0, 0); !r) {
      say("error %u", r.error().os_code().value_or(0));
      return 1;
    }
    say("posted %llx", static_cast<unsigned long long>(*w));
    return 0;
  }
  if (mode == "window") {
    bool tray = false, capture = false;
    for (int i = 3; i < argc; ++i) {
      tray = tray || std::string_view(argv[i]) == "--tray";
      capture = capture || std::string_view(argv[i]) == "--capture";
    }
    return run_window(ui, argv[2], tray, capture);
  }
  return 2;
}
