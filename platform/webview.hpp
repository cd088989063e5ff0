// The embedded web view: an installed browser runtime, its environment (one browser with
// its profile folder), a controller that places a view in a window, and the view with its
// settings, resource filters, scripts, navigation and web messages. Handlers run on the
// thread that calls `WebViewEnvironment::dispatch`, the UI thread, never on another one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/window_queries.hpp"

namespace pivane::platform {

// A client rectangle in pixels.
struct ViewBounds {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const ViewBounds&) const = default;
};

struct ViewColour {
  std::uint8_t a = 255, r = 0, g = 0, b = 0;
  bool operator==(const ViewColour&) const = default;
};

// The window a view fills.
class ViewWindow {
 public:
  virtual ~ViewWindow() = default;
  [[nodiscard]] virtual Result<ViewBounds> client_rect() const = 0;
  // The window of the user-interface port that hosts the view; 0 for a surface that is none.
  virtual WindowHandle handle() const { return 0; }
};

struct WebResourceRequest {
  std::string uri;
  std::string method;
};

// What the view answers a request with; `headers` is one text with CR LF line ends.
struct WebResourceResponse {
  std::string content;
  int status = 200;
  std::string reason;
  std::string headers;
};

// A message a document posted with `chrome.webview.postMessage`.
class WebMessage {
 public:
  WebMessage(std::string source, std::string json, std::optional<std::string> text)
      : source_(std::move(source)), json_(std::move(json)), text_(std::move(text)) {}
  // The origin of the document that posted it.
  const std::string& source() const { return source_; }
  // The posted value as JSON.
  const std::string& json() const { return json_; }
  // The posted text; an error when the page posted another kind of value.
  [[nodiscard]] Result<std::string> as_string() const {
    if (!text_) return fail("the web message is not a string");
    return *text_;
  }

 private:
  std::string source_;
  std::string json_;
  std::optional<std::string> text_;
};

struct NavigationOutcome {
  bool success = false;
  std::string error;  // the view's reason when it failed
};

enum class MemoryTarget { Normal, Low };

class WebView {
 public:
  using ResourceHandler = std::function<Result<WebResourceResponse>(const WebResourceRequest&)>;
  using MessageHandler = std::function<Result<>(const WebMessage&)>;
  using CarriedText = std::function<void(std::string)>;
  // Asked before a document loads: true lets the navigation go on.
  using NavigationStartingHandler = std::function<bool(std::string_view uri)>;
  // Told when a document opens a window. The view never shows one: the app has one window,
  // so the handler only decides what becomes of the address.
  using NewWindowHandler = std::function<void(std::string_view uri)>;

  virtual ~WebView() = default;
  [[nodiscard]] virtual Result<> set_dev_tools_enabled(bool enabled) = 0;
  // Requests whose address matches a filter ("*" matches any run of characters) go to the
  // resource handler; an error it returns fails the request in the page.
  [[nodiscard]] virtual Result<> add_resource_filter(std::string_view pattern) = 0;
  [[nodiscard]] virtual Result<> set_resource_handler(ResourceHandler handler) = 0;
  [[nodiscard]] virtual Result<> set_message_handler(MessageHandler handler) = 0;
  [[nodiscard]] virtual Result<> set_navigation_starting_handler(
      NavigationStartingHandler handler) = 0;
  [[nodiscard]] virtual Result<> set_new_window_handler(NewWindowHandler handler) = 0;
  // Runs the script at the creation of every document, before the document's own scripts.
  [[nodiscard]] virtual Result<> add_script_on_document_created(std::string_view script) = 0;
  // Starts a navigation; `completed` is called once when it has finished, well or not.
  [[nodiscard]] virtual Result<> navigate(
      std::string_view uri, std::function<void(const NavigationOutcome&)> completed) = 0;
  // The page's "message" listeners receive the parsed value, after every message posted
  // before it; the view may still be carrying it when this returns. Error for text that is not
  // JSON (a view that carries a long text on its own may find that only on the way, and then
  // logs it and delivers nothing), and for a message longer than the view can carry (which
  // is then not posted).
  // `carried`, when given, gets the text back once the view no longer needs it (on any thread),
  // so that its memory can hold the next one.
  [[nodiscard]] virtual Result<> post_web_message_as_json(std::string json,
                                                          CarriedText carried) = 0;
  // Whether messages posted earlier are still on their way to the page; a view that hands
  // them over at once never has any. When the last has gone, the environment's wake-up runs.
  virtual bool carrying_web_messages() const { return false; }
  // Suspends the page's scripts and timers; only an invisible view can be suspended.
  // `completed` learns whether it was.
  [[nodiscard]] virtual Result<> try_suspend(std::function<void(bool)> completed) = 0;
  [[nodiscard]] virtual Result<> resume() = 0;
  [[nodiscard]] virtual Result<> set_memory_target(MemoryTarget target) = 0;
  // CapturePreview: what the view shows, as PNG bytes.
  [[nodiscard]] virtual Result<std::string> capture_preview() = 0;
};

class WebViewController {
 public:
  virtual ~WebViewController() = default;
  [[nodiscard]] virtual Result<> set_default_background(ViewColour colour) = 0;
  [[nodiscard]] virtual Result<> set_bounds(ViewBounds bounds) = 0;
  [[nodiscard]] virtual Result<> set_visible(bool visible) = 0;
  [[nodiscard]] virtual Result<> close() = 0;
  virtual WebView& view() = 0;
};

class WebViewEnvironment {
 public:
  virtual ~WebViewEnvironment() = default;
  // A view hosted in the window; none when the runtime created nothing.
  [[nodiscard]] virtual Result<std::unique_ptr<WebViewController>> create_controller(
      const ViewWindow& window) = 0;
  // Runs the handlers of the events that have arrived, waiting up to `wait` for the first.
  // While it waits, the thread's window messages are dispatched too; a quit message ends the
  // wait and is posted again for the thread's own loop. False when no event came; an error
  // when the browser is gone.
  [[nodiscard]] virtual Result<bool> dispatch(std::chrono::milliseconds wait) = 0;
  // Called whenever an event arrives (from the browser's own thread), a completion is
  // queued outside `dispatch` (from the thread that asked for it), or a view has carried the
  // last of its messages (from the thread that carried them), so a message loop can wake up
  // and call `dispatch`.
  virtual void set_wake(std::function<void()> wake) = 0;
};

class WebViewRuntime {
 public:
  virtual ~WebViewRuntime() = default;
  // The installed runtime's version text; none when there is none.
  virtual std::optional<std::string> version() const = 0;
  // None when the runtime started nothing.
  [[nodiscard]] virtual Result<std::unique_ptr<WebViewEnvironment>> create_environment(
      std::string_view profile_folder) = 0;
};

}  // namespace pivane::platform
