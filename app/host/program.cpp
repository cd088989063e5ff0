/*
 * Runs the program from its entry to the end of its process. `run_program` prepares the process
 * and lets the command line choose between the details mode and `start_app`, which claims the
 * single instance, opens the window, starts the tray and the workers, loads the web view and runs
 * the message loop. They share `app`, whose parts are made in order of need: the window first,
 * because the posters carry its handle. Until the window is open `start_app` returns to its
 * caller; from then on it leaves through `leave_app`.
 */
#include "app/host/program.hpp"

#include <iostream>
#include <optional>

#include "app/core/start_with_windows.hpp"
#include "app/host/entry.hpp"
#include "app/host/messages.hpp"
#include "app/host/page_effects.hpp"
#include "app/host/single_instance.hpp"
#include "app/host/tray.hpp"
#include "app/host/window.hpp"
#include "common/endpoints.hpp"
#include "common/log.hpp"

namespace pivane::host {

namespace {

constexpr std::string_view kStartTarget = "pivane::host::window";
constexpr std::string_view kRuntimeDownloadPage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr std::string_view kRuntimeCaption = "Pivane - WebView2 Runtime required";

// Each path returns success, even when the browser could not be opened: the user has been told by
// a dialog, so the process ends with 0 and no "Error: " line. The dialogs have no owner, as the
// main window is not open yet.
[[nodiscard]] Result<> runtime_missing(Program& app) {
  log::error(kStartTarget, "Microsoft Edge WebView2 Runtime not found; the UI cannot start");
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

// Both callbacks reach back into `app`: one takes the page's texts, the other tells whether the
// window went away, which can happen while the view is still being made.
[[nodiscard]] Result<std::unique_ptr<WebViewHost>> open_webview(Program& app) {
  platform::Platform& p = app.p;
  return create_webview(
      {*p.webview, *p.environment, *p.files, *p.registry, *p.shell, page_assets()},
      *app.view_window, [&app](std::string_view text) { on_page_message(app, text); },
      [&app] { return app.window_gone; });
}

// A view that ends this soon after its start is ending for a reason a new one would meet too
// (a push it cannot carry, say): it is not started again.
constexpr std::chrono::seconds kShortestViewLife{60};

// A browser that ended takes the page with it: the window gets a new view, and the page a new
// start.
void replace_webview(Program& app, const Error& why) {
  // `app.webview` is emptied before the old view is closed, so code that looks for a view in the
  // meantime finds none.
  if (auto old = std::move(app.webview)) (void)close_webview(*old);
  const auto now = app.p.steady_clock->now();
  // A view started at 12:00:00 that stops at 12:00:59 is not replaced; one that stops at 12:01:00
  // is. Each replacement sets the start anew, just before the view is opened, so its loading time
  // counts towards the 60 s.
  if (app.view_started && now - *app.view_started < kShortestViewLife) {
    log::error(kStartTarget,
               "the web view stopped again within {} s of its start: {}; not starting it again",
               kShortestViewLife.count(), why.chain());
    return;
  }
  log::error(kStartTarget, "the web view stopped: {}; starting it again", why.chain());
  app.view_started = now;
  auto view = open_webview(app);
  if (!view) {
    log::error(kStartTarget, "could not start the web view again: {}", view.error().chain());
    return;
  }
  store_webview(app, std::move(*view));
}

// Gets, translates and dispatches until the quit message; the web view's events arrive as a
// wake-up message of their own.
void message_loop(Program& app) {
  while (auto message = app.ui.get_message()) {
    // Handled here and kept from dispatch by the `continue`. A failed pump is taken as the end of
    // the browser. Once `replace_webview` has left no view, later wake-ups are simply swallowed.
    if (message->window == app.window && message->message == kWebViewWakeMessage) {
      if (app.webview) {
        if (auto ran = pump_webview(*app.webview, std::chrono::milliseconds(0)); !ran)
          replace_webview(app, ran.error());
        else
          post_held_texts(app);
      }
      continue;
    }
    (void)app.ui.translate_message(*message);
    (void)app.ui.dispatch_message(*message);
  }
}

// The workers and the tray thread keep references into `app` and the platform: the process
// ends with them rather than destroying what they use under them.
[[noreturn]] void end_process(int status) {
  // `_Exit` runs no destructors or exit handlers and need not flush streams, so text still
  // buffered could be lost without this.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}

// Every way out closes the tray and lets the next instance in before the process ends.
[[noreturn]] void leave_app(platform::UserInterface& ui, std::optional<TrayHandle>& tray,
                            SingleInstance& instance, int status) {
  // Done by hand, since `end_process` runs no destructors. The tray is empty when it could not be
  // started.
  if (tray) close_tray(ui, *tray);
  instance.guard.reset();
  end_process(status);
}

[[nodiscard]] Result<> start_app(platform::Platform& p, updates::UpdateContext& update_context,
                                 const CommandLine& command_line) {
  platform::UserInterface& ui = *p.ui;
  const bool startup = command_line.startup;

  // Claimed before anything else is done: a second instance ends here with status 0, without a
  // window and without touching the start-with-Windows setting.
  SingleInstance instance = claim_single_instance(*p.named_objects, ui, kMainClass, startup);
  if (!instance.first) return {};

  Program app(p, update_context);
  app.startup = startup;
  const core::AppPorts ports = app.app_ports();
  core::sync_start_with_windows(core::startup_ports(ports));
  (void)ui.make_per_monitor_dpi_aware();
  // COM reports 0 for a fresh start and 1 when the thread was already initialised the same way;
  // both are successes. A failure has the top bit set, so 0x80010106 is above 1 and ends the start
  // with that code in the message. WebView2 needs this single-threaded apartment on the thread
  // that creates it.
  if (const std::uint32_t com = p.threads->enter_apartment(platform::Apartment::SingleThreaded);
      com > 1)
    return fail(fmt::format("initialising COM failed (0x{:08X})", com));

  // Checked before the main window opens, so a missing runtime leaves no empty window behind the
  // dialog.
  if (!webview_runtime_version(*p.webview)) return runtime_missing(app);

  if (auto opened = open_main_window(app); !opened) return opened;
  // Needs the window's handle, and must be set before the activity writer's queue is built below:
  // that queue takes this pointer as it stands, and a later assignment would not reach it.
  app.outbox_message = std::make_shared<WindowPoster>(ui, app.window, kPageOutboxMessage);

  std::optional<TrayHandle> tray;
  // A missing tray is not fatal: it is logged, no pump is started, and the app goes on with its
  // window alone.
  if (auto spawned = spawn_tray(*p.threads, ui); !spawned) {
    log::warn(kStartTarget, "system tray unavailable: {}", spawned.error().chain());
  } else {
    tray = *spawned;
    spawned_or_panic(start_worker(
        *p.threads, "pivane-tray-pump", "failed to spawn tray-event pump",
        [&ui, events = tray->events, main = app.window] { pump_tray_events(ui, *events, main); }));
  }

  // These four come first because `facts` is built by dereferencing them, and the rule-target
  // services, the activity writer and the controller are all given `facts`.
  app.packages = std::make_unique<core::PackagedApps>(*p.packages, *p.os_version, *p.files);
  app.exe_facts = std::make_unique<core::ExeFacts>(*p.versions, *p.signatures);
  app.folders = std::make_unique<core::WindowsFolders>(*p.environment, *p.files);
  app.icons = std::make_unique<core::AppIcons>(*p.shell_images, *p.packages);
  const core::RuleTargetFacts facts{*app.packages, *app.exe_facts, *app.folders, *app.icons};
  app.rule_targets = std::make_unique<RuleTargetServices>(RuleTargetServices{
      *p.threads, {*p.processes, *p.windows, *p.services, *p.environment, p.program_path}, facts});
  const auto update_changed = std::make_shared<WindowPoster>(ui, app.window, kUpdateChangedMessage);
  app.update_workers = std::make_unique<UpdateWorkers>(UpdateWorkers{
      .threads = *p.threads,
      .updates = app.updates,
      .download = {app.https, *p.files, *p.steady_clock, *p.shell, app.updates.downloads, {}},
      .update_changed = update_changed,
      .installer_started = std::make_shared<WindowPoster>(ui, app.window, kInstallerStartedMessage),
      .queue = app.queue()});

  app.activity_writer = std::make_unique<ActivityWriter>(
      *p.threads, facts, returning_page_queue(app.outbox, app.outbox_message));
  app.activity_notifier = fold_activity_posts(ui, app.window);
  // Has to be in place before the web view opens: `on_page_message` drops every text until then,
  // and the page's first requests would go unanswered.
  app.controller = core::start_app_controller(
      ports, facts,
      {std::make_shared<WindowPoster>(ui, app.window, kRefreshAllMessage), app.activity_notifier,
       std::make_shared<WindowPoster>(ui, app.window, kBootstrapFailedMessage)});

  // The window can be closed while this call runs, so both outcomes are checked against
  // `window_gone`: a failure with the window still there ends with 1, and a closed window ends
  // with 0 whether or not the view was made.
  auto webview = open_webview(app);
  // Leaving while the page loaded is the exit the user asked for, whatever it cut short.
  if (!webview && !app.window_gone)
    leave_app(ui, tray, instance,
              exit_status(fail(std::move(webview.error()).context("could not start WebView2")),
                          std::cerr));
  if (app.window_gone) {
    log::info(kStartTarget, "left before the page had loaded");
    leave_app(ui, tray, instance, 0);
  }
  store_webview(app, std::move(*webview));
  // Tools ask for a picture of what the window shows.
  ui.set_capture_handler([&app]() -> Result<std::string> {
    if (!app.webview || !app.webview->view) return fail("the page is not open");
    return app.webview->view->capture_preview();
  });

  spawned_or_panic(start_update_check(*p.threads, app.updates, update_changed));

  message_loop(app);
  leave_app(ui, tray, instance, 0);
}

}  // namespace

int run_program(platform::Platform& p, const std::vector<std::string>& arguments,
                const HttpsOpener& open_https) {
  // The console comes before the logger that writes to the standard error stream.
  // `prepare_process` has to run on the main thread, because the panic hook records its caller as
  // "main".
  open_console_if_asked(*p.environment, *p.console);
  prepare_process({*p.files, *p.environment, *p.clock, *p.processes, *p.threads});
  const CommandLine command_line = parse_command_line(arguments);

  const auto endpoints = endpoints::from_environment(*p.environment);
  // The client, the download state and the context stay in this frame for the whole run. Once the
  // window is open the process ends inside `run_command_line`, so they are not destroyed while
  // workers may still use them.
  const auto https_client = open_https(endpoints.extra_ca_file);
  auto& https = *https_client;
  updates::DownloadState downloads{*p.steady_clock};
  updates::UpdateContext details_updates{.https = https,
                                         .files = *p.files,
                                         .env = *p.environment,
                                         .clock = *p.clock,
                                         .steady_clock = *p.steady_clock,
                                         .versions = *p.versions,
                                         .program_path = p.program_path,
                                         .endpoints = endpoints,
                                         .downloads = downloads};
  return run_command_line(
      command_line, {details_updates, *p.os_version},
      [&](const CommandLine& line) { return start_app(p, details_updates, line); }, std::cerr);
}

}  // namespace pivane::host
