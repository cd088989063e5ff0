// The desktop program's start as a person waits for it, and what it keeps in memory.
//
// Start: from launching pivane.exe on a simulated PC (the real service running, terms and
// onboarding done) until the page has drawn the first "rules" view the program pushed (the
// name of the machine's rule group in the page's text, and the frame after it), against bare
// Chromium loading the same built page from disk until it has drawn its first content. Both
// start the browser with a profile that is already there, as every start after the first does.
//
// Memory: the proportional set size (and the plain resident size) of the app and its browser,
// every process of the tree, with the window shown and then hidden in the notification area.
//
// Ratios close the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/json.hpp"
#include "platform/service_control.hpp"
#include "platform/sim/devtools_pipe.hpp"
#include "platform/sim/sim_root.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "platform/sim/testing/run_program.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;
using pivane::json::Json;
using pivane::platform::sim::DevToolsPipe;
using pivane::platform::sim::testing::ChildProcess;
using namespace std::chrono_literals;

constexpr std::string_view kOrigin = "https://pivane.invalid";
constexpr const char* kApp = R"(C:\Program Files\Pivane\pivane.exe)";
// The rule group's name, which only the pushed rules view can bring into the page.
constexpr std::string_view kGroupName = "Bench Marker Group";

const fs::path kBuild = PIVANE_BINARY_DIR;
const fs::path kSim = kBuild / "tools" / "pivane-sim";

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Resolves with the page's clock once `seen` holds, in the frame after it (`at`), the time
// its document's navigation began (`origin`) and the frame after the page first drew anything
// (`first`, null when it had before the watch began); null after a minute. `late` says `seen`
// held already when the watch began.
std::string watch_expression(const std::string& seen) {
  return "new Promise((resolve) => {"
         "  const seen = () => " +
         seen +
         ";"
         "  const drew = () => document.getElementById('root')?.firstElementChild != null;"
         "  let first = null;"
         "  const drawn = drew();"
         "  const note = () => { if (!drawn && first === null && drew()) { first = 0; "
         "requestAnimationFrame(() => { first = Date.now(); }); } };"
         "  const done = (late) => requestAnimationFrame(() => resolve({ at: Date.now(), late, "
         "origin: performance.timeOrigin, first: first || null }));"
         "  if (seen()) return done(true);"
         "  const watch = new MutationObserver(() => { note(); if (seen()) { watch.disconnect(); "
         "done(false); } });"
         "  watch.observe(document, { subtree: true, childList: true, characterData: true });"
         "  setTimeout(() => resolve(null), 60000);"
         "})";
}

std::string rules_seen() {
  return "document.documentElement.textContent.includes(" + Json(std::string(kGroupName)).dump() +
         ")";
}

// ---- A DevTools client over the app browser's loopback port.

class DevToolsSocket {
 public:
  DevToolsSocket(int port, const std::string& path) : socket_(io_) {
    tcp::resolver resolver(io_);
    boost::asio::connect(socket_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // A page that never draws still answers within the watch's own minute.
    timeval limit{90, 0};
    ::setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
    socket_.handshake("127.0.0.1:" + std::to_string(port), path);
  }
  // The reply to one command; events in between are dropped.
  Json call(const std::string& method, Json params, const std::string& session = {}) {
    const std::uint64_t id = ++next_id_;
    Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    socket_.write(boost::asio::buffer(message.dump()));
    for (;;) {
      boost::beast::flat_buffer buffer;
      socket_.read(buffer);
      Json reply = Json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
      if (reply.is_object() && reply.value("id", std::uint64_t{0}) == id) return reply;
    }
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> socket_;
  std::uint64_t next_id_ = 0;
};

// ---- The processes of a tree and their memory.

std::optional<pid_t> parent_of(pid_t pid, char* state) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  pid_t parent = 0;
  rest >> *state >> parent;
  return parent;
}

std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    char state = 0;
    const pid_t pid = std::stoi(name);
    if (auto parent = parent_of(pid, &state); parent && state != 'Z')
      children[*parent].push_back(pid);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (pid_t child : children[out[i]]) out.push_back(child);
  return out;
}

bool alive(pid_t pid) {
  char state = 0;
  return parent_of(pid, &state).has_value() && state != 'Z';
}

struct Memory {
  double pss_mib = 0;
  double rss_mib = 0;
};

Memory memory_of(const std::vector<pid_t>& pids) {
  Memory total;
  for (pid_t pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string key;
      double kib = 0;
      fields >> key >> kib;
      if (key == "Pss:") total.pss_mib += kib / 1024;
      if (key == "Rss:") total.rss_mib += kib / 1024;
    }
  }
  return total;
}

// ---- The simulated PC with the service running and the app past its terms and onboarding.

class Machine {
 public:
  Machine() {
    folder_ = pivane::platform::sim::testing::make_temp_folder();
    root_ = folder_ / "pc";
    must(sim({"create", root_.string()}));
    must(sim({"--root", root_.string(), "install", "--from", kBuild.string()}));
    const fs::path data = root_ / "drive_c/ProgramData/Pivane";
    fs::create_directories(data);
    Json rules = Json::parse(
        std::ifstream(fs::path(PIVANE_SOURCE_DIR) / "platform/sim/fixtures/home-pc-rules.json"));
    rules["rule_groups"][0]["name"] = kGroupName;
    std::ofstream(data / "rules.json") << rules.dump(2);
    std::ofstream(data / "app-state.json") << Json{
        {"onboarding_complete", true},
        {"welcome_seen", true},
        {"accepted_terms_version", 3}}.dump(2);
    must(sim({"--root", root_.string(), "run", R"(C:\Program Files\Pivane\pivane-service.exe)",
              "install"}));
    run_service();
  }
  // Leaving the app stops the service; every start finds it running again.
  void run_service() {
    if (service_state() == pivane::platform::kServiceRunning) return;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (service_state() != pivane::platform::kServiceStopped) {
      if (std::chrono::steady_clock::now() > end)
        throw std::runtime_error("the service never stopped");
      std::this_thread::sleep_for(20ms);
    }
    must(sim({"--root", root_.string(), "scm", "start", "PivaneService"}));
    while (service_state() != pivane::platform::kServiceRunning) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("the service never ran");
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Machine() {
    (void)sim({"--root", root_.string(), "scm", "stop", "PivaneService"});
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (service_state() != pivane::platform::kServiceStopped &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    pivane::platform::sim::testing::remove_temp_folder(folder_);
  }

  pivane::platform::sim::testing::Outcome sim(const std::vector<std::string>& args) const {
    return pivane::platform::sim::testing::run_program(kSim, args);
  }
  const fs::path& root() const { return root_; }
  const fs::path& folder() const { return folder_; }
  fs::path profile() const { return root_ / "drive_c/Users/alex/AppData/Local/Pivane/WebView2"; }

 private:
  static void must(const pivane::platform::sim::testing::Outcome& o) {
    if (o.exit_code != 0) throw std::runtime_error(o.output);
  }
  std::uint32_t service_state() const {
    auto r = pivane::platform::sim::SimRoot::open(root_);
    if (!r) return 0;
    auto services = pivane::platform::sim::load_service_database(*r);
    if (!services) return 0;
    for (const auto& s : *services)
      if (s.name == "PivaneService") return s.state;
    return 0;
  }

  fs::path folder_, root_;
};

Machine& machine() {
  static Machine m;
  return m;
}

// One start of the app, on the system clock in ms: launched at `started`, its page's
// navigation begun at `navigated`, the page's first drawing at `first_drawn` and its rules view
// drawn at `drawn`.
struct AppRun {
  std::unique_ptr<ChildProcess> process;
  double started = 0;
  std::optional<double> drawn;
  double navigated = 0;
  std::optional<double> first_drawn;
  bool late = false;
  std::string why;
};

AppRun start_app() {
  Machine& m = machine();
  const fs::path port_file = m.profile() / "DevToolsActivePort";
  std::error_code ec;
  fs::remove(port_file, ec);
  m.run_service();
  AppRun run;
  run.started = epoch_ms();
  run.process = std::make_unique<ChildProcess>(
      kSim, std::vector<std::string>{"--root", m.root().string(), "run", kApp},
      std::map<std::string, std::string>{{"PIVANE_SIM_WEBVIEW_DEBUG_PORT", "0"},
                                         {"PIVANE_LOG", "warn"}});
  int port = 0;
  std::string path;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !port && std::chrono::steady_clock::now() < end;) {
    std::ifstream in(port_file);
    if (in >> port >> path && port) break;
    port = 0;
    std::this_thread::sleep_for(1ms);
  }
  if (!port) {
    run.why = "the app's browser named no DevTools port";
    return run;
  }
  DevToolsSocket devtools(port, path);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!run.drawn && std::chrono::steady_clock::now() < end) {
    Json targets = devtools.call("Target.getTargets", Json::object());
    std::string page;
    for (const auto& t : targets["result"].value("targetInfos", Json::array()))
      if (t.value("type", "") == "page" && t.value("url", "").starts_with(kOrigin))
        page = t.value("targetId", "");
    if (page.empty()) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    Json attached = devtools.call("Target.attachToTarget", {{"targetId", page}, {"flatten", true}});
    const std::string session = attached["result"].value("sessionId", "");
    // A document replaced meanwhile fails the evaluation; the next one is watched then.
    Json watched = devtools.call("Runtime.evaluate",
                                 {{"expression", watch_expression(rules_seen())},
                                  {"awaitPromise", true},
                                  {"returnByValue", true}},
                                 session);
    (void)devtools.call("Target.detachFromTarget", {{"sessionId", session}});
    if (watched.contains("error") || watched["result"].contains("exceptionDetails")) continue;
    const Json value = watched["result"]["result"].value("value", Json());
    if (!value.is_object()) {
      run.why = "the page never showed the rule group's name: it draws no pushed rules view";
      return run;
    }
    run.drawn = value.value("at", 0.0);
    run.navigated = value.value("origin", 0.0);
    if (const Json first = value.value("first", Json()); first.is_number())
      run.first_drawn = first.get<double>();
    run.late = value.value("late", false);
  }
  if (!run.drawn && run.why.empty()) run.why = "the page did not draw the rules view in time";
  return run;
}

// Leaves the app from its tray menu and waits until it and its browser are gone, so the
// next start finds the profile free.
void exit_app(AppRun& run) {
  if (!run.process) return;
  const auto tree = tree_of(run.process->pid());
  (void)machine().sim({"--root", machine().root().string(), "ui", "tray-menu", "Exit"});
  (void)run.process->wait();
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (pid_t pid : tree)
    while (alive(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  for (pid_t pid : tree)
    if (alive(pid)) ::kill(pid, SIGKILL);
  run.process.reset();
}

void BM_AppStartToRulesDrawn(benchmark::State& state) {
  // The first start makes the browser's profile.
  AppRun first = start_app();
  exit_app(first);
  if (!first.drawn) return state.SkipWithError(first.why.c_str());
  int late = 0;
  double before_page = 0, in_page = 0, first_content = 0;
  int firsts = 0;
  for (auto _ : state) {
    AppRun run = start_app();
    if (!run.drawn) {
      exit_app(run);
      state.SkipWithError(run.why.c_str());
      return;
    }
    late += run.late ? 1 : 0;
    before_page += run.navigated - run.started;
    in_page += *run.drawn - run.navigated;
    if (run.first_drawn) {
      first_content += *run.first_drawn - run.navigated;
      ++firsts;
    }
    state.SetIterationTime((*run.drawn - run.started) / 1000);
    exit_app(run);
  }
  // Starts whose watch began after the view was drawn, and so measured a little long.
  state.counters["late_watch"] = late;
  // Where the time went: until the page's navigation began, and from there until it drew.
  state.counters["to_navigation_ms"] =
      benchmark::Counter(before_page, benchmark::Counter::kAvgIterations);
  state.counters["in_page_ms"] = benchmark::Counter(in_page, benchmark::Counter::kAvgIterations);
  // From the navigation until the page first drew anything, before the pushes.
  if (firsts > 0) state.counters["first_content_ms"] = first_content / firsts;
}

// ---- Bare Chromium with the built page, each file read from disk when it is asked for.

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string mime_of(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// Fulfils one held request from the page folder: the file of its path, index.html for a path
// without one.
void serve_from_disk(DevToolsPipe& pipe, const Json& params, const std::string& session) {
  std::string url = params["request"].value("url", "");
  std::string path = url.starts_with(kOrigin) ? url.substr(kOrigin.size()) : "/";
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  fs::path file = fs::path(PIVANE_PAGE_DIR) / path.substr(1);
  if (!fs::is_regular_file(file)) file = fs::path(PIVANE_PAGE_DIR) / "index.html";
  std::ifstream in(file, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  (void)pipe.send(
      "Fetch.fulfillRequest",
      {{"requestId", params.value("requestId", "")},
       {"responseCode", 200},
       {"responseHeaders", Json::array({{{"name", "Content-Type"}, {"value", mime_of(file)}}})},
       {"body", base64(body)}},
      session);
}

std::vector<std::string> bare_args(const fs::path& profile) {
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile.string(),
                                   "--no-startup-window",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-quic",
                                   "--disable-default-apps",
                                   "--disable-extensions",
                                   "--host-resolver-rules=MAP * ~NOTFOUND"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

// From the browser's launch until the page drew its first content, and until its navigation
// began, in milliseconds.
struct BareLoad {
  double drawn = 0;
  double navigated = 0;
};

std::optional<BareLoad> bare_page_load(const fs::path& profile) {
  fs::create_directories(profile);
  const double started = epoch_ms();
  auto pipe = DevToolsPipe::start("/usr/bin/chromium", bare_args(profile), profile / "browser.log");
  if (!pipe) return std::nullopt;
  DevToolsPipe& p = **pipe;
  auto target =
      p.call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, {}, 30s);
  if (!target) return std::nullopt;
  auto attached =
      p.call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return std::nullopt;
  const std::string session = (*attached)["sessionId"];
  const std::string drawn = "document.getElementById('root')?.firstElementChild != null";
  // The viewport of the app's window on the machine's display: 1200 x 800.
  if (!p.call("Page.enable", Json::object(), session) ||
      !p.call("Emulation.setDeviceMetricsOverride",
              {{"width", 1200}, {"height", 800}, {"deviceScaleFactor", 1}, {"mobile", false}},
              session) ||
      !p.call("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", "*"}}})}}, session) ||
      !p.call("Page.addScriptToEvaluateOnNewDocument",
              {{"source", "window.__drawn = " + watch_expression(drawn) + ";"}}, session))
    return std::nullopt;
  // The navigation is answered once its document's request was served, and the watch is
  // asked of that document.
  // The navigation is answered once its document's request was served; the watch is asked
  // of the document then, and again shortly while the page's document is not there yet.
  auto navigation =
      p.call_async("Page.navigate", {{"url", std::string(kOrigin) + "/index.html"}}, session);
  if (!navigation) return std::nullopt;
  std::optional<std::uint64_t> watch;
  std::optional<std::chrono::steady_clock::time_point> ask_at;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < end;) {
    if (ask_at && std::chrono::steady_clock::now() >= *ask_at) {
      auto asked = p.call_async(
          "Runtime.evaluate",
          {{"expression", "window.__drawn"}, {"awaitPromise", true}, {"returnByValue", true}},
          session);
      if (!asked) return std::nullopt;
      watch = *asked;
      ask_at.reset();
    }
    auto event = p.next_event(ask_at ? 2ms : 1000ms);
    if (!event) return std::nullopt;
    if (!*event) continue;
    const auto& e = **event;
    if (e.method == "Fetch.requestPaused") serve_from_disk(p, e.params, session);
    if (e.reply_to != 0 && e.reply_to == *navigation) ask_at = std::chrono::steady_clock::now();
    if (watch && e.reply_to == *watch) {
      const Json value = e.params.value("result", Json::object())
                             .value("result", Json::object())
                             .value("value", Json());
      if (value.is_object())
        return BareLoad{value.value("at", 0.0) - started, value.value("origin", 0.0) - started};
      ask_at = std::chrono::steady_clock::now() + 2ms;
    }
  }
  return std::nullopt;
}

void BM_BareChromiumPageLoad(benchmark::State& state) {
  const fs::path profile = machine().folder() / "bare-profile";
  if (!bare_page_load(profile)) return state.SkipWithError("bare chromium drew no page");
  double before_page = 0, in_page = 0;
  for (auto _ : state) {
    auto load = bare_page_load(profile);
    if (!load) return state.SkipWithError("bare chromium drew no page");
    before_page += load->navigated;
    in_page += load->drawn - load->navigated;
    state.SetIterationTime(load->drawn / 1000);
  }
  state.counters["to_navigation_ms"] =
      benchmark::Counter(before_page, benchmark::Counter::kAvgIterations);
  state.counters["in_page_ms"] = benchmark::Counter(in_page, benchmark::Counter::kAvgIterations);
}

// ---- Memory shown and hidden.

Memory g_shown, g_hidden;

void BM_AppMemoryShownThenHidden(benchmark::State& state) {
  for (auto _ : state) {
    AppRun run = start_app();
    if (!run.drawn) {
      exit_app(run);
      return state.SkipWithError(run.why.c_str());
    }
    // Settled: the pushes done and the page idle.
    std::this_thread::sleep_for(10s);
    g_shown = memory_of(tree_of(run.process->pid()));
    (void)machine().sim({"--root", machine().root().string(), "ui", "close"});
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto shown = machine().sim({"--root", machine().root().string(), "ui", "windows", "--json"});
      Json w = Json::parse(shown.output, nullptr, false);
      if (w.is_object() && w.value("working_set_trims", 0) >= 1) break;
      std::this_thread::sleep_for(20ms);
    }
    // The browser gives memory back over a few seconds.
    std::this_thread::sleep_for(10s);
    g_hidden = memory_of(tree_of(run.process->pid()));
    exit_app(run);
  }
  state.counters["shown_pss_MiB"] = g_shown.pss_mib;
  state.counters["hidden_pss_MiB"] = g_hidden.pss_mib;
  state.counters["shown_rss_MiB"] = g_shown.rss_mib;
  state.counters["hidden_rss_MiB"] = g_hidden.rss_mib;
}

BENCHMARK(BM_BareChromiumPageLoad)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppStartToRulesDrawn)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppMemoryShownThenHidden)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Headless, the same on every machine.
  ::unsetenv("DISPLAY");
  ::unsetenv("PIVANE_SIM_ROOT");
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("app start to its pushed rules view drawn against bare Chromium drawing the page",
                 "BM_AppStartToRulesDrawn/iterations:5/manual_time",
                 "BM_BareChromiumPageLoad/iterations:5/manual_time");
  if (g_shown.pss_mib > 0) {
    std::cout << fmt::format(
        "memory of the app and its browser hidden against shown: PSS {:.1f} / {:.1f} MiB = "
        "{:.3f}, RSS {:.1f} / {:.1f} MiB = {:.3f}\n",
        g_hidden.pss_mib, g_shown.pss_mib, g_hidden.pss_mib / g_shown.pss_mib, g_hidden.rss_mib,
        g_shown.rss_mib, g_hidden.rss_mib / g_shown.rss_mib);
  }
  benchmark::Shutdown();
  return 0;
}
