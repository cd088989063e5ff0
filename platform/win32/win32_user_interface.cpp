/*
 * Carries out the program's window, message, monitor, menu, tray icon and dialog requests by
 * turning port handles and texts into their Win32 forms and turning failures into errors. A class
 * has to be registered before its windows are created, because creation looks up the class's
 * procedure and passes its address to the window, where window_thunk picks it up. In the message
 * loop, fetching a message also records it per thread, and translating and dispatching rely on
 * that record, so all three belong on one thread. The mutex guards the procedure map and the
 * capture handler, and is not held while a window is being created.
 */
#include "platform/win32/win32_user_interface.hpp"

#include <dwmapi.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_window_queries.hpp"

namespace pivane::platform::w32 {
namespace {

template <class H>
H handle_cast(std::uint64_t value) {
  // The value goes through uintptr_t because a pointer may be narrower than the port's 64 bits;
  // whatever handle_value produced comes back unchanged.
  return reinterpret_cast<H>(static_cast<std::uintptr_t>(value));
}
template <class H>
std::uint64_t handle_value(H handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

// Some calls fail without setting the thread's error code, so each call site clears it first
// and a failure without one reports the code the port names.
Error os_failure(DWORD fallback) {
  // Read before anything else, since any later system call may replace the thread's code.
  const DWORD code = GetLastError();
  return Error::os(code != ERROR_SUCCESS ? code : fallback);
}

// Makes the key for procedures_, so that "MainWnd" and "MAINWND" find the same entry.
// register_class and create_window must both go through it.
std::wstring fold(std::string_view name) {
  std::wstring key = wide(name);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return key;
}

Rect rect_of(const RECT& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

// The procedure travels in the creation parameters and is kept in the window's user data from
// WM_NCCREATE on; the few messages before that one get the default handling.
LRESULT CALLBACK window_thunk(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null until WM_NCCREATE has stored the pointer, and again after WM_NCDESTROY has cleared it.
  auto* procedure = reinterpret_cast<WindowProcedure*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (procedure == nullptr && message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    procedure = static_cast<WindowProcedure*>(creation->lpCreateParams);
    // The parameter is null when create_window found no procedure for the class; the window then
    // keeps the default handling.
    if (procedure != nullptr)
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(procedure));
  }
  if (procedure == nullptr || !*procedure) return DefWindowProcW(hwnd, message, wparam, lparam);
  const LRESULT result = (*procedure)({handle_of(hwnd), message, static_cast<std::uint64_t>(wparam),
                                       static_cast<std::int64_t>(lparam)});
  // This is the last message a window gets. The pointer is cleared only after the procedure has
  // handled it, so the procedure sees the whole life of the window from WM_NCCREATE on.
  if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  return result;
}

// The message the thread got last, so that translating and dispatching it hands Windows the
// time and cursor position it came with.
thread_local MSG t_last{};

// Keeps four fields and drops the time and cursor position, which is why the full MSG is
// remembered beside it.
WindowMessage port_message(const MSG& msg) {
  return {handle_of(msg.hwnd), msg.message, static_cast<std::uint64_t>(msg.wParam),
          static_cast<std::int64_t>(msg.lParam)};
}

// A message equal to the thread's last one in all four port fields gets the original MSG back. One
// that the caller built or altered is put together anew, with time and position left at zero.
MSG system_message(const WindowMessage& message) {
  if (port_message(t_last) == message) return t_last;
  MSG msg{};
  msg.hwnd = hwnd_of(message.window);
  msg.message = message.message;
  msg.wParam = static_cast<WPARAM>(message.wparam);
  msg.lParam = static_cast<LPARAM>(message.lparam);
  return msg;
}

// shcore is not among the libraries every program links, and the call is the only one used.
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
// The look-up runs once, on first use, and its outcome is kept even when it is null. The library
// is never freed, since the pointer would be useless after that. The search is limited to the
// system directory, so a file of the same name beside the program is not loaded.
GetDpiForMonitorFn dpi_for_monitor() {
  static const GetDpiForMonitorFn fn = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shcore == nullptr) return GetDpiForMonitorFn{};
    return reinterpret_cast<GetDpiForMonitorFn>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
  }();
  return fn;
}
constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI

// Copies as much of `text` as fits with its terminator, never splitting a surrogate pair.
template <std::size_t N>
void copy_truncated(wchar_t (&out)[N], std::wstring_view text) {
  // For a 128-unit array and a 200-unit text, n starts at 127, leaving one unit for the
  // terminator. If unit 126 is the first half of a surrogate pair, n drops to 126, so that no lone
  // half ends the text. A text that fits whole is not shortened.
  std::size_t n = std::min(text.size(), N - 1);
  if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
  std::copy_n(text.data(), n, out);
  out[n] = L'\0';
}

// Shared by pick_file and pick_folder, which differ in the extra options and the filters. There
// are three outcomes: a path, an empty optional when the user cancels, and an error naming the
// step that failed.
Result<std::optional<std::u16string>> run_open_dialog(std::string_view title,
                                                      const std::vector<FileFilter>& filters,
                                                      FILEOPENDIALOGOPTIONS extra) {
  // Declared first so that it is destroyed last, after the dialog and the item that depend on COM.
  ComApartment apartment;
  if (HRESULT hr = apartment.failure(); FAILED(hr))
    return fail(hresult_error(hr, "initialising COM for the dialog"));
  ComPtr<IFileOpenDialog> dialog;
  if (HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IFileOpenDialog, dialog.put_void());
      FAILED(hr))
    return fail(hresult_error(hr, "creating the open dialog"));
  // The dialog's own defaults are read first and added to; setting only the new flags would switch
  // the defaults off.
  FILEOPENDIALOGOPTIONS options = 0;
  if (HRESULT hr = dialog->GetOptions(&options); FAILED(hr))
    return fail(hresult_error(hr, "reading the dialog's options"));
  // FOS_FORCEFILESYSTEM limits the choice to items that have a file system path, which the
  // SIGDN_FILESYSPATH request further down needs.
  if (HRESULT hr = dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | extra);
      FAILED(hr))
    return fail(hresult_error(hr, "setting the dialog's options"));
  const std::wstring wtitle = wide(title);
  if (HRESULT hr = dialog->SetTitle(wtitle.c_str()); FAILED(hr))
    return fail(hresult_error(hr, "setting the dialog's title"));

  // The texts must outlive SetFileTypes only, but keeping them beside the filter entries is
  // simplest.
  std::vector<std::wstring> texts;
  // Two texts per filter, name then pattern, so filter 1 has its name at index 2 and its pattern
  // at index 3. The pointers are taken in a second loop, once the vector has stopped growing.
  texts.reserve(filters.size() * 2);
  std::vector<COMDLG_FILTERSPEC> types;
  for (const auto& f : filters) {
    texts.push_back(wide(f.name));
    texts.push_back(wide(f.pattern));
  }
  for (std::size_t i = 0; i < filters.size(); ++i)
    types.push_back({texts[2 * i].c_str(), texts[2 * i + 1].c_str()});
  // Skipped for an empty list, as when picking a folder.
  if (!types.empty()) {
    if (HRESULT hr = dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data());
        FAILED(hr))
      return fail(hresult_error(hr, "setting the dialog's file types"));
  }

  // Shown without an owner window; the call returns once the user has chosen or cancelled.
  if (HRESULT hr = dialog->Show(nullptr); FAILED(hr)) {
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::u16string>();
    return fail(hresult_error(hr, "showing the dialog"));
  }
  ComPtr<IShellItem> item;
  if (HRESULT hr = dialog->GetResult(item.put()); FAILED(hr))
    return fail(hresult_error(hr, "reading the dialog's choice"));
  PWSTR path = nullptr;
  if (HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path); FAILED(hr))
    return fail(hresult_error(hr, "reading the chosen path"));
  // The units as the dialog gave them: a path that is not valid UTF-16 is the caller's to judge.
  std::u16string out(reinterpret_cast<const char16_t*>(path), std::wcslen(path));
  // The shell allocated the path for its caller to free, and the text has been copied by now.
  CoTaskMemFree(path);
  return std::optional<std::u16string>(std::move(out));
}

}  // namespace

// A null name means the program's own executable. The call adds no reference to the module, so the
// handle must not be freed.
Result<ModuleHandle> Win32UserInterface::module_handle() {
  HMODULE module = GetModuleHandleW(nullptr);
  if (module == nullptr) return fail(last_error());
  return handle_value(module);
}

// This is a shared system cursor, which the caller need not destroy.
Result<CursorHandle> Win32UserInterface::arrow_cursor() {
  HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);
  if (cursor == nullptr) return fail(last_error());
  return handle_value(cursor);
}

// A size of 0 asks for the system's default icon size; any other value is used for both width and
// height. The icon is loaded without LR_SHARED, so it belongs to the caller, who releases it with
// destroy_icon.
Result<IconHandle> Win32UserInterface::load_icon(std::uint32_t resource, std::uint32_t size) {
  const int pixels = static_cast<int>(size);
  SetLastError(ERROR_SUCCESS);
  HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource), IMAGE_ICON,
                           pixels, pixels, size == 0 ? LR_DEFAULTSIZE : 0);
  if (icon == nullptr) return fail(os_failure(ERROR_RESOURCE_NAME_NOT_FOUND));
  return handle_value(icon);
}

Result<> Win32UserInterface::destroy_icon(IconHandle icon) {
  SetLastError(ERROR_SUCCESS);
  if (!DestroyIcon(handle_cast<HICON>(icon))) return fail(os_failure(ERROR_INVALID_ICON_HANDLE));
  return {};
}

// Gives the width in pixels only, which suits load_icon because it takes one number for both
// sides.
std::uint32_t Win32UserInterface::small_icon_size() {
  return static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSMICON));
}

// Ownership is passed on in steps: the brush goes to Windows and the procedure to the map only if
// the registration succeeds. Every failure leaves procedures_ unchanged.
Result<> Win32UserInterface::register_class(WindowClass window_class) {
  const std::wstring name = wide(window_class.name);
  // Kept on the heap so that its address, which windows store, stays the same however the map
  // changes.
  auto procedure = std::make_unique<WindowProcedure>(std::move(window_class.procedure));
  // Stays null when no background is given, and Windows then does not erase the window's
  // background by itself.
  HBRUSH brush = nullptr;
  if (window_class.background) {
    const Rgb c = *window_class.background;
    brush = CreateSolidBrush(RGB(c.r, c.g, c.b));
    if (brush == nullptr) return fail(os_failure(ERROR_NOT_ENOUGH_MEMORY));
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = window_class.style;
  wc.lpfnWndProc = window_thunk;
  wc.hInstance = window_class.module != 0 ? handle_cast<HINSTANCE>(window_class.module)
                                          : GetModuleHandleW(nullptr);
  if (window_class.icon) wc.hIcon = handle_cast<HICON>(*window_class.icon);
  if (window_class.cursor) wc.hCursor = handle_cast<HCURSOR>(*window_class.cursor);
  wc.hbrBackground = brush;  // the class owns it from here and deletes it with itself
  wc.lpszClassName = name.c_str();

  // Held across the registration so that a window made right after it finds the procedure.
  std::lock_guard lock(mutex_);
  SetLastError(ERROR_SUCCESS);
  if (RegisterClassExW(&wc) == 0) {
    // The error is captured before the brush is deleted, because DeleteObject may change the
    // thread's code. After a failed registration no class owns the brush, so it has to be freed
    // here.
    Error error = os_failure(ERROR_CLASS_ALREADY_EXISTS);
    if (brush != nullptr) DeleteObject(brush);
    return fail(std::move(error));
  }
  // Reached only after success, so a refused duplicate name leaves the earlier class's procedure
  // in place.
  procedures_[fold(window_class.name)] = std::move(procedure);
  return {};
}

// A class not registered through this object, such as a system control, gets a null procedure and
// is still created, with the behaviour of its own class.
Result<WindowHandle> Win32UserInterface::create_window(const WindowCreation& creation) {
  WindowProcedure* procedure = nullptr;
  {
    // Held for the look-up alone. CreateWindowExW calls the window's procedure before it returns,
    // and if that procedure used this object to register a class or create another window, it
    // would lock the same non-recursive mutex again.
    std::lock_guard lock(mutex_);
    if (auto it = procedures_.find(fold(creation.class_name)); it != procedures_.end())
      procedure = it->second.get();
  }
  const std::wstring class_name = wide(creation.class_name);
  const std::wstring title = wide(creation.title);
  SetLastError(ERROR_SUCCESS);
  // The last argument is what window_thunk finds in lpCreateParams at WM_NCCREATE.
  HWND hwnd = CreateWindowExW(0, class_name.c_str(), title.c_str(), creation.style, creation.x,
                              creation.y, creation.width, creation.height,
                              creation.owner ? hwnd_of(*creation.owner) : nullptr, nullptr,
                              GetModuleHandleW(nullptr), procedure);
  if (hwnd == nullptr) {
    // Windows always says why; a desktop that cannot show windows may not.
    if (const DWORD code = GetLastError(); code != ERROR_SUCCESS) return fail(Error::os(code));
    return fail("the window was not created, and Windows gave no reason");
  }
  return handle_of(hwnd);
}

// Windows lets only the thread that created a window destroy it; a call from another thread ends
// in the error.
Result<> Win32UserInterface::destroy_window(WindowHandle window) {
  SetLastError(ERROR_SUCCESS);
  if (!DestroyWindow(hwnd_of(window))) return fail(os_failure(ERROR_INVALID_WINDOW_HANDLE));
  return {};
}

// For messages a window procedure does not handle itself. It goes directly to the system's default
// and not back through window_thunk, so it cannot call the procedure again for the same message.
std::int64_t Win32UserInterface::default_procedure(const WindowMessage& message) {
  return DefWindowProcW(hwnd_of(message.window), message.message,
                        static_cast<WPARAM>(message.wparam), static_cast<LPARAM>(message.lparam));
}

// The result says whether the window was visible before the call, not whether the call succeeded.
bool Win32UserInterface::show_window(WindowHandle window, std::int32_t command) {
  return ShowWindow(hwnd_of(window), command) != FALSE;
}

// Windows restricts which processes may take the foreground, so false is an ordinary answer.
bool Win32UserInterface::set_foreground(WindowHandle window) {
  return SetForegroundWindow(hwnd_of(window)) != FALSE;
}

// Reflects the visible style of the window and its parents; a window fully covered by others still
// counts as visible.
bool Win32UserInterface::is_visible(WindowHandle window) {
  return IsWindowVisible(hwnd_of(window)) != FALSE;
}

// In screen coordinates, frame included, unlike client_rect, whose left and top are always 0.
Result<Rect> Win32UserInterface::window_rect(WindowHandle window) {
  RECT r{};
  SetLastError(ERROR_SUCCESS);
  if (!GetWindowRect(hwnd_of(window), &r)) return fail(os_failure(ERROR_INVALID_WINDOW_HANDLE));
  return rect_of(r);
}

Result<Rect> Win32UserInterface::client_rect(WindowHandle window) {
  RECT r{};
  SetLastError(ERROR_SUCCESS);
  if (!GetClientRect(hwnd_of(window), &r)) return fail(os_failure(ERROR_INVALID_WINDOW_HANDLE));
  return rect_of(r);
}

// Windows takes a width and height where the port has edges: left 100 and right 500 give a width
// of 400. The null second argument means the top of the Z order, so a caller who wants the order
// kept must pass SWP_NOZORDER in the flags.
Result<> Win32UserInterface::set_window_pos(WindowHandle window, Rect rect, std::uint32_t flags) {
  SetLastError(ERROR_SUCCESS);
  if (!SetWindowPos(hwnd_of(window), nullptr, rect.left, rect.top, rect.right - rect.left,
                    rect.bottom - rect.top, flags))
    return fail(os_failure(ERROR_INVALID_WINDOW_HANDLE));
  return {};
}

// Without a title a null pointer is passed, which matches any title; a title that is given, even
// an empty one, is compared.
std::optional<WindowHandle> Win32UserInterface::find_window(std::string_view class_name,
                                                            std::optional<std::string_view> title) {
  const std::wstring wclass = wide(class_name);
  const std::wstring wtitle = title ? wide(*title) : std::wstring();
  HWND hwnd = FindWindowW(wclass.c_str(), title ? wtitle.c_str() : nullptr);
  if (hwnd == nullptr) return std::nullopt;
  return handle_of(hwnd);
}

// Success means only that the message was queued; the window handles it later on its own thread.
Result<> Win32UserInterface::post_message(WindowHandle window, std::uint32_t message,
                                          std::uint64_t wparam, std::int64_t lparam) {
  SetLastError(ERROR_SUCCESS);
  if (!PostMessageW(hwnd_of(window), message, static_cast<WPARAM>(wparam),
                    static_cast<LPARAM>(lparam)))
    return fail(os_failure(ERROR_INVALID_WINDOW_HANDLE));
  return {};
}

// Affects the calling thread's queue. get_message then reports the end of the loop without handing
// the code on.
void Win32UserInterface::post_quit_message(std::int32_t code) { PostQuitMessage(code); }

// Waits until a message arrives for the calling thread, for any of its windows or for the thread
// itself.
std::optional<WindowMessage> Win32UserInterface::get_message() {
  MSG msg{};
  // 0 is WM_QUIT and -1 a call that could not wait; either ends the caller's loop.
  if (GetMessageW(&msg, nullptr, 0, 0) <= 0) return std::nullopt;
  t_last = msg;
  return port_message(msg);
}

// Returns at once, with nothing if the queue is empty. Unlike get_message it delivers WM_QUIT as
// an ordinary message, with the exit code in wparam, so a polling loop must check for it.
std::optional<WindowMessage> Win32UserInterface::peek_message() {
  MSG msg{};
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return std::nullopt;
  t_last = msg;
  return port_message(msg);
}

// Called before dispatch_message so that a key press also puts its character message in the queue.
bool Win32UserInterface::translate_message(const WindowMessage& message) {
  const MSG msg = system_message(message);
  return TranslateMessage(&msg) != FALSE;
}

std::int64_t Win32UserInterface::dispatch_message(const WindowMessage& message) {
  // A copy of its own, so a handler that runs a nested message loop may replace t_last without
  // affecting this dispatch.
  const MSG msg = system_message(message);
  return DispatchMessageW(&msg);
}

// The fallback flag decides what happens when no monitor contains the point; an empty result comes
// from MONITOR_DEFAULTTONULL.
std::optional<MonitorHandle> Win32UserInterface::monitor_from_point(Point point,
                                                                    std::uint32_t fallback) {
  HMONITOR monitor = MonitorFromPoint(POINT{point.x, point.y}, fallback);
  if (monitor == nullptr) return std::nullopt;
  return handle_value(monitor);
}

// When the rectangle spans several monitors, Windows picks the one with the largest overlap.
std::optional<MonitorHandle> Win32UserInterface::monitor_from_rect(Rect rect,
                                                                   std::uint32_t fallback) {
  const RECT r{rect.left, rect.top, rect.right, rect.bottom};
  HMONITOR monitor = MonitorFromRect(&r, fallback);
  if (monitor == nullptr) return std::nullopt;
  return handle_value(monitor);
}

Result<MonitorInfo> Win32UserInterface::monitor_info(MonitorHandle monitor) {
  MONITORINFO info{};
  // Windows uses the size to tell which structure it was given and fails the call if it is not
  // set.
  info.cbSize = sizeof info;
  SetLastError(ERROR_SUCCESS);
  if (!GetMonitorInfoW(handle_cast<HMONITOR>(monitor), &info))
    return fail(os_failure(ERROR_INVALID_MONITOR_HANDLE));
  return MonitorInfo{.monitor = rect_of(info.rcMonitor),
                     .work = rect_of(info.rcWork),
                     .primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0};
}

// The error is an HRESULT kept as its unsigned bits. If the function cannot be found,
// ERROR_PROC_NOT_FOUND, 127, becomes 0x8007007F.
std::expected<std::uint32_t, std::uint32_t> Win32UserInterface::monitor_dpi(MonitorHandle monitor) {
  const auto fn = dpi_for_monitor();
  if (fn == nullptr)
    return std::unexpected(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)));
  UINT x = 0, y = 0;
  if (HRESULT hr = fn(handle_cast<HMONITOR>(monitor), kEffectiveDpi, &x, &y); FAILED(hr))
    return std::unexpected(static_cast<std::uint32_t>(hr));
  // Windows reports the same value for both axes, so one is enough: 96 stands for 100 % scaling
  // and 144 for 150 %.
  return x;
}

// Meant for start-up, before any window exists. Windows refuses with access denied once the
// awareness has been set, by a manifest or an earlier call, which is also the fallback code here.
Result<> Win32UserInterface::make_per_monitor_dpi_aware() {
  SetLastError(ERROR_SUCCESS);
  if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
    return fail(os_failure(ERROR_ACCESS_DENIED));
  return {};
}

// Returns the HRESULT's bits as they are, so 0 means success and failures have the top bit set.
std::uint32_t Win32UserInterface::set_window_attribute(WindowHandle window, std::uint32_t attribute,
                                                       std::uint32_t value) {
  // Every attribute the program sets is a 4-byte value: a BOOL or a DWORD.
  const DWORD data = value;
  return static_cast<std::uint32_t>(
      DwmSetWindowAttribute(hwnd_of(window), attribute, &data, sizeof data));
}

// Passing -1 for both limits asks Windows to remove as many pages as possible from the working
// set; they come back as they are touched.
Result<> Win32UserInterface::trim_working_set() {
  if (!SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1),
                                static_cast<SIZE_T>(-1)))
    return fail(last_error());
  return {};
}

// The structure starts zeroed, and uFlags tells the shell which fields to read, so a field filled
// in without its flag has no effect.
bool Win32UserInterface::notify_icon(std::uint32_t action, const NotifyIconData& data) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd_of(data.window);
  d.uID = data.id;
  d.uFlags = data.flags;
  // An icon of version 4 shows the standard tip only when asked to; older ones ignore the flag.
  if (data.flags & NIF_TIP) d.uFlags |= NIF_SHOWTIP;
  d.uCallbackMessage = data.callback_message;
  if (data.icon) d.hIcon = handle_cast<HICON>(*data.icon);
  // The tip has a fixed array in the structure; a longer text is cut, not refused.
  copy_truncated(d.szTip, wide(data.tip));
  d.uVersion = data.version;
  return Shell_NotifyIconW(action, &d) != FALSE;
}

// The caller owns the menu and has to release it with destroy_menu.
Result<MenuHandle> Win32UserInterface::create_popup_menu() {
  SetLastError(ERROR_SUCCESS);
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return fail(os_failure(ERROR_NOT_ENOUGH_MEMORY));
  return handle_value(menu);
}

Result<> Win32UserInterface::append_menu(MenuHandle menu, std::uint32_t flags, std::uint32_t id,
                                         std::string_view text) {
  const std::wstring wtext = wide(text);
  // A separator has no text, so whatever the caller passed is left out.
  const wchar_t* item = (flags & MF_SEPARATOR) ? nullptr : wtext.c_str();
  SetLastError(ERROR_SUCCESS);
  if (!AppendMenuW(handle_cast<HMENU>(menu), flags, id, item))
    return fail(os_failure(ERROR_INVALID_MENU_HANDLE));
  return {};
}

// Submenus attached to the menu are destroyed with it.
Result<> Win32UserInterface::destroy_menu(MenuHandle menu) {
  SetLastError(ERROR_SUCCESS);
  if (!DestroyMenu(handle_cast<HMENU>(menu))) return fail(os_failure(ERROR_INVALID_MENU_HANDLE));
  return {};
}

// In screen coordinates, the same that track_popup_menu expects for its position.
Result<Point> Win32UserInterface::cursor_position() {
  POINT p{};
  SetLastError(ERROR_SUCCESS);
  if (!GetCursorPos(&p)) return fail(os_failure(ERROR_ACCESS_DENIED));
  return Point{p.x, p.y};
}

// With TPM_RETURNCMD in the flags the result is the id of the chosen item, or 0 if none was
// chosen, so an item with id 0 could not be told from a cancelled menu. Without that flag it only
// says whether the call succeeded.
std::uint32_t Win32UserInterface::track_popup_menu(MenuHandle menu, std::uint32_t flags, Point at,
                                                   WindowHandle owner) {
  return static_cast<std::uint32_t>(
      TrackPopupMenu(handle_cast<HMENU>(menu), flags, at.x, at.y, 0, hwnd_of(owner), nullptr));
}

// Blocks until the box is closed and returns the id of the button pressed, or 0 if the box could
// not be shown. An owner window is disabled in the meantime.
std::uint32_t Win32UserInterface::message_box(std::optional<WindowHandle> owner,
                                              std::string_view text, std::string_view caption,
                                              std::uint32_t type) {
  const std::wstring wtext = wide(text);
  const std::wstring wcaption = wide(caption);
  return static_cast<std::uint32_t>(
      MessageBoxW(owner ? hwnd_of(*owner) : nullptr, wtext.c_str(), wcaption.c_str(), type));
}

// The extra option makes the dialog accept only a file that exists.
Result<std::optional<std::u16string>> Win32UserInterface::pick_file(
    std::string_view title, const std::vector<FileFilter>& filters) {
  return run_open_dialog(title, filters, FOS_FILEMUSTEXIST);
}

Result<std::optional<std::u16string>> Win32UserInterface::pick_folder(std::string_view title) {
  return run_open_dialog(title, {}, FOS_PICKFOLDERS);
}

void Win32UserInterface::set_capture_handler(CaptureHandler handler) {
  std::lock_guard lock(mutex_);
  capture_ = std::move(handler);
}

}  // namespace pivane::platform::w32
