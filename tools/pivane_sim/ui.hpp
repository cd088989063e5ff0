// `pivane-sim ui`: the windows of the program running on the machine, and the actions of a
// person at its desktop (closing the main window, clicking the notification-area icon,
// picking from its menu, answering dialogs and message boxes, a picture of the window,
// dragging its frame, changing the scale of its display), sent to the program's control
// socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_root.hpp"

namespace pivane::tools {

// Exit code when no program with windows runs on the machine.
inline constexpr int kNoProgram = 3;

struct UiCommand {
  // windows, close, tray-click, tray-double-click, tray-menu, answer, screenshot, move, dpi
  std::string action;
  std::optional<std::uint32_t> pid;  // default: the app, else the only program with windows
  std::string kind;                  // answer: dialog or messagebox
  std::string value;                 // the menu item, the answer or the picture's file
  bool json = false;                 // windows: the state as JSON
  std::vector<std::int32_t> rect;    // move: left, top, width, height
  std::uint32_t dpi = 96;            // dpi: the new DPI of the main window's monitor
};

// Prints what it did or found; returns the exit code.
int ui(const platform::sim::SimRoot& root, const UiCommand& command);

}  // namespace pivane::tools
