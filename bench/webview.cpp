// The web view's costs next to Chromium's own: creating the view until its page has loaded
// against a bare headless start (until the browser answers its first DevTools command), and
// one page message with its answer (host to page to host, through the bridge, the binding
// and the handlers) against a bare Runtime.evaluate round trip. Ratios close the run.
#include "app/host/webview.hpp"

#include <benchmark/benchmark.h>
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
                                window,
                                [this](std::string_view text) { last = std::string(text); });
  }
  Folder folder;
  platform::sim::SimRoot root = platform::sim::SimRoot::open(folder.path).value();
  platform::sim::ProcessEnvironment env;
  platform::sim::SimFiles files{root};
  platform::sim::SimRegistry registry{root.registry_file()};
  platform::sim::SimShell shell{root};
  platform::sim::ChromiumRuntime runtime{root, env};
  BenchWindow window;
  std::string last;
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

void BM_BareChromiumStart(benchmark::State& state) {
  for (auto _ : state) {
    Folder folder;
    auto pipe = platform::sim::DevToolsPipe::start(
        "/usr/bin/chromium", bare_args(folder.path / "profile"), folder.path / "browser.log");
    if (!pipe ||
        !(*pipe)->call("Browser.getVersion", Json::object(), {}, std::chrono::seconds(30))) {
      state.SkipWithError("chromium did not start");
      return;
    }
    state.PauseTiming();
    pipe->reset();
    state.ResumeTiming();
  }
}

void BM_CreateWebView(benchmark::State& state) {
  for (auto _ : state) {
    Machine m;
    auto host = m.create();
    if (!host) {
      state.SkipWithError(host.error().chain().c_str());
      return;
    }
    state.PauseTiming();
    host->reset();
    state.ResumeTiming();
  }
}

void BM_BareEvaluateRoundTrip(benchmark::State& state) {
  Folder folder;
  auto pipe = platform::sim::DevToolsPipe::start(
      "/usr/bin/chromium", bare_args(folder.path / "profile"), folder.path / "browser.log");
  if (!pipe) return state.SkipWithError(pipe.error().chain().c_str());
  auto target = (*pipe)->call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
  if (!target) return state.SkipWithError(target.error().chain().c_str());
  auto attached = (*pipe)->call("Target.attachToTarget",
                                {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return state.SkipWithError(attached.error().chain().c_str());
  const std::string session = (*attached)["sessionId"];
  for (auto _ : state) {
    auto r =
        (*pipe)->call("Runtime.evaluate", {{"expression", "1"}, {"returnByValue", true}}, session);
    if (!r) return state.SkipWithError(r.error().chain().c_str());
  }
}

void BM_PageMessageRoundTrip(benchmark::State& state) {
  Machine m;
  auto host = m.create();
  if (!host) return state.SkipWithError(host.error().chain().c_str());
  int n = 0;
  for (auto _ : state) {
    const Json expected = {{"type", "echo"}, {"payload", ++n}};
    if (!host::post_to_page(**host, Json{{"echo", n}}.dump()))
      return state.SkipWithError("post failed");
    while (Json::parse(m.last, nullptr, false) != expected) {
      if (!host::pump_webview(**host, std::chrono::milliseconds(1000)))
        return state.SkipWithError("the browser went");
    }
  }
}

BENCHMARK(BM_BareChromiumStart)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateWebView)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEvaluateRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageMessageRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("view creation against a bare start", "BM_CreateWebView/iterations:5",
                 "BM_BareChromiumStart/iterations:5");
  reporter.ratio("page message against a bare evaluate", "BM_PageMessageRoundTrip",
                 "BM_BareEvaluateRoundTrip");
  benchmark::Shutdown();
  return 0;
}
