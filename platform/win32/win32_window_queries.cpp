/*
 * Answers questions about windows by asking the system afresh on each call, without keeping state
 * between calls. The two enumerations let `collect` gather handles, which the other methods take
 * one at a time. A window can vanish in between, so failures there appear as empty, zero or false
 * answers, except in the cloak query, which returns the error code.
 */
#include "platform/win32/win32_window_queries.hpp"

#include <dwmapi.h>

#include <algorithm>
#include <climits>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// `into` must be the address of a std::vector<WindowHandle>; the cast cannot check it.
BOOL CALLBACK collect(HWND window, LPARAM into) {
  reinterpret_cast<std::vector<WindowHandle>*>(into)->push_back(handle_of(window));
  return TRUE;
}

}  // namespace

WindowEnumeration Win32WindowQueries::top_level_windows() {
  WindowEnumeration out;
  // The callback never stops the walk, so a false answer is the enumeration's own failure.
  SetLastError(ERROR_SUCCESS);
  // Handles gathered before a failure stay in the list beside the error.
  if (!EnumWindows(collect, reinterpret_cast<LPARAM>(&out.windows))) out.error = GetLastError();
  return out;
}

std::vector<WindowHandle> Win32WindowQueries::child_windows(WindowHandle window) {
  std::vector<WindowHandle> out;
  // Its answer means nothing: a window without children is not a failure.
  (void)EnumChildWindows(hwnd_of(window), collect, reinterpret_cast<LPARAM>(&out));
  return out;
}

bool Win32WindowQueries::is_visible(WindowHandle window) {
  return IsWindowVisible(hwnd_of(window)) != FALSE;
}

std::optional<WindowHandle> Win32WindowQueries::owner(WindowHandle window) {
  HWND owner = GetWindow(hwnd_of(window), GW_OWNER);
  // Null stands for a window without an owner and for a failed call alike.
  if (!owner) return std::nullopt;
  return handle_of(owner);
}

std::int32_t Win32WindowQueries::title_length(WindowHandle window) {
  return GetWindowTextLengthW(hwnd_of(window));
}

std::uint32_t Win32WindowQueries::extended_style(WindowHandle window) {
  return static_cast<std::uint32_t>(GetWindowLongPtrW(hwnd_of(window), GWL_EXSTYLE));
}

std::expected<std::uint32_t, std::uint32_t> Win32WindowQueries::cloaked(WindowHandle window) {
  DWORD flags = 0;
  const HRESULT hr = DwmGetWindowAttribute(hwnd_of(window), DWMWA_CLOAKED, &flags, sizeof flags);
  if (FAILED(hr)) return std::unexpected(static_cast<std::uint32_t>(hr));
  return flags;
}

std::u16string Win32WindowQueries::class_name(WindowHandle window, std::uint32_t capacity) {
  const int count = static_cast<int>(std::min<std::uint32_t>(capacity, INT_MAX));
  if (count == 0) return {};
  // No class name is longer than 256 units, whatever room the caller offers.
  std::wstring buffer(static_cast<std::size_t>(std::min(count, 257)), L'\0');
  // The size includes the terminator: a capacity of 10 yields at most 9 units, and a capacity of 1
  // an empty string.
  const int n = GetClassNameW(hwnd_of(window), buffer.data(), static_cast<int>(buffer.size()));
  if (n <= 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()),
                        static_cast<std::size_t>(n));
}

std::uint32_t Win32WindowQueries::process_of(WindowHandle window) {
  DWORD pid = 0;
  if (GetWindowThreadProcessId(hwnd_of(window), &pid) == 0) return 0;
  return pid;
}

}  // namespace pivane::platform::w32
