// The desktop program after its platform is open: the command line, the update context, then
// the feedback-details mode or the app. `Program` is what the UI thread holds while the app
// runs: the window, the app controller, the web view and what the workers share with it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app.hpp"
#include "app/core/exe_metadata.hpp"
#include "app/core/packaged_apps.hpp"
#include "app/core/running_apps/folder_offer.hpp"
#include "app/core/running_apps/icons.hpp"
#include "app/host/activity_writer.hpp"
#include "app/host/enable.hpp"
#include "app/host/page_outbox.hpp"
#include "app/host/theme.hpp"
#include "app/host/update_workers.hpp"
#include "app/host/webview.hpp"
#include "app/host/workers.hpp"
#include "app/updates/update_check.hpp"
#include "platform/platform.hpp"

namespace pivane::host {

struct Program {
  platform::Platform& p;
  platform::UserInterface& ui;
  bool startup = false;

  std::unique_ptr<core::PackagedApps> packages;
  std::unique_ptr<core::ExeFacts> exe_facts;
  std::unique_ptr<core::WindowsFolders> folders;
  std::unique_ptr<core::AppIcons> icons;
  // The process's one update state, shared with the details writer.
  updates::UpdateContext& updates;
  platform::HttpsClient& https;

  platform::WindowHandle window = 0;
  std::unique_ptr<platform::ViewWindow> view_window;
  std::unique_ptr<core::AppController> controller;
  std::unique_ptr<WebViewHost> webview;
  // The main window was destroyed: the user left the app, maybe while it was starting.
  bool window_gone = false;
  // When the view last had to be started again.
  std::optional<std::chrono::steady_clock::time_point> view_started;
  // Hidden by hide_to_tray and not shown since.
  bool hidden_to_tray = false;
  // A push was made before the view was there to take it.
  bool pushes_missed = false;
  // Texts made while the view was still carrying earlier ones, oldest first; a push replaces
  // the one of its channel that waits here.
  struct HeldText {
    std::string text;
    TextReturn carried;
  };
  std::deque<HeldText> held_texts;

  std::shared_ptr<PageOutbox> outbox = std::make_shared<PageOutbox>();
  std::shared_ptr<EnableOutcomes> enables = std::make_shared<EnableOutcomes>();
  std::shared_ptr<core::WindowNotifier> outbox_message;
  // WM_APP+4's marks: the activity subscription's, and a page command's (UI thread only).
  std::shared_ptr<core::FoldingNotifier> activity_notifier;
  bool rules_refresh_pending = false;
  std::unique_ptr<RuleTargetServices> rule_targets;
  std::unique_ptr<UpdateWorkers> update_workers;
  // Without one (in tests), the activity push is written on the UI thread.
  std::unique_ptr<ActivityWriter> activity_writer;

  Program(platform::Platform& platform, updates::UpdateContext& update_context)
      : p(platform), ui(*platform.ui), updates(update_context), https(update_context.https) {}

  core::AppPorts app_ports() const {
    return {*p.files,     *p.environment, *p.clock,      *p.steady_clock, *p.registry,
            *p.ip_helper, *p.services,    *p.shell,      *p.security,     *p.pipes,
            *p.processes, *p.threads,     p.program_path};
  }
  core::StateFiles state_files() const { return {*p.files, *p.environment, *p.clock}; }
  bool dark() const { return theme_is_dark(*p.files, *p.environment, *p.registry); }
  void apply_dark_mode() const {
    (void)ui.set_window_attribute(window, platform::kDwmUseImmersiveDarkMode, dark() ? 1 : 0);
  }
  PageQueue queue() const { return page_queue(outbox, outbox_message); }
  // Posts and page texts are made only while the view is there and shown.
  bool page_active() const { return webview && webview->controller && webview->active; }
};

// The client for the maker's servers, given the file of further CAs to trust, if any.
using HttpsOpener =
    std::function<std::unique_ptr<platform::HttpsClient>(const std::optional<std::string>&)>;

// Everything the program does for its arguments (those after its name); the process's exit
// status. The app itself ends the process when its window is gone.
int run_program(platform::Platform& p, const std::vector<std::string>& arguments,
                const HttpsOpener& open_https);

}  // namespace pivane::host
