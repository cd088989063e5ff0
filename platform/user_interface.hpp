// The desktop's user interface as a program with windows uses it: window classes and
// windows with their procedures, the message queue of each thread that owns windows
// (post from any thread or process, get and dispatch on the owning thread, the quit
// message), showing, placing and finding windows, monitors with their work areas and DPI,
// the window manager's attributes, the notification-area icon with its popup menu, message
// boxes and the open-file and folder dialogs. Failures carry the Windows error code; the
// calls whose Windows form only says yes or no do the same here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/window_queries.hpp"

namespace pivane::platform {

using MonitorHandle = std::uint64_t;
using MenuHandle = std::uint64_t;
using IconHandle = std::uint64_t;
using CursorHandle = std::uint64_t;
using ModuleHandle = std::uint64_t;

// Window messages.
inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmSize = 0x0005;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmSettingChange = 0x001A;
inline constexpr std::uint32_t kWmGetMinMaxInfo = 0x0024;
inline constexpr std::uint32_t kWmContextMenu = 0x007B;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kWmRButtonDown = 0x0204;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmExitSizeMove = 0x0232;
inline constexpr std::uint32_t kWmDpiChanged = 0x02E0;
inline constexpr std::uint32_t kWmApp = 0x8000;

// Window styles, show commands and placement flags.
inline constexpr std::uint32_t kWsOverlappedWindow = 0x00CF0000;
inline constexpr std::int32_t kSwHide = 0;
inline constexpr std::int32_t kSwShow = 5;
inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;

// Message-box buttons, icons and answers.
inline constexpr std::uint32_t kMbOk = 0x0;
inline constexpr std::uint32_t kMbOkCancel = 0x1;
inline constexpr std::uint32_t kMbAbortRetryIgnore = 0x2;
inline constexpr std::uint32_t kMbYesNoCancel = 0x3;
inline constexpr std::uint32_t kMbYesNo = 0x4;
inline constexpr std::uint32_t kMbRetryCancel = 0x5;
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kIdOk = 1;
inline constexpr std::uint32_t kIdCancel = 2;
inline constexpr std::uint32_t kIdAbort = 3;
inline constexpr std::uint32_t kIdRetry = 4;
inline constexpr std::uint32_t kIdIgnore = 5;
inline constexpr std::uint32_t kIdYes = 6;
inline constexpr std::uint32_t kIdNo = 7;

// Popup menus.
inline constexpr std::uint32_t kMfString = 0x0000;
inline constexpr std::uint32_t kMfSeparator = 0x0800;
inline constexpr std::uint32_t kTpmRightButton = 0x0002;
inline constexpr std::uint32_t kTpmReturnCmd = 0x0100;

// The notification-area icon.
inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimModify = 1;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kNimSetVersion = 4;
inline constexpr std::uint32_t kNifMessage = 0x1;
inline constexpr std::uint32_t kNifIcon = 0x2;
inline constexpr std::uint32_t kNifTip = 0x4;

// Which monitor a point or rectangle off every monitor gets.
inline constexpr std::uint32_t kMonitorDefaultToNull = 0;
inline constexpr std::uint32_t kMonitorDefaultToPrimary = 1;
inline constexpr std::uint32_t kMonitorDefaultToNearest = 2;

// The window manager's immersive dark mode attribute: a 4-byte boolean.
inline constexpr std::uint32_t kDwmUseImmersiveDarkMode = 20;

// Error codes the calls answer.
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorInvalidMenuHandle = 1401;
inline constexpr std::uint32_t kErrorCannotFindWindowClass = 1407;
inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr std::uint32_t kErrorResourceNameNotFound = 1814;

struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct WindowMessage {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  bool operator==(const WindowMessage&) const = default;
};

// WM_DPICHANGED carries the new DPI in both words of `wparam`, and in `lparam` the address of
// the rectangle the system suggests for the window at that DPI, valid while it is handled.
// Any process may post the message, so `lparam` may be 0: then there is no rectangle.
inline std::optional<Rect> dpi_changed_rect(const WindowMessage& message) {
  if (message.lparam == 0) return std::nullopt;
  return *reinterpret_cast<const Rect*>(static_cast<std::intptr_t>(message.lparam));
}

// The sizes the system holds a window to, in Windows' MINMAXINFO layout.
struct MinMaxInfo {
  Point reserved, max_size, max_position, min_track_size, max_track_size;
};
static_assert(sizeof(MinMaxInfo) == 40);

// WM_GETMINMAXINFO carries in `lparam` the address of the sizes, filled with the system's
// defaults; the procedure may change them while it handles the message.
inline MinMaxInfo& min_max_info(const WindowMessage& message) {
  return *reinterpret_cast<MinMaxInfo*>(static_cast<std::intptr_t>(message.lparam));
}

// Runs on the thread that owns the window; the result is the message's LRESULT.
using WindowProcedure = std::function<std::int64_t(const WindowMessage&)>;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct WindowClass {
  std::string name;
  std::uint32_t style = 0;
  WindowProcedure procedure;
  ModuleHandle module = 0;
  std::optional<IconHandle> icon;
  std::optional<CursorHandle> cursor;
  std::optional<Rgb> background;  // a solid brush of that colour
};

struct WindowCreation {
  std::string class_name;
  std::string title;
  std::uint32_t style = 0;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::optional<WindowHandle> owner;
};

// GetMonitorInfo: the monitor's rectangle and its work area, in physical pixels.
struct MonitorInfo {
  Rect monitor;
  Rect work;
  bool primary = false;
};

struct NotifyIconData {
  WindowHandle window = 0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;  // which of the members below count (kNif...)
  std::uint32_t callback_message = 0;
  std::optional<IconHandle> icon;
  std::string tip;
  std::uint32_t version = 0;  // for kNimSetVersion
};

struct FileFilter {
  std::string name;     // "Executable"
  std::string pattern;  // "*.exe"
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // GetModuleHandle of the program itself.
  [[nodiscard]] virtual Result<ModuleHandle> module_handle() = 0;
  // LoadCursor of the standard arrow.
  [[nodiscard]] virtual Result<CursorHandle> arrow_cursor() = 0;
  // LoadImage of the program's icon resource at `size` pixels (0: the system's large size).
  [[nodiscard]] virtual Result<IconHandle> load_icon(std::uint32_t resource,
                                                     std::uint32_t size) = 0;
  [[nodiscard]] virtual Result<> destroy_icon(IconHandle icon) = 0;
  // GetSystemMetrics(SM_CXSMICON).
  virtual std::uint32_t small_icon_size() = 0;

  [[nodiscard]] virtual Result<> register_class(WindowClass window_class) = 0;
  // CreateWindowEx; the calling thread owns the window and gets its messages.
  [[nodiscard]] virtual Result<WindowHandle> create_window(const WindowCreation& creation) = 0;
  // DestroyWindow: WM_DESTROY reaches the procedure before the handle goes. Only the owning
  // thread may destroy a window (5 from another one).
  [[nodiscard]] virtual Result<> destroy_window(WindowHandle window) = 0;
  // DefWindowProc: WM_CLOSE destroys the window, everything else answers 0.
  virtual std::int64_t default_procedure(const WindowMessage& message) = 0;

  // ShowWindow: whether the window was visible before.
  virtual bool show_window(WindowHandle window, std::int32_t command) = 0;
  // SetForegroundWindow.
  virtual bool set_foreground(WindowHandle window) = 0;
  virtual bool is_visible(WindowHandle window) = 0;
  // GetWindowRect, the outer rectangle.
  [[nodiscard]] virtual Result<Rect> window_rect(WindowHandle window) = 0;
  // GetClientRect: (0, 0, width, height).
  [[nodiscard]] virtual Result<Rect> client_rect(WindowHandle window) = 0;
  // SetWindowPos without a Z-order partner; a new size sends WM_SIZE.
  [[nodiscard]] virtual Result<> set_window_pos(WindowHandle window, Rect rect,
                                                std::uint32_t flags) = 0;
  // FindWindow among the top-level windows of the user's session, any process.
  virtual std::optional<WindowHandle> find_window(std::string_view class_name,
                                                  std::optional<std::string_view> title) = 0;

  // PostMessage to a window of any thread or process of the session.
  [[nodiscard]] virtual Result<> post_message(WindowHandle window, std::uint32_t message,
                                              std::uint64_t wparam, std::int64_t lparam) = 0;
  // PostQuitMessage: the calling thread's next get ends with WM_QUIT once its queue is empty.
  virtual void post_quit_message(std::int32_t code) = 0;
  // GetMessage for the calling thread's windows: waits for a message; none for WM_QUIT.
  virtual std::optional<WindowMessage> get_message() = 0;
  // PeekMessage with removal: a waiting message, WM_QUIT included, or none at once.
  virtual std::optional<WindowMessage> peek_message() = 0;
  // TranslateMessage: whether a character message was made from it.
  virtual bool translate_message(const WindowMessage& message) = 0;
  // DispatchMessage: runs the window's procedure; 0 for a window that is gone.
  virtual std::int64_t dispatch_message(const WindowMessage& message) = 0;

  // MonitorFromPoint and MonitorFromRect; none only with kMonitorDefaultToNull.
  virtual std::optional<MonitorHandle> monitor_from_point(Point point, std::uint32_t fallback) = 0;
  virtual std::optional<MonitorHandle> monitor_from_rect(Rect rect, std::uint32_t fallback) = 0;
  [[nodiscard]] virtual Result<MonitorInfo> monitor_info(MonitorHandle monitor) = 0;
  // GetDpiForMonitor(MDT_EFFECTIVE_DPI), horizontal value; the HRESULT of a failing query.
  virtual std::expected<std::uint32_t, std::uint32_t> monitor_dpi(MonitorHandle monitor) = 0;
  // SetProcessDpiAwarenessContext(PER_MONITOR_AWARE_V2).
  [[nodiscard]] virtual Result<> make_per_monitor_dpi_aware() = 0;

  // DwmSetWindowAttribute: 0 (S_OK) or the failing HRESULT.
  virtual std::uint32_t set_window_attribute(WindowHandle window, std::uint32_t attribute,
                                             std::uint32_t value) = 0;
  // SetProcessWorkingSetSize(process, -1, -1): empties the working set as far as possible.
  [[nodiscard]] virtual Result<> trim_working_set() = 0;

  // Shell_NotifyIcon.
  virtual bool notify_icon(std::uint32_t action, const NotifyIconData& data) = 0;
  [[nodiscard]] virtual Result<MenuHandle> create_popup_menu() = 0;
  // AppendMenu; `text` is ignored for a separator.
  [[nodiscard]] virtual Result<> append_menu(MenuHandle menu, std::uint32_t flags, std::uint32_t id,
                                             std::string_view text) = 0;
  [[nodiscard]] virtual Result<> destroy_menu(MenuHandle menu) = 0;
  // GetCursorPos.
  [[nodiscard]] virtual Result<Point> cursor_position() = 0;
  // TrackPopupMenu, modal on the calling thread. With kTpmReturnCmd the chosen item's id,
  // 0 when the menu closed without a choice.
  virtual std::uint32_t track_popup_menu(MenuHandle menu, std::uint32_t flags, Point at,
                                         WindowHandle owner) = 0;

  // MessageBox: the button chosen (kIdOk ...), 0 when the box could not be shown.
  virtual std::uint32_t message_box(std::optional<WindowHandle> owner, std::string_view text,
                                    std::string_view caption, std::uint32_t type) = 0;
  // The open-file dialog: the chosen path as the dialog gives it, none when cancelled.
  [[nodiscard]] virtual Result<std::optional<std::u16string>> pick_file(
      std::string_view title, const std::vector<FileFilter>& filters) = 0;
  // The folder dialog: the chosen folder's path, none when cancelled.
  [[nodiscard]] virtual Result<std::optional<std::u16string>> pick_folder(
      std::string_view title) = 0;

  // What the window shows, as PNG bytes, for tools that ask for a picture of it. The handler
  // runs on the thread that registered it, inside its get or peek, as sent messages do.
  using CaptureHandler = std::function<Result<std::string>()>;
  virtual void set_capture_handler(CaptureHandler handler) = 0;
};

}  // namespace pivane::platform
