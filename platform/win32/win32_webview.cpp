/*
 * Hosts web views through the WebView2 runtime and turns its COM callbacks into handlers and
 * results. The runtime object loads the loader library and makes environments; an environment
 * makes controllers, each owning one view. Calls that finish later, such as making a view or
 * capturing a page, pump the thread's messages until their callback has reported or time runs out.
 * Most events of the views go into a queue shared by the environment and run when dispatch() is
 * called, but the start of a navigation is answered inside the callback. Once the browser process
 * has exited, dispatch() returns an error.
 */
#include "platform/win32/win32_webview.hpp"

#include <fmt/format.h>
#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_webview_com.hpp"

namespace pivane::platform::w32 {

// The loader is never unloaded: the runtime's client library that it brings in serves the COM
// objects of every environment until the process ends.
struct Win32WebViewRuntime::Loader {
  HMODULE module = nullptr;
  wv2::CreateEnvironmentWithOptionsFn create_environment = nullptr;
  wv2::GetAvailableBrowserVersionStringFn browser_version = nullptr;
};

namespace {

constexpr std::string_view kWin32WebviewTarget = "pivane::platform::webview";
using Clock = std::chrono::steady_clock;

// How long the runtime may take to start a browser or make a view, and to answer a call.
constexpr std::chrono::seconds kCreationTimeout{60};
constexpr std::chrono::seconds kCallTimeout{10};
// The longest string of the page's script engine, in UTF-16 code units.
constexpr std::size_t kLongestPageText = (std::size_t{1} << 29) - 24;

// A text the runtime allocated with CoTaskMemAlloc, taken over and freed.
std::string take_text(LPWSTR text) {
  // Callers start from a null pointer, so a getter that wrote nothing yields an empty text. They
  // also set a reused pointer back to null between two getters; otherwise a failing second getter
  // would have the first text freed again.
  if (text == nullptr) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

// The folder of the running program, with its trailing separator.
Result<std::wstring> program_folder() {
  auto path = program_file();
  if (!path) return fail(std::move(path.error()));
  const auto slash = path->find_last_of(L"\\/");
  // For "C:\App\x.exe" the last separator is at index 6, so the first 7 characters, "C:\App\",
  // remain. A path without a separator gives an empty folder.
  return path->substr(0, slash == std::wstring::npos ? 0 : slash + 1);
}

// Finds both entry points or fails as a whole, so code that holds a Loader may call either pointer
// without testing it. The outcome, good or bad, is kept by Win32WebViewRuntime and looked at on
// each later use.
Result<std::shared_ptr<const Win32WebViewRuntime::Loader>> load_loader() {
  auto folder = program_folder();
  if (!folder) return fail(std::move(folder.error()));
  // The full path is needed: LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR takes the directory to search from
  // the path given, and a bare file name has none.
  const std::wstring path = *folder + L"WebView2Loader.dll";
  // Only the program's folder and the system's: a loader found anywhere else is not ours.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return fail(last_error(fmt::format("loading {}", narrow(path))));
  auto loader = std::make_shared<Win32WebViewRuntime::Loader>();
  loader->module = module;
  loader->create_environment = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader->browser_version =
      reinterpret_cast<wv2::GetAvailableBrowserVersionStringFn>(reinterpret_cast<void*>(
          GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (loader->create_environment == nullptr || loader->browser_version == nullptr)
    return fail(os_error(ERROR_PROC_NOT_FOUND, "WebView2Loader.dll lacks its entry points"));
  return std::shared_ptr<const Win32WebViewRuntime::Loader>(std::move(loader));
}

// Runs the calling thread's messages until `done` holds or the deadline passes; the runtime's
// completions arrive through them. A quit message is put back for the thread's own loop and
// ends the wait.
bool pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
  // Every message of the thread is dispatched here, not just the runtime's, so window procedures
  // and other code of the program may run in the middle of a call that waits. Callers must
  // therefore not count on state outside the call staying as it was.
  for (;;) {
    if (done()) return true;
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return done();
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      // Asked after each message, so that the wait ends with the one that brought the completion
      // and the rest stay queued for the next loop.
      if (done()) return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) return done();
    // Rounded up, because 0.4 ms cut down to 0 would make the wait return at once and the loop
    // spin until the deadline. The upper bound keeps a very long wait from turning into INFINITE,
    // which is 0xFFFFFFFF.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // MWMO_INPUTAVAILABLE makes the wait return for input that is already in the queue, even if an
    // earlier peek has seen it; without the flag only newly arrived input would wake it.
    MsgWaitForMultipleObjectsEx(0, nullptr,
                                static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF)),
                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

// scheme://host[:port] of an address; "null" for one without an authority, as browsers write
// an opaque origin.
std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "null";
  const auto authority_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, authority_end));
}

// What the runtime says of a navigation that failed (COREWEBVIEW2_WEB_ERROR_STATUS).
std::string web_error_text(int status) {
  // Indexed by the status itself, so the order must follow the runtime's enumeration and no entry
  // may be left out. Status 7 gives "the connection timed out"; 19, one past the end, and negative
  // values give the number instead.
  static constexpr std::string_view kTexts[] = {
      "an unknown error",
      "the certificate's common name does not match the host",
      "the certificate has expired",
      "the client certificate holds errors",
      "the certificate has been revoked",
      "the certificate is invalid",
      "the server cannot be reached",
      "the connection timed out",
      "the server's HTTP response is invalid",
      "the connection was aborted",
      "the connection was reset",
      "the connection was lost",
      "no connection could be made",
      "the host name could not be resolved",
      "the navigation was cancelled",
      "a redirect failed",
      "an unexpected error",
      "the server asks for credentials",
      "the proxy asks for credentials",
  };
  if (status >= 0 && static_cast<std::size_t>(status) < std::size(kTexts))
    return std::string(kTexts[status]);
  return fmt::format("web error status {}", status);
}

// The events of one environment's views, in arrival order, with the wake-up that tells the
// message loop about them. Only the UI thread touches it.
struct Events {
  std::deque<std::function<void()>> queued;
  std::function<void()> wake;
  // How many dispatch() calls are running. It is a count rather than a flag because a handler may
  // call dispatch() again, and the inner call's end must not make the outer one look finished.
  int dispatching = 0;
  std::optional<std::string> gone;  // why the browser is gone

  // Wakes the message loop only when no dispatch() is running: a running one will take the new
  // event itself. Without a wake function the event simply stays queued until the next dispatch().
  void post(std::function<void()> run) {
    queued.push_back(std::move(run));
    if (dispatching == 0 && wake) wake();
  }
  // Until the queue is empty: a handler may make more events, or wait for a call and so let
  // some arrive.
  bool run_all() {
    bool any = false;
    while (!queued.empty()) {
      // Taken off the queue before it runs. The handler may post events or enter run_all() again,
      // and an event still at the front would then run twice.
      auto run = std::move(queued.front());
      queued.pop_front();
      any = true;
      run();
    }
    return any;
  }
};

// What the runtime's callbacks reach of a view: they hold it weakly, so a view that is gone
// takes no more events.
struct ViewState {
  // Shared with the environment and its other views, so events of different views keep their order
  // among each other.
  std::shared_ptr<Events> events;
  ComPtr<wv2::ICoreWebView2Environment> environment;
  WebView::ResourceHandler resource;
  WebView::MessageHandler message;
  WebView::NavigationStartingHandler starting;
  WebView::NewWindowHandler new_window;

  // Navigations asked for and not yet completed. Each learns its id from the first starting
  // navigation to its address (or, failing that, to any address: the runtime may spell it
  // another way) so that the page's own navigations complete none of them.
  struct Navigation {
    std::string uri;
    std::optional<UINT64> id;
    std::function<void(const NavigationOutcome&)> completed;
  };
  std::deque<Navigation> navigations;

  void bind_navigation(const std::string& uri, UINT64 id) {
    // Oldest first: with two pending navigations to the same address, the first start seen gives
    // its id to the one asked for earlier. An entry that has an id is passed over, and when none
    // is left without one, nothing is bound.
    for (auto& n : navigations)
      if (!n.id && n.uri == uri) {
        n.id = id;
        return;
      }
    for (auto& n : navigations)
      if (!n.id) {
        n.id = id;
        return;
      }
  }
  void complete_navigation(UINT64 id, const NavigationOutcome& outcome) {
    for (auto it = navigations.begin(); it != navigations.end(); ++it) {
      // A navigation that has no id yet compares unequal to every id, so it is skipped too. An id
      // that nobody waits for, such as that of a link clicked in the page, runs through the loop
      // without effect.
      if (it->id != id) continue;
      // The callback is moved out and the entry erased before the call, because the callback may
      // call navigate() and change the deque, which would leave the iterator invalid.
      auto completed = std::move(it->completed);
      navigations.erase(it);
      if (completed) completed(outcome);
      return;
    }
  }
  void fail_navigations(std::string_view why) {
    // Works on a list moved aside, so a callback that starts a new navigation adds it to the
    // emptied member, where it is neither failed along with the old ones nor disturbs this loop.
    auto pending = std::move(navigations);
    navigations.clear();
    for (auto& n : pending)
      if (n.completed) n.completed({false, std::string(why)});
  }
};

// Answers one request the resource handler was asked about, then lets the runtime go on.
void answer_request(ViewState& state, wv2::ICoreWebView2WebResourceRequestedEventArgs& args,
                    const WebResourceRequest& request) {
  // The result starts as a failure, so a view without a resource handler takes the same path as
  // one whose handler failed and answers with status 500.
  Result<WebResourceResponse> response = fail("no resource handler is set");
  if (state.resource) response = state.resource(request);
  // A failure must not fall through to the network: the page gets a server error instead.
  if (!response) {
    log::debug(kWin32WebviewTarget, "the resource handler failed for {}: {}", request.uri,
               response.error().chain());
    response = WebResourceResponse{{}, 500, "Internal Server Error", {}};
  }
  // SHCreateMemStream copies the bytes, so the stream does not depend on the response, which ends
  // with this function while the runtime may still be reading.
  IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(response->content.data()),
                                      static_cast<UINT>(response->content.size()));
  ComPtr<IStream> content;
  *content.put() = stream;
  const std::wstring reason = wide(response->reason);
  const std::wstring headers = wide(response->headers);
  ComPtr<wv2::ICoreWebView2WebResourceResponse> made;
  if (HRESULT hr = state.environment->CreateWebResourceResponse(
          content.get(), response->status, reason.c_str(), headers.c_str(), made.put());
      FAILED(hr)) {
    log::debug(kWin32WebviewTarget, "making the response for {}: {}", request.uri,
               hresult_error(hr, "CreateWebResourceResponse").chain());
    return;
  }
  if (HRESULT hr = args.put_Response(made.get()); FAILED(hr))
    log::debug(kWin32WebviewTarget, "answering {}: {}", request.uri,
               hresult_error(hr, "put_Response").chain());
}

class Win32WebView final : public WebView {
 public:
  Win32WebView(ComPtr<wv2::ICoreWebView2> view, std::shared_ptr<ViewState> state)
      : view_(std::move(view)), state_(std::move(state)) {}
  ~Win32WebView() override {
    // The handlers hold the state weakly; taking them off spares the runtime the calls.
    if (!view_) return;
    view_->remove_NavigationStarting(tokens_.starting);
    view_->remove_NavigationCompleted(tokens_.completed);
    view_->remove_WebMessageReceived(tokens_.message);
    view_->remove_WebResourceRequested(tokens_.resource);
    view_->remove_NewWindowRequested(tokens_.new_window);
    view_->remove_ProcessFailed(tokens_.failed);
  }

  // The runtime's events, each taken to the state's handlers.
  [[nodiscard]] Result<> subscribe() {
    std::weak_ptr<ViewState> weak = state_;

    auto starting = wv2::NavigationStarting::make(
        [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
          auto state = weak.lock();
          if (!state || args == nullptr) return S_OK;
          LPWSTR raw = nullptr;
          args->get_Uri(&raw);
          const std::string uri = take_text(raw);
          UINT64 id = 0;
          // Bound before the handler is asked, so that a navigation it refuses already has its id
          // and the completion that follows the cancelling finds its entry.
          if (SUCCEEDED(args->get_NavigationId(&id))) state->bind_navigation(uri, id);
          // The runtime waits for the answer, so it is given here, on the UI thread.
          if (state->starting && !state->starting(uri)) args->put_Cancel(TRUE);
          return S_OK;
        });
    if (HRESULT hr = view_->add_NavigationStarting(starting.get(), &tokens_.starting); FAILED(hr))
      return fail(hresult_error(hr, "watching navigations start"));

    auto completed = wv2::NavigationCompleted::make(
        [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
          auto state = weak.lock();
          if (!state || args == nullptr) return S_OK;
          BOOL success = FALSE;
          int status = 0;
          UINT64 id = 0;
          args->get_IsSuccess(&success);
          args->get_WebErrorStatus(&status);
          args->get_NavigationId(&id);
          // The error text is made only for a failure; a success carries an empty one.
          NavigationOutcome outcome{success != FALSE, success ? "" : web_error_text(status)};
          state->events->post([weak, id, outcome] {
            if (auto s = weak.lock()) s->complete_navigation(id, outcome);
          });
          return S_OK;
        });
    if (HRESULT hr = view_->add_NavigationCompleted(completed.get(), &tokens_.completed);
        FAILED(hr))
      return fail(hresult_error(hr, "watching navigations complete"));

    auto message = wv2::WebMessageReceived::make(
        [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
          auto state = weak.lock();
          if (!state || args == nullptr) return S_OK;
          LPWSTR raw = nullptr;
          args->get_Source(&raw);
          std::string source = take_text(raw);
          // Cleared because take_text() has freed the first text and the next getter may leave the
          // pointer untouched.
          raw = nullptr;
          args->get_WebMessageAsJson(&raw);
          std::string json = take_text(raw);
          raw = nullptr;
          // Fails for a value that is not a string.
          std::optional<std::string> text;
          if (SUCCEEDED(args->TryGetWebMessageAsString(&raw)) && raw != nullptr)
            text = take_text(raw);
          // The runtime names the document's whole address; the port names its origin.
          WebMessage posted(origin_of(source), std::move(json), std::move(text));
          state->events->post([weak, posted = std::move(posted)] {
            // The strong pointer also keeps the state alive during the call, in case the handler
            // destroys the view. A message that finds no handler set at this moment is dropped.
            auto s = weak.lock();
            if (!s || !s->message) return;
            if (auto handled = s->message(posted); !handled)
              log::debug(kWin32WebviewTarget, "the message handler failed: {}",
                         handled.error().chain());
          });
          return S_OK;
        });
    if (HRESULT hr = view_->add_WebMessageReceived(message.get(), &tokens_.message); FAILED(hr))
      return fail(hresult_error(hr, "watching web messages"));

    auto resource = wv2::WebResourceRequested::make(
        [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
          auto state = weak.lock();
          if (!state || args == nullptr) return S_OK;
          ComPtr<wv2::ICoreWebView2WebResourceRequest> request;
          if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
          LPWSTR raw = nullptr;
          request->get_Uri(&raw);
          WebResourceRequest asked{take_text(raw), {}};
          raw = nullptr;
          request->get_Method(&raw);
          asked.method = take_text(raw);
          // The answer comes from `dispatch`; the deferral holds the request until then.
          ComPtr<wv2::ICoreWebView2Deferral> deferral;
          if (FAILED(args->GetDeferral(deferral.put())) || !deferral) {
            // Without a deferral the request does not outlast this callback, so the resource
            // handler is run right here instead of from the queue.
            answer_request(*state, *args, asked);
            return S_OK;
          }
          // The runtime only lends the arguments for the length of the callback. The added
          // reference is the one `held` releases, and the queued event keeps them until it has
          // run.
          args->AddRef();
          ComPtr<wv2::ICoreWebView2WebResourceRequestedEventArgs> held;
          *held.put() = args;
          state->events->post([weak, held, deferral, asked = std::move(asked)] {
            // The deferral is completed even when the view is gone and nothing is answered;
            // otherwise the runtime would go on holding the request.
            if (auto s = weak.lock()) answer_request(*s, *held.get(), asked);
            deferral->Complete();
          });
          return S_OK;
        });
    if (HRESULT hr = view_->add_WebResourceRequested(resource.get(), &tokens_.resource); FAILED(hr))
      return fail(hresult_error(hr, "watching resource requests"));

    auto new_window = wv2::NewWindowRequested::make(
        [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
          if (args == nullptr) return S_OK;
          // Set before the view is looked up, so the runtime opens no window of its own in any
          // case, be the view gone or no handler set. The handler is merely told the address.
          args->put_Handled(TRUE);
          auto state = weak.lock();
          if (!state) return S_OK;
          LPWSTR raw = nullptr;
          args->get_Uri(&raw);
          state->events->post([weak, uri = take_text(raw)] {
            auto s = weak.lock();
            if (s && s->new_window) s->new_window(uri);
          });
          return S_OK;
        });
    if (HRESULT hr = view_->add_NewWindowRequested(new_window.get(), &tokens_.new_window);
        FAILED(hr))
      return fail(hresult_error(hr, "watching new windows"));

    auto failed = wv2::ProcessFailed::make(
        [weak](wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs* args) {
          auto state = weak.lock();
          if (!state || args == nullptr) return S_OK;
          // Starts outside the runtime's own kinds, so that a getter that fails is not taken for
          // an exit of the browser process.
          int kind = -1;
          args->get_ProcessFailedKind(&kind);
          const bool browser = kind == wv2::kBrowserProcessExited;
          // Set at once rather than from the queue, because a waiting dispatch() watches it. It
          // belongs to the environment, so one view's report ends dispatching for all of its
          // views; failures of other processes leave it unset.
          if (browser) state->events->gone = "the browser process exited";
          log::error(kWin32WebviewTarget, "a process of the web view failed (kind {})", kind);
          state->events->post([weak, browser] {
            if (auto s = weak.lock())
              s->fail_navigations(browser ? "the browser process exited"
                                          : "a process of the web view exited");
          });
          return S_OK;
        });
    if (HRESULT hr = view_->add_ProcessFailed(failed.get(), &tokens_.failed); FAILED(hr))
      return fail(hresult_error(hr, "watching the browser's processes"));
    return {};
  }

  Result<> set_dev_tools_enabled(bool enabled) override {
    ComPtr<wv2::ICoreWebView2Settings> settings;
    if (HRESULT hr = view_->get_Settings(settings.put()); FAILED(hr))
      return fail(hresult_error(hr, "reading the view's settings"));
    if (HRESULT hr = settings->put_AreDevToolsEnabled(enabled ? TRUE : FALSE); FAILED(hr))
      return fail(hresult_error(hr, "setting the developer tools"));
    return {};
  }

  Result<> add_resource_filter(std::string_view pattern) override {
    const std::wstring w = wide(pattern);
    if (HRESULT hr = view_->AddWebResourceRequestedFilter(w.c_str(), wv2::kResourceContextAll);
        FAILED(hr))
      return fail(hresult_error(hr, "adding a resource filter"));
    return {};
  }

  // This and the next three setters replace the handler at once. Queued events look it up when
  // they run, so an event that arrived earlier goes to the new handler. An empty handler is
  // allowed and is treated as none set.
  Result<> set_resource_handler(ResourceHandler handler) override {
    state_->resource = std::move(handler);
    return {};
  }
  Result<> set_message_handler(MessageHandler handler) override {
    state_->message = std::move(handler);
    return {};
  }
  Result<> set_navigation_starting_handler(NavigationStartingHandler handler) override {
    state_->starting = std::move(handler);
    return {};
  }
  Result<> set_new_window_handler(NewWindowHandler handler) override {
    state_->new_window = std::move(handler);
    return {};
  }

  // Waited for, so that a navigation asked for next surely runs the script.
  Result<> add_script_on_document_created(std::string_view script) override {
    struct Outcome {
      bool done = false;
      HRESULT hr = E_PENDING;
    };
    // On the heap and shared with the callback, because the callback may come after the wait has
    // timed out and this function has returned. A local variable would then be written to after
    // its end. The other calls that wait do the same.
    auto outcome = std::make_shared<Outcome>();
    auto handler = wv2::ScriptAdded::make([outcome](HRESULT hr, LPCWSTR) {
      outcome->done = true;
      outcome->hr = hr;
      return S_OK;
    });
    const std::wstring w = wide(script);
    if (HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(w.c_str(), handler.get());
        FAILED(hr))
      return fail(hresult_error(hr, "adding a document script"));
    // `done` is a separate member since the result alone could not tell a callback that has not
    // come from one that reported E_PENDING.
    if (!pump_until([&] { return outcome->done; }, Clock::now() + kCallTimeout))
      return fail("the view did not confirm the document script in time");
    if (FAILED(outcome->hr)) return fail(hresult_error(outcome->hr, "adding a document script"));
    return {};
  }

  Result<> navigate(std::string_view uri,
                    std::function<void(const NavigationOutcome&)> completed) override {
    // Queued before the runtime is asked, so the entry is there whenever the start is reported.
    // `completed` is called from dispatch(), once, with success or with the reason for the
    // failure.
    state_->navigations.push_back({std::string(uri), std::nullopt, std::move(completed)});
    const std::wstring w = wide(uri);
    if (HRESULT hr = view_->Navigate(w.c_str()); FAILED(hr)) {
      // The entry just added is taken back, so a navigation refused at once is reported by the
      // return value and its callback is dropped unused.
      state_->navigations.pop_back();
      return fail(hresult_error(hr, fmt::format("navigating to {}", uri)));
    }
    return {};
  }

  Result<> post_web_message_as_json(std::string json, CarriedText carried) override {
    // Widened first because `carried` takes the original text away. It gets the text before the
    // length is tested, so it is called for a message that is then refused too.
    const std::wstring w = wide(json);
    if (carried) carried(std::move(json));
    // The page takes the text as one string of its script engine, which holds no longer one.
    if (w.size() > kLongestPageText)
      return fail(fmt::format(
          "the message is {} UTF-16 code units long, more than the page's longest text ({})",
          w.size(), kLongestPageText));
    if (HRESULT hr = view_->PostWebMessageAsJson(w.c_str()); FAILED(hr))
      return fail(hresult_error(hr, "posting a web message"));
    return {};
  }

  Result<> try_suspend(std::function<void(bool)> completed) override {
    // Suspending came with a later interface than the view's first one. An older runtime refuses
    // it here, which fails this call only and leaves the view usable; resume() and
    // set_memory_target() ask in the same way.
    ComPtr<wv2::ICoreWebView2_3> view3;
    if (HRESULT hr = view_->QueryInterface(wv2::ICoreWebView2_3::kIid, view3.put_void());
        FAILED(hr))
      return fail(hresult_error(hr, "the runtime cannot suspend a view"));
    // The queue is held, not the view's state, so the answer is still delivered after the view has
    // gone, as long as the queue exists. With the queue gone it is dropped.
    std::weak_ptr<Events> events = state_->events;
    auto handler = wv2::Suspended::make(
        [events, completed = std::move(completed)](HRESULT hr, BOOL suspended) {
          if (auto e = events.lock())
            e->post([completed, ok = SUCCEEDED(hr) && suspended != FALSE] {
              if (completed) completed(ok);
            });
          return S_OK;
        });
    // A visible view is refused here, with the runtime's error.
    if (HRESULT hr = view3->TrySuspend(handler.get()); FAILED(hr))
      return fail(hresult_error(hr, "suspending the view"));
    return {};
  }

  Result<> resume() override {
    ComPtr<wv2::ICoreWebView2_3> view3;
    if (HRESULT hr = view_->QueryInterface(wv2::ICoreWebView2_3::kIid, view3.put_void());
        FAILED(hr))
      return fail(hresult_error(hr, "the runtime cannot resume a view"));
    if (HRESULT hr = view3->Resume(); FAILED(hr))
      return fail(hresult_error(hr, "resuming the view"));
    return {};
  }

  Result<> set_memory_target(MemoryTarget target) override {
    ComPtr<wv2::ICoreWebView2_19> view19;
    if (HRESULT hr = view_->QueryInterface(wv2::ICoreWebView2_19::kIid, view19.put_void());
        FAILED(hr))
      return fail(hresult_error(hr, "the runtime predates memory targets"));
    const int level =
        target == MemoryTarget::Low ? wv2::kMemoryTargetLow : wv2::kMemoryTargetNormal;
    if (HRESULT hr = view19->put_MemoryUsageTargetLevel(level); FAILED(hr))
      return fail(hresult_error(hr, "setting the memory target"));
    return {};
  }

  Result<std::string> capture_preview() override {
    // The memory behind the stream grows as the runtime writes and, because of TRUE, is freed with
    // the stream's last reference. The callback's outcome does not hold the stream.
    ComPtr<IStream> stream;
    if (HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put()); FAILED(hr))
      return fail(hresult_error(hr, "making a stream for the picture"));
    struct Outcome {
      bool done = false;
      HRESULT hr = E_PENDING;
    };
    auto outcome = std::make_shared<Outcome>();
    auto handler = wv2::PreviewCaptured::make([outcome](HRESULT hr) {
      outcome->done = true;
      outcome->hr = hr;
      return S_OK;
    });
    if (HRESULT hr = view_->CapturePreview(wv2::kCapturePng, stream.get(), handler.get());
        FAILED(hr))
      return fail(hresult_error(hr, "capturing the page"));
    if (!pump_until([&] { return outcome->done; }, Clock::now() + kCallTimeout))
      return fail("the view did not capture the page in time");
    if (FAILED(outcome->hr)) return fail(hresult_error(outcome->hr, "capturing the page"));

    ULARGE_INTEGER size{};
    // Seeking to the end gives the size. The position has to go back to the start afterwards, or
    // the read would begin at the end and yield nothing.
    if (HRESULT hr = stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_END, &size); FAILED(hr))
      return fail(hresult_error(hr, "measuring the picture"));
    stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    std::string png(static_cast<std::size_t>(size.QuadPart), '\0');
    ULONG read = 0;
    if (HRESULT hr = stream->Read(png.data(), static_cast<ULONG>(png.size()), &read); FAILED(hr))
      return fail(hresult_error(hr, "reading the picture"));
    // Cut to what was really read, so no zero bytes are left behind the picture if the stream gave
    // less than its size.
    png.resize(read);
    return png;
  }

 private:
  struct Tokens {
    wv2::EventToken starting, completed, message, resource, new_window, failed;
  };

  ComPtr<wv2::ICoreWebView2> view_;
  std::shared_ptr<ViewState> state_;
  Tokens tokens_;
};

class Win32WebViewController final : public WebViewController {
 public:
  Win32WebViewController(ComPtr<wv2::ICoreWebView2Controller> controller,
                         std::unique_ptr<Win32WebView> view)
      : controller_(std::move(controller)), view_(std::move(view)) {}
  ~Win32WebViewController() override {
    // Closes here unless close() was called before. The body runs ahead of the members' release,
    // so the controller is still held at this point.
    if (!closed_) (void)close();
  }

  Result<> set_default_background(ViewColour colour) override {
    ComPtr<wv2::ICoreWebView2Controller2> controller2;
    if (HRESULT hr = controller_->QueryInterface(wv2::ICoreWebView2Controller2::kIid,
                                                 controller2.put_void());
        FAILED(hr))
      return fail(hresult_error(hr, "the runtime has no background colour"));
    if (HRESULT hr =
            controller2->put_DefaultBackgroundColor({colour.a, colour.r, colour.g, colour.b});
        FAILED(hr))
      return fail(hresult_error(hr, "setting the background colour"));
    return {};
  }

  Result<> set_bounds(ViewBounds bounds) override {
    if (HRESULT hr =
            controller_->put_Bounds(RECT{bounds.left, bounds.top, bounds.right, bounds.bottom});
        FAILED(hr))
      return fail(hresult_error(hr, "placing the view"));
    return {};
  }

  Result<> set_visible(bool visible) override {
    if (HRESULT hr = controller_->put_IsVisible(visible ? TRUE : FALSE); FAILED(hr))
      return fail(hresult_error(hr, visible ? "showing the view" : "hiding the view"));
    return {};
  }

  Result<> close() override {
    // Set before the call and kept even if it fails, so the destructor does not try a second time.
    closed_ = true;
    if (HRESULT hr = controller_->Close(); FAILED(hr))
      return fail(hresult_error(hr, "closing the view"));
    return {};
  }

  WebView& view() override { return *view_; }

 private:
  ComPtr<wv2::ICoreWebView2Controller> controller_;
  std::unique_ptr<Win32WebView> view_;
  bool closed_ = false;
};

class Win32WebViewEnvironment final : public WebViewEnvironment {
 public:
  Win32WebViewEnvironment(ComPtr<wv2::ICoreWebView2Environment> environment,
                          std::shared_ptr<const Win32WebViewRuntime::Loader> loader)
      : environment_(std::move(environment)),
        loader_(std::move(loader)),
        events_(std::make_shared<Events>()) {}

  Result<std::unique_ptr<WebViewController>> create_controller(const ViewWindow& window) override {
    const WindowHandle handle = window.handle();
    if (handle == 0) return fail("a web view needs a window of the user interface to live in");
    struct Outcome {
      bool done = false;
      HRESULT hr = E_PENDING;
      ComPtr<wv2::ICoreWebView2Controller> controller;
    };
    auto outcome = std::make_shared<Outcome>();
    auto handler =
        wv2::ControllerCompleted::make([outcome](HRESULT hr, wv2::ICoreWebView2Controller* made) {
          outcome->done = true;
          outcome->hr = hr;
          if (made != nullptr) {
            // The pointer is lent for the callback only. put() is written to directly and adds no
            // reference, so the one that the ComPtr later releases is added by hand.
            made->AddRef();
            *outcome->controller.put() = made;
          }
          return S_OK;
        });
    HWND parent = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle));
    if (HRESULT hr = environment_->CreateCoreWebView2Controller(parent, handler.get()); FAILED(hr))
      return fail(hresult_error(hr, "asking for a view"));
    if (!pump_until([&] { return outcome->done; }, Clock::now() + kCreationTimeout))
      return fail(
          Error(fmt::format("the runtime made no view within {} s", kCreationTimeout.count())));
    if (FAILED(outcome->hr)) return fail(hresult_error(outcome->hr, "making the view"));
    if (!outcome->controller) return std::unique_ptr<WebViewController>();

    ComPtr<wv2::ICoreWebView2> core;
    if (HRESULT hr = outcome->controller->get_CoreWebView2(core.put()); FAILED(hr) || !core) {
      // Nothing owns the controller as a WebViewController yet, so no destructor would close it;
      // each failure from here on has to close it itself.
      outcome->controller->Close();
      // A call that succeeded but gave no view has no error of its own, so E_POINTER stands for
      // it.
      return fail(
          hresult_error(FAILED(hr) ? hr : E_POINTER, "reaching the view of the controller"));
    }
    auto state = std::make_shared<ViewState>();
    state->events = events_;
    state->environment = environment_;
    auto view = std::make_unique<Win32WebView>(std::move(core), state);
    if (auto subscribed = view->subscribe(); !subscribed) {
      outcome->controller->Close();
      return fail(std::move(subscribed.error()));
    }
    return std::unique_ptr<WebViewController>(
        std::make_unique<Win32WebViewController>(std::move(outcome->controller), std::move(view)));
  }

  Result<bool> dispatch(std::chrono::milliseconds wait) override {
    // Counts this call while it runs, and the destructor takes it back on every return. Events
    // posted meanwhile, also during the wait, therefore do not call the wake function.
    struct Inside {
      Events& e;
      explicit Inside(Events& events) : e(events) { ++e.dispatching; }
      ~Inside() { --e.dispatching; }
    } inside(*events_);
    // What is queued runs first, and the wait is entered only if there was nothing, so a long
    // `wait` never delays events that have already arrived.
    bool ran = events_->run_all();
    // Without a wait the queue is all there is: the caller's own loop gets the messages.
    if (!ran && !events_->gone && wait.count() > 0) {
      pump_until([&] { return !events_->queued.empty() || events_->gone.has_value(); },
                 Clock::now() + wait);
      ran = events_->run_all();
    }
    // Tested after the queue has run, so navigations pending at the browser's exit have been
    // failed through their callbacks before the caller sees the error. It is never cleared, so
    // later calls fail as well, still running what is queued.
    if (events_->gone) return fail(Error(*events_->gone));
    return ran;
  }

  void set_wake(std::function<void()> wake) override { events_->wake = std::move(wake); }

 private:
  ComPtr<wv2::ICoreWebView2Environment> environment_;
  std::shared_ptr<const Win32WebViewRuntime::Loader> loader_;
  std::shared_ptr<Events> events_;
};

}  // namespace

// Loading is tried once, here. A failure does not throw; the object stays usable, version() then
// gives nullopt and create_environment() an error.
Win32WebViewRuntime::Win32WebViewRuntime() : loader_(load_loader()) {}

std::optional<std::string> Win32WebViewRuntime::version() const {
  if (!loader_) return std::nullopt;
  LPWSTR raw = nullptr;
  // The null folder asks for the installed runtime rather than one shipped with the program. On
  // failure the pointer may still be null, which CoTaskMemFree accepts.
  if (FAILED((*loader_)->browser_version(nullptr, &raw)) || raw == nullptr) {
    CoTaskMemFree(raw);
    return std::nullopt;
  }
  return take_text(raw);
}

Result<std::unique_ptr<WebViewEnvironment>> Win32WebViewRuntime::create_environment(
    std::string_view profile_folder) {
  if (!loader_)
    return fail(Error(loader_.error()).context("the WebView2 loader is not beside the program"));
  struct Outcome {
    bool done = false;
    HRESULT hr = E_PENDING;
    ComPtr<wv2::ICoreWebView2Environment> environment;
  };
  auto outcome = std::make_shared<Outcome>();
  auto handler =
      wv2::EnvironmentCompleted::make([outcome](HRESULT hr, wv2::ICoreWebView2Environment* made) {
        outcome->done = true;
        outcome->hr = hr;
        if (made != nullptr) {
          made->AddRef();
          *outcome->environment.put() = made;
        }
        return S_OK;
      });
  const std::wstring profile = wide(profile_folder);
  HRESULT hr = (*loader_)->create_environment(nullptr, profile.c_str(), nullptr, handler.get());
  // A runtime that is not installed may show up here or, further down, in the callback's result,
  // so both places test for it and give the same message. In both it is the HRESULT 0x80070002.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return fail(hresult_error(hr, "no WebView2 Runtime is installed"));
  if (FAILED(hr)) return fail(hresult_error(hr, "starting the WebView2 environment"));
  if (!pump_until([&] { return outcome->done; }, Clock::now() + kCreationTimeout))
    return fail(
        Error(fmt::format("the runtime started no browser within {} s", kCreationTimeout.count())));
  if (outcome->hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return fail(hresult_error(outcome->hr, "no WebView2 Runtime is installed"));
  if (FAILED(outcome->hr)) return fail(hresult_error(outcome->hr, "starting the browser"));
  if (!outcome->environment) return std::unique_ptr<WebViewEnvironment>();
  return std::unique_ptr<WebViewEnvironment>(
      std::make_unique<Win32WebViewEnvironment>(std::move(outcome->environment), *loader_));
}

}  // namespace pivane::platform::w32
