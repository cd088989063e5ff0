/*
 * Carries a page message to its result on the UI thread. The dispatcher turns the text into an
 * effect, and the visit below acts on it at once, posts a window message, or starts a worker for
 * it. A worker is given the request's id, since its answer comes later and other requests may be
 * answered in between.
 */
#include "app/host/page_effects.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/command/dispatcher.hpp"
#include "app/core/service.hpp"
#include "app/host/messages.hpp"
#include "app/host/window.hpp"
#include "common/json_write.hpp"
#include "common/text.hpp"

namespace pivane::host {

namespace {

constexpr std::string_view kUnpairedSurrogatePath =
    "the chosen path cannot be used: it is not valid Unicode";

// The switch has no default, so a compiler can warn when an action is added to the enum and not
// here. The return after it serves a value outside the enumerators with a plain check.
UpdateJob update_job(command::UpdateAction action) {
  switch (action) {
    case command::UpdateAction::Check:
      return UpdateJob::Check;
    case command::UpdateAction::ChannelChanged:
      return UpdateJob::ChannelChanged;
    case command::UpdateAction::Download:
      return UpdateJob::Download;
    case command::UpdateAction::Install:
      return UpdateJob::Install;
  }
  return UpdateJob::Check;
}

}  // namespace

void pick_thread_main(Program& app, std::uint64_t id, bool folder) {
  auto picked = folder ? app.ui.pick_folder("Select Folder")
                       : app.ui.pick_file("Select Application", {{"Executable", "*.exe"}});
  // Each path below queues exactly one reply for `id`; a path that returned without one would
  // leave the page's request unanswered.
  auto queue = app.queue();
  // Two layers: the outer one is empty when the dialog failed, the inner one when nothing was
  // chosen. Both must hold before `**picked` is read below.
  if (!picked || !*picked) {
    // A dialog that could not be shown counts as cancelled.
    queue(worker_reply(id, "null"));
    return;
  }
  // A lossy conversion would make the rule target another path.
  auto path = text::from_utf16_strict(**picked);
  if (!path) {
    queue(worker_failure_reply(id, kUnpairedSurrogatePath));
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
  queue(worker_reply(id, result));
}

void on_page_message(Program& app, std::string_view text) {
  // `start_app` opens the window before it makes the controller, and the line below dereferences
  // it.
  if (!app.controller) return;
  command::PageServices services{*app.controller, app.updates, *app.p.os_version};
  carry_out_page_effect(app, command::dispatch_page_message(services, text));
}

void carry_out_page_effect(Program& app, command::PageEffect effect) {
  namespace fx = command::effect;
  // Posted, not called, so that a refresh or the exit starts from the message loop and not inside
  // the handling of this page message. A post that fails is ignored.
  const auto post = [&](std::uint32_t message) {
    (void)app.ui.post_message(app.window, message, 0, 0);
  };
  // The effect was taken by value, so the branches can move texts, seeds and keys out of it. The
  // chain has no final else: an effect type without a branch compiles and does nothing, so a new
  // one needs its branch here.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, fx::Reply>) {
          reply_to_page(app, std::move(e.text));
        } else if constexpr (std::is_same_v<E, fx::RefreshAll>) {
          post(kRefreshAllMessage);
        } else if constexpr (std::is_same_v<E, fx::RefreshRules>) {
          request_rules_refresh(app);
        } else if constexpr (std::is_same_v<E, fx::ReplyAndRefreshRules>) {
          reply_to_page(app, std::move(e.text));
          request_rules_refresh(app);
        } else if constexpr (std::is_same_v<E, fx::PickExecutable> ||
                             std::is_same_v<E, fx::PickFolder>) {
          constexpr bool folder = std::is_same_v<E, fx::PickFolder>;
          // The dialog lasts as long as the user takes, so it gets its own thread. The worker
          // keeps `app` by reference, which holds because the process ends without destroying
          // `app` once the window is open. `folder` is a compile-time constant and needs no
          // capture.
          spawned_or_panic(start_worker(*app.p.threads, "pivane-file-picker",
                                        "failed to spawn file-picker thread",
                                        [&app, id = e.id] { pick_thread_main(app, id, folder); }));
        } else if constexpr (std::is_same_v<E, fx::StoreApps>) {
          spawned_or_panic(start_store_apps(*app.rule_targets, e.id, std::move(e.seed),
                                            app.controller->packaged_app_cache, app.queue()));
        } else if constexpr (std::is_same_v<E, fx::RunningApps>) {
          RunningAppsRequest request{.id = e.id,
                                     .start_over = e.start_over,
                                     .remembered = app.controller->running_app_list,
                                     .packaged_apps = app.controller->packaged_app_cache};
          {
            // The lock covers just the reading of the rule groups. Its scope closes before the
            // worker is started, so starting a thread never keeps others waiting for the
            // configuration.
            std::lock_guard lock(app.controller->rules_config->mutex);
            request.groups = app.controller->rules_config->config.rule_groups;
          }
          spawned_or_panic(start_running_apps(*app.rule_targets, std::move(request), app.queue()));
        } else if constexpr (std::is_same_v<E, fx::AppIcons>) {
          spawned_or_panic(
              start_app_icons(*app.rule_targets, e.id, std::move(e.keys), app.queue()));
        } else if constexpr (std::is_same_v<E, fx::Enable>) {
          // Fetched here on the UI thread and captured by value, so the worker does not go through
          // `app.controller` for them. This worker gets no page queue: its outcome goes to
          // `app.enables`, and the poster wakes the UI thread to finish the request.
          auto ports = app.controller->service_ports();
          spawned_or_panic(start_enable(
              *app.p.threads,
              {.id = e.id,
               .start_with_windows = e.start_with_windows,
               .monitor = app.controller->service_monitor},
              {.outcomes = app.enables,
               .finished =
                   std::make_shared<WindowPoster>(app.ui, app.window, kEnableFinishedMessage),
               .ensure_service_running = [ports] { return core::ensure_service_running(ports); }}));
        } else if constexpr (std::is_same_v<E, fx::Update>) {
          spawned_or_panic(start_update(*app.update_workers, e.id, update_job(e.action)));
        } else if constexpr (std::is_same_v<E, fx::PushActivityColumns>) {
          push_activity_columns(app);
        } else if constexpr (std::is_same_v<E, fx::SendFeedback>) {
          spawned_or_panic(start_feedback(*app.p.threads,
                                          {app.https, app.updates.endpoints.website_host}, e.id,
                                          std::move(e.submission), app.queue()));
        } else if constexpr (std::is_same_v<E, fx::ApplyTheme>) {
          app.apply_dark_mode();
          push_theme(app);
        } else if constexpr (std::is_same_v<E, fx::Quit>) {
          post(kExitAppMessage);
        }
      },
      effect);
}

}  // namespace pivane::host
