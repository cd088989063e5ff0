// Where the main window first appears: the saved bounds kept inside the nearest monitor's
// work area and at least the smallest useful size, or a centred default.
#pragma once

#include <cstdint>
#include <optional>

#include "app/core/app_state.hpp"
#include "platform/user_interface.hpp"

namespace pivane::host {

struct WorkArea {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  std::uint32_t dpi = 96;  // at least 1
  bool operator==(const WorkArea&) const = default;
};

struct WindowRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};

// Truncated toward zero and saturated at the 32-bit range; NaN gives 0.
std::int32_t saturating_int(float value);

std::optional<WorkArea> monitor_work_area(platform::UserInterface& ui,
                                          platform::MonitorHandle monitor);

// The smallest frame every screen of the page still works in, 640 x 480 at 96 DPI, scaled
// to the DPI of the monitor showing the window.
platform::Point minimum_window_size(platform::UserInterface& ui, platform::WindowHandle window);

WindowRect initial_window_rect(platform::UserInterface& ui,
                               const std::optional<core::WindowState>& saved);

}  // namespace pivane::host
