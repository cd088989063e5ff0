// The web view on the simulated machine: Debian's Chromium, started with its DevTools pipe
// and the profile folder of the Windows path it is given, one window per controller. The
// Fetch domain holds every request the page makes: those under a resource filter go to the
// resource handler, every other one is refused, since the simulated machine has no network.
// Page messages travel through a binding behind a `chrome.webview` object added to every
// document; host messages are delivered to that object's "message" listeners.
//
// The browser program is PIVANE_SIM_BROWSER, else /usr/bin/chromium, else `chromium` on the
// PATH. It runs headless unless DISPLAY is set. With a display, the browser window of a view
// hosted in a window of the user-interface port is that window as a person sees it: it takes
// the window's outer rectangle while the window and the view are shown, and is minimized
// (and moved off every screen, for a display without a window manager) while either is
// hidden; the page fills the browser window as it is. PIVANE_SIM_WEBVIEW_DEBUG_PORT also opens a
// DevTools port on loopback (0 picks one; the profile's DevToolsActivePort names it) so a
// test can attach to the same page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/webview.hpp"

namespace pivane::platform::sim {

inline constexpr std::string_view kBrowserVariable = "PIVANE_SIM_BROWSER";
inline constexpr std::string_view kDebugPortVariable = "PIVANE_SIM_WEBVIEW_DEBUG_PORT";

class SimUserInterface;

class ChromiumRuntime final : public WebViewRuntime {
 public:
  // `ui`, when given, is the port whose windows the views are hosted in; it must outlive
  // every environment made here.
  ChromiumRuntime(SimRoot root, const Environment& env, SimUserInterface* ui = nullptr)
      : root_(std::move(root)), env_(env), ui_(ui) {}
  std::optional<std::string> version() const override;
  [[nodiscard]] Result<std::unique_ptr<WebViewEnvironment>> create_environment(
      std::string_view profile_folder) override;

  // The browser program to start; none when there is none.
  std::optional<std::filesystem::path> browser_program() const;

 private:
  // What the program says its version is.
  static std::optional<std::string> ask_version(const std::filesystem::path& program);

  SimRoot root_;
  const Environment& env_;
  SimUserInterface* ui_;
};

}  // namespace pivane::platform::sim
