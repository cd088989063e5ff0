// Needs Windows with the WebView2 Runtime installed and WebView2Loader.dll copied beside the
// test program; without the runtime the tests are skipped.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_user_interface.hpp"
#include "platform/win32/win32_webview.hpp"

namespace pivane::platform::w32 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The .invalid top-level domain is reserved and never resolves, so a page under this origin can
// only come from the resource handler set in SetUp.
constexpr std::string_view kOrigin = "https://pivane-test.invalid";

// The page: it says which document script ran, then echoes every host message back.
constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
chrome.webview.addEventListener("message", (event) => {
  chrome.webview.postMessage("echo:" + event.data.text);
});
chrome.webview.postMessage("ready:" + String(window.__pivaneAdded));
</script></body></html>)";

// Gives the web view its parent window's handle and client area. It holds the interface by
// reference, so the fixture's ui must outlive it.
class HostWindow final : public ViewWindow {
 public:
  HostWindow(UserInterface& ui, WindowHandle window) : ui_(ui), window_(window) {}
  Result<ViewBounds> client_rect() const override {
    auto r = ui_.client_rect(window_);
    if (!r) return std::unexpected(std::move(r.error()));
    return ViewBounds{r->left, r->top, r->right, r->bottom};
  }
  WindowHandle handle() const override { return window_; }

 private:
  UserInterface& ui_;
  WindowHandle window_;
};

class Win32WebViewTest : public ::testing::Test {
 protected:
  // Builds up from COM to window, environment, controller and handlers, each step resting on
  // earlier ones. A failed ASSERT or the skip leaves SetUp at that point and the test body does
  // not run, but TearDown still does, so it has to cope with a half-built fixture.
  void SetUp() override {
    com_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(com_));
    if (!runtime.version()) GTEST_SKIP() << "no WebView2 Runtime (or no loader beside the test)";

    const std::string class_name = "PivaneWebViewTest" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(ui.register_class({.name = class_name, .procedure = [this](const WindowMessage& m) {
                                     return ui.default_procedure(m);
                                   }}));
    auto made = ui.create_window({.class_name = class_name,
                                  .title = "Pivane web view test",
                                  .style = kWsOverlappedWindow,
                                  .width = 640,
                                  .height = 480});
    ASSERT_TRUE(made) << made.error().chain();
    window_ = *made;
    host_ = std::make_unique<HostWindow>(ui, window_);

    wchar_t temp[MAX_PATH]{};
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps two runs at the same time from sharing one browser profile. Tests
    // within one run use the same path in turn, so TearDown has to clear it for the next one.
    profile_ = std::filesystem::path(temp) /
               (L"pivane-webview-test-" + std::to_wstring(GetCurrentProcessId()));
    auto environment = runtime.create_environment(narrow(profile_.wstring()));
    // This check is for an error; the one after it is for a null pointer inside a successful
    // result.
    ASSERT_TRUE(environment) << environment.error().chain();
    ASSERT_TRUE(*environment);
    environment_ = std::move(*environment);
    auto controller = environment_->create_controller(*host_);
    ASSERT_TRUE(controller) << controller.error().chain();
    ASSERT_TRUE(*controller);
    controller_ = std::move(*controller);
    auto bounds = host_->client_rect();
    ASSERT_TRUE(bounds);
    ASSERT_TRUE(controller_->set_bounds(*bounds));

    WebView& view = controller_->view();
    ASSERT_TRUE(view.set_dev_tools_enabled(false));
    // Only requests that match a filter are handed to the resource handler. Without this line the
    // page would be looked up on the network and not be found.
    ASSERT_TRUE(view.add_resource_filter(std::string(kOrigin) + "/*"));
    ASSERT_TRUE(view.set_resource_handler(
        [this](const WebResourceRequest& r) -> Result<WebResourceResponse> {
          // Recorded before an answer is chosen, so requests that end in an error or a 404 are
          // listed too.
          requests.push_back(r);
          if (r.uri == std::string(kOrigin) + "/index.html")
            return WebResourceResponse{std::string(kPage), 200, "OK",
                                       "Content-Type: text/html; charset=utf-8\r\n"};
          if (r.uri == std::string(kOrigin) + "/fails") return fail("refused by the test");
          return WebResourceResponse{{}, 404, "Not Found", {}};
        }));
    ASSERT_TRUE(view.set_message_handler([this](const WebMessage& m) -> Result<> {
      // A message that is not a string is dropped without an error. The page posts strings only,
      // though it receives objects.
      auto text = m.as_string();
      if (text) messages.push_back({m.source(), *text});
      return {};
    }));
  }

  // The controller goes before its environment, both before the window that hosts them, and COM
  // last, because interfaces must be released while the apartment still exists.
  void TearDown() override {
    if (controller_) (void)controller_->close();
    controller_.reset();
    environment_.reset();
    if (window_) (void)ui.destroy_window(window_);
    // The browser lets go of its profile a moment after it has been told to close.
    if (!profile_.empty()) {
      // Fifty tries with 100 ms between them give the browser about five seconds. After that the
      // folder is left behind and the test does not fail for it.
      for (int i = 0; i < 50; ++i) {
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
        if (!ec) break;
        Sleep(100);
      }
    }
    // S_FALSE, the answer for a thread that was already initialised, counts as success too and
    // needs its own balancing call.
    if (SUCCEEDED(com_)) CoUninitialize();
  }

  // Dispatches until `done` holds; false after the deadline.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without
    // dispatching anything. Callbacks arrive on this thread while it dispatches, so a plain sleep
    // here would never see them. The 100 ms slices bound how late the deadline is noticed.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      auto ran = environment_->dispatch(100ms);
      if (!ran) {
        ADD_FAILURE() << ran.error().chain();
        return false;
      }
    }
    return true;
  }

  std::optional<NavigationOutcome> navigate(std::string_view uri) {
    // Filled by the completion callback alone. An empty result therefore means that the navigation
    // could not be started or did not finish in time, while one that finished badly gives an
    // outcome whose success is false.
    std::optional<NavigationOutcome> outcome;
    auto asked =
        controller_->view().navigate(uri, [&](const NavigationOutcome& o) { outcome = o; });
    if (!asked) {
      ADD_FAILURE() << asked.error().chain();
      return std::nullopt;
    }
    run_until([&] { return outcome.has_value(); });
    return outcome;
  }

  bool saw(std::string_view text) const {
    // Compares the whole text and ignores the origin, so a caller that cares about the sender
    // checks it separately.
    for (const auto& m : messages)
      if (m.second == text) return true;
    return false;
  }

  // Declared before host_, and so destroyed after it, because the host window keeps a reference to
  // it.
  Win32UserInterface ui;
  Win32WebViewRuntime runtime;
  std::vector<WebResourceRequest> requests;
  std::vector<std::pair<std::string, std::string>> messages;  // origin, text
  std::unique_ptr<WebViewEnvironment> environment_;
  std::unique_ptr<WebViewController> controller_;

 private:
  // Starts as a failure, so that TearDown balances CoInitializeEx only when it has succeeded.
  HRESULT com_ = E_FAIL;
  WindowHandle window_ = 0;
  // The controller is created on this object by reference, so it stays alive until after TearDown
  // has let go of the controller.
  std::unique_ptr<HostWindow> host_;
  std::filesystem::path profile_;
};

TEST_F(Win32WebViewTest, ServesThePageAndCarriesMessagesBothWays) {
  WebView& view = controller_->view();
  // Added before navigating, since it applies to documents created from then on. With it the page
  // posts "ready:yes"; without it String(undefined) would make that "ready:undefined".
  ASSERT_TRUE(view.add_script_on_document_created("window.__pivaneAdded = 'yes';"));

  auto outcome = navigate(std::string(kOrigin) + "/index.html");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success) << outcome->error;
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().uri, std::string(kOrigin) + "/index.html");
  EXPECT_EQ(requests.front().method, "GET");

  // The document script ran before the page's own.
  ASSERT_TRUE(run_until([&] { return saw("ready:yes"); }));
  // The page posts its ready message while loading, before the host has sent anything, so it is
  // the first entry.
  EXPECT_EQ(messages.front().first, kOrigin);

  // The page gets the parsed object, reads its text field and posts "echo:" followed by "hello".
  ASSERT_TRUE(view.post_web_message_as_json(R"({"text": "hello"})", {}));
  ASSERT_TRUE(run_until([&] { return saw("echo:hello"); }));

  EXPECT_FALSE(view.post_web_message_as_json("not json", {}));
}

TEST_F(Win32WebViewTest, RefusedNavigationsCompleteAsFailures) {
  WebView& view = controller_->view();
  std::vector<std::string> asked;
  // Returning false refuses the navigation; only addresses that begin with the test origin pass.
  ASSERT_TRUE(view.set_navigation_starting_handler([&](std::string_view uri) {
    asked.emplace_back(uri);
    return uri.starts_with(kOrigin);
  }));
  // This host would not resolve in any case, so failure alone proves little. The recorded address
  // below shows that the handler was asked.
  auto refused = navigate("https://elsewhere.invalid/");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_FALSE(refused->error.empty());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "https://elsewhere.invalid/");

  // A refusal must not leave the view unusable: the same view then loads an allowed page.
  auto served = navigate(std::string(kOrigin) + "/index.html");
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->success) << served->error;
}

TEST_F(Win32WebViewTest, PicturesSuspensionAndMemoryTarget) {
  auto outcome = navigate(std::string(kOrigin) + "/index.html");
  ASSERT_TRUE(outcome && outcome->success);

  auto png = controller_->view().capture_preview();
  ASSERT_TRUE(png) << png.error().chain();
  ASSERT_GE(png->size(), 8u);
  // The PNG signature is eight bytes long, and the length is given explicitly to match the eight
  // compared.
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Only a hidden view is suspended.
  ASSERT_TRUE(controller_->set_visible(false));
  // Empty means that the callback has not run yet, which a plain bool could not tell from a
  // refused suspension.
  std::optional<bool> suspended;
  ASSERT_TRUE(controller_->view().try_suspend([&](bool ok) { suspended = ok; }));
  ASSERT_TRUE(run_until([&] { return suspended.has_value(); }));
  EXPECT_TRUE(*suspended);
  EXPECT_TRUE(controller_->view().resume());
  EXPECT_TRUE(controller_->set_visible(true));

  EXPECT_TRUE(controller_->view().set_memory_target(MemoryTarget::Low));
  EXPECT_TRUE(controller_->view().set_memory_target(MemoryTarget::Normal));
  EXPECT_TRUE(controller_->set_default_background({255, 9, 9, 11}));
}

}  // namespace
}  // namespace pivane::platform::w32
