// The web view on the WebView2 runtime, reached through WebView2Loader.dll in the program's own
// folder (the redistributable loader ships beside the program). Every call and every event
// happens on the thread that made the environment, which must be in a single-threaded COM
// apartment: the runtime calls back from that thread's message loop. Events that arrive
// while another loop dispatches messages are queued and announced through the wake-up; the
// handlers run in `dispatch`. Two answer the runtime at once instead, since the runtime waits
// for them: the navigation-starting handler, and the new-window decision, which is always
// "handled" so that the view never opens a window.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/webview.hpp"

namespace pivane::platform::w32 {

class Win32WebViewRuntime final : public WebViewRuntime {
 public:
  // Loads the loader from the program's folder; a missing one leaves a runtime that has no
  // version and makes no environment.
  Win32WebViewRuntime();

  // None when the loader or the runtime is missing.
  std::optional<std::string> version() const override;
  // The error of a missing loader keeps ERROR_MOD_NOT_FOUND, that of a missing runtime
  // ERROR_FILE_NOT_FOUND.
  [[nodiscard]] Result<std::unique_ptr<WebViewEnvironment>> create_environment(
      std::string_view profile_folder) override;

  struct Loader;

 private:
  Result<std::shared_ptr<const Loader>> loader_;
};

}  // namespace pivane::platform::w32
