#include "platform/sim/sim_webview.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "platform/sim/devtools_pipe.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/page_message_carrier.hpp"
#include "platform/sim/sim_user_interface.hpp"

namespace pivane::platform::sim {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSimWebviewTarget = "pivane::platform::webview";
constexpr std::string_view kBinding = "__pivaneWebView";
constexpr auto kAttachTimeout = DevToolsPipe::kCallTimeout;
// A window opened without an address makes no request to learn it from.
constexpr auto kBlankWindowGrace = std::chrono::milliseconds(1000);
// Where Windows parks a minimized window; off every screen of the display.
constexpr int kParkedCorner = -32000;

// What the runtime gives every document before anything else runs: `chrome.webview` with
// postMessage and "message" listeners. The binding is taken off the global object so the
// page reaches the host only through this object; values travel as JSON, strings marked.
// Host messages arrive in parts (kPartsScript), each whole one parsed and dispatched once.
constexpr std::string_view kWebViewShimStart = R"JS((() => {
  const post = globalThis.__pivaneWebView;
  if (typeof post !== "function") return;
  delete globalThis.__pivaneWebView;
  const events = new EventTarget();
  const webview = Object.freeze({
    postMessage(message) {
      const json = JSON.stringify(message);
      if (json === undefined) throw new TypeError("the message cannot be sent as JSON");
      post(JSON.stringify({ text: typeof message === "string", json }));
    },
    addEventListener: (type, listener, options) => events.addEventListener(type, listener, options),
    removeEventListener: (type, listener, options) => events.removeEventListener(type, listener, options),
  });
  const chrome = globalThis.chrome ?? {};
  Object.defineProperty(chrome, "webview", { value: webview });
  if (globalThis.chrome !== chrome) Object.defineProperty(globalThis, "chrome", { value: chrome });
  const dispatch = (json) =>
    events.dispatchEvent(new MessageEvent("message", { data: JSON.parse(json), origin: location.origin }));
  )JS";
constexpr std::string_view kWebViewShimEnd = R"JS(
  Object.defineProperty(globalThis, "__pivaneDeliver", { value: deliver });
})();)JS";

std::string webview_shim() {
  return std::string(kWebViewShimStart) + std::string(kPartsScript) + std::string(kWebViewShimEnd);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative "*" matching with one backtrack point, enough for address filters.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// "Name: value\r\n..." as the protocol's list of header entries.
Json header_entries(std::string_view headers) {
  Json out = Json::array();
  while (!headers.empty()) {
    std::size_t end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.push_back({{"name", std::string(line.substr(0, colon))}, {"value", std::string(value)}});
  }
  return out;
}

bool is_blank(std::string_view url) { return url.empty() || url == "about:blank"; }

// The port's windows whose show, hide or placement changed since the views last followed:
// the listener runs on whichever thread changed them, the views follow on the dispatching one.
struct WindowChanges {
  std::mutex mutex;
  std::set<WindowHandle> changed;
  std::function<void()> wake;
};

class ChromiumEnvironment;

class ChromiumView final : public WebView, public WebViewController {
 public:
  // With `ui`, the browser window follows the port's window `window`.
  ChromiumView(ChromiumEnvironment& env, std::string target_id, std::string session, int window_id,
               SimUserInterface* ui, WindowHandle window)
      : env_(&env),
        target_id_(std::move(target_id)),
        session_(std::move(session)),
        window_id_(window_id),
        ui_(ui),
        window_(window) {}
  ~ChromiumView() override;

  // WebViewController
  Result<> set_default_background(ViewColour c) override;
  Result<> set_bounds(ViewBounds bounds) override;
  Result<> set_visible(bool visible) override;
  Result<> close() override;
  WebView& view() override { return *this; }

  // WebView
  Result<> set_dev_tools_enabled(bool enabled) override {
    dev_tools_ = enabled;
    return {};
  }
  Result<> add_resource_filter(std::string_view pattern) override {
    filters_.emplace_back(pattern);
    return {};
  }
  Result<> set_resource_handler(ResourceHandler h) override {
    resource_handler_ = std::move(h);
    return {};
  }
  Result<> set_message_handler(MessageHandler h) override {
    message_handler_ = std::move(h);
    return {};
  }
  Result<> set_navigation_starting_handler(NavigationStartingHandler h) override {
    navigation_starting_ = std::move(h);
    return {};
  }
  Result<> set_new_window_handler(NewWindowHandler h) override {
    new_window_ = std::move(h);
    return {};
  }
  Result<> add_script_on_document_created(std::string_view script) override;
  Result<> navigate(std::string_view uri,
                    std::function<void(const NavigationOutcome&)> completed) override;
  Result<> post_web_message_as_json(std::string json, CarriedText carried) override;
  bool carrying_web_messages() const override;
  Result<> try_suspend(std::function<void(bool)> completed) override;
  Result<> resume() override;
  Result<> set_memory_target(MemoryTarget target) override;
  Result<std::string> capture_preview() override;

  // From the environment's dispatch.
  void on_event(const DevToolsPipe::Event& e);
  void on_reply(std::uint64_t id, const Json& reply);
  void on_gone(std::string why);
  const std::string& target_id() const { return target_id_; }
  const std::string& session() const { return session_; }
  WindowHandle window() const { return window_; }
  // Places the browser window as the port's window and the view are: shown or hidden.
  [[nodiscard]] Result<> follow_window();
  bool dev_tools_enabled() const { return dev_tools_; }
  void new_window(std::string_view uri) {
    if (new_window_) new_window_(uri);
  }

 private:
  [[nodiscard]] Result<Json> call(std::string_view method, Json params = Json::object());
  void send(std::string_view method, Json params);
  void on_request(const Json& params);
  void complete_navigation(NavigationOutcome outcome);
  [[nodiscard]] Result<> live() const {
    if (!gone_.empty()) return fail(gone_);
    return {};
  }

  ChromiumEnvironment* env_;
  std::string target_id_;
  std::string session_;
  int window_id_;
  SimUserInterface* ui_;  // set when the browser window follows `window_`
  WindowHandle window_;
  std::string followed_;  // the placement last given to the browser window
  std::string gone_;      // why the view can no longer be used
  bool dev_tools_ = true;
  bool visible_ = true;
  std::optional<ViewBounds> bounds_;
  std::vector<std::string> filters_;
  ResourceHandler resource_handler_;
  MessageHandler message_handler_;
  NavigationStartingHandler navigation_starting_;
  NewWindowHandler new_window_;
  std::map<std::int64_t, std::string> contexts_;  // execution context id -> its origin
  std::uint64_t navigate_call_ = 0;
  std::function<void(const NavigationOutcome&)> navigation_done_;
  std::optional<NavigationOutcome> navigation_outcome_;  // as the navigate reply told it
};

class ChromiumEnvironment final : public WebViewEnvironment {
 public:
  // `ui`: the port whose windows the browser windows follow (with a display only).
  // `messages`: the port whose window messages a waiting dispatch runs.
  ChromiumEnvironment(std::unique_ptr<DevToolsPipe> pipe, std::filesystem::path profile,
                      SimUserInterface* ui, SimUserInterface* messages)
      : pipe_(std::move(pipe)), profile_(std::move(profile)), ui_(ui), messages_(messages) {
    pipe_->set_wake([wakes = wakes_] { wakes->fire(); });
    carrier_ = std::make_unique<PageMessageCarrier>(*pipe_, [wakes = wakes_] { wakes->fire(); });
    if (ui_) {
      ui_->set_window_listener([changes = changes_](WindowHandle window, const WindowFacts&) {
        std::function<void()> wake;
        {
          std::lock_guard lock(changes->mutex);
          changes->changed.insert(window);
          wake = changes->wake;
        }
        if (wake) wake();
      });
    }
  }
  ~ChromiumEnvironment() override {
    if (ui_) ui_->set_window_listener(nullptr);
    for (auto* view : std::vector(views_)) view->on_gone("the web view's environment is gone");
    // A message on its way waits for the page no longer once the browser has gone.
    pipe_->close();
    carrier_.reset();
  }

  [[nodiscard]] Result<> start() {
    // Every new window, the app's own ones included, waits for us before it loads anything,
    // so no request can leave before the Fetch domain holds it.
    auto attached =
        pipe_->call("Target.setAutoAttach", {{"autoAttach", true},
                                             {"waitForDebuggerOnStart", true},
                                             {"flatten", true},
                                             {"filter", Json::array({{{"type", "page"}}})}});
    if (!attached) return fail(std::move(attached.error()));
    return {};
  }

  Result<std::unique_ptr<WebViewController>> create_controller(const ViewWindow& window) override;
  Result<bool> dispatch(std::chrono::milliseconds wait) override;
  void set_wake(std::function<void()> wake) override {
    wake_ = wake;
    {
      std::lock_guard lock(changes_->mutex);
      changes_->wake = wake;
    }
    std::lock_guard lock(wakes_->mutex);
    wakes_->wake = std::move(wake);
  }

  DevToolsPipe& pipe() { return *pipe_; }
  PageMessageCarrier& carrier() { return *carrier_; }
  void forget(ChromiumView* view);
  // Runs after the current event, from dispatch: completions the view reports later. A
  // loop that sleeps until it is woken would otherwise not run one asked for outside
  // dispatch until the browser next sent something.
  void defer(std::function<void()> f) {
    deferred_.push_back(std::move(f));
    if (wake_) wake_();
  }
  [[nodiscard]] Result<std::uint64_t> call_async(std::string_view method, Json params,
                                                 std::string_view session) {
    return pipe_->call_async(method, std::move(params), session);
  }

 private:
  struct Popup {
    std::string target_id;
    std::string session;
    ChromiumView* opener;
    Clock::time_point deadline;
  };

  void handle(const DevToolsPipe::Event& e);
  void on_attached(const Json& params);
  void decide_popup(const std::string& session, std::string_view url);
  void run_deferred() {
    while (!deferred_.empty()) {
      auto f = std::move(deferred_.front());
      deferred_.pop_front();
      f();
    }
  }
  void follow_windows() {
    std::set<WindowHandle> changed;
    {
      std::lock_guard lock(changes_->mutex);
      changed.swap(changes_->changed);
    }
    if (changed.empty()) return;
    for (auto* view : std::vector(views_)) {
      if (!changed.contains(view->window())) continue;
      if (auto followed = view->follow_window(); !followed)
        log::debug(kSimWebviewTarget, "placing the browser window: {}", followed.error().chain());
    }
  }

  // The browser's events reach the message loop's wake-up, and a dispatch that waits for
  // them and the thread's window messages at once.
  struct Wakes {
    std::mutex mutex;
    std::function<void()> wake;
    SimUserInterface* ui = nullptr;
    std::optional<std::thread::id> waiting;
    void fire() {
      std::function<void()> w;
      std::optional<std::thread::id> thread;
      {
        std::lock_guard lock(mutex);
        w = wake;
        thread = waiting;
      }
      if (thread) ui->wake_thread(*thread);
      if (w) w();
    }
  };

  // Runs what the browser sent, waiting up to `wait` for the first event.
  [[nodiscard]] Result<bool> dispatch_events(std::chrono::milliseconds wait);

  std::shared_ptr<Wakes> wakes_ = std::make_shared<Wakes>();
  std::unique_ptr<DevToolsPipe> pipe_;
  std::filesystem::path profile_;
  std::vector<ChromiumView*> views_;
  std::map<std::string, std::string> waiting_attach_;  // target id -> session, once attached
  std::map<std::string, Popup> popups_;                // by session
  std::deque<std::function<void()>> deferred_;
  std::function<void()> wake_;
  SimUserInterface* ui_;
  SimUserInterface* messages_;
  std::shared_ptr<WindowChanges> changes_ = std::make_shared<WindowChanges>();
  std::unique_ptr<PageMessageCarrier> carrier_;
};

bool ChromiumView::carrying_web_messages() const {
  return gone_.empty() && env_ && env_->carrier().carrying();
}

void ChromiumEnvironment::forget(ChromiumView* view) {
  std::erase(views_, view);
  carrier_->forget(view->session());
}

// ---------------------------------------------------------------------------------------

Result<std::unique_ptr<WebViewController>> ChromiumEnvironment::create_controller(
    const ViewWindow& window) {
  auto rect = window.client_rect();
  if (!rect) return fail(std::move(rect.error()).context("reading the window's client rectangle"));
  auto created = pipe_->call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
  if (!created) return fail(std::move(created.error()));
  const std::string target_id = created->value("targetId", std::string());
  if (target_id.empty()) return std::unique_ptr<WebViewController>();
  waiting_attach_.emplace(target_id, std::string());

  // The auto-attach reports the new window as an event; other events keep being handled.
  const auto deadline = Clock::now() + kAttachTimeout;
  while (waiting_attach_[target_id].empty()) {
    if (Clock::now() >= deadline) {
      waiting_attach_.erase(target_id);
      return fail("the browser never attached the new window");
    }
    auto ran =
        dispatch(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!ran) {
      waiting_attach_.erase(target_id);
      return fail(std::move(ran.error()));
    }
  }
  const std::string session = waiting_attach_[target_id];
  waiting_attach_.erase(target_id);

  auto setup = [&]() -> Result<int> {
    for (auto [method, params] : std::initializer_list<std::pair<std::string_view, Json>>{
             {"Page.enable", Json::object()},
             {"Runtime.enable", Json::object()},
             {"Fetch.enable",
              {{"patterns", Json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}}},
             {"Runtime.addBinding", {{"name", kBinding}}},
             {"Page.addScriptToEvaluateOnNewDocument", {{"source", webview_shim()}}},
         }) {
      if (auto r = pipe_->call(method, params, session); !r) return fail(std::move(r.error()));
    }
    auto window_of = pipe_->call("Browser.getWindowForTarget", {{"targetId", target_id}});
    if (!window_of) return fail(std::move(window_of.error()));
    if (auto r = pipe_->call("Runtime.runIfWaitingForDebugger", Json::object(), session); !r)
      return fail(std::move(r.error()));
    return window_of->value("windowId", 0);
  };
  auto window_id = setup();
  if (!window_id) {
    (void)pipe_->send("Target.closeTarget", {{"targetId", target_id}});
    return fail(std::move(window_id.error()));
  }
  const WindowHandle host = ui_ ? window.handle() : 0;
  auto view = std::make_unique<ChromiumView>(*this, target_id, session, *window_id,
                                             host ? ui_ : nullptr, host);
  views_.push_back(view.get());
  if (auto placed = view->set_bounds(*rect); !placed) return fail(std::move(placed.error()));
  return std::unique_ptr<WebViewController>(std::move(view));
}

Result<bool> ChromiumEnvironment::dispatch(std::chrono::milliseconds wait) {
  if (!messages_ || wait.count() <= 0) return dispatch_events(wait);
  // As a wait on Windows does, this one runs the thread's window messages too; a quit ends it
  // and is left for the thread's own loop.
  const auto deadline = Clock::now() + wait;
  std::optional<std::thread::id> outer;  // a wait this one runs inside, from a handler
  {
    std::lock_guard lock(wakes_->mutex);
    wakes_->ui = messages_;
    outer = std::exchange(wakes_->waiting, std::this_thread::get_id());
  }
  struct Waiting {
    Wakes& wakes;
    std::optional<std::thread::id> outer;
    ~Waiting() {
      std::lock_guard lock(wakes.mutex);
      wakes.waiting = outer;
    }
  } waiting{*wakes_, outer};
  for (;;) {
    auto ran = dispatch_events(std::chrono::milliseconds(0));
    if (!ran) return ran;
    // Each time, or a busy browser would hold the window's messages back.
    while (auto message = messages_->peek_message()) {
      if (message->message == kWmQuit) {
        messages_->post_quit_message(static_cast<std::int32_t>(message->wparam));
        return *ran;
      }
      (void)messages_->translate_message(*message);
      (void)messages_->dispatch_message(*message);
    }
    if (*ran) return true;
    if (Clock::now() >= deadline || !messages_->wait_for_input(deadline)) return false;
  }
}

Result<bool> ChromiumEnvironment::dispatch_events(std::chrono::milliseconds wait) {
  bool any = false;
  follow_windows();
  for (;;) {
    run_deferred();
    for (auto it = popups_.begin(); it != popups_.end();) {
      auto next = std::next(it);
      if (Clock::now() >= it->second.deadline) decide_popup(it->first, "about:blank");
      it = next;
    }
    auto event = pipe_->next_event(any ? std::chrono::milliseconds(0) : wait);
    if (!event) {
      for (auto* view : std::vector(views_)) view->on_gone(event.error().message());
      run_deferred();
      return fail(std::move(event.error()));
    }
    if (!*event) break;
    any = true;
    handle(**event);
  }
  run_deferred();
  return any;
}

void ChromiumEnvironment::handle(const DevToolsPipe::Event& e) {
  if (e.reply_to != 0) {
    for (auto* view : views_)
      if (view->session() == e.session) view->on_reply(e.reply_to, e.params);
    return;
  }
  if (e.session.empty()) {
    if (e.method == "Target.attachedToTarget") {
      on_attached(e.params);
    } else if (e.method == "Target.detachedFromTarget") {
      const std::string session = e.params.value("sessionId", std::string());
      popups_.erase(session);
      for (auto* view : std::vector(views_))
        if (view->session() == session) view->on_gone("the web view's window was closed");
    }
    return;
  }
  if (auto popup = popups_.find(e.session); popup != popups_.end()) {
    if (e.method == "Fetch.requestPaused") {
      // The window's first request names the address it was opened for; nothing of it loads.
      (void)pipe_->send(
          "Fetch.failRequest",
          {{"requestId", e.params.value("requestId", "")}, {"errorReason", "Aborted"}}, e.session);
      decide_popup(e.session, e.params["request"].value("url", ""));
    }
    return;
  }
  for (auto* view : views_) {
    if (view->session() == e.session) {
      view->on_event(e);
      return;
    }
  }
}

void ChromiumEnvironment::on_attached(const Json& params) {
  const std::string session = params.value("sessionId", std::string());
  const Json info = params.value("targetInfo", Json::object());
  const std::string target_id = info.value("targetId", std::string());
  const std::string url = info.value("url", std::string());
  if (auto waiting = waiting_attach_.find(target_id); waiting != waiting_attach_.end()) {
    waiting->second = session;  // its creator sets it up and lets it run
    return;
  }
  const std::string opener = info.value("openerId", std::string());
  for (auto* view : views_) {
    if (view->target_id() != opener) continue;
    // A window a page opened: hold its requests, learn its address, then close it.
    (void)pipe_->send("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}}})}},
                      session);
    (void)pipe_->send("Runtime.runIfWaitingForDebugger", Json::object(), session);
    popups_.emplace(session, Popup{target_id, session, view, Clock::now() + kBlankWindowGrace});
    if (!is_blank(url)) decide_popup(session, url);
    return;
  }
  bool dev_tools_allowed = true;
  for (auto* view : views_) dev_tools_allowed = dev_tools_allowed && view->dev_tools_enabled();
  if (url.starts_with("devtools://") && !dev_tools_allowed) {
    log::debug(kSimWebviewTarget, "closing a developer tools window: they are turned off");
    (void)pipe_->send("Target.closeTarget", {{"targetId", target_id}});
    return;
  }
  // Someone else's window (a test attached over the DevTools port): not ours to hold.
  (void)pipe_->send("Runtime.runIfWaitingForDebugger", Json::object(), session);
  (void)pipe_->send("Target.detachFromTarget", {{"sessionId", session}});
}

void ChromiumEnvironment::decide_popup(const std::string& session, std::string_view url) {
  auto it = popups_.find(session);
  if (it == popups_.end()) return;
  Popup popup = it->second;
  popups_.erase(it);
  (void)pipe_->send("Target.closeTarget", {{"targetId", popup.target_id}});
  popup.opener->new_window(url);
}

// ---------------------------------------------------------------------------------------

ChromiumView::~ChromiumView() {
  if (env_) {
    if (gone_.empty()) (void)env_->pipe().send("Target.closeTarget", {{"targetId", target_id_}});
    env_->forget(this);
  }
}

Result<Json> ChromiumView::call(std::string_view method, Json params) {
  if (auto ok = live(); !ok) return fail(std::move(ok.error()));
  return env_->pipe().call(method, std::move(params), session_);
}

void ChromiumView::send(std::string_view method, Json params) {
  if (!gone_.empty()) return;
  if (auto sent = env_->pipe().send(method, std::move(params), session_); !sent)
    log::debug(kSimWebviewTarget, "{}: {}", method, sent.error().chain());
}

void ChromiumView::on_gone(std::string why) {
  if (!gone_.empty()) return;
  gone_ = std::move(why);
  if (navigation_done_) complete_navigation({false, gone_});
  if (env_) {
    env_->forget(this);
    // The environment may be going away itself; nothing of it is used after this.
    env_ = nullptr;
  }
}

Result<> ChromiumView::set_default_background(ViewColour c) {
  auto r = call("Emulation.setDefaultBackgroundColorOverride",
                {{"color", {{"r", c.r}, {"g", c.g}, {"b", c.b}, {"a", c.a / 255.0}}}});
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<> ChromiumView::set_bounds(ViewBounds b) {
  const int width = b.right - b.left, height = b.bottom - b.top;
  if (width < 0 || height < 0) return fail("the view's bounds are inverted");
  bounds_ = b;
  // The view fills the browser window, which is the host window itself.
  if (ui_) return follow_window();
  // A minimized window takes no size; the bounds apply once it is shown again.
  if (visible_ && width > 0 && height > 0) {
    auto placed = call(
        "Browser.setWindowBounds",
        {{"windowId", window_id_},
         {"bounds", {{"left", b.left}, {"top", b.top}, {"width", width}, {"height", height}}}});
    if (!placed) return fail(std::move(placed.error()));
  }
  // The page's viewport is the client area itself, whatever the browser's own frame takes.
  auto metrics =
      call("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  if (!metrics) return fail(std::move(metrics.error()));
  return {};
}

Result<> ChromiumView::set_visible(bool visible) {
  if (ui_) {
    visible_ = visible;
    return follow_window();
  }
  auto r = call(
      "Browser.setWindowBounds",
      {{"windowId", window_id_}, {"bounds", {{"windowState", visible ? "normal" : "minimized"}}}});
  if (!r) return fail(std::move(r.error()));
  visible_ = visible;
  if (visible && bounds_) return set_bounds(*bounds_);
  return {};
}

Result<> ChromiumView::follow_window() {
  if (auto ok = live(); !ok) return fail(std::move(ok.error()));
  auto rect = ui_->window_rect(window_);
  if (!rect) return {};  // the window is gone, and the view goes with it
  const bool shown = visible_ && ui_->is_visible(window_);
  const int width = std::max(rect->right - rect->left, 1);
  const int height = std::max(rect->bottom - rect->top, 1);
  const Json placement = {{"shown", shown},
                          {"left", rect->left},
                          {"top", rect->top},
                          {"width", width},
                          {"height", height}};
  if (placement.dump() == followed_) return {};
  // A minimized window takes no bounds: it is made normal first, then placed. Hidden, it is
  // parked first, so it is out of sight where no window manager minimizes it.
  const std::vector<Json> steps = shown ? std::vector<Json>{{{"windowState", "normal"}},
                                                            {{"left", rect->left},
                                                             {"top", rect->top},
                                                             {"width", width},
                                                             {"height", height}}}
                                        : std::vector<Json>{{{"windowState", "normal"}},
                                                            {{"left", kParkedCorner},
                                                             {"top", kParkedCorner},
                                                             {"width", width},
                                                             {"height", height}},
                                                            {{"windowState", "minimized"}}};
  for (const auto& bounds : steps) {
    auto placed = call("Browser.setWindowBounds", {{"windowId", window_id_}, {"bounds", bounds}});
    if (!placed) return fail(std::move(placed.error()).context("placing the browser window"));
  }
  followed_ = placement.dump();
  return {};
}

Result<> ChromiumView::close() {
  if (auto ok = live(); !ok) return fail(std::move(ok.error()));
  auto r = env_->pipe().call("Target.closeTarget", {{"targetId", target_id_}});
  on_gone("the web view was closed");
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<> ChromiumView::add_script_on_document_created(std::string_view script) {
  auto r = call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<> ChromiumView::navigate(std::string_view uri,
                                std::function<void(const NavigationOutcome&)> completed) {
  if (auto ok = live(); !ok) return fail(std::move(ok.error()));
  // Not waited for here: the browser answers only once the document's request has been
  // served, and that happens in dispatch.
  auto id = env_->call_async("Page.navigate", {{"url", uri}}, session_);
  if (!id) return fail(std::move(id.error()));
  if (navigation_done_) complete_navigation({false, "another navigation started"});
  navigate_call_ = *id;
  navigation_done_ = std::move(completed);
  navigation_outcome_.reset();
  return {};
}

void ChromiumView::on_reply(std::uint64_t id, const Json& reply) {
  if (id != navigate_call_ || !navigation_done_) return;
  if (auto error = reply.find("error"); error != reply.end()) {
    complete_navigation({false, error->value("message", std::string("the navigation failed"))});
    return;
  }
  const Json result = reply.value("result", Json::object());
  std::string error_text = result.value("errorText", std::string());
  if (!error_text.empty()) {
    complete_navigation({false, error_text});
    return;
  }
  navigation_outcome_ = NavigationOutcome{true, {}};
}

void ChromiumView::complete_navigation(NavigationOutcome outcome) {
  auto done = std::move(navigation_done_);
  navigation_done_ = nullptr;
  navigate_call_ = 0;
  navigation_outcome_.reset();
  if (done) done(outcome);
}

Result<> ChromiumView::post_web_message_as_json(std::string text, CarriedText carried) {
  if (auto ok = live(); !ok) return fail(std::move(ok.error()));
  // Every UTF-16 code unit takes at least one byte: only a longer text needs counting.
  if (text.size() > PageMessageCarrier::kLongestPageText) {
    if (const std::size_t units = utf16_length(text); units > PageMessageCarrier::kLongestPageText)
      return fail(fmt::format(
          "the message is {} UTF-16 code units long, more than the page's longest text ({})", units,
          PageMessageCarrier::kLongestPageText));
  }
  const bool checked = text.size() <= PageMessageCarrier::kCheckedByPoster;
  if (checked && !Json::accept(text)) return fail("the message is not JSON text");
  // Not waited for: the carrier's thread hands it to the page in parts, after those before it.
  env_->carrier().carry(session_, std::move(text), checked, std::move(carried));
  return {};
}

Result<> ChromiumView::try_suspend(std::function<void(bool)> completed) {
  if (auto ok = live(); !ok) return fail(std::move(ok.error()));
  if (visible_) return fail("only a hidden view can be suspended");
  auto frozen = call("Page.setWebLifecycleState", {{"state", "frozen"}});
  if (!frozen) log::debug(kSimWebviewTarget, "suspending: {}", frozen.error().chain());
  env_->defer([completed = std::move(completed), ok = frozen.has_value()] { completed(ok); });
  return {};
}

Result<> ChromiumView::resume() {
  auto r = call("Page.setWebLifecycleState", {{"state", "active"}});
  if (!r) return fail(std::move(r.error()));
  return {};
}

namespace {

// Standard base64 with its padding; none for anything else.
std::optional<std::string> decode_base64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace

Result<std::string> ChromiumView::capture_preview() {
  auto shot = call("Page.captureScreenshot", {{"format", "png"}});
  if (!shot) return fail(std::move(shot.error()).context("capturing the page"));
  auto png = shot->is_object() && (*shot)["data"].is_string()
                 ? decode_base64((*shot)["data"].get<std::string>())
                 : std::nullopt;
  if (!png) return fail("the browser sent no picture");
  return *png;
}

Result<> ChromiumView::set_memory_target(MemoryTarget target) {
  // The low target asks every process of the browser to give back all it can now, as a
  // system short of memory would; pressure notices are one-off, so the normal target has
  // nothing to undo.
  if (target == MemoryTarget::Normal) return live();
  auto r = call("Memory.simulatePressureNotification", {{"level", "critical"}});
  if (!r) return fail(std::move(r.error()));
  return {};
}

void ChromiumView::on_event(const DevToolsPipe::Event& e) {
  const Json& p = e.params;
  if (e.method == "Fetch.requestPaused") {
    on_request(p);
  } else if (e.method == "Runtime.executionContextCreated") {
    const Json context = p.value("context", Json::object());
    contexts_[context.value("id", std::int64_t{0})] = context.value("origin", std::string());
  } else if (e.method == "Runtime.executionContextDestroyed") {
    contexts_.erase(p.value("executionContextId", std::int64_t{0}));
  } else if (e.method == "Runtime.executionContextsCleared") {
    contexts_.clear();
  } else if (e.method == "Runtime.bindingCalled") {
    if (p.value("name", std::string()) != kBinding || !message_handler_) return;
    auto context = contexts_.find(p.value("executionContextId", std::int64_t{0}));
    Json envelope = Json::parse(p.value("payload", std::string()), nullptr, false);
    if (!envelope.is_object()) return;
    std::string text = envelope.value("json", std::string());
    std::optional<std::string> as_text;
    if (envelope.value("text", false)) {
      Json value = Json::parse(text, nullptr, false);
      if (value.is_string()) as_text = value.get<std::string>();
    }
    WebMessage message(context == contexts_.end() ? std::string() : context->second,
                       std::move(text), std::move(as_text));
    if (auto handled = message_handler_(message); !handled)
      log::debug(kSimWebviewTarget, "the message handler failed: {}", handled.error().chain());
  } else if (e.method == "Page.frameStoppedLoading") {
    if (p.value("frameId", std::string()) == target_id_ && navigation_done_ && navigation_outcome_)
      complete_navigation(*navigation_outcome_);
  } else if (e.method == "Inspector.targetCrashed") {
    log::error(kSimWebviewTarget, "the page's renderer process crashed");
    if (navigation_done_) complete_navigation({false, "the page's renderer process crashed"});
  }
}

void ChromiumView::on_request(const Json& p) {
  const std::string request_id = p.value("requestId", std::string());
  const Json request = p.value("request", Json::object());
  const std::string url = request.value("url", std::string());
  auto refuse = [&](std::string_view reason) {
    send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", reason}});
  };

  if (p.value("resourceType", std::string()) == "Document" && navigation_starting_ &&
      !navigation_starting_(url)) {
    refuse("Aborted");  // an aborted navigation leaves the current document as it is
    return;
  }
  bool filtered = false;
  for (const auto& f : filters_) filtered = filtered || glob_match(f, url);
  if (!filtered || !resource_handler_) {
    log::debug(kSimWebviewTarget, "refused {}: the simulated machine has no network", url);
    refuse("BlockedByClient");
    return;
  }
  auto response = resource_handler_({url, request.value("method", std::string("GET"))});
  if (!response) {
    log::debug(kSimWebviewTarget, "the resource handler failed for {}: {}", url,
               response.error().chain());
    refuse("Failed");
    return;
  }
  Json fulfil = {{"requestId", request_id},
                 {"responseCode", response->status},
                 {"responseHeaders", header_entries(response->headers)},
                 {"body", base64(response->content)}};
  if (!response->reason.empty()) fulfil["responsePhrase"] = response->reason;
  send("Fetch.fulfillRequest", std::move(fulfil));
}

// ---------------------------------------------------------------------------------------

std::optional<std::filesystem::path> find_on_path(const std::string& name, const Environment& env) {
  auto path = env.get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::filesystem::path candidate =
        std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> ChromiumRuntime::browser_program() const {
  if (auto chosen = env_.get(kBrowserVariable); chosen && !chosen->empty()) {
    if (::access(chosen->c_str(), X_OK) == 0) return std::filesystem::path(*chosen);
    return std::nullopt;
  }
  if (::access("/usr/bin/chromium", X_OK) == 0) return std::filesystem::path("/usr/bin/chromium");
  return find_on_path("chromium", env_);
}

std::optional<std::string> ChromiumRuntime::version() const {
  auto program = browser_program();
  if (!program) return std::nullopt;
  // The machine keeps the version of the runtime it was last asked about, as Windows keeps
  // an installed runtime's in the registry; another program file is asked anew.
  std::error_code ec;
  const auto size = std::filesystem::file_size(*program, ec);
  const auto changed = std::filesystem::last_write_time(*program, ec).time_since_epoch().count();
  const Json key = {{"program", program->string()}, {"size", ec ? 0 : size}, {"changed", changed}};
  LockedJsonFile record(root_.path() / "webview-runtime.json");
  if (auto known = record.read();
      known && known->value("key", Json()) == key && (*known)["version"].is_string())
    return (*known)["version"].get<std::string>();
  auto asked = ask_version(*program);
  if (asked) {
    (void)record.update([&](Json& doc) -> Result<> {
      doc = {{"key", key}, {"version", *asked}};
      return {};
    });
  }
  return asked;
}

std::optional<std::string> ChromiumRuntime::ask_version(const std::filesystem::path& program) {
  // "Chromium 156.0.8078.73 built on Debian ...": the version is the first word with a dot.
  std::string command = "'" + program.string() + "' --version 2>/dev/null </dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char chunk[256];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
  if (::pclose(out) != 0) return std::nullopt;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0])) &&
        word.find('.') != std::string::npos)
      return word;
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::unique_ptr<WebViewEnvironment>> ChromiumRuntime::create_environment(
    std::string_view profile_folder) {
  auto program = browser_program();
  if (!program) return fail("no browser runtime is installed (chromium was not found)");
  auto profile = root_.map(profile_folder);
  if (!profile) return fail(std::move(profile.error()).context("mapping the profile folder"));
  std::error_code ec;
  std::filesystem::create_directories(*profile, ec);
  if (ec)
    return fail(
        fmt::format("could not create the profile folder {}: {}", profile_folder, ec.message()));
  if (sodium_init() < 0) return fail("libsodium could not start");

  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile->string(),
      "--no-startup-window",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-client-side-phishing-detection",
      "--disable-features=Translate,MediaRouter,OptimizationHints",
      "--password-store=basic",
      // Every window.open reaches the new-window handler, as the app's view expects.
      "--disable-popup-blocking",
      // No name resolves: whatever a request the Fetch domain did not hold would find no host.
      "--host-resolver-rules=MAP * ~NOTFOUND",
  };
  auto display = env_.get("DISPLAY");
  const bool displayed = display && !display->empty();
  if (!displayed) {
    args.push_back("--headless");
    args.push_back("--disable-gpu");
  }
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to start as root
  if (auto port = env_.get(kDebugPortVariable); port && !port->empty()) {
    args.push_back("--remote-debugging-address=127.0.0.1");
    args.push_back("--remote-debugging-port=" + *port);
  }
  auto pipe = DevToolsPipe::start(program->string(), args, *profile / "browser.log");
  if (!pipe) return fail(std::move(pipe.error()));
  auto version =
      (*pipe)->call("Browser.getVersion", Json::object(), {}, std::chrono::milliseconds(30000));
  if (!version) return fail(std::move(version.error()).context("starting the browser"));
  log::debug(kSimWebviewTarget, "browser {} started", version->value("product", std::string()));
  auto env = std::make_unique<ChromiumEnvironment>(std::move(*pipe), *profile,
                                                   displayed ? ui_ : nullptr, ui_);
  if (auto started = env->start(); !started) return fail(std::move(started.error()));
  return std::unique_ptr<WebViewEnvironment>(std::move(env));
}

}  // namespace pivane::platform::sim
