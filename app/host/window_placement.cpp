/*
 * Chooses the window's first rectangle from saved float bounds or a default size, and the smallest
 * size for a monitor's DPI. Coordinates are added in 64 bits and saturated back to 32, so extreme
 * values stop at the range's end and do not wrap. When no monitor information can be had, the
 * saved bounds pass through as converted, or a fixed rectangle is used.
 */
#include "app/host/window_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pivane::host {

namespace {

using Limits = std::numeric_limits<std::int32_t>;

constexpr std::int32_t kMinimumWidth = 640;
constexpr std::int32_t kMinimumHeight = 480;

std::int32_t saturate(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, Limits::min(), Limits::max()));
}

// `base` x dpi / 96, or `fallback` when the product leaves the 32-bit range.
std::int32_t scaled(std::int32_t base, std::uint32_t dpi, std::int32_t fallback) {
  // With base 640 at 144 DPI the product is 92160 and the result 960. The limit is tested before
  // dividing, so the fallback can apply even where the quotient would fit.
  const std::int64_t product = static_cast<std::int64_t>(base) * dpi;
  if (product > Limits::max()) return fallback;
  return static_cast<std::int32_t>(product / 96);
}

}  // namespace

std::int32_t saturating_int(float value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return Limits::max();
  if (value <= -2147483648.0f) return Limits::min();
  return static_cast<std::int32_t>(value);
}

std::optional<WorkArea> monitor_work_area(platform::UserInterface& ui,
                                          platform::MonitorHandle monitor) {
  auto info = ui.monitor_info(monitor);
  if (!info) return std::nullopt;
  WorkArea area;
  area.left = info->work.left;
  area.top = info->work.top;
  area.width = saturate(std::int64_t{info->work.right} - info->work.left);
  area.height = saturate(std::int64_t{info->work.bottom} - info->work.top);
  area.dpi = ui.monitor_dpi(monitor).value_or(96);
  // Zero would scale the minimum sizes to nothing.
  if (area.dpi == 0) area.dpi = 1;
  return area;
}

platform::Point minimum_window_size(platform::UserInterface& ui, platform::WindowHandle window) {
  std::uint32_t dpi = 96;
  if (auto rect = ui.window_rect(window)) {
    if (auto monitor = ui.monitor_from_rect(*rect, platform::kMonitorDefaultToNearest))
      dpi = ui.monitor_dpi(*monitor).value_or(96);
  }
  return {scaled(kMinimumWidth, dpi, Limits::max()), scaled(kMinimumHeight, dpi, Limits::max())};
}

WindowRect initial_window_rect(platform::UserInterface& ui,
                               const std::optional<core::WindowState>& saved) {
  if (saved) {
    WindowRect r{saturating_int(saved->x), saturating_int(saved->y), saturating_int(saved->width),
                 saturating_int(saved->height)};
    // The far corner saturates too: saved values near the range's end must not wrap.
    const platform::Rect probe{r.x, r.y, saturate(std::int64_t{r.x} + r.width),
                               saturate(std::int64_t{r.y} + r.height)};
    auto monitor = ui.monitor_from_rect(probe, platform::kMonitorDefaultToNearest);
    auto area = monitor ? monitor_work_area(ui, *monitor) : std::nullopt;
    if (!area) return r;
    // The outer min lets the work area win over the minimum: at 144 DPI a saved width of 500
    // becomes 960, but only 800 on an area 800 wide.
    r.width =
        std::min(std::max(r.width, scaled(kMinimumWidth, area->dpi, area->width)), area->width);
    r.height =
        std::min(std::max(r.height, scaled(kMinimumHeight, area->dpi, area->height)), area->height);
    const std::int64_t max_x = std::int64_t{area->left} + area->width - r.width;
    const std::int64_t max_y = std::int64_t{area->top} + area->height - r.height;
    // On an area from 0 to 1920 with a width of 960, max_x is 960, so a saved x of 1500 moves to
    // 960.
    r.x = saturate(
        std::clamp<std::int64_t>(r.x, area->left, std::max<std::int64_t>(area->left, max_x)));
    r.y = saturate(
        std::clamp<std::int64_t>(r.y, area->top, std::max<std::int64_t>(area->top, max_y)));
    return r;
  }
  auto monitor = ui.monitor_from_point({0, 0}, platform::kMonitorDefaultToPrimary);
  auto area = monitor ? monitor_work_area(ui, *monitor) : std::nullopt;
  if (!area) return {0, 0, 1200, 800};
  WindowRect r;
  r.width = std::min(scaled(1200, area->dpi, area->width), area->width);
  r.height = std::min(scaled(800, area->dpi, area->height), area->height);
  // Half the spare room goes on each side: 1200 on a 1920-wide area starts 360 from its left edge.
  r.x = saturate(area->left + (std::int64_t{area->width} - r.width) / 2);
  r.y = saturate(area->top + (std::int64_t{area->height} - r.height) / 2);
  return r;
}

}  // namespace pivane::host
