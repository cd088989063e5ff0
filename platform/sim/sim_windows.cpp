/*
 * Answers window queries from the simulated machine's process list. Each method takes the current
 * machine from machine_, and those asked about one handle look it up there with find_window. No
 * lookup is kept between calls, so they can come in any order and a handle listed by one may be
 * unknown to the next. A missing machine or handle gives an empty, zero or false answer, or an
 * error code where the result can carry one.
 */
#include "platform/sim/sim_windows.hpp"

namespace pivane::platform::sim {
namespace {

// What GetLastError gives when the window handle names no window.
constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
// DWM's answer for a handle it does not know (E_HANDLE).
constexpr std::uint32_t kWindowsInvalidHandle = 0x80070006;

struct Found {
  // Points into the Machine that was searched, so it is valid only while the caller holds that
  // machine.
  const Window* window = nullptr;  // none for a child window
  std::uint32_t pid = 0;
};

// The window of that handle, top-level or child, with the process it belongs to.
std::optional<Found> find_window(const Machine& machine, WindowHandle handle) {
  for (const auto& p : machine.processes)
    for (const auto& w : p.windows) {
      // The first match in file order wins, and a window is tested before its own children. A
      // child answers with its own pid, which may differ from its parent's.
      if (w.hwnd == handle) return Found{&w, p.pid};
      for (const auto& child : w.children)
        if (child.hwnd == handle) return Found{nullptr, child.pid};
    }
  return std::nullopt;
}

}  // namespace

WindowEnumeration SimWindows::top_level_windows() {
  WindowEnumeration out;
  auto machine = machine_.current();
  if (!machine) {
    out.error = kErrorInvalidWindowHandle;
    return out;
  }
  for (const auto& p : machine->processes)
    for (const auto& w : p.windows) out.windows.push_back(w.hwnd);
  if (const auto& faults = machine->window_faults; faults.enumeration_error) {
    // Handles before the stop go out together with the error: of five windows with a stop after 2,
    // the first two. A shorter list goes out whole, still with the error.
    if (out.windows.size() > faults.enumeration_stops_after)
      out.windows.resize(faults.enumeration_stops_after);
    out.error = faults.enumeration_error;
  }
  return out;
}

std::vector<WindowHandle> SimWindows::child_windows(WindowHandle window) {
  std::vector<WindowHandle> out;
  auto machine = machine_.current();
  if (!machine) return out;
  if (auto found = find_window(*machine, window); found && found->window)
    for (const auto& child : found->window->children) out.push_back(child.hwnd);
  return out;
}

bool SimWindows::is_visible(WindowHandle window) {
  auto machine = machine_.current();
  if (!machine) return false;
  auto found = find_window(*machine, window);
  // A child is shown with its parent.
  return found && (!found->window || found->window->visible);
}

std::optional<WindowHandle> SimWindows::owner(WindowHandle window) {
  auto machine = machine_.current();
  if (!machine) return std::nullopt;
  auto found = find_window(*machine, window);
  if (!found || !found->window) return std::nullopt;
  return found->window->owner;
}

std::int32_t SimWindows::title_length(WindowHandle window) {
  auto machine = machine_.current();
  if (!machine) return 0;
  auto found = find_window(*machine, window);
  if (!found || !found->window) return 0;
  return static_cast<std::int32_t>(found->window->title.size());
}

std::uint32_t SimWindows::extended_style(WindowHandle window) {
  auto machine = machine_.current();
  if (!machine) return 0;
  auto found = find_window(*machine, window);
  if (!found || !found->window) return 0;
  return found->window->ex_style;
}

std::expected<std::uint32_t, std::uint32_t> SimWindows::cloaked(WindowHandle window) {
  auto machine = machine_.current();
  if (!machine) return std::unexpected(kWindowsInvalidHandle);
  auto found = find_window(*machine, window);
  if (!found) return std::unexpected(kWindowsInvalidHandle);
  // A known child counts as not cloaked, while a top-level window without a cloaked value answers
  // like an unknown handle.
  if (!found->window) return 0u;
  if (!found->window->cloaked) return std::unexpected(kWindowsInvalidHandle);
  return *found->window->cloaked;
}

std::u16string SimWindows::class_name(WindowHandle window, std::uint32_t capacity) {
  auto machine = machine_.current();
  if (!machine || capacity == 0) return {};
  auto found = find_window(*machine, window);
  if (!found || !found->window) return {};
  auto name = utf8_to_utf16(found->window->class_name);
  // The capacity includes a closing null, so a five-unit name with capacity 5 is cut to four. The
  // early return for 0 keeps capacity - 1 from wrapping.
  if (name.size() + 1 > capacity) name.resize(capacity - 1);
  return name;
}

std::uint32_t SimWindows::process_of(WindowHandle window) {
  auto machine = machine_.current();
  if (!machine) return 0;
  auto found = find_window(*machine, window);
  return found ? found->pid : 0;
}

}  // namespace pivane::platform::sim
