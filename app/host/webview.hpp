// The web view that fills the main window: its environment and profile folder, its
// controller, the resource handler that serves the page's files from memory under the
// private origin, the bridge object every document gets, page messages to the host and host
// messages to the page, and suspension while the window is hidden. Everything here runs on
// the UI thread, handlers included.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/assets.hpp"
#include "common/error.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/registry.hpp"
#include "platform/shell.hpp"
#include "platform/webview.hpp"

namespace pivane::host {

// Given each page message's text, on the UI thread.
using PageMessageCallback = std::function<void(std::string_view)>;

// What the web view uses of the machine.
struct WebViewPorts {
  platform::WebViewRuntime& runtime;
  const platform::Environment& env;
  platform::Files& files;
  const platform::Registry& registry;
  platform::Shell& shell;  // external links open in the user's browser
  AssetTable assets;
};

struct WebViewHost {
  std::unique_ptr<platform::WebViewEnvironment> environment;
  PageMessageCallback on_message;
  const platform::ViewWindow* window = nullptr;
  std::unique_ptr<platform::WebViewController> controller;  // none after close_webview
  platform::WebView* view = nullptr;
  // Visible and not suspended; posts to the page are made only while it is set.
  bool active = false;
};

// The bridge every document of the origin gets: `window.pivane` with `send(type, payload)`
// and `onMessage(handler)`.
std::string bridge_script();

// How long creating the view waits for the page to finish loading.
inline constexpr std::chrono::milliseconds kNavigationTimeout{30000};

std::optional<std::string> webview_runtime_version(const platform::WebViewRuntime& runtime);

// The wait for the page runs the window's messages; once `left` holds (the user left the app
// meanwhile) it ends with an error.
[[nodiscard]] Result<std::unique_ptr<WebViewHost>> create_webview(
    const WebViewPorts& ports, const platform::ViewWindow& window, PageMessageCallback on_message,
    const std::function<bool()>& left = {});

// `carried` gets the text back once the view is done with it.
[[nodiscard]] Result<> post_to_page(WebViewHost& host, std::string json,
                                    platform::WebView::CarriedText carried = {});
[[nodiscard]] Result<> suspend_webview(WebViewHost& host);
[[nodiscard]] Result<> resume_webview(WebViewHost& host);
[[nodiscard]] Result<> resize_webview(WebViewHost& host);
[[nodiscard]] Result<> close_webview(WebViewHost& host);

// Runs the view's handlers for what has arrived, waiting up to `wait` for the first; the
// message loop calls it when the view wakes it. False when nothing came.
[[nodiscard]] Result<bool> pump_webview(WebViewHost& host, std::chrono::milliseconds wait);

}  // namespace pivane::host
