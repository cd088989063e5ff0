/*
 * Creates the main window, answers its messages and sends each channel's current value to the
 * page. Code that wants the page updated posts one of the app's messages to the window, and
 * main_window_proc turns it into a push built from the controller, the settings or the saved
 * state. Pushes and replies meet in post_page_text, which sends a text, holds it while the view is
 * busy, or drops it when the page is inactive. Nothing dropped is kept, so storing a view after
 * missed pushes, or showing the window, pushes every channel again. State shared by these steps
 * lives in Program.
 */
#include "app/host/window.hpp"

#include <utility>

#include "app/command/page_envelopes.hpp"
#include "app/core/app_state.hpp"
#include "app/core/service.hpp"
#include "app/core/settings.hpp"
#include "app/core/view_model/activity_view.hpp"
#include "app/core/view_model/rules_view.hpp"
#include "app/core/view_model/status_view.hpp"
#include "app/host/messages.hpp"
#include "app/host/tray.hpp"
#include "app/host/window_placement.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pivane::host {

using platform::WindowMessage;

namespace {

constexpr std::string_view kWindowTarget = "pivane::host::window";
// The class background fills the window until something draws over it, so it is picked to match
// the theme. It is chosen once, when the class is registered.
constexpr platform::Rgb kDarkBrush{9, 9, 11};
constexpr platform::Rgb kLightBrush{255, 255, 255};

// Each queued reply goes through post_page_text, so it takes its place behind texts already held
// instead of overtaking them.
void post_replies(Program& app) {
  post_queued_replies(*app.outbox, app.page_active(), [&](std::string text, TextReturn carried) {
    post_page_text(app, std::move(text), std::move(carried));
  });
}

// The reply goes out before the pushes that came with it. While the page is inactive the reply is
// kept in the outbox but the pushes are dropped, since showing the window refreshes every channel.
void push_finished_enables(Program& app) {
  for (const auto& finished : host::finish_enables(*app.controller, *app.enables)) {
    reply_to_page(app, finished.reply);
    for (std::string_view channel : finished.pushes) {
      if (channel == command::kModeChannel) push_mode(app);
      if (channel == command::kStatusChannel) push_status(app);
      if (channel == command::kRulesChannel) push_rules(app);
      if (channel == command::kActivityChannel) push_activity(app);
    }
  }
}

// A service that fails to stop is only logged, so the user can still exit. Destroying the window
// leads to WM_DESTROY, where the view is closed and the message loop told to quit.
void exit_app(Program& app) {
  if (auto stopped = core::stop_service(app.controller->service_ports()); !stopped)
    log::error(kWindowTarget, "stopping the service on exit failed: {}", stopped.error().chain());
  (void)app.ui.destroy_window(app.window);
}

// Loads the whole state and replaces only the window part, so the other saved fields survive.
// Position and size are stored, not the far edges: a window from (100, 50) to (1100, 750) is saved
// as 100, 50, 1000, 700.
void save_window_bounds(Program& app) {
  auto rect = app.ui.window_rect(app.window);
  if (!rect) return;
  auto state = core::load_app_state(app.state_files());
  state.window = core::WindowState{static_cast<float>(rect->left), static_cast<float>(rect->top),
                                   static_cast<float>(rect->right - rect->left),
                                   static_cast<float>(rect->bottom - rect->top)};
  if (auto saved = core::save_app_state(app.state_files(), state); !saved)
    log::warn(kWindowTarget, "Failed to persist window bounds: {}", saved.error().message());
}

}  // namespace

Result<platform::ViewBounds> MainViewWindow::client_rect() const {
  auto rect = ui_.client_rect(window_);
  if (!rect) return std::unexpected(std::move(rect.error()));
  return platform::ViewBounds{rect->left, rect->top, rect->right - rect->left,
                              rect->bottom - rect->top};
}

// The class must be registered before the window is made, and its procedure already runs during
// create_window, while `app.window` is still unset. The procedure holds `app` by reference, so
// `app` must outlive the window.
Result<> open_main_window(Program& app) {
  platform::UserInterface& ui = app.ui;
  auto module = ui.module_handle();
  if (!module) return fail(std::move(module.error()).context("getting the module handle"));
  auto cursor = ui.arrow_cursor();
  if (!cursor) return fail(std::move(cursor.error()).context("loading the arrow cursor"));
  // A missing icon is not an error: the class is then registered without one.
  auto icon = ui.load_icon(kProgramIcon, 0);
  platform::WindowClass window_class{
      .name = std::string(kMainClass),
      .procedure = [&app](const WindowMessage& m) { return main_window_proc(app, m); },
      .module = *module,
      .cursor = *cursor,
      .background = app.dark() ? kDarkBrush : kLightBrush};
  if (icon) window_class.icon = *icon;
  if (auto registered = ui.register_class(std::move(window_class)); !registered)
    return fail(std::move(registered.error()).context("registering the window class"));

  const WindowRect rect = initial_window_rect(ui, core::load_app_state(app.state_files()).window);
  auto window = ui.create_window({.class_name = std::string(kMainClass),
                                  .title = "Pivane",
                                  .style = platform::kWsOverlappedWindow,
                                  .x = rect.x,
                                  .y = rect.y,
                                  .width = rect.width,
                                  .height = rect.height});
  if (!window) return fail(std::move(window.error()).context("creating the main window"));
  // The handle is stored first because the dark title bar is applied to it, and that happens
  // before the window is shown so it does not appear in the wrong theme.
  app.window = *window;
  app.apply_dark_mode();
  if (!app.startup) ui.show_window(app.window, platform::kSwShow);
  app.view_window = std::make_unique<MainViewWindow>(ui, app.window);
  return {};
}

namespace {

// Puts the view to sleep while the window is hidden; a failure leaves it awake, and logged.
void suspend_view(Program& app) {
  if (!app.webview) return;
  if (auto suspended = suspend_webview(*app.webview); !suspended)
    log::error(kWindowTarget, "minimising the webview failed: {}", suspended.error().chain());
}

// Whether a push made now reaches the page; one made before the view is stored is remembered.
bool page_takes_pushes(Program& app) {
  // Only a missing view is marked. A view that is merely suspended needs no mark, because
  // show_main_window posts a full refresh anyway.
  if (!app.webview) app.pushes_missed = true;
  return app.page_active();
}

// At most one text per channel waits, while texts without a channel, such as replies, all stay.
// With status A, reply R and rules B waiting, a new status C leaves R, B, C: the newer value goes
// to the end, not into the old one's place.
void hold_page_text(Program& app, std::string text, TextReturn carried) {
  if (auto channel = command::push_text_channel(text)) {
    std::erase_if(app.held_texts, [&](Program::HeldText& held) {
      if (command::push_text_channel(held.text) != channel) return false;
      // Replaced before it went: its memory can serve its writer's next text.
      if (held.carried) held.carried(std::move(held.text));
      return true;
    });
  }
  app.held_texts.push_back({std::move(text), std::move(carried)});
}

// Needs a stored view. A text that fails to post is logged and not queued again, so it does not
// block those after it.
void send_page_text(Program& app, std::string text, TextReturn carried) {
  // Quoted before the view takes the text over: its start names the channel or the reply.
  const std::string quoted = text::cut_outside_text(text);
  if (auto posted = post_to_page(*app.webview, std::move(text), std::move(carried)); !posted)
    log::error(kWindowTarget, "push to page failed: {}; the text: {}", posted.error().chain(),
               text::escape_for_log(quoted));
}

}  // namespace

void post_page_text(Program& app, std::string text, TextReturn carried) {
  // The empty test comes first, so an empty text never marks a push as missed.
  if (text.empty() || !page_takes_pushes(app)) return;
  // Older texts go first to keep the order. Sending them can leave the view busy again, so the
  // next test is made afterwards and this text may still have to wait.
  post_held_texts(app);
  if (!app.held_texts.empty() || app.webview->view->carrying_web_messages())
    return hold_page_text(app, std::move(text), std::move(carried));
  send_page_text(app, std::move(text), std::move(carried));
}

void post_held_texts(Program& app) {
  if (app.held_texts.empty() || !app.page_active() || app.webview->view->carrying_web_messages())
    return;
  // The list is emptied before the loop, so a text held while these are being sent lands in a
  // fresh list and cannot disturb the iteration.
  for (auto& held : std::exchange(app.held_texts, {}))
    send_page_text(app, std::move(held.text), std::move(held.carried));
}

// A push can be rebuilt from current state but a reply cannot, so an inactive page's reply goes to
// the outbox. The outbox message posted by store_webview or show_main_window sends it later.
void reply_to_page(Program& app, std::string text) {
  if (text.empty()) return;
  if (app.page_active()) {
    post_page_text(app, std::move(text));
    return;
  }
  app.outbox->append(std::move(text));
}

void store_webview(Program& app, std::unique_ptr<WebViewHost> view) {
  app.webview = std::move(view);
  platform::UserInterface& ui = app.ui;
  const platform::WindowHandle window = app.window;
  // The wake-up only posts a message, so the view's handlers run later from the message loop and
  // not inside the callback. It keeps the handle by value but `ui` by reference, so `ui` must
  // outlive the environment.
  app.webview->environment->set_wake(
      [&ui, window] { (void)ui.post_message(window, kWebViewWakeMessage, 0, 0); });
  // Whatever arrived before the wake-up was set.
  (void)ui.post_message(window, kWebViewWakeMessage, 0, 0);
  if (!ui.is_visible(window)) {
    // Hidden while the page loaded, or started so: either way the view sleeps now.
    if (!app.hidden_to_tray) {
      // The window is invisible but has not been through hide_to_tray, as when it was opened
      // without being shown. The full hide also trims memory and sets the flag.
      hide_to_tray(app);
    } else {
      // hide_to_tray already ran, at a time when there was no view to suspend, so only that step
      // is left.
      suspend_view(app);
    }
  } else {
    (void)ui.post_message(window, kPageOutboxMessage, 0, 0);
  }
  // The mark is cleared as it is read. If the view was just suspended, this refresh pushes nothing
  // and the one posted on show does the work.
  if (std::exchange(app.pushes_missed, false))
    (void)ui.post_message(window, kRefreshAllMessage, 0, 0);
}

void push_mode(Program& app) {
  post_page_text(app,
                 command::build_push_text(
                     command::kModeChannel,
                     core::ModeView{std::string(core::app_mode_wire_name(app.controller->app_mode)),
                                    std::nullopt}));
}

void push_theme(Program& app) {
  const auto settings = core::load_settings(*app.p.files, *app.p.environment);
  post_page_text(app,
                 command::build_push_text(command::kThemeChannel, core::ThemeView{settings.theme}));
}

void push_status(Program& app) {
  post_page_text(
      app, command::build_push_text(
               command::kStatusChannel,
               core::build_status_view(*app.controller->service_monitor->current_link_state())));
}

void push_update(Program& app) {
  post_page_text(app, command::build_push_text(command::kUpdateChannel,
                                               updates::update_view_for_page(app.updates)));
}

void push_activity_columns(Program& app) {
  post_page_text(app, command::build_push_text(command::kActivityColumnsChannel,
                                               core::load_activity_columns(app.state_files())));
}

void push_rules(Program& app) {
  // Hidden, no text is sent: none is built, and the view's snapshot waits for the show.
  if (!page_takes_pushes(app)) return;
  (void)app.controller->activity_feed->take_changed_activity();
  post_page_text(app, command::build_push_text(command::kRulesChannel,
                                               core::build_rules_view(*app.controller)));
}

void push_activity(Program& app) {
  if (!page_takes_pushes(app)) return;
  (void)app.controller->activity_feed->take_changed_activity();
  // Copied here, written row by row on the writer's worker: the rows of 200,000 entries are
  // neither held whole nor written on the UI thread.
  core::ActivityInputs inputs = core::gather_activity_inputs(*app.controller);
  // With a writer the call returns before the text exists. The inputs are moved only on this path,
  // so the code below can still use them.
  if (app.activity_writer) return app.activity_writer->write(std::move(inputs));
  post_page_text(app,
                 command::build_written_push_text(command::kActivityChannel, [&](std::string& out) {
                   core::append_activity_page(out, inputs, app.controller->facts);
                 }));
}

// The closure reports whether the post succeeded, so the notifier can tell a queued refresh from a
// failed one.
std::shared_ptr<core::FoldingNotifier> fold_activity_posts(platform::UserInterface& ui,
                                                           platform::WindowHandle window) {
  return std::make_shared<core::FoldingNotifier>(
      [&ui, window] { return ui.post_message(window, kRefreshRulesMessage, 0, 0).has_value(); });
}

// Three requests made before the loop runs post three messages; the first takes the mark and
// pushes, and the other two return early unless new activity came in.
void request_rules_refresh(Program& app) {
  app.rules_refresh_pending = true;
  (void)app.ui.post_message(app.window, kRefreshRulesMessage, 0, 0);
}

void refresh_rules_and_activity(Program& app) {
  // Both marks are taken first: what arrives from here on posts a refresh of its own.
  const bool activity = app.activity_notifier && app.activity_notifier->take();
  const bool rules = std::exchange(app.rules_refresh_pending, false);
  if (!activity && !rules) return;      // folded into an earlier refresh
  if (!page_takes_pushes(app)) return;  // the show pushes every channel
  // A snapshot equal to the one in view changes neither view.
  if (!app.controller->activity_feed->take_changed_activity() && !rules) return;
  // Both pushes take the changed activity again and ignore the answer, so they go ahead although
  // the change was already taken above.
  push_rules(app);
  push_activity(app);
}

void push_offer(Program& app) {
  const auto state = core::load_app_state(app.state_files());
  const auto settings = core::load_settings(*app.p.files, *app.p.environment);
  // All four conditions must hold. A false value is pushed too, so an offer already on the page
  // can be withdrawn.
  const bool show = app.controller->app_mode == core::AppMode::Ready && state.onboarding_complete &&
                    !state.start_with_windows_offered && !settings.start_with_windows;
  post_page_text(
      app, command::build_push_text(command::kStartWithWindowsOfferChannel, core::OfferView{show}));
}

// If the view is busy, each value replaces the one waiting for its channel, so repeated refreshes
// do not pile up.
void refresh_all(Program& app) {
  push_mode(app);
  push_offer(app);
  push_theme(app);
  post_page_text(app, command::build_push_text(command::kSelectionChannel,
                                               core::load_saved_selection(app.state_files())));
  push_activity_columns(app);
  push_status(app);
  push_update(app);
  push_rules(app);
  push_activity(app);
}

void hide_to_tray(Program& app) {
  suspend_view(app);
  // Hidden, no push is written: the memory of the last one goes back.
  if (app.activity_writer) app.activity_writer->drop_spare();
  // Trimming comes last, once the view is asleep and the writer's spare memory has been dropped.
  app.ui.show_window(app.window, platform::kSwHide);
  (void)app.ui.trim_working_set();
  app.hidden_to_tray = true;
}

// The view is resumed here, while the refresh and the replies are posted, so they run afterwards
// and find the page active. With no view yet, the refresh marks the pushes as missed and
// store_webview repeats it.
void show_main_window(Program& app) {
  app.hidden_to_tray = false;
  app.ui.show_window(app.window, platform::kSwShow);
  app.ui.set_foreground(app.window);
  if (app.webview) {
    if (auto resumed = resume_webview(*app.webview); !resumed)
      log::error(kWindowTarget, "restoring the webview failed: {}", resumed.error().chain());
  }
  (void)app.ui.post_message(app.window, kRefreshAllMessage, 0, 0);
  // The replies that finished while hidden waited for the view.
  (void)app.ui.post_message(app.window, kPageOutboxMessage, 0, 0);
}

std::int64_t main_window_proc(Program& app, const WindowMessage& m) {
  switch (m.message) {
    case platform::kWmDestroy: {
      app.window_gone = true;
      // The view is moved out before it is closed, so a message handled during the close finds no
      // web view to resize or suspend.
      auto view = std::move(app.webview);
      if (view) (void)close_webview(*view);
      view.reset();
      app.ui.post_quit_message(0);
      return 0;
    }
    case platform::kWmSize:
      if (app.webview) {
        if (auto resized = resize_webview(*app.webview); !resized)
          log::error(kWindowTarget, "resize failed: {}", resized.error().chain());
      }
      return 0;
    case platform::kWmClose:
      // Settings are read at each close, so a changed choice applies at once. Returning 0 without
      // the default procedure is what keeps a hidden window alive, as the default would destroy
      // it.
      if (core::load_settings(*app.p.files, *app.p.environment).close_behavior ==
          core::CloseBehavior::StopServiceAndExit) {
        exit_app(app);
      } else {
        hide_to_tray(app);
      }
      return 0;
    case platform::kWmSettingChange:
      app.apply_dark_mode();
      return 0;
    // Sent once when a drag ends, so the state file is written once per move or resize and not at
    // every step.
    case platform::kWmExitSizeMove:
      save_window_bounds(app);
      return 0;
    case platform::kWmGetMinMaxInfo:
      // Also sent while the window is being created, before `app.window` is known.
      platform::min_max_info(m).min_track_size = minimum_window_size(app.ui, m.window);
      return 0;
    case platform::kWmDpiChanged:
      // The WM_SIZE that follows resizes the web view.
      if (auto suggested = platform::dpi_changed_rect(m))
        (void)app.ui.set_window_pos(app.window, *suggested,
                                    platform::kSwpNoZOrder | platform::kSwpNoActivate);
      return 0;
    case kShowWindowMessage:
      show_main_window(app);
      return 0;
    case kExitAppMessage:
      exit_app(app);
      return 0;
    case kRefreshAllMessage:
      refresh_all(app);
      return 0;
    case kRefreshRulesMessage:
      refresh_rules_and_activity(app);
      return 0;
    case kPageOutboxMessage:
      post_replies(app);
      return 0;
    case kEnableFinishedMessage:
      push_finished_enables(app);
      return 0;
    case kUpdateChangedMessage:
      push_update(app);
      return 0;
    // Unlike exit_app, this destroys the window without stopping the service.
    case kInstallerStartedMessage:
      (void)app.ui.destroy_window(app.window);
      return 0;
    case kBootstrapFailedMessage:
      // A window already on screen is left alone, so it is not pulled to the foreground.
      if (!app.ui.is_visible(app.window)) show_main_window(app);
      return 0;
    default:
      return app.ui.default_procedure(m);
  }
}

}  // namespace pivane::host
