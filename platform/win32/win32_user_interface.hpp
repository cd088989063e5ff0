// The desktop's user interface through user32, the shell and the window manager. Window
// procedures of the port are kept per class for the life of the adapter; a window learns its
// procedure when it is created, so messages go straight to it without a look-up.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/user_interface.hpp"

namespace pivane::platform::w32 {

class Win32UserInterface final : public UserInterface {
 public:
  Win32UserInterface() = default;
  Win32UserInterface(const Win32UserInterface&) = delete;
  Win32UserInterface& operator=(const Win32UserInterface&) = delete;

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
  // Windows has no tool that asks a program for a picture of its window: the handler is only
  // kept, and nothing calls it.
  void set_capture_handler(CaptureHandler handler) override;

 private:
  std::mutex mutex_;
  // By class name folded to lower case, as Windows compares them. Never erased: a window of
  // the class may hold the address until its last message.
  std::map<std::wstring, std::unique_ptr<WindowProcedure>> procedures_;
  CaptureHandler capture_;
};

}  // namespace pivane::platform::w32
