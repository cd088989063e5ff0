#include "tools/pivane_sim/ui.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "platform/sim/machine.hpp"
#include "platform/sim/sim_user_interface.hpp"

namespace pivane::tools {
namespace {

using json::Json;
using namespace platform::sim;

constexpr std::string_view kAppClass = "PivaneWebView2Host";

int refuse(std::string_view text, int code = 1) {
  std::cerr << "pivane-sim: " << text << "\n";
  return code;
}

// The program the command is for: the one named, else the app (the program with the main
// window's class), else the only program with windows.
std::optional<std::uint32_t> pick_program(const SimRoot& root, std::optional<std::uint32_t> pid,
                                          std::string& why) {
  const auto programs = ui_processes(root);
  if (pid) {
    for (const auto& p : programs)
      if (p.pid == *pid) return *pid;
    why = fmt::format("process {} has no windows on this machine", *pid);
    return std::nullopt;
  }
  for (const auto& p : programs)
    for (const auto& w : p.state.value("windows", Json::array()))
      if (w.value("class", "") == kAppClass) return p.pid;
  if (programs.size() == 1) return programs.front().pid;
  if (programs.empty()) {
    why = "no Pivane app is running on this machine";
  } else {
    std::vector<std::uint32_t> pids;
    for (const auto& p : programs) pids.push_back(p.pid);
    why = fmt::format("several programs have windows (pids {}): name one with --pid",
                      fmt::join(pids, ", "));
  }
  return std::nullopt;
}

std::string window_line(const Json& w) {
  const auto& r = w["rect"];
  const int left = r.value("left", 0), top = r.value("top", 0);
  return fmt::format("{:#x}  {}  \"{}\"  {}  {},{} {}x{}", w.value("hwnd", std::uint64_t{0}),
                     w.value("class", ""), w.value("title", ""),
                     w.value("visible", false) ? "visible" : "hidden", left, top,
                     r.value("right", 0) - left, r.value("bottom", 0) - top);
}

void print_state(const Json& state) {
  std::cout << fmt::format("process {}\n", state.value("pid", 0));
  for (const auto& w : state.value("windows", Json::array())) {
    std::string extra;
    if (auto a = w.find("attributes"); a != w.end() && a->contains("20"))
      extra = fmt::format("  dark mode {}", (*a)["20"].get<std::uint32_t>());
    std::cout << "  " << window_line(w) << extra << "\n";
  }
  for (const auto& i : state.value("tray_icons", Json::array()))
    std::cout << fmt::format("  tray icon {} of {:#x}  tip \"{}\"{}\n", i.value("id", 0),
                             i.value("window", std::uint64_t{0}), i.value("tip", ""),
                             i.value("icon", false) ? "" : "  (no image)");
  std::cout << fmt::format("  working set trimmed {} times\n", state.value("working_set_trims", 0));
}

// The scale of the display that shows the app's main window, changed as a person does in
// the display settings: machine.json's monitor, then the program told.
int change_dpi(const SimRoot& root, std::uint32_t pid, std::uint32_t dpi) {
  auto state = ui_request(root, pid, {{"op", "windows"}});
  if (!state) return refuse(state.error().chain(), kNoProgram);
  const Json windows = (*state)["state"].value("windows", Json::array());
  if (windows.empty()) return refuse("the program has no window");
  Json main = windows.front();
  for (const auto& w : windows)
    if (w.value("class", "") == kAppClass) main = w;
  const Json& r = main["rect"];
  const platform::Rect rect{r.value("left", 0), r.value("top", 0), r.value("right", 0),
                            r.value("bottom", 0)};
  auto machine = load_machine(root.machine_file());
  if (!machine) return refuse(machine.error().chain());
  const std::size_t monitor = monitor_showing(machine->monitors, rect);
  if (auto set = set_monitor_dpi(root, monitor, dpi); !set) return refuse(set.error().chain());
  auto reply = ui_request(root, pid, {{"op", "display-changed"}});
  if (!reply) return refuse(reply.error().chain(), kNoProgram);
  if (!reply->value("ok", false)) return refuse(reply->value("error", "the program refused"));
  std::cout << fmt::format("monitor {} is at {} DPI; WM_DPICHANGED went to {} window(s)\n", monitor,
                           dpi, (*reply)["told"].size());
  return 0;
}

}  // namespace

int ui(const SimRoot& root, const UiCommand& command) {
  if (command.action == "answer") {
    Json answer = command.value;
    if (command.kind == "messagebox") {
      static const std::vector<std::string> kButtons{"ok",     "cancel", "abort", "retry",
                                                     "ignore", "yes",    "no"};
      if (std::find(kButtons.begin(), kButtons.end(), command.value) == kButtons.end())
        return refuse(
            fmt::format("\"{}\" is no button: give ok, cancel, abort, retry, ignore, "
                        "yes or no",
                        command.value));
    }
    if (auto r = push_ui_answer(root, command.kind, answer); !r) return refuse(r.error().chain());
    std::cout << fmt::format("the next {} is answered with {}\n",
                             command.kind == "dialog" ? "dialog" : "message box", command.value);
    return 0;
  }
  std::string why;
  auto pid = pick_program(root, command.pid, why);
  if (!pid) return refuse(why, kNoProgram);
  if (command.action == "dpi") return change_dpi(root, *pid, command.dpi);
  Json request;
  if (command.action == "windows")
    request = {{"op", "windows"}};
  else if (command.action == "close")
    request = {{"op", "close"}};
  else if (command.action == "tray-click")
    request = {{"op", "tray"}, {"click", "click"}};
  else if (command.action == "tray-double-click")
    request = {{"op", "tray"}, {"click", "double-click"}};
  else if (command.action == "tray-menu")
    request = {{"op", "tray-menu"}, {"item", command.value}};
  else if (command.action == "move" && command.rect.size() == 4)
    request = {{"op", "move"},
               {"left", command.rect[0]},
               {"top", command.rect[1]},
               {"width", command.rect[2]},
               {"height", command.rect[3]}};
  else if (command.action == "screenshot")
    request = {{"op", "screenshot"}, {"file", std::filesystem::absolute(command.value).string()}};
  else
    return refuse(fmt::format("unknown ui action \"{}\"", command.action));
  auto reply = ui_request(root, *pid, request);
  if (!reply) return refuse(reply.error().chain(), kNoProgram);
  if (!reply->value("ok", false)) return refuse(reply->value("error", "the program refused"));
  if (command.action == "windows") {
    if (command.json)
      std::cout << (*reply)["state"].dump(2) << "\n";
    else
      print_state((*reply)["state"]);
  } else if (command.action == "close") {
    std::cout << fmt::format("WM_CLOSE posted to {:#x}\n",
                             reply->value("window", std::uint64_t{0}));
  } else if (command.action == "tray-menu") {
    std::cout << fmt::format("picked \"{}\" (id {})\n", command.value, reply->value("chosen", 0));
  } else if (command.action == "screenshot") {
    std::cout << fmt::format("wrote {} ({} bytes)\n", command.value, reply->value("bytes", 0));
  } else if (command.action == "move") {
    const Json& r = (*reply)["rect"];
    const int left = r.value("left", 0), top = r.value("top", 0);
    std::cout << fmt::format("moved {:#x} to {},{} {}x{}\n",
                             reply->value("window", std::uint64_t{0}), left, top,
                             r.value("right", 0) - left, r.value("bottom", 0) - top);
  } else {
    std::cout << "clicked the notification-area icon\n";
  }
  return 0;
}

}  // namespace pivane::tools
