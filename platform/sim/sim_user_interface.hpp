// The user interface of the simulated desktop. Windows, classes, menus and queues live in
// the process that made them; each thread that owns windows has its own queue. What other
// processes and `pivane-sim ui` need goes through the root's `ui/` folder:
//
// - `ui/<pid>.json`: the process's windows (class, title, visible, rect, window-manager
//   attributes), its notification-area icons, its working-set trims and DPI awareness,
//   rewritten after every change; FindWindow reads these of the live processes, those that
//   hold their exclusive flock on `ui/<pid>.lock`.
// - `ui/<pid>.sock`: the process's control socket, served on a thread of its own from its
//   first window on. One JSON line a request, one JSON line back: posts from other
//   processes, and the actions of a person or a test (close, tray clicks, a menu pick, a
//   picture of the window, a drag of its frame, a change of the display settings), each
//   turned into the messages Windows would send.
// - `ui/answers.json`: the queue of answers for message boxes, dialogs and popup menus,
//   seeded from machine.json's `ui_answers` and filled by `pivane-sim ui answer`.
// - `ui/shown.jsonl`: every box, dialog and menu shown, with the answer it got.
//
// Monitors come from machine.json's `monitors`; `ui_faults` makes calls fail.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/user_interface.hpp"

namespace pivane::platform::sim {

// What the window listener learns after a window was shown, hidden, moved or sized.
struct WindowFacts {
  std::string class_name;
  std::string title;
  bool visible = false;
  Rect rect;
};

class SimUserInterface final : public UserInterface {
 public:
  explicit SimUserInterface(const SimRoot& root);
  ~SimUserInterface() override;
  SimUserInterface(const SimUserInterface&) = delete;
  SimUserInterface& operator=(const SimUserInterface&) = delete;

  [[nodiscard]] Result<ModuleHandle> module_handle() override;
  [[nodiscard]] Result<CursorHandle> arrow_cursor() override;
  [[nodiscard]] Result<IconHandle> load_icon(std::uint32_t resource, std::uint32_t size) override;
  [[nodiscard]] Result<> destroy_icon(IconHandle icon) override;
  std::uint32_t small_icon_size() override;
  [[nodiscard]] Result<> register_class(WindowClass window_class) override;
  [[nodiscard]] Result<WindowHandle> create_window(const WindowCreation& creation) override;
  [[nodiscard]] Result<> destroy_window(WindowHandle window) override;
  std::int64_t default_procedure(const WindowMessage& message) override;
  bool show_window(WindowHandle window, std::int32_t command) override;
  bool set_foreground(WindowHandle window) override;
  bool is_visible(WindowHandle window) override;
  [[nodiscard]] Result<Rect> window_rect(WindowHandle window) override;
  [[nodiscard]] Result<Rect> client_rect(WindowHandle window) override;
  [[nodiscard]] Result<> set_window_pos(WindowHandle window, Rect rect,
                                        std::uint32_t flags) override;
  std::optional<WindowHandle> find_window(std::string_view class_name,
                                          std::optional<std::string_view> title) override;
  [[nodiscard]] Result<> post_message(WindowHandle window, std::uint32_t message,
                                      std::uint64_t wparam, std::int64_t lparam) override;
  void post_quit_message(std::int32_t code) override;
  std::optional<WindowMessage> get_message() override;
  std::optional<WindowMessage> peek_message() override;
  bool translate_message(const WindowMessage& message) override;
  std::int64_t dispatch_message(const WindowMessage& message) override;
  std::optional<MonitorHandle> monitor_from_point(Point point, std::uint32_t fallback) override;
  std::optional<MonitorHandle> monitor_from_rect(Rect rect, std::uint32_t fallback) override;
  [[nodiscard]] Result<MonitorInfo> monitor_info(MonitorHandle monitor) override;
  std::expected<std::uint32_t, std::uint32_t> monitor_dpi(MonitorHandle monitor) override;
  [[nodiscard]] Result<> make_per_monitor_dpi_aware() override;
  std::uint32_t set_window_attribute(WindowHandle window, std::uint32_t attribute,
                                     std::uint32_t value) override;
  [[nodiscard]] Result<> trim_working_set() override;
  bool notify_icon(std::uint32_t action, const NotifyIconData& data) override;
  [[nodiscard]] Result<MenuHandle> create_popup_menu() override;
  [[nodiscard]] Result<> append_menu(MenuHandle menu, std::uint32_t flags, std::uint32_t id,
                                     std::string_view text) override;
  [[nodiscard]] Result<> destroy_menu(MenuHandle menu) override;
  [[nodiscard]] Result<Point> cursor_position() override;
  std::uint32_t track_popup_menu(MenuHandle menu, std::uint32_t flags, Point at,
                                 WindowHandle owner) override;
  std::uint32_t message_box(std::optional<WindowHandle> owner, std::string_view text,
                            std::string_view caption, std::uint32_t type) override;
  [[nodiscard]] Result<std::optional<std::u16string>> pick_file(
      std::string_view title, const std::vector<FileFilter>& filters) override;
  [[nodiscard]] Result<std::optional<std::u16string>> pick_folder(std::string_view title) override;
  void set_capture_handler(CaptureHandler handler) override;

  // The hook for a web view that shows a real window on a display: told, on the thread that
  // made the change, after each show, hide, move or size of a window of this process.
  using WindowListener = std::function<void(WindowHandle, const WindowFacts&)>;
  void set_window_listener(WindowListener listener);

  // For a wait that runs the thread's messages besides its own events, as MsgWait does:
  // waits until the calling thread has a message (or its quit) or is woken, or the
  // deadline passes. False at the deadline.
  bool wait_for_input(std::chrono::steady_clock::time_point deadline);
  // Ends that thread's wait_for_input, or its next one if it is not waiting.
  void wake_thread(std::thread::id thread);

  // The state that `ui/<pid>.json` holds.
  json::Json state() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The kinds of answer in the queue.
inline constexpr std::string_view kAnswerDialog = "dialog";  // a path, or "cancel"
                                                             // ({"utf16": [...]} in a fixture)
inline constexpr std::string_view kAnswerMessageBox = "messagebox";  // "yes", "ok", ... or an id
inline constexpr std::string_view kAnswerMenu = "menu";              // an item's text or id

std::filesystem::path ui_folder(const SimRoot& root);
// Appends an answer to the queue of its kind.
[[nodiscard]] Result<> push_ui_answer(const SimRoot& root, std::string_view kind,
                                      const json::Json& answer);
// Takes the first answer of that kind; none when there is none.
std::optional<json::Json> take_ui_answer(const SimRoot& root, std::string_view kind);

// The live processes that have windows, with what their `ui/<pid>.json` says, oldest first.
struct UiProcess {
  std::uint32_t pid = 0;
  json::Json state;
};
std::vector<UiProcess> ui_processes(const SimRoot& root);

// The index of the monitor that shows most of the rectangle, else of the nearest one.
std::size_t monitor_showing(const std::vector<Monitor>& monitors, const Rect& rect);
// Sets the effective DPI of machine.json's monitor `index`, as the display settings do; the
// programs learn of it through their control socket's "display-changed".
[[nodiscard]] Result<> set_monitor_dpi(const SimRoot& root, std::size_t index, std::uint32_t dpi);

// One request to a process's control socket and its answer; an error when the process does
// not answer.
[[nodiscard]] Result<json::Json> ui_request(const SimRoot& root, std::uint32_t pid,
                                            const json::Json& request);

}  // namespace pivane::platform::sim
