#include "app/host/webview.hpp"

#include <fmt/format.h>

#include "app/host/theme.hpp"
#include "common/log.hpp"
#include "common/winpath.hpp"

namespace pivane::host {
namespace {

constexpr std::string_view kWebviewTarget = "pivane::host::webview";
using Clock = std::chrono::steady_clock;

constexpr platform::ViewColour kDarkBackground{255, 9, 9, 11};
constexpr platform::ViewColour kLightBackground{255, 255, 255, 255};

// Addresses a person would expect their browser to open; anything else is only refused.
bool is_external_link(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
}

void hand_to_shell(platform::Shell& shell, std::string_view uri, std::string_view what) {
  if (!is_external_link(uri)) {
    log::warn(kWebviewTarget, "refused {} to {}: the view stays on its own origin", what, uri);
    return;
  }
  log::info(kWebviewTarget, "opening {} in the browser instead of the view", uri);
  if (auto opened = shell.open(uri); !opened)
    log::warn(kWebviewTarget, "could not open {}: {}", uri, opened.error().chain());
}

Result<platform::WebResourceResponse> serve(AssetTable assets,
                                            const platform::WebResourceRequest& request) {
  const AssetAnswer answer = answer_request(assets, request.uri);
  if (!answer.asset)
    return platform::WebResourceResponse{{}, answer.status, std::string(answer.reason), {}};
  const auto& bytes = answer.asset->bytes;
  return platform::WebResourceResponse{std::string(bytes.begin(), bytes.end()), answer.status,
                                       std::string(answer.reason),
                                       served_headers(answer.asset->mime)};
}

}  // namespace

std::string bridge_script() {
  return fmt::format(R"JS((() => {{
  const webview = window.chrome && window.chrome.webview;
  if (!webview || location.origin !== "{}") return;
  Object.defineProperty(window, "pivane", {{
    value: Object.freeze({{
      send(type, payload) {{
        webview.postMessage(JSON.stringify({{ type, payload }}));
      }},
      onMessage(handler) {{
        webview.addEventListener("message", (event) => handler(event.data));
      }},
    }}),
  }});
}})();)JS",
                     kOrigin);
}

std::optional<std::string> webview_runtime_version(const platform::WebViewRuntime& runtime) {
  auto version = runtime.version();
  if (!version || version->empty()) return std::nullopt;
  return version;
}

Result<std::unique_ptr<WebViewHost>> create_webview(const WebViewPorts& ports,
                                                    const platform::ViewWindow& window,
                                                    PageMessageCallback on_message,
                                                    const std::function<bool()>& left) {
  // 1. The per-user profile folder.
  auto local = ports.env.get("LOCALAPPDATA");
  if (!local) return fail("LOCALAPPDATA is not set");
  const std::string profile = winpath::join(winpath::join(*local, "Pivane"), "WebView2");

  // 2. The environment: the installed runtime with that profile.
  auto environment = ports.runtime.create_environment(profile);
  if (!environment)
    return fail(std::move(environment.error()).context("creating the WebView2 environment failed"));
  if (!*environment)
    return fail("the WebView2 environment came back empty - is the runtime installed?");

  // 3. The controller in the main window.
  auto controller = (*environment)->create_controller(window);
  if (!controller)
    return fail(std::move(controller.error()).context("creating the WebView2 controller failed"));
  if (!*controller) return fail("the WebView2 controller came back empty");

  auto host = std::make_unique<WebViewHost>();
  host->environment = std::move(*environment);
  host->on_message = std::move(on_message);
  host->window = &window;
  host->controller = std::move(*controller);
  host->view = &host->controller->view();
  platform::WebView& view = *host->view;

  // 4. The background the page is drawn on before it paints, by the theme.
  const bool dark = theme_is_dark(ports.files, ports.env, ports.registry);
  if (auto coloured =
          host->controller->set_default_background(dark ? kDarkBackground : kLightBackground);
      !coloured)
    log::debug(kWebviewTarget, "setting the background colour: {}", coloured.error().chain());

  // 5. No developer tools.
  if (auto off = view.set_dev_tools_enabled(false); !off)
    return fail(std::move(off.error()).context("turning the developer tools off"));

  // 6. The page's files, from memory.
  if (auto added = view.add_resource_filter(fmt::format("{}/*", kOrigin)); !added)
    return fail(std::move(added.error()).context("adding the resource filter"));
  if (auto set =
          view.set_resource_handler([assets = ports.assets](const platform::WebResourceRequest& r) {
            return serve(assets, r);
          });
      !set)
    return fail(std::move(set.error()).context("registering the resource handler"));

  // The view stays on the origin: any other address goes to the user's browser instead.
  platform::Shell& shell = ports.shell;
  if (auto set = view.set_navigation_starting_handler([&shell](std::string_view uri) {
        if (is_origin_uri(uri)) return true;
        hand_to_shell(shell, uri, "a navigation");
        return false;
      });
      !set)
    return fail(std::move(set.error()).context("registering the navigation handler"));
  if (auto set = view.set_new_window_handler([&shell](std::string_view uri) {
        if (is_origin_uri(uri)) {
          log::warn(kWebviewTarget, "refused a new window for {}: the page has one window", uri);
          return;
        }
        hand_to_shell(shell, uri, "a new window");
      });
      !set)
    return fail(std::move(set.error()).context("registering the new-window handler"));

  // 7. Page messages, only from documents of the origin.
  WebViewHost* self = host.get();
  if (auto set = view.set_message_handler([self](const platform::WebMessage& message) -> Result<> {
        if (message.source() != kOrigin) {
          log::warn(kWebviewTarget, "ignored a page message from {}",
                    message.source().empty() ? "an unknown document" : message.source());
          return {};
        }
        auto text = message.as_string();
        if (!text) return fail(std::move(text.error()));
        self->on_message(*text);
        return {};
      });
      !set)
    return fail(std::move(set.error()).context("registering the page-message handler"));

  // 8. The bridge object, in every document before the page's own scripts.
  if (auto added = view.add_script_on_document_created(bridge_script()); !added)
    return fail(std::move(added.error()).context("adding the bridge script"));

  // 9. The page, waited for until its navigation has completed once, however it went.
  std::optional<platform::NavigationOutcome> outcome;
  auto navigated = view.navigate(fmt::format("{}/index.html", kOrigin),
                                 [&outcome](const platform::NavigationOutcome& o) { outcome = o; });
  if (!navigated) return fail(std::move(navigated.error()).context("navigation never completed"));
  const auto deadline = Clock::now() + kNavigationTimeout;
  while (!outcome) {
    if (left && left()) return fail("the window was closed while the page was loading");
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0)
      return fail(Error(fmt::format("the page did not finish loading within {} s",
                                    kNavigationTimeout.count() / 1000))
                      .context("navigation never completed"));
    if (auto ran = host->environment->dispatch(remaining); !ran)
      return fail(std::move(ran.error()).context("navigation never completed"));
  }
  if (!outcome->success)
    log::warn(kWebviewTarget, "the page's navigation failed: {}", outcome->error);

  // 10. Active, and sized to the window.
  host->active = true;
  if (auto sized = resize_webview(*host); !sized) return fail(std::move(sized.error()));
  return host;
}

Result<> post_to_page(WebViewHost& host, std::string json, platform::WebView::CarriedText carried) {
  if (!host.controller) return fail("no webview to post to");
  return host.view->post_web_message_as_json(std::move(json), std::move(carried));
}

Result<> suspend_webview(WebViewHost& host) {
  if (!host.controller) return {};
  if (auto hidden = host.controller->set_visible(false); !hidden)
    return fail(std::move(hidden.error()));
  host.active = false;
  if (auto low = host.view->set_memory_target(platform::MemoryTarget::Low); !low)
    log::debug(kWebviewTarget, "lowering the memory target: {}", low.error().chain());
  if (auto asked = host.view->try_suspend(
          [](bool ok) { log::debug(kWebviewTarget, "webview suspend: succeeded={}", ok); });
      !asked)
    log::debug(kWebviewTarget, "asking the view to suspend: {}", asked.error().chain());
  return {};
}

Result<> resume_webview(WebViewHost& host) {
  if (!host.controller) return {};
  if (auto resumed = host.view->resume(); !resumed)
    log::debug(kWebviewTarget, "resuming the view: {}", resumed.error().chain());
  if (auto normal = host.view->set_memory_target(platform::MemoryTarget::Normal); !normal)
    log::debug(kWebviewTarget, "restoring the memory target: {}", normal.error().chain());
  if (auto shown = host.controller->set_visible(true); !shown)
    return fail(std::move(shown.error()));
  host.active = true;
  return resize_webview(host);
}

Result<> resize_webview(WebViewHost& host) {
  if (!host.controller) return {};
  auto rect = host.window->client_rect();
  if (!rect) return fail(std::move(rect.error()));
  return host.controller->set_bounds(*rect);
}

Result<> close_webview(WebViewHost& host) {
  auto controller = std::move(host.controller);
  host.view = nullptr;
  host.active = false;
  if (!controller) return {};
  return controller->close();
}

Result<bool> pump_webview(WebViewHost& host, std::chrono::milliseconds wait) {
  return host.environment->dispatch(wait);
}

}  // namespace pivane::host
