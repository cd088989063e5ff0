// The main window: its class, placement and procedure, hiding to and showing from the
// notification area, and the pushes of each channel to the page. All of it runs on the UI
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "app/host/program.hpp"
#include "platform/user_interface.hpp"
#include "platform/webview.hpp"

namespace pivane::host {

inline constexpr std::string_view kMainClass = "PivaneWebView2Host";

// Posts one message to a window from any thread; a failed post is dropped.
class WindowPoster final : public core::WindowNotifier {
 public:
  WindowPoster(platform::UserInterface& ui, platform::WindowHandle window, std::uint32_t message)
      : ui_(ui), window_(window), message_(message) {}
  void notify() override { (void)ui_.post_message(window_, message_, 0, 0); }

 private:
  platform::UserInterface& ui_;
  platform::WindowHandle window_;
  std::uint32_t message_;
};

// The main window as the web view sees it.
class MainViewWindow final : public platform::ViewWindow {
 public:
  MainViewWindow(platform::UserInterface& ui, platform::WindowHandle window)
      : ui_(ui), window_(window) {}
  Result<platform::ViewBounds> client_rect() const override;
  platform::WindowHandle handle() const override { return window_; }

 private:
  platform::UserInterface& ui_;
  platform::WindowHandle window_;
};

// Registers the class, makes the window where it was last left (or centred), in the theme's
// title bar, and shows it unless the app started hidden; sets `app.window` and the view's
// window.
[[nodiscard]] Result<> open_main_window(Program& app);

std::int64_t main_window_proc(Program& app, const platform::WindowMessage& m);

// A text to the page, when its view is active; nothing for an empty text. A push made before
// the view is stored is remembered, and every channel is pushed once it is. One the view
// cannot carry is not posted: it is logged, its start quoted, and the view takes the next.
// Posted to a view still carrying earlier texts, it waits (post_held_texts).
// `carried` gets the text back once the view is done with it.
void post_page_text(Program& app, std::string text, TextReturn carried = {});
// While the view still carries texts posted earlier, the next ones wait, a newer push of a
// channel replacing the one that waits: a page slower than the pushes gets the channels'
// latest values, not a queue that grows. The message loop calls this after each run of the
// view's events: once the view has carried everything, what waits is posted, in order.
void post_held_texts(Program& app);
// A reply to one of the page's requests: posted now when the view is active, else kept in the
// outbox until it is, like the workers' replies.
void reply_to_page(Program& app, std::string text);
// Makes a new view the page's: the message loop's wake-up, what the page missed meanwhile,
// and suspended when the window is hidden.
void store_webview(Program& app, std::unique_ptr<WebViewHost> view);

// Each channel's value pushed to the page. The pushes need the app controller.
void push_mode(Program& app);
void push_theme(Program& app);
void push_status(Program& app);
void push_update(Program& app);
void push_activity_columns(Program& app);
void push_rules(Program& app);
void push_activity(Program& app);
void push_offer(Program& app);
void refresh_all(Program& app);

// The activity subscription's notifier: one WM_APP+4 waits at a time, however many lines
// come.
std::shared_ptr<core::FoldingNotifier> fold_activity_posts(platform::UserInterface& ui,
                                                           platform::WindowHandle window);
// A page command changed the rules: WM_APP+4 pushes both views.
void request_rules_refresh(Program& app);
// WM_APP+4: pushes the rules and activity views when a rules refresh was asked for or the
// activity changed since the last push, and nothing while the page is hidden.
void refresh_rules_and_activity(Program& app);

void hide_to_tray(Program& app);
void show_main_window(Program& app);

}  // namespace pivane::host
