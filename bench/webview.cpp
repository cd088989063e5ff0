// The web view's costs next to Chromium's own: creating the view until its page has loaded
// against a bare headless start that loads the same page from disk (until its main frame
// stops loading, as the view waits), and one page message with its answer (host to page to
// host, through the bridge, the binding and the handlers) against a bare Runtime.evaluate
// round trip; and the UI thread's time to post a large push against its delivery. Ratios
// close the run.
#include "app/host/webview.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "bench/ratio_reporter.hpp"
#include "platform/sim/devtools_pipe.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "platform/sim/sim_webview.hpp"

namespace pivane::host {
AssetTable fixture_assets();
}

namespace {

namespace fs = std::filesystem;
using namespace pivane;
using json::Json;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fs::create_directories(path / "drive_c");
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

class BenchWindow final : public platform::ViewWindow {
 public:
  Result<platform::ViewBounds> client_rect() const override {
    return platform::ViewBounds{0, 0, 1024, 700};
  }
};

// One machine and its host; the page answers every {"echo": x} with an "echo" message.
struct Machine {
  Machine() {
    ::setenv("LOCALAPPDATA", R"(C:\Users\Bench\AppData\Local)", 1);
    ::unsetenv(std::string(platform::sim::kDebugPortVariable).c_str());
    ::unsetenv("DISPLAY");
  }
  Result<std::unique_ptr<host::WebViewHost>> create() {
    return host::create_webview({runtime, env, files, registry, shell, host::fixture_assets()},
                                window, [this](std::string_view text) {
                                  // Other messages (the page's "loaded") may come in the same
                                  // pump after an echo: only the latest echo is kept.
                                  Json m = Json::parse(text, nullptr, false);
                                  if (m.is_object() && m.value("type", "") == "echo")
                                    echoed = m.value("payload", Json());
                                  if (m.is_object() && m.value("type", "") == "mark") ++marks;
                                });
  }
  Folder folder;
  platform::sim::SimRoot root = platform::sim::SimRoot::open(folder.path).value();
  platform::sim::ProcessEnvironment env;
  platform::sim::SimFiles files{root};
  platform::sim::SimRegistry registry{root.registry_file()};
  platform::sim::SimShell shell{root};
  platform::sim::ChromiumRuntime runtime{root, env};
  BenchWindow window;
  Json echoed;
  int marks = 0;
};

std::vector<std::string> bare_args(const fs::path& profile) {
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-startup-window",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile.string()};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

// A bare browser with the fixture page loaded in a tab, and the tab's session.
struct BareBrowser {
  std::unique_ptr<platform::sim::DevToolsPipe> pipe;
  std::string session;
};

// Starts a bare browser, opens a tab and loads the fixture page from disk into it; a null
// pipe when any step fails or the page does not stop loading within 30 s.
BareBrowser bare_start_to_page_loaded(const fs::path& folder) {
  using namespace std::chrono_literals;
  auto pipe = platform::sim::DevToolsPipe::start("/usr/bin/chromium", bare_args(folder / "profile"),
                                                 folder / "browser.log");
  if (!pipe) return {};
  auto& p = **pipe;
  auto target = p.call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
  if (!target) return {};
  const std::string target_id = (*target)["targetId"];
  auto attached = p.call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
  if (!attached) return {};
  const std::string session = (*attached)["sessionId"];
  if (!p.call("Page.enable", Json::object(), session)) return {};
  const std::string page =
      "file://" + (fs::path(PIVANE_SOURCE_DIR) / "app/host/tests/fixture_page/index.html").string();
  auto navigation = p.call_async("Page.navigate", {{"url", page}}, session);
  if (!navigation) return {};
  bool navigated = false;
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < end;) {
    auto event = p.next_event(1000ms);
    if (!event) return {};
    if (!*event) continue;
    const auto& e = **event;
    if (e.reply_to != 0 && e.reply_to == *navigation) navigated = true;
    if (navigated && e.method == "Page.frameStoppedLoading" &&
        e.params.value("frameId", std::string()) == target_id)
      return {std::move(*pipe), session};
  }
  return {};
}

void BM_BareChromiumStart(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<Folder>();
    state.ResumeTiming();
    auto browser = bare_start_to_page_loaded(folder->path);
    if (!browser.pipe) return state.SkipWithError("bare chromium did not load the page");
    state.PauseTiming();
    browser.pipe.reset();
    folder.reset();
    state.ResumeTiming();
  }
}

void BM_CreateWebView(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<Machine>();
    state.ResumeTiming();
    auto host = m->create();
    if (!host) return state.SkipWithError(host.error().chain().c_str());
    state.PauseTiming();
    host->reset();
    m.reset();
    state.ResumeTiming();
  }
}

// On the same page the view shows, loaded from disk: a blank page in a bare tab is not the
// same work for the browser.
void BM_BareEvaluateRoundTrip(benchmark::State& state) {
  Folder folder;
  auto browser = bare_start_to_page_loaded(folder.path);
  if (!browser.pipe) return state.SkipWithError("bare chromium did not load the page");
  for (auto _ : state) {
    auto r = browser.pipe->call("Runtime.evaluate", {{"expression", "1"}, {"returnByValue", true}},
                                browser.session);
    if (!r) return state.SkipWithError(r.error().chain().c_str());
  }
}

void BM_PageMessageRoundTrip(benchmark::State& state) {
  Machine m;
  auto host = m.create();
  if (!host) return state.SkipWithError(host.error().chain().c_str());
  int n = 0;
  for (auto _ : state) {
    ++n;
    if (!host::post_to_page(**host, Json{{"echo", n}}.dump()))
      return state.SkipWithError("post failed");
    // Only the echo of this round's number ends the wait.
    while (m.echoed != Json(n)) {
      if (!host::pump_webview(**host, std::chrono::milliseconds(1000)))
        return state.SkipWithError("the browser went");
    }
  }
}

// A push of about `mib` MiB shaped like the activity channel's: rows of quoted texts.
std::string large_push(std::size_t mib) {
  std::string rows = "[";
  const std::string row =
      R"({"process":"C:\\Program Files\\App\\app.exe","rule":"Route \"work\" traffic","remote":"203.0.113.7:443","count":12345},)";
  while (rows.size() < (mib << 20)) rows += row;
  rows.back() = ']';
  return R"({"mark":true,"rows":)" + rows + "}";
}

// Posts a large push each run and waits until the page has dispatched it; timed up to the
// post's return (the UI thread's time) or up to the page's dispatch.
void post_large_push(benchmark::State& state, bool until_dispatched) {
  Machine m;
  auto host = m.create();
  if (!host) return state.SkipWithError(host.error().chain().c_str());
  const std::string push = large_push(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = push;
    const int before = m.marks;
    state.ResumeTiming();
    if (!host::post_to_page(**host, std::move(text))) return state.SkipWithError("post failed");
    if (!until_dispatched) state.PauseTiming();
    while (m.marks == before) {
      if (!host::pump_webview(**host, std::chrono::milliseconds(1000)))
        return state.SkipWithError("the browser went");
    }
    if (!until_dispatched) state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * push.size()));
}

void BM_PostLargePush(benchmark::State& state) { post_large_push(state, false); }
void BM_DeliverLargePush(benchmark::State& state) { post_large_push(state, true); }

BENCHMARK(BM_BareChromiumStart)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateWebView)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEvaluateRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageMessageRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
// 64 MiB is the largest size a single DevTools message could still carry.
BENCHMARK(BM_PostLargePush)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverLargePush)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("view creation against a bare start", "BM_CreateWebView/iterations:5",
                 "BM_BareChromiumStart/iterations:5");
  // Runs measured in real time carry the suffix in their names.
  reporter.ratio("page message against a bare evaluate", "BM_PageMessageRoundTrip/real_time",
                 "BM_BareEvaluateRoundTrip/real_time");
  for (const char* mib : {"16", "64"}) {
    const std::string post = fmt::format("BM_PostLargePush/{}/iterations:3/real_time", mib);
    reporter.ratio(fmt::format("posting a {} MiB push against its delivery to the page", mib), post,
                   fmt::format("BM_DeliverLargePush/{}/iterations:3/real_time", mib));
  }
  benchmark::Shutdown();
  return 0;
}
