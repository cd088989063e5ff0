#include "app/host/tray.hpp"

#include <string>

#include "app/host/messages.hpp"
#include "app/host/panic_log.hpp"
#include "app/host/workers.hpp"

namespace pivane::host {

using platform::UserInterface;
using platform::WindowHandle;
using platform::WindowMessage;

namespace {

constexpr std::uint32_t kTrayOpenItem = 1;
constexpr std::uint32_t kTrayExitItem = 2;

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
  if (m.message != kTrayCallbackMessage) return ui.default_procedure(m);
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
      .callback_message = kTrayCallbackMessage,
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

}  // namespace

void TrayChannel::send(TrayEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  ready_.notify_one();
}

void TrayChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<TrayEvent> TrayChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !events_.empty(); });
  if (events_.empty()) return std::nullopt;
  TrayEvent event = events_.front();
  events_.pop_front();
  return event;
}

Result<TrayHandle> spawn_tray(platform::Threads& threads, UserInterface& ui) {
  auto events = std::make_shared<TrayChannel>();
  auto report = std::make_shared<TrayReport>();
  auto started =
      start_worker(threads, "pivane-tray", "failed to spawn tray thread", [&ui, events, report] {
        // Ends after a panic too, once it is reported: the UI thread waits for this, and the
        // pump for the close.
        (void)run_guarded([&] { tray_thread_main(ui, events, report); });
        events->close();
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

void pump_tray_events(UserInterface& ui, TrayChannel& events, WindowHandle main_window) {
  while (auto event = events.receive()) {
    const std::uint32_t message = *event == TrayEvent::Open ? kShowWindowMessage : kExitAppMessage;
    (void)ui.post_message(main_window, message, 0, 0);
  }
}

}  // namespace pivane::host
