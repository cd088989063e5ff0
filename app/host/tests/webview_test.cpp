#include "app/host/webview.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/host/tests/fixture_assets.hpp"
#include "common/text.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_user_interface.hpp"
#include "platform/sim/sim_webview.hpp"
#include "platform/sim/testing/browser_process.hpp"

namespace pivane::host {
namespace {

using json::Json;
using namespace std::chrono_literals;

class TestWindow final : public platform::ViewWindow {
 public:
  platform::ViewBounds rect{0, 0, 1024, 700};
  Result<platform::ViewBounds> client_rect() const override { return rect; }
};

// What a message loop sleeps on until the view wakes it.
class WakeSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      ++raised_;
    }
    changed_.notify_all();
  }
  // Waits for a wake-up not yet taken; false when none came in time.
  bool take(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return raised_ > taken_; })) return false;
    taken_ = raised_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int raised_ = 0, taken_ = 0;
};

// A text of `bytes` bytes or a few more that mixes what a JSON text's parts can meet: quotation
// marks, backslashes, a line end, and characters of two, three and four bytes (one past
// the BMP is two UTF-16 code units), in a run that no part size divides.
std::string mixed_text(std::size_t bytes) {
  const std::string run = "rule \"name\" \\ caf\u00e9 \u20ac \U0001F600 line\n end.";
  std::string out;
  out.reserve(bytes + run.size());
  while (out.size() < bytes) out += run;
  return out;
}

std::string page_text_sha256(std::string_view text) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return text::to_hex(hash);
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

// The host on a real Chromium, on a fresh simulated machine, as the app's UI thread runs it.
class WebViewHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.values["LOCALAPPDATA"] = R"(C:\Users\Alex\AppData\Local)";
    env.values["ProgramData"] = R"(C:\ProgramData)";
    if (const char* path = std::getenv("PATH")) env.values["PATH"] = path;
  }

  WebViewPorts ports(AssetTable assets) { return {runtime, env, files, registry, shell, assets}; }

  Result<std::unique_ptr<WebViewHost>> create(AssetTable assets) {
    return create_webview(ports(assets), window, [this](std::string_view text) {
      if (std::this_thread::get_id() != ui_thread) off_thread = true;
      messages.emplace_back(text);
    });
  }
  void open(AssetTable assets = fixture_assets()) {
    auto created = create(assets);
    ASSERT_TRUE(created) << created.error().chain();
    host = std::move(*created);
  }

  // Pumps the view until the page sends a message of `type`; its payload. Woken: the view
  // is run only after it woke the loop, as the app's message loop does.
  Json wait_for(std::string_view type, bool woken = false,
                std::chrono::steady_clock::duration limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = messages.begin(); it != messages.end(); ++it) {
        Json m = Json::parse(*it, nullptr, false);
        if (m.is_object() && m.value("type", "") == type) {
          Json payload = m.value("payload", Json());
          messages.erase(it);
          return payload;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline ||
          (woken && !wakes.take(deadline - std::chrono::steady_clock::now()))) {
        ADD_FAILURE() << "the page never sent " << type << (woken ? " with a wake-up" : "");
        return Json();
      }
      auto ran = pump_webview(*host, woken ? 0ms : 100ms);
      if (!ran) {
        ADD_FAILURE() << ran.error().chain();
        return Json();
      }
    }
  }
  void post(const Json& message) {
    auto posted = post_to_page(*host, message.dump());
    ASSERT_TRUE(posted) << posted.error().chain();
  }
  pid_t browser() {
    return platform::sim::testing::browser_pid(
        std::filesystem::canonical(sim.c("Users/Alex/AppData/Local/Pivane/WebView2")));
  }
  std::vector<Json> shell_requests() {
    std::vector<Json> out;
    std::ifstream in(shell.log_file());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  platform::sim::testing::TempRoot sim;
  rules::testing::MapEnvironment env;
  platform::sim::SimFiles files{sim.root()};
  platform::sim::SimRegistry registry{sim.root().registry_file()};
  platform::sim::SimShell shell{sim.root()};
  platform::sim::ChromiumRuntime runtime{sim.root(), env};
  TestWindow window;
  std::thread::id ui_thread = std::this_thread::get_id();
  bool off_thread = false;
  std::vector<std::string> messages;
  WakeSignal wakes;  // outlives the host, whose browser thread raises it
  std::unique_ptr<WebViewHost> host;
};

TEST_F(WebViewHostTest, ThePageLoadsFromThePrivateOriginUnderItsPolicy) {
  open();
  Json loaded = wait_for("loaded");
  EXPECT_EQ(loaded["origin"], std::string(kOrigin));
  EXPECT_EQ(loaded["path"], "/index.html");
  EXPECT_EQ(loaded["colour"], "rgb(1, 2, 3)");  // the stylesheet came from the table
  // The policy refuses the inline script and the connection to another origin.
  EXPECT_EQ(loaded["inlineRan"], false);
  EXPECT_EQ(loaded["fetch"], "blocked");
  EXPECT_NE(std::find(loaded["violations"].begin(), loaded["violations"].end(), "script-src-elem"),
            loaded["violations"].end());
  EXPECT_NE(std::find(loaded["violations"].begin(), loaded["violations"].end(), "connect-src"),
            loaded["violations"].end());
  EXPECT_EQ(loaded["missingScript"], "failed");
  EXPECT_EQ(loaded["presentScript"], "loaded");
  EXPECT_TRUE(host->active);
  EXPECT_FALSE(off_thread);
  // The profile lives in the user's local application data.
  EXPECT_TRUE(
      std::filesystem::is_directory(sim.c("Users/Alex/AppData/Local/Pivane/WebView2/Default")));
}

TEST_F(WebViewHostTest, MessagesTravelBothWaysOnTheUiThread) {
  open();
  wait_for("loaded");
  // A message loop learns of each arrival from the browser's thread, and runs the view only
  // then: an arrival without its wake-up would leave the loop asleep.
  host->environment->set_wake([this] { wakes.raise(); });
  // Whatever JSON the host posts arrives parsed; the page's answer comes back as text.
  const Json values[] = {"text with \"quotes\" and \\ and \u2028", 42,
                         Json::array({1, nullptr, true}), Json{{"nested", {{"k", "v"}}}}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump());
    post({{"echo", v}});
    EXPECT_EQ(wait_for("echo", true), v);
  }
  EXPECT_FALSE(off_thread);
  EXPECT_FALSE(post_to_page(*host, "{not json"));
}

// Past what one DevTools message carries (100 MiB), the text arrives whole, in its order.
TEST_F(WebViewHostTest, AMessageOfMoreThan100MiBReachesThePageWholeAndInItsOrder) {
  open();
  wait_for("loaded");
  const std::string text = mixed_text((std::size_t{101} << 20) + 12345);
  std::string message = R"({"digest":)";
  json::append_quoted(message, text);
  message += "}";
  ASSERT_GT(message.size(), std::size_t{100} << 20);
  ASSERT_TRUE(post_to_page(*host, std::move(message)));
  post({{"mark", true}});
  const Json digest = wait_for("digest", false, 300s);
  EXPECT_EQ(digest["length"], utf16_units(text));
  EXPECT_EQ(digest["sha256"], page_text_sha256(text));
  EXPECT_EQ(digest["order"], 1);
  EXPECT_EQ(wait_for("mark")["order"], 2);
}

// Once the page has a text, the view gives it back, itself, so its writer can write the next
// text in the same memory.
TEST_F(WebViewHostTest, ACarriedTextComesBackOnceThePageHasIt) {
  open();
  wait_for("loaded");
  const std::string text = mixed_text(std::size_t{4} << 20);
  std::string message = R"({"digest":)";
  json::append_quoted(message, text);
  message += "}";
  const std::string sent = message;
  const char* const memory = message.data();
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> back;
  ASSERT_TRUE(post_to_page(*host, std::move(message), [&](std::string carried) {
    std::lock_guard lock(mutex);
    back = std::move(carried);
    changed.notify_all();
  }));
  const Json digest = wait_for("digest", false, 120s);
  EXPECT_EQ(digest["sha256"], page_text_sha256(text));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return back.has_value(); }));
  EXPECT_EQ(back->data(), memory);
  EXPECT_EQ(*back, sent);
}

// A browser that takes nothing off its pipe (stopped here) holds no post: the UI thread goes
// on, and what it posted arrives once the browser runs again.
TEST_F(WebViewHostTest, APostReturnsWhileTheBrowserTakesNothing) {
  open();
  wait_for("loaded");
  const pid_t pid = browser();
  ASSERT_GT(pid, 0);
  const std::string text = mixed_text(std::size_t{8} << 20);
  std::string message = R"({"digest":)";
  json::append_quoted(message, text);
  message += "}";

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Should the post wait for the browser after all, the browser runs again in the end, so
  // the test fails instead of hanging.
  std::mutex mutex;
  std::condition_variable changed;
  bool posted = false, continued = false;
  std::thread watch([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 60s, [&] { return posted; })) continued = true;
    ::kill(pid, SIGCONT);
  });
  auto result = post_to_page(*host, std::move(message));
  {
    std::lock_guard lock(mutex);
    posted = true;
  }
  changed.notify_all();
  watch.join();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_FALSE(continued) << "the post returned only once the browser ran again";
  const Json digest = wait_for("digest", false, 120s);
  EXPECT_EQ(digest["sha256"], page_text_sha256(text));
}

// A text longer than the page's script engine holds in one string is not posted: the post
// says why, and the view takes the next message.
TEST_F(WebViewHostTest, AMessageLongerThanThePageTakesIsRefusedAndTheViewGoesOn) {
  open();
  wait_for("loaded");
  constexpr std::size_t kLongest = (std::size_t{1} << 29) - 24;
  std::string message(kLongest + 1, 'x');
  message.front() = '"';
  message.back() = '"';
  auto posted = post_to_page(*host, std::move(message));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message(),
            fmt::format("the message is {} UTF-16 code units long, more than the page's longest "
                        "text ({})",
                        kLongest + 1, kLongest));
  post({{"echo", "after"}});
  EXPECT_EQ(wait_for("echo"), "after");
}

TEST_F(WebViewHostTest, ANonStringMessageReachesNothing) {
  open();
  wait_for("loaded");
  post({{"postObject", true}});
  wait_for("afterObject");
  for (const auto& m : messages) EXPECT_EQ(m.find("not"), std::string::npos) << m;
}

TEST_F(WebViewHostTest, ClientRoutesServeThePage) {
  open();
  wait_for("loaded");
  std::optional<platform::NavigationOutcome> done;
  ASSERT_TRUE(host->view->navigate(std::string(kOrigin) + "/settings/general?tab=1",
                                   [&](const platform::NavigationOutcome& o) { done = o; }));
  Json loaded = wait_for("loaded");
  EXPECT_EQ(loaded["path"], "/settings/general");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success);
}

TEST_F(WebViewHostTest, TheViewStaysOnItsOriginAndHandsLinksToTheShell) {
  open();
  wait_for("loaded");
  post({{"navigate", "https://example.com/docs"}});
  EXPECT_EQ(wait_for("stayed"), std::string(kOrigin) + "/index.html");
  post({{"open", "https://example.org/help"}});
  EXPECT_EQ(wait_for("opening"), true);
  post({{"navigate", "file:///etc/passwd"}});
  wait_for("stayed");

  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (shell_requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(pump_webview(*host, 20ms));
  const std::vector<platform::sim::OpenRequest> expected = {
      {.target = "https://example.com/docs", .opened = true},
      {.target = "https://example.org/help", .opened = true}};
  EXPECT_EQ(platform::sim::open_requests(sim.root()), expected);
  // The window the page opened is closed, and the page itself lives on.
  Json closed;
  do {
    post({{"checkOpened", true}});
    closed = wait_for("openedClosed");
  } while (closed != true && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(closed, true);
  post({{"ping", 1}});
  EXPECT_EQ(wait_for("pong")["pings"], 1);
}

TEST_F(WebViewHostTest, SuspendThenResumeKeepsThePage) {
  open();
  wait_for("loaded");
  post({{"ping", 1}});
  EXPECT_EQ(wait_for("pong")["pings"], 1);

  ASSERT_TRUE(suspend_webview(*host));
  EXPECT_FALSE(host->active);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pump_webview(*host, 10ms));  // the suspend completion
  ASSERT_TRUE(resume_webview(*host));
  EXPECT_TRUE(host->active);

  post({{"ping", 1}});
  Json pong = wait_for("pong");
  EXPECT_EQ(pong["pings"], 2);  // the same document, its state whole
  EXPECT_EQ(pong["lifecycle"], Json::array({"hidden", "freeze", "resume", "visible"}));
  EXPECT_EQ(pong["width"], 1024);
  EXPECT_EQ(pong["height"], 700);
}

TEST_F(WebViewHostTest, ResizeFollowsTheWindowAndCloseEndsPosting) {
  open();
  wait_for("loaded");
  window.rect = {0, 0, 800, 500};
  ASSERT_TRUE(resize_webview(*host));
  post({{"ping", 1}});
  Json pong = wait_for("pong");
  EXPECT_EQ(pong["width"], 800);
  EXPECT_EQ(pong["height"], 500);

  ASSERT_TRUE(close_webview(*host));
  auto posted = post_to_page(*host, "{}");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message(), "no webview to post to");
  EXPECT_TRUE(resize_webview(*host));  // nothing to size
  EXPECT_TRUE(suspend_webview(*host));
}

TEST_F(WebViewHostTest, TheRealPageLoadsWithItsFontsFromMemory) {
  open(page_assets());
  // A probe of the test's own, given to every document like the bridge.
  ASSERT_TRUE(host->view->add_script_on_document_created(R"JS(
    window.addEventListener("load", async () => {
      await document.fonts.ready;
      await document.fonts.load("16px 'Inter Variable'");
      const loaded = [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family);
      window.pivane.send("probe", {
        loaded,
        bodyFont: getComputedStyle(document.body).fontFamily,
        title: document.title,
        waiting: document.body.innerText.includes("Getting things ready..."),
        dark: document.documentElement.classList.contains("dark"),
      });
    });
  )JS"));
  std::optional<platform::NavigationOutcome> done;
  ASSERT_TRUE(host->view->navigate(std::string(kOrigin) + "/",
                                   [&](const platform::NavigationOutcome& o) { done = o; }));
  Json probe = wait_for("probe");
  EXPECT_EQ(probe["title"], "Pivane");
  EXPECT_EQ(probe["waiting"], true) << "no app behind the view: the page waits for its mode";
  EXPECT_EQ(probe["bodyFont"], "\"Inter Variable\", sans-serif");
  ASSERT_FALSE(probe["loaded"].empty());
  for (const auto& family : probe["loaded"]) EXPECT_EQ(family, "Inter Variable");
  EXPECT_EQ(probe["dark"], false);
}

TEST_F(WebViewHostTest, CreationFailuresSayWhichStepFailed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    std::string cause;  // the start of the root cause, empty for none
  };
  const std::filesystem::path dies = sim.path() / "dies.sh";
  std::ofstream(dies) << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(dies, std::filesystem::perms::owner_all);
  const Case cases[] = {
      {"no LOCALAPPDATA", [&] { env.values.erase("LOCALAPPDATA"); }, "LOCALAPPDATA is not set", ""},
      {"no browser", [&] { env.values["PIVANE_SIM_BROWSER"] = "/nonexistent/chromium"; },
       "creating the WebView2 environment failed", "no browser runtime is installed"},
      {"a browser that dies at once", [&] { env.values["PIVANE_SIM_BROWSER"] = dies.string(); },
       "creating the WebView2 environment failed", "the browser ended with exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    env.values.erase("PIVANE_SIM_BROWSER");
    c.arrange();
    auto created = create(fixture_assets());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.message);
    EXPECT_TRUE(created.error().root_cause().starts_with(c.cause))
        << created.error().chain() << " / " << created.error().root_cause();
  }
  env.values["PIVANE_SIM_BROWSER"] = "/nonexistent/chromium";
  EXPECT_EQ(webview_runtime_version(runtime), std::nullopt);
  env.values.erase("PIVANE_SIM_BROWSER");
  auto version = webview_runtime_version(runtime);
  ASSERT_TRUE(version);
  EXPECT_NE(version->find('.'), std::string::npos);
}

TEST_F(WebViewHostTest, TheWaitForThePageRunsTheWindowsMessagesAndEndsOnceTheUserLeft) {
  platform::sim::SimUserInterface ui{sim.root()};
  platform::sim::ChromiumRuntime hosted{sim.root(), env, &ui};
  std::vector<std::uint32_t> handled;
  bool left = false;
  ASSERT_TRUE(ui.register_class(
      {.name = "PivaneWebView2Host", .procedure = [&](const platform::WindowMessage& m) {
         handled.push_back(m.message);
         if (m.message == platform::kWmClose) {
           left = true;
           ui.post_quit_message(0);
         }
         return std::int64_t{0};
       }}));
  auto main = ui.create_window({.class_name = "PivaneWebView2Host", .title = "Pivane"});
  ASSERT_TRUE(main);
  handled.clear();
  constexpr std::uint32_t kShow = 0x8000 + 1;
  ASSERT_TRUE(ui.post_message(*main, kShow, 0, 0));
  ASSERT_TRUE(ui.post_message(*main, platform::kWmClose, 0, 0));
  auto created = create_webview(
      {hosted, env, files, registry, shell, fixture_assets()}, window, [](std::string_view) {},
      [&] { return left; });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "the window was closed while the page was loading");
  EXPECT_EQ(handled, (std::vector<std::uint32_t>{kShow, platform::kWmClose}));
  // The quit is left for the thread's own loop.
  EXPECT_EQ(ui.get_message(), std::nullopt);
}

TEST_F(WebViewHostTest, ABrowserThatDiesIsReported) {
  open();
  wait_for("loaded");
  pid_t pid = platform::sim::testing::browser_pid(
      std::filesystem::canonical(sim.c("Users/Alex/AppData/Local/Pivane/WebView2")));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  Result<bool> ran = true;
  for (int i = 0; i < 100 && ran; ++i) ran = pump_webview(*host, 100ms);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "the browser was ended by signal 9");
  auto posted = post_to_page(*host, "{}");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message(), "the browser was ended by signal 9");
}

}  // namespace
}  // namespace pivane::host
