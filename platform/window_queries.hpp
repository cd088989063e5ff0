// The top-level windows of the user's desktop as any program may look at them (EnumWindows and
// the queries on a window handle). A handle that no longer names a window answers as Windows
// does for one: not visible, no owner, no title, no style, no class, process 0.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pivane::platform {

using WindowHandle = std::uint64_t;

inline constexpr std::uint32_t kWsExToolWindow = 0x80;
inline constexpr std::uint32_t kDwmCloaked = 14;  // DWMWA_CLOAKED

struct WindowEnumeration {
  std::vector<WindowHandle> windows;   // in Z order, as far as the enumeration got
  std::optional<std::uint32_t> error;  // the error code when it stopped early
};

class WindowQueries {
 public:
  virtual ~WindowQueries() = default;
  // EnumWindows.
  virtual WindowEnumeration top_level_windows() = 0;
  // EnumChildWindows: every descendant, in enumeration order.
  virtual std::vector<WindowHandle> child_windows(WindowHandle window) = 0;
  // IsWindowVisible.
  virtual bool is_visible(WindowHandle window) = 0;
  // GetWindow(GW_OWNER): none for a window without an owner.
  virtual std::optional<WindowHandle> owner(WindowHandle window) = 0;
  // GetWindowTextLengthW.
  virtual std::int32_t title_length(WindowHandle window) = 0;
  // GetWindowLongPtrW(GWL_EXSTYLE).
  virtual std::uint32_t extended_style(WindowHandle window) = 0;
  // DwmGetWindowAttribute(DWMWA_CLOAKED): the cloaked flags (0: not cloaked), or the HRESULT
  // of a failing query.
  virtual std::expected<std::uint32_t, std::uint32_t> cloaked(WindowHandle window) = 0;
  // GetClassNameW into `capacity` UTF-16 units (terminator included): the name, cut to fit;
  // empty on failure.
  virtual std::u16string class_name(WindowHandle window, std::uint32_t capacity) = 0;
  // GetWindowThreadProcessId: the owning process id, 0 when unknown.
  virtual std::uint32_t process_of(WindowHandle window) = 0;
};

}  // namespace pivane::platform
