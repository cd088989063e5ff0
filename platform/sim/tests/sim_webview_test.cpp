#include "platform/sim/sim_webview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

using json::Json;
using namespace std::chrono_literals;

class Window final : public ViewWindow {
 public:
  Result<ViewBounds> client_rect() const override { return ViewBounds{0, 0, 640, 480}; }
};

// A page with no policy of its own tries to reach other hosts; only the view's handler
// may answer, for its filter only.
constexpr std::string_view kPage = R"(<!doctype html><script>
  const attempt = (url) => fetch(url).then((r) => r.text(), () => "failed");
  Promise.all([attempt("https://a.test/data"), attempt("https://b.test/x"), attempt("http://127.0.0.1:9/"),
               attempt("https://localhost/")])
    .then((results) => chrome.webview.postMessage(results));
</script>)";

TEST(SimWebView, OnlyTheHandlerAnswersAndNothingLeavesTheMachine) {
  testing::TempRoot sim;
  rules::testing::MapEnvironment env;
  if (const char* path = std::getenv("PATH")) env.values["PATH"] = path;
  ChromiumRuntime runtime(sim.root(), env);
  auto environment = runtime.create_environment(R"(C:\Profile)");
  ASSERT_TRUE(environment) << environment.error().chain();
  Window window;
  auto controller = (*environment)->create_controller(window);
  ASSERT_TRUE(controller && *controller) << (controller ? "" : controller.error().chain());
  WebView& view = (*controller)->view();

  std::vector<std::string> asked;
  ASSERT_TRUE(view.add_resource_filter("https://a.test/*"));
  ASSERT_TRUE(
      view.set_resource_handler([&](const WebResourceRequest& r) -> Result<WebResourceResponse> {
        asked.push_back(r.uri);
        if (r.uri == "https://a.test/data")
          return WebResourceResponse{"served", 200, "OK", "Content-Type: text/plain\r\n"};
        return WebResourceResponse{std::string(kPage), 200, "OK", "Content-Type: text/html\r\n"};
      }));
  std::optional<WebMessage> message;
  ASSERT_TRUE(view.set_message_handler([&](const WebMessage& m) -> Result<> {
    message = m;
    return {};
  }));
  bool navigated = false;
  ASSERT_TRUE(
      view.navigate("https://a.test/", [&](const NavigationOutcome& o) { navigated = o.success; }));
  for (int i = 0; i < 150 && !message; ++i) ASSERT_TRUE((*environment)->dispatch(100ms));
  ASSERT_TRUE(message);
  EXPECT_TRUE(navigated);
  EXPECT_EQ(message->source(), "https://a.test");
  EXPECT_FALSE(message->as_string());  // an array, not a string
  EXPECT_EQ(Json::parse(message->json()), Json::array({"served", "failed", "failed", "failed"}));
  // The page and its data, perhaps its icon too, all from the filtered host.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "https://a.test/");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "https://a.test/data"), asked.end());
  for (const auto& uri : asked) EXPECT_TRUE(uri.starts_with("https://a.test/")) << uri;
  // The profile folder is the mapped Windows path.
  EXPECT_TRUE(std::filesystem::exists(sim.c("Profile/browser.log")));
}

TEST(SimWebView, ACompletionAskedForOutsideDispatchWakesTheLoop) {
  testing::TempRoot sim;
  rules::testing::MapEnvironment env;
  if (const char* path = std::getenv("PATH")) env.values["PATH"] = path;
  ChromiumRuntime runtime(sim.root(), env);
  // Counted before the environment is made, so it outlives the browser's thread.
  const auto asking = std::this_thread::get_id();
  std::atomic<int> woken_by_asker = 0;
  auto environment = runtime.create_environment(R"(C:\Profile)");
  ASSERT_TRUE(environment) << environment.error().chain();
  Window window;
  auto controller = (*environment)->create_controller(window);
  ASSERT_TRUE(controller && *controller) << (controller ? "" : controller.error().chain());
  (*environment)->set_wake([&] {
    if (std::this_thread::get_id() == asking) ++woken_by_asker;
  });
  ASSERT_TRUE((*controller)->set_visible(false));

  // The loop is told at once, not when the browser next happens to send something.
  std::optional<bool> suspended;
  ASSERT_TRUE((*controller)->view().try_suspend([&](bool ok) { suspended = ok; }));
  EXPECT_EQ(woken_by_asker, 1);
  ASSERT_TRUE((*environment)->dispatch(0ms));
  EXPECT_TRUE(suspended.has_value());
}

}  // namespace
}  // namespace pivane::platform::sim
