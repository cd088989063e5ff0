// pivane: the desktop program. Its main thread is the UI thread: it owns the main window, the
// app controller and the web view host, runs the message loop, and carries out what the page
// asks for, handing anything slow to a named worker thread.
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/command/dispatcher.hpp"
#include "app/command/page_envelopes.hpp"
#include "app/core/app.hpp"
#include "app/core/app_state.hpp"
#include "app/core/exe_metadata.hpp"
#include "app/core/packaged_apps.hpp"
#include "app/core/running_apps/folder_offer.hpp"
#include "app/core/running_apps/icons.hpp"
#include "app/core/service.hpp"
#include "app/core/settings.hpp"
#include "app/core/start_with_windows.hpp"
#include "app/core/view_model/activity_view.hpp"
#include "app/core/view_model/rules_view.hpp"
#include "app/core/view_model/status_view.hpp"
#include "app/host/enable.hpp"
#include "app/host/entry.hpp"
#include "app/host/messages.hpp"
#include "app/host/page_outbox.hpp"
#include "app/host/panic_log.hpp"
#include "app/host/theme.hpp"
#include "app/host/update_workers.hpp"
#include "app/host/webview.hpp"
#include "app/host/window_placement.hpp"
#include "app/host/workers.hpp"
#include "common/endpoints.hpp"
#include "common/json.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/program.hpp"

namespace {

using namespace pivane;
using platform::UserInterface;
using platform::WindowHandle;
using platform::WindowMessage;

constexpr std::string_view kWindowTarget = "pivane::host::window";
constexpr std::string_view kInstanceTarget = "pivane::host::single_instance";
constexpr std::string_view kMutexName = "PivaneAppSingleInstance";
constexpr std::string_view kMainClass = "PivaneWebView2Host";
constexpr std::string_view kTrayClass = "PivaneTrayWindow";
constexpr std::string_view kRuntimeDownloadPage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr std::string_view kRuntimeCaption = "Pivane - WebView2 Runtime required";
constexpr std::uint32_t kProgramIcon = 1;
constexpr std::uint32_t kTrayOpenItem = 1;
constexpr std::uint32_t kTrayExitItem = 2;
constexpr platform::Rgb kDarkBrush{9, 9, 11};
constexpr platform::Rgb kLightBrush{255, 255, 255};
constexpr std::string_view kUnpairedSurrogatePath =
    "the chosen path cannot be used: it is not valid Unicode";

// Posts one message to a window from any thread; a failed post is dropped.
class WindowPoster final : public core::WindowNotifier {
 public:
  WindowPoster(UserInterface& ui, WindowHandle window, std::uint32_t message)
      : ui_(ui), window_(window), message_(message) {}
  void notify() override { (void)ui_.post_message(window_, message_, 0, 0); }

 private:
  UserInterface& ui_;
  WindowHandle window_;
  std::uint32_t message_;
};

// The main window as the web view sees it.
class MainViewWindow final : public platform::ViewWindow {
 public:
  MainViewWindow(UserInterface& ui, WindowHandle window) : ui_(ui), window_(window) {}
  Result<platform::ViewBounds> client_rect() const override {
    auto rect = ui_.client_rect(window_);
    if (!rect) return std::unexpected(std::move(rect.error()));
    return platform::ViewBounds{rect->left, rect->top, rect->right - rect->left,
                                rect->bottom - rect->top};
  }
  WindowHandle handle() const override { return window_; }

 private:
  UserInterface& ui_;
  WindowHandle window_;
};

// ---- The notification-area icon.

enum class TrayEvent { Open, Exit };

// Unbounded; closes when the tray thread ends.
class TrayChannel {
 public:
  void send(TrayEvent event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // None once closed and empty.
  std::optional<TrayEvent> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    TrayEvent event = events_.front();
    events_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TrayEvent> events_;
  bool closed_ = false;
};

struct TrayHandle {
  WindowHandle window = 0;
  std::shared_ptr<TrayChannel> events;
};

// The report of the tray thread: its window, or 0 when none was made.
struct TrayReport {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<WindowHandle> window;
  bool ended = false;
};

std::int64_t tray_window_proc(UserInterface& ui, TrayChannel& events, const WindowMessage& m) {
  if (m.message == platform::kWmClose || m.message == platform::kWmDestroy) {
    ui.post_quit_message(0);
    return 0;
  }
  if (m.message != host::kTrayCallbackMessage) return ui.default_procedure(m);
  const auto mouse = static_cast<std::uint32_t>(m.lparam & 0xFFFF);
  if (mouse == platform::kWmLButtonUp || mouse == platform::kWmLButtonDblClk) {
    events.send(TrayEvent::Open);
  } else if (mouse == platform::kWmRButtonUp) {
    auto menu = ui.create_popup_menu();
    if (!menu) return 0;
    (void)ui.append_menu(*menu, platform::kMfString, kTrayOpenItem, "Open Pivane");
    (void)ui.append_menu(*menu, platform::kMfSeparator, 0, "");
    (void)ui.append_menu(*menu, platform::kMfString, kTrayExitItem, "Exit");
    const platform::Point at = ui.cursor_position().value_or(platform::Point{});
    ui.set_foreground(m.window);
    const std::uint32_t chosen = ui.track_popup_menu(
        *menu, platform::kTpmRightButton | platform::kTpmReturnCmd, at, m.window);
    (void)ui.destroy_menu(*menu);
    (void)ui.post_message(m.window, platform::kWmNull, 0, 0);
    if (chosen == kTrayOpenItem) events.send(TrayEvent::Open);
    if (chosen == kTrayExitItem) events.send(TrayEvent::Exit);
  }
  return 0;
}

void tray_thread_main(UserInterface& ui, std::shared_ptr<TrayChannel> events,
                      std::shared_ptr<TrayReport> report) {
  const auto tell = [&](WindowHandle window) {
    {
      std::lock_guard lock(report->mutex);
      report->window = window;
    }
    report->ready.notify_all();
  };
  const platform::ModuleHandle module = ui.module_handle().value_or(0);
  (void)ui.register_class(
      {.name = std::string(kTrayClass),
       .procedure = [&ui,
                     events](const WindowMessage& m) { return tray_window_proc(ui, *events, m); },
       .module = module});
  auto window = ui.create_window({.class_name = std::string(kTrayClass), .title = "Pivane"});
  if (!window) {
    tell(0);
    events->close();
    return;
  }
  auto icon = ui.load_icon(kProgramIcon, ui.small_icon_size());
  platform::NotifyIconData data{
      .window = *window,
      .id = 1,
      .flags = platform::kNifMessage | platform::kNifIcon | platform::kNifTip,
      .callback_message = host::kTrayCallbackMessage,
      .tip = "Pivane"};
  if (icon) data.icon = *icon;
  (void)ui.notify_icon(platform::kNimAdd, data);
  tell(*window);
  while (auto message = ui.get_message()) {
    (void)ui.translate_message(*message);
    (void)ui.dispatch_message(*message);
  }
  (void)ui.notify_icon(platform::kNimDelete, data);
  if (icon) (void)ui.destroy_icon(*icon);
  events->close();
}

[[nodiscard]] Result<TrayHandle> spawn_tray(platform::Threads& threads, UserInterface& ui) {
  auto events = std::make_shared<TrayChannel>();
  auto report = std::make_shared<TrayReport>();
  auto started = host::start_worker(threads, "pivane-tray", "failed to spawn tray thread",
                                    [&ui, events, report] {
                                      tray_thread_main(ui, events, report);
                                      std::lock_guard lock(report->mutex);
                                      report->ended = true;
                                      report->ready.notify_all();
                                    });
  if (!started) return std::unexpected(std::move(started.error()));
  std::unique_lock lock(report->mutex);
  report->ready.wait(lock, [&] { return report->window.has_value() || report->ended; });
  if (!report->window) return fail("tray thread exited before reporting its window handle");
  if (*report->window == 0) return fail("tray window creation failed");
  return TrayHandle{*report->window, events};
}

void close_tray(UserInterface& ui, const TrayHandle& tray) {
  (void)ui.post_message(tray.window, platform::kWmClose, 0, 0);
}

void tray_pump_thread_main(UserInterface& ui, TrayChannel& events, WindowHandle main_window) {
  while (auto event = events.receive()) {
    const std::uint32_t message =
        *event == TrayEvent::Open ? host::kShowWindowMessage : host::kExitAppMessage;
    (void)ui.post_message(main_window, message, 0, 0);
  }
}

// ---- The UI thread's state: the window, the controller, the web view and what the workers
// share with it.

struct Program {
  platform::Platform& p;
  UserInterface& ui;
  bool startup = false;

  std::unique_ptr<core::PackagedApps> packages;
  std::unique_ptr<core::ExeFacts> exe_facts;
  std::unique_ptr<core::WindowsFolders> folders;
  std::unique_ptr<core::AppIcons> icons;
  // The process's one update state, shared with the details writer.
  updates::UpdateContext& updates;
  platform::HttpsClient& https;

  WindowHandle window = 0;
  std::unique_ptr<MainViewWindow> view_window;
  std::unique_ptr<core::AppController> controller;
  std::unique_ptr<host::WebViewHost> webview;

  std::shared_ptr<host::PageOutbox> outbox = std::make_shared<host::PageOutbox>();
  std::shared_ptr<host::EnableOutcomes> enables = std::make_shared<host::EnableOutcomes>();
  std::shared_ptr<core::WindowNotifier> outbox_message;
  std::unique_ptr<host::RuleTargetServices> rule_targets;
  std::unique_ptr<host::UpdateWorkers> update_workers;

  Program(platform::Platform& platform, updates::UpdateContext& update_context)
      : p(platform), ui(*platform.ui), updates(update_context), https(update_context.https) {}

  core::AppPorts app_ports() const {
    return {*p.files,     *p.environment, *p.clock,      *p.steady_clock, *p.registry,
            *p.ip_helper, *p.services,    *p.shell,      *p.security,     *p.pipes,
            *p.processes, *p.threads,     p.program_path};
  }
  core::StateFiles state_files() const { return {*p.files, *p.environment, *p.clock}; }
  bool dark() const { return host::theme_is_dark(*p.files, *p.environment, *p.registry); }
  void apply_dark_mode() const {
    (void)ui.set_window_attribute(window, platform::kDwmUseImmersiveDarkMode, dark() ? 1 : 0);
  }
  host::PageQueue queue() const { return host::page_queue(outbox, outbox_message); }
};

Program* g_program = nullptr;  // the UI thread's; set once in run_app

void post_page_text(Program& app, const std::string& text) {
  if (text.empty()) return;
  host::WebViewHost* view = app.webview.get();
  if (!view || !view->controller || !view->active) return;
  if (auto posted = host::post_to_page(*view, text); !posted)
    log::error(kWindowTarget, "push to page failed: {}", posted.error().chain());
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
  (void)app.controller->activity_feed->take_changed_activity();
  post_page_text(app, command::build_push_text(command::kRulesChannel,
                                               core::build_rules_view(*app.controller)));
}

void push_activity(Program& app) {
  (void)app.controller->activity_feed->take_changed_activity();
  post_page_text(app, command::build_push_text(command::kActivityChannel,
                                               core::build_activity_view(*app.controller)));
}

void push_offer(Program& app) {
  const auto state = core::load_app_state(app.state_files());
  const auto settings = core::load_settings(*app.p.files, *app.p.environment);
  const bool show = app.controller->app_mode == core::AppMode::Ready && state.onboarding_complete &&
                    !state.start_with_windows_offered && !settings.start_with_windows;
  post_page_text(
      app, command::build_push_text(command::kStartWithWindowsOfferChannel, core::OfferView{show}));
}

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

void post_replies(Program& app) {
  const bool active = app.webview && app.webview->controller && app.webview->active;
  host::post_queued_replies(*app.outbox, active,
                            [&](const std::string& text) { post_page_text(app, text); });
}

void finish_enables(Program& app) {
  for (const auto& finished : host::finish_enables(*app.controller, *app.enables)) {
    post_page_text(app, finished.reply);
    for (std::string_view channel : finished.pushes) {
      if (channel == command::kModeChannel) push_mode(app);
      if (channel == command::kStatusChannel) push_status(app);
      if (channel == command::kRulesChannel) push_rules(app);
      if (channel == command::kActivityChannel) push_activity(app);
    }
  }
}

void hide_to_tray(Program& app) {
  if (app.webview) {
    if (auto suspended = host::suspend_webview(*app.webview); !suspended)
      log::error(kWindowTarget, "minimising the webview failed: {}", suspended.error().chain());
  }
  app.ui.show_window(app.window, platform::kSwHide);
  (void)app.ui.trim_working_set();
}

void show_main_window(Program& app) {
  app.ui.show_window(app.window, platform::kSwShow);
  app.ui.set_foreground(app.window);
  if (app.webview) {
    if (auto resumed = host::resume_webview(*app.webview); !resumed)
      log::error(kWindowTarget, "restoring the webview failed: {}", resumed.error().chain());
  }
  (void)app.ui.post_message(app.window, host::kRefreshAllMessage, 0, 0);
  // The replies that finished while hidden waited for the view.
  (void)app.ui.post_message(app.window, host::kPageOutboxMessage, 0, 0);
}

void exit_app(Program& app) {
  if (auto stopped = core::stop_service(app.controller->service_ports()); !stopped)
    log::error(kWindowTarget, "stopping the service on exit failed: {}", stopped.error().chain());
  (void)app.ui.destroy_window(app.window);
}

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

std::int64_t main_window_proc(Program& app, const WindowMessage& m) {
  switch (m.message) {
    case platform::kWmDestroy: {
      auto view = std::move(app.webview);
      if (view) (void)host::close_webview(*view);
      view.reset();
      app.ui.post_quit_message(0);
      return 0;
    }
    case platform::kWmSize:
      if (app.webview) {
        if (auto resized = host::resize_webview(*app.webview); !resized)
          log::error(kWindowTarget, "resize failed: {}", resized.error().chain());
      }
      return 0;
    case platform::kWmClose:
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
    case platform::kWmExitSizeMove:
      save_window_bounds(app);
      return 0;
    case platform::kWmDpiChanged:
      // The WM_SIZE that follows resizes the web view.
      (void)app.ui.set_window_pos(app.window, platform::dpi_changed_rect(m),
                                  platform::kSwpNoZOrder | platform::kSwpNoActivate);
      return 0;
    case host::kShowWindowMessage:
      show_main_window(app);
      return 0;
    case host::kExitAppMessage:
      exit_app(app);
      return 0;
    case host::kRefreshAllMessage:
      refresh_all(app);
      return 0;
    case host::kRefreshRulesMessage:
      push_rules(app);
      push_activity(app);
      return 0;
    case host::kPageOutboxMessage:
      post_replies(app);
      return 0;
    case host::kEnableFinishedMessage:
      finish_enables(app);
      return 0;
    case host::kUpdateChangedMessage:
      push_update(app);
      return 0;
    case host::kInstallerStartedMessage:
      (void)app.ui.destroy_window(app.window);
      return 0;
    case host::kBootstrapFailedMessage:
      if (!app.ui.is_visible(app.window)) show_main_window(app);
      return 0;
    default:
      return app.ui.default_procedure(m);
  }
}

// ---- Page effects and the file-picker worker.

void pick_thread_main(Program& app, std::uint64_t id, bool folder) {
  auto picked = folder ? app.ui.pick_folder("Select Folder")
                       : app.ui.pick_file("Select Application", {{"Executable", "*.exe"}});
  auto queue = app.queue();
  if (!picked || !*picked) {
    // A dialog that could not be shown counts as cancelled.
    queue(host::worker_reply(id, "null"));
    return;
  }
  // A lossy conversion would make the rule target another path.
  auto path = text::from_utf16_strict(**picked);
  if (!path) {
    queue(host::worker_failure_reply(id, kUnpairedSurrogatePath));
    return;
  }
  const std::string name =
      core::derive_picked_path_name(*app.exe_facts, *path, folder ? "folderPath" : "appPath");
  namespace w = json::write;
  std::string result = "{";
  w::key(result, "name", true);
  w::text(result, name);
  w::key(result, "path");
  w::text(result, *path);
  result += '}';
  queue(host::worker_reply(id, result));
}

host::UpdateJob update_job(command::UpdateAction action) {
  switch (action) {
    case command::UpdateAction::Check:
      return host::UpdateJob::Check;
    case command::UpdateAction::ChannelChanged:
      return host::UpdateJob::ChannelChanged;
    case command::UpdateAction::Download:
      return host::UpdateJob::Download;
    case command::UpdateAction::Install:
      return host::UpdateJob::Install;
  }
  return host::UpdateJob::Check;
}

void spawned_or_panic(const Result<>& started) {
  if (!started) host::panic(started.error().message());
}

void on_web_message(std::string_view text) {
  Program& app = *g_program;
  if (!app.controller) return;
  command::PageServices services{*app.controller, app.updates, *app.p.os_version};
  command::PageEffect effect = command::dispatch_page_message(services, text);
  namespace fx = command::effect;
  const auto post = [&](std::uint32_t message) {
    (void)app.ui.post_message(app.window, message, 0, 0);
  };
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, fx::Reply>) {
          post_page_text(app, e.text);
        } else if constexpr (std::is_same_v<E, fx::RefreshAll>) {
          post(host::kRefreshAllMessage);
        } else if constexpr (std::is_same_v<E, fx::RefreshRules>) {
          post(host::kRefreshRulesMessage);
        } else if constexpr (std::is_same_v<E, fx::ReplyAndRefreshRules>) {
          post_page_text(app, e.text);
          post(host::kRefreshRulesMessage);
        } else if constexpr (std::is_same_v<E, fx::PickExecutable> ||
                             std::is_same_v<E, fx::PickFolder>) {
          constexpr bool folder = std::is_same_v<E, fx::PickFolder>;
          spawned_or_panic(host::start_worker(
              *app.p.threads, "pivane-file-picker", "failed to spawn file-picker thread",
              [&app, id = e.id] { pick_thread_main(app, id, folder); }));
        } else if constexpr (std::is_same_v<E, fx::StoreApps>) {
          spawned_or_panic(host::start_store_apps(*app.rule_targets, e.id, std::move(e.seed),
                                                  app.controller->packaged_app_cache, app.queue()));
        } else if constexpr (std::is_same_v<E, fx::RunningApps>) {
          host::RunningAppsRequest request{.id = e.id,
                                           .start_over = e.start_over,
                                           .remembered = app.controller->running_app_list,
                                           .packaged_apps = app.controller->packaged_app_cache};
          {
            std::lock_guard lock(app.controller->rules_config->mutex);
            request.groups = app.controller->rules_config->config.rule_groups;
          }
          spawned_or_panic(
              host::start_running_apps(*app.rule_targets, std::move(request), app.queue()));
        } else if constexpr (std::is_same_v<E, fx::AppIcons>) {
          spawned_or_panic(
              host::start_app_icons(*app.rule_targets, e.id, std::move(e.keys), app.queue()));
        } else if constexpr (std::is_same_v<E, fx::Enable>) {
          auto ports = app.controller->service_ports();
          spawned_or_panic(host::start_enable(
              *app.p.threads,
              {.id = e.id,
               .start_with_windows = e.start_with_windows,
               .monitor = app.controller->service_monitor},
              {.outcomes = app.enables,
               .finished =
                   std::make_shared<WindowPoster>(app.ui, app.window, host::kEnableFinishedMessage),
               .ensure_service_running = [ports] { return core::ensure_service_running(ports); }}));
        } else if constexpr (std::is_same_v<E, fx::Update>) {
          spawned_or_panic(host::start_update(*app.update_workers, e.id, update_job(e.action)));
        } else if constexpr (std::is_same_v<E, fx::PushActivityColumns>) {
          push_activity_columns(app);
        } else if constexpr (std::is_same_v<E, fx::SendFeedback>) {
          spawned_or_panic(host::start_feedback(*app.p.threads,
                                                {app.https, app.updates.endpoints.website_host},
                                                e.id, std::move(e.submission), app.queue()));
        } else if constexpr (std::is_same_v<E, fx::ApplyTheme>) {
          app.apply_dark_mode();
          push_theme(app);
        } else if constexpr (std::is_same_v<E, fx::Quit>) {
          post(host::kExitAppMessage);
        }
      },
      effect);
}

// ---- Start-up.

[[nodiscard]] Result<> runtime_missing(Program& app) {
  log::error(kWindowTarget, "Microsoft Edge WebView2 Runtime not found; the UI cannot start");
  const std::uint32_t answer = app.ui.message_box(
      std::nullopt,
      "Pivane needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
      "system.\n\nOpen the download page now? After installing the runtime, start Pivane again.",
      kRuntimeCaption, platform::kMbYesNo | platform::kMbIconError);
  if (answer != platform::kIdYes) return {};
  auto opened = app.p.shell->open(kRuntimeDownloadPage);
  if (!opened) {
    app.ui.message_box(
        std::nullopt,
        fmt::format("Could not open a browser automatically. Visit this address to download the "
                    "runtime, then start Pivane again:\n\n{}",
                    kRuntimeDownloadPage),
        kRuntimeCaption, platform::kMbOk | platform::kMbIconError);
  }
  return {};
}

// Gets, translates and dispatches until the quit message; the web view's events arrive as a
// wake-up message of their own.
void message_loop(Program& app) {
  while (auto message = app.ui.get_message()) {
    if (message->window == app.window && message->message == host::kWebViewWakeMessage) {
      if (app.webview) {
        if (auto ran = host::pump_webview(*app.webview, std::chrono::milliseconds(0)); !ran)
          log::error(kWindowTarget, "the web view stopped: {}", ran.error().chain());
      }
      continue;
    }
    (void)app.ui.translate_message(*message);
    (void)app.ui.dispatch_message(*message);
  }
}

[[nodiscard]] Result<> run_app(platform::Platform& p, updates::UpdateContext& update_context,
                               const host::CommandLine& command_line) {
  UserInterface& ui = *p.ui;
  const bool startup = command_line.startup;

  std::unique_ptr<platform::MutexHandle> guard;
  if (auto mutex = p.named_objects->create_mutex(kMutexName, true); !mutex) {
    log::warn(kInstanceTarget, "single-instance mutex unavailable, launching anyway: {}",
              mutex.error().chain());
  } else if ((*mutex)->already_existed()) {
    mutex->reset();
    if (startup) return {};
    if (auto first = ui.find_window(kMainClass, std::nullopt))
      (void)ui.post_message(*first, host::kShowWindowMessage, 0, 0);
    return {};
  } else {
    guard = std::move(*mutex);
  }

  Program app(p, update_context);
  g_program = &app;
  app.startup = startup;
  const core::AppPorts ports = app.app_ports();
  core::sync_start_with_windows(core::startup_ports(ports));
  (void)ui.make_per_monitor_dpi_aware();
  if (const std::uint32_t com = p.threads->enter_apartment(platform::Apartment::SingleThreaded);
      com > 1)
    return fail(fmt::format("initialising COM failed (0x{:08X})", com));

  if (!host::webview_runtime_version(*p.webview)) return runtime_missing(app);

  auto module = ui.module_handle();
  if (!module) return fail(std::move(module.error()).context("getting the module handle"));
  auto cursor = ui.arrow_cursor();
  if (!cursor) return fail(std::move(cursor.error()).context("loading the arrow cursor"));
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

  const host::WindowRect rect =
      host::initial_window_rect(ui, core::load_app_state(app.state_files()).window);
  auto window = ui.create_window({.class_name = std::string(kMainClass),
                                  .title = "Pivane",
                                  .style = platform::kWsOverlappedWindow,
                                  .x = rect.x,
                                  .y = rect.y,
                                  .width = rect.width,
                                  .height = rect.height});
  if (!window) return fail(std::move(window.error()).context("creating the main window"));
  app.window = *window;
  app.apply_dark_mode();
  if (!startup) ui.show_window(app.window, platform::kSwShow);
  app.view_window = std::make_unique<MainViewWindow>(ui, app.window);
  app.outbox_message = std::make_shared<WindowPoster>(ui, app.window, host::kPageOutboxMessage);

  std::optional<TrayHandle> tray;
  if (auto spawned = spawn_tray(*p.threads, ui); !spawned) {
    log::warn(kWindowTarget, "system tray unavailable: {}", spawned.error().chain());
  } else {
    tray = *spawned;
    spawned_or_panic(host::start_worker(*p.threads, "pivane-tray-pump",
                                        "failed to spawn tray-event pump",
                                        [&ui, events = tray->events, main = app.window] {
                                          tray_pump_thread_main(ui, *events, main);
                                        }));
  }

  app.packages = std::make_unique<core::PackagedApps>(*p.packages, *p.os_version, *p.files);
  app.exe_facts = std::make_unique<core::ExeFacts>(*p.versions, *p.signatures);
  app.folders = std::make_unique<core::WindowsFolders>(*p.environment, *p.files);
  app.icons = std::make_unique<core::AppIcons>(*p.shell_images, *p.packages);
  const core::RuleTargetFacts facts{*app.packages, *app.exe_facts, *app.folders, *app.icons};
  app.rule_targets = std::make_unique<host::RuleTargetServices>(host::RuleTargetServices{
      *p.threads, {*p.processes, *p.windows, *p.services, *p.environment, p.program_path}, facts});
  const auto update_changed =
      std::make_shared<WindowPoster>(ui, app.window, host::kUpdateChangedMessage);
  app.update_workers = std::make_unique<host::UpdateWorkers>(host::UpdateWorkers{
      .threads = *p.threads,
      .updates = app.updates,
      .download = {app.https, *p.files, *p.steady_clock, *p.shell, app.updates.downloads, {}},
      .update_changed = update_changed,
      .installer_started =
          std::make_shared<WindowPoster>(ui, app.window, host::kInstallerStartedMessage),
      .queue = app.queue()});

  app.controller = core::start_app_controller(
      ports, facts,
      {std::make_shared<WindowPoster>(ui, app.window, host::kRefreshAllMessage),
       std::make_shared<WindowPoster>(ui, app.window, host::kRefreshRulesMessage),
       std::make_shared<WindowPoster>(ui, app.window, host::kBootstrapFailedMessage)});

  auto webview = host::create_webview(
      {*p.webview, *p.environment, *p.files, *p.registry, *p.shell, host::page_assets()},
      *app.view_window, on_web_message);
  if (!webview) {
    if (tray) close_tray(ui, *tray);
    // The workers and the tray thread use `app` and the platform: the process ends with them,
    // as after the message loop, rather than destroying what they use under them.
    const int status = host::exit_status(
        fail(std::move(webview.error()).context("could not start WebView2")), std::cerr);
    guard.reset();
    g_program = nullptr;
    std::cout.flush();
    std::_Exit(status);
  }
  app.webview = std::move(*webview);
  const WindowHandle main_window = app.window;
  app.webview->environment->set_wake(
      [&ui, main_window] { (void)ui.post_message(main_window, host::kWebViewWakeMessage, 0, 0); });
  // Whatever arrived before the wake-up was set.
  (void)ui.post_message(main_window, host::kWebViewWakeMessage, 0, 0);
  // Tools ask for a picture of what the window shows.
  ui.set_capture_handler([&app]() -> Result<std::string> {
    if (!app.webview || !app.webview->view) return fail("the page is not open");
    return app.webview->view->capture_preview();
  });
  if (startup) hide_to_tray(app);

  spawned_or_panic(host::start_update_check(*p.threads, app.updates, update_changed));

  message_loop(app);

  if (tray) close_tray(ui, *tray);
  guard.reset();
  // Worker threads keep references into `app`; they end with the process, not before it.
  g_program = nullptr;
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto platform = platform::open_program_platform();
  if (!platform) {
    std::cerr << "Error: " << platform.error().chain() << "\n";
    return 1;
  }
  auto& p = *platform;
  host::open_console_if_asked(*p.environment, *p.console);
  host::prepare_process({*p.files, *p.environment, *p.clock, *p.processes, *p.threads});

  const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  const host::CommandLine command_line = host::parse_command_line(arguments);

  const auto endpoints = endpoints::from_environment(*p.environment);
  const auto https_client = platform::open_https_client(endpoints.extra_ca_file);
  auto& https = *https_client;
  updates::DownloadState downloads;
  updates::UpdateContext details_updates{.https = https,
                                         .files = *p.files,
                                         .env = *p.environment,
                                         .clock = *p.clock,
                                         .steady_clock = *p.steady_clock,
                                         .versions = *p.versions,
                                         .program_path = p.program_path,
                                         .endpoints = endpoints,
                                         .downloads = downloads};
  return host::run_command_line(
      command_line, {details_updates, *p.os_version},
      [&](const host::CommandLine& line) { return run_app(p, details_updates, line); }, std::cerr);
}
