// The desktop's windows through the user interface's own queries; a window handle travels as
// its pointer value.
#pragma once

#include "platform/window_queries.hpp"
// Brings windows.h ahead of the system headers the adapter includes after this one.
#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

// A window handle's pointer value and back.
inline HWND hwnd_of(WindowHandle window) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}
inline WindowHandle handle_of(HWND window) {
  return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window));
}

class Win32WindowQueries final : public WindowQueries {
 public:
  Win32WindowQueries() = default;
  WindowEnumeration top_level_windows() override;
  std::vector<WindowHandle> child_windows(WindowHandle window) override;
  bool is_visible(WindowHandle window) override;
  std::optional<WindowHandle> owner(WindowHandle window) override;
  std::int32_t title_length(WindowHandle window) override;
  std::uint32_t extended_style(WindowHandle window) override;
  std::expected<std::uint32_t, std::uint32_t> cloaked(WindowHandle window) override;
  std::u16string class_name(WindowHandle window, std::uint32_t capacity) override;
  std::uint32_t process_of(WindowHandle window) override;
};

}  // namespace pivane::platform::w32
