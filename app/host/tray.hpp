// The notification-area icon: a thread of its own with a hidden window, the icon and its
// menu ("Open Pivane", "Exit"), and a pump thread that hands what the user chose to the main
// window as its messages.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "platform/threads.hpp"
#include "platform/user_interface.hpp"

namespace pivane::host {

inline constexpr std::string_view kTrayClass = "PivaneTrayWindow";
inline constexpr std::uint32_t kProgramIcon = 1;

enum class TrayEvent { Open, Exit };

// Unbounded; closes when the tray thread ends.
class TrayChannel {
 public:
  void send(TrayEvent event);
  void close();
  // None once closed and empty.
  std::optional<TrayEvent> receive();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TrayEvent> events_;
  bool closed_ = false;
};

struct TrayHandle {
  platform::WindowHandle window = 0;
  std::shared_ptr<TrayChannel> events;
};

// Starts the tray thread ("pivane-tray") and waits for it to report its window; fails when
// the window could not be made.
[[nodiscard]] Result<TrayHandle> spawn_tray(platform::Threads& threads,
                                            platform::UserInterface& ui);

// Asks the tray thread to remove its icon and end; its channel closes then.
void close_tray(platform::UserInterface& ui, const TrayHandle& tray);

// Posts Open as the show message and Exit as the exit message to the main window, until the
// channel closes.
void pump_tray_events(platform::UserInterface& ui, TrayChannel& events,
                      platform::WindowHandle main_window);

}  // namespace pivane::host
