// The activity table of the real page in the web view host: an "activity" push of 5,000 and of
// 200,000 entries (with a record for every four, as the store keeps them), timed from the push
// until a frame with a row of that push was painted, with the table showing the records
// (collapsed, as it starts) and the entries. BM_HostPush posts the push as the app posts it;
// BM_PagePush copies the text into the page first and times it from there, through the same
// delivery in the page (a 200,000-entry push is too long for the host's post, see below).
// After each size: scrolling to the middle and a search, until painted, and the page's JS
// heap and DOM size. Last, the built page's JS and CSS (gzip) beside the kit showcase's.
// Ratios close the run.
//
// The benchmark watches the page through a DevTools port of its own, opened on loopback; the
// host keeps its pipe and serves the page as in the app.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/command/page_envelopes.hpp"
#include "app/core/view_model/activity_view.hpp"
#include "app/host/assets.hpp"
#include "app/host/webview.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/time.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "platform/sim/sim_webview.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace pivane;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr auto kPushTimeout = std::chrono::seconds(180);
constexpr const char* kLocalAppData = R"(C:\Users\Bench\AppData\Local)";

// ---- The rows, as the app's activity view writes them.

struct Program {
  const char* path;
  const char* description;  // null: none in the version resource
  const char* service;
  const char* service_display_name;
  const char* packaged_app;
  const char* packaged_app_name;
  std::optional<std::uint32_t> owning_group;
};

const Program kPrograms[] = {
    {R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)", "Microsoft Edge", nullptr,
     nullptr, nullptr, nullptr, 1},
    {R"(C:\Program Files\Mozilla Firefox\firefox.exe)", "Firefox", nullptr, nullptr, nullptr,
     nullptr, 2},
    {R"(C:\Users\Alex\AppData\Local\Programs\Fabrikam Chat\fabrikam-chat.exe)", "Fabrikam Chat",
     nullptr, nullptr, nullptr, nullptr, std::nullopt},
    {R"(C:\Windows\System32\svchost.exe)", "Host Process for Windows Services", "Dnscache",
     "DNS Client", nullptr, nullptr, std::nullopt},
    {R"(C:\Program Files\Contoso\Sync\syncsvc.exe)", "Contoso Sync Service", nullptr, nullptr,
     nullptr, nullptr, 3},
    {R"(C:\Program Files\WindowsApps\Microsoft.WindowsTerminal_1.21.2361.0_x64__8wekyb3d8bbwe\WindowsTerminal.exe)",
     "Windows Terminal", nullptr, nullptr, "Microsoft.WindowsTerminal_8wekyb3d8bbwe",
     "Windows Terminal", std::nullopt},
    {R"(C:\Games\Steam\steam.exe)", nullptr, nullptr, nullptr, nullptr, nullptr, 4},
    {R"(C:\Program Files\Contoso VPN\vpnsvc.exe)", "Contoso VPN", nullptr, nullptr, nullptr,
     nullptr, std::nullopt},
};

struct Outcome {
  const char* action;
  core::ActionTone tone;
  const char* detail;
  const char* decision;  // as the row key names it
};

const Outcome kOutcomes[] = {
    {"Diverted", core::ActionTone::Good, nullptr, "redirect"},
    {"System routed", core::ActionTone::Neutral, nullptr, "system_routed"},
    {"Already correct", core::ActionTone::Good, nullptr, "on_target"},
    {"Blocked", core::ActionTone::Danger,
     "Pivane blocked this connection: the interface its rule points at can't carry this "
     "traffic, so Pivane dropped it rather than let it leak out over one you didn't choose.",
     "block"},
    {"Diverted", core::ActionTone::Good, nullptr, "redirect"},
    {"App chose", core::ActionTone::Warn,
     "The app bound this connection to a specific interface itself, so Pivane left it on the "
     "route the app picked.",
     "explicit_bind"},
    {"Incoming", core::ActionTone::Neutral,
     "Another device started this connection, so Pivane answered it on the connection it "
     "arrived on. Pivane steers the connections your apps start.",
     "incoming"},
    {"Diverted", core::ActionTone::Good, nullptr, "redirect"},
};

const char* const kRuleLabels[] = {"All other traffic", "Office network", "Local network",
                                   "Streaming", "Game servers"};
const char* const kInterfaces[] = {"Ethernet", "Contoso VPN", "Wi-Fi", "Fabrikam Tunnel"};

std::string optional_key(const char* text) { return text ? text : "\\-"; }

core::ActivityRow make_row(std::size_t i, FileTime now, FileTime at, std::uint32_t count,
                           bool entry) {
  const Program& program = kPrograms[i % std::size(kPrograms)];
  const Outcome& outcome = kOutcomes[i / 3 % std::size(kOutcomes)];
  const std::uint32_t rule_id = static_cast<std::uint32_t>(1 + i % 40);
  const bool tcp = i % 3 != 0;
  const std::string destination = i % 7 ? fmt::format("203.0.{}.{}", i / 250 % 250, i % 250 + 1)
                                        : fmt::format("2a02:8108:1240:3c00::{:x}", i % 65536);
  const std::uint16_t port = tcp ? 443 : 53;
  const std::uint16_t local_port = static_cast<std::uint16_t>(49152 + i % 16000);
  const bool address_only = i % 11 == 5;  // left by an interface that is gone: its address

  core::ActivityRow row;
  const std::string record_key = fmt::format(
      "{}|{}|{}|{}|{}|{}|{}|10.8.0.17", rule_id, program.path, optional_key(program.service),
      tcp ? "TCP" : "UDP", destination, port, outcome.decision);
  row.key = entry ? fmt::format("{}|{}|{}|0", at, record_key, local_port) : record_key;
  row.rule_id = rule_id;
  row.rule_label = kRuleLabels[rule_id % std::size(kRuleLabels)];
  const std::string path = program.path;
  row.app = path.substr(path.rfind('\\') + 1);
  row.app_label = program.service ? fmt::format("{} ({})", row.app, program.service) : row.app;
  if (program.description) row.process_description = program.description;
  row.process_path = path;
  row.folder = path.substr(0, path.rfind('\\'));
  if (program.packaged_app_name) row.packaged_app_name = program.packaged_app_name;
  row.owning_group_id = program.owning_group;
  row.subject = program.service        ? core::SubjectKind::Service
                : program.packaged_app ? core::SubjectKind::PackagedApp
                                       : core::SubjectKind::App;
  if (program.packaged_app) row.packaged_app = program.packaged_app;
  if (program.service) {
    row.service = program.service;
    row.service_display_name = program.service_display_name;
  }
  row.protocol = tcp ? "TCP" : "UDP";
  row.destination = destination;
  row.destination_port = port;
  row.local_port = local_port;
  row.action = outcome.action;
  row.action_tone = outcome.tone;
  if (outcome.detail) row.action_detail = outcome.detail;
  if (address_only) {
    row.egress = "10.8.0.17";
    row.egress_mono = true;
  } else if (i % 13 != 7) {
    row.egress = kInterfaces[i % std::size(kInterfaces)];
  }
  row.count = count;
  row.at_millis = static_cast<double>(at - kUnixEpochAs100ns) / 10'000;
  row.seen = core::relative_age_text(now, at);
  if (i % 97 == 0) row.warning = "Redirect send failed";
  return row;
}

// A store of `entries` sightings, the newest first, and a record for every four of them.
core::ActivityPageView make_view(std::size_t entries) {
  const FileTime now = to_file_time(std::chrono::system_clock::now());
  core::ActivityPageView view;
  view.raw.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i)
    view.raw.push_back(make_row(i, now, now - i * 1'000'000, 1, true));
  view.collapsed.reserve(entries / 4);
  for (std::size_t i = 0; i < entries / 4; ++i)
    view.collapsed.push_back(
        make_row(i, now, now - i * 4'000'000, static_cast<std::uint32_t>(1 + i % 9), false));
  return view;
}

// The newest entry and record of push `n` go to an address no other push names, so the wait
// is for this push's rows and not an earlier one's.
std::string mark_push(core::ActivityPageView& view, int n) {
  const std::string marker = fmt::format("2001:db8:0:1::{:x}", n);
  for (auto* list : {&view.raw, &view.collapsed}) {
    core::ActivityRow& newest = list->front();
    newest.destination = marker;
    if (newest.key.starts_with("push ")) newest.key.erase(0, newest.key.find('|') + 1);
    newest.key = fmt::format("push {}|{}", n, newest.key);
  }
  return marker;
}

// ---- A DevTools session of our own on the page, driven from the thread that pumps the host.

class PageSession {
 public:
  using Idle = std::function<Result<>()>;

  // The first page target of the origin on the loopback port.
  [[nodiscard]] static Result<std::unique_ptr<PageSession>> open(int port) {
    auto session = std::unique_ptr<PageSession>(new PageSession);
    try {
      asio::ip::tcp::resolver resolver(session->io_);
      const auto endpoints = resolver.resolve("127.0.0.1", std::to_string(port));
      std::string path;
      {
        beast::tcp_stream stream(session->io_);
        stream.connect(endpoints);
        http::request<http::empty_body> request(http::verb::get, "/json/list", 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        for (const Json& target : Json::parse(response.body())) {
          const std::string url = target.value("url", "");
          if (target.value("type", "") == "page" && url.starts_with(host::kOrigin)) {
            const std::string socket_url = target.value("webSocketDebuggerUrl", "");
            path = socket_url.substr(socket_url.find("/devtools/"));
            break;
          }
        }
      }
      if (path.empty()) return fail("the page's target is not listed on the DevTools port");
      asio::connect(session->ws_.next_layer(), endpoints);
      session->ws_.read_message_max(256 * 1024 * 1024);
      session->ws_.handshake("127.0.0.1", path);
    } catch (const std::exception& e) {
      return fail(fmt::format("attaching to the page over DevTools: {}", e.what()));
    }
    session->read_next();
    return session;
  }

  // Sends a command; its reply is kept for `wait`.
  std::uint64_t send(std::string_view method, Json params = Json::object()) {
    const std::uint64_t id = next_id_++;
    outgoing_.push_back(Json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
    if (outgoing_.size() == 1) write_next();
    return id;
  }

  // The reply's result, calling `idle` between looks (the host's events keep flowing).
  [[nodiscard]] Result<Json> wait(std::uint64_t id, const Idle& idle,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      io_.poll();
      io_.restart();
      if (auto reply = replies_.find(id); reply != replies_.end()) {
        Json message = std::move(reply->second);
        replies_.erase(reply);
        if (message.contains("error"))
          return fail(fmt::format("DevTools: {}", message["error"].value("message", "error")));
        return message.value("result", Json::object());
      }
      if (failed_) return fail(*failed_);
      if (Clock::now() > deadline) return fail("DevTools did not answer in time");
      if (auto ran = idle(); !ran) return fail(std::move(ran.error()));
    }
  }

  [[nodiscard]] Result<Json> call(std::string_view method, Json params, const Idle& idle) {
    return wait(send(method, std::move(params)), idle);
  }

  // The value of an expression; a promise is waited for.
  [[nodiscard]] Result<Json> evaluate(
      const std::string& expression, const Idle& idle,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto result =
        wait(send("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}),
             idle, timeout);
    if (!result) return result;
    if (result->contains("exceptionDetails"))
      return fail(fmt::format("the page threw: {}", (*result)["exceptionDetails"].dump()));
    return (*result)["result"].value("value", Json());
  }

 private:
  PageSession() = default;

  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        failed_ = fmt::format("the DevTools socket closed: {}", ec.message());
        return;
      }
      Json message = Json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
      buffer_.consume(buffer_.size());
      // Events carry no id; only replies are kept.
      if (message.is_object() && message.value("id", Json()).is_number_unsigned()) {
        const auto id = message["id"].get<std::uint64_t>();
        replies_[id] = std::move(message);
      }
      read_next();
    });
  }

  void write_next() {
    ws_.async_write(asio::buffer(outgoing_.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        failed_ = fmt::format("writing to DevTools: {}", ec.message());
        return;
      }
      outgoing_.pop_front();
      if (!outgoing_.empty()) write_next();
    });
  }

  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;
  std::map<std::uint64_t, Json> replies_;
  std::uint64_t next_id_ = 1;
  std::optional<std::string> failed_;
};

// ---- The machine, the host on the real page, and our session on it.

class BenchWindow final : public platform::ViewWindow {
 public:
  Result<platform::ViewBounds> client_rect() const override {
    return platform::ViewBounds{0, 0, 1280, 800};
  }
};

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// Watches for the row of one push: armed before the push, it resolves once the first row's
// destination cell holds the marker and a frame with it has been painted. The page's clock
// marks when the bridge was handed the parsed message and when the frame was done.
constexpr std::string_view kArmScript = R"JS((() => {
  const marker = %MARKER%;
  const bench = (globalThis.__activityBench ??= {});
  bench.start = null;
  let handed = null;
  const onMessage = (event) => {
    if (handed === null && event.data && event.data.channel === "activity") handed = performance.now();
  };
  chrome.webview.addEventListener("message", onMessage);
  bench.done = new Promise((resolve) => {
    const drawn = () => {
      const cell = document.querySelector(
        '[data-slot="activity-table"] tbody tr[data-index="0"] td[data-column="destination"]');
      return cell !== null && cell.textContent === marker;
    };
    const observer = new MutationObserver(() => {
      if (!drawn()) return;
      observer.disconnect();
      chrome.webview.removeEventListener("message", onMessage);
      requestAnimationFrame(() =>
        setTimeout(() => resolve({ start: bench.start, handed, painted: performance.now() }), 0));
    });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  return true;
})())JS";

struct Page {
  Page() {
    fs::create_directories(folder.path / "drive_c");
    ::setenv("LOCALAPPDATA", kLocalAppData, 1);
    ::setenv(std::string(platform::sim::kDebugPortVariable).c_str(), "0", 1);
    ::unsetenv("DISPLAY");
  }

  [[nodiscard]] Result<> start() {
    // What the page sends ("ready", its selection) needs no answer here.
    auto created = host::create_webview({runtime, env, files, registry, shell, host::page_assets()},
                                        window, [](std::string_view) {});
    if (!created) return fail(std::move(created.error()));
    view = std::move(*created);
    auto profile = root.map(std::string(kLocalAppData) + R"(\Pivane\WebView2)");
    if (!profile) return fail(std::move(profile.error()));
    int port = 0;
    std::ifstream(*profile / "DevToolsActivePort") >> port;
    if (port == 0) return fail("the browser named no DevTools port");
    auto opened = PageSession::open(port);
    if (!opened) return fail(std::move(opened.error()));
    session = std::move(*opened);
    if (auto r = session->call("Performance.enable", Json::object(), idle()); !r)
      return fail(std::move(r.error()));

    // The app says it is ready; the shell opens on All activity.
    if (auto posted = post(
            command::build_push_text(command::kModeChannel, core::ModeView{"ready", std::nullopt}));
        !posted)
      return posted;
    return wait_for("document.querySelector('[data-slot=\"activity-table\"]') !== null");
  }

  [[nodiscard]] Result<> post(const std::string& text) { return host::post_to_page(*view, text); }

  PageSession::Idle idle() {
    return [this]() -> Result<> {
      auto ran = host::pump_webview(*view, std::chrono::milliseconds(1));
      if (!ran) return fail(std::move(ran.error()));
      return {};
    };
  }

  [[nodiscard]] Result<> wait_for(const std::string& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto value = session->evaluate(condition, idle());
      if (!value) return fail(std::move(value.error()));
      if (*value == true) return {};
      if (Clock::now() > deadline) return fail("the page never showed " + condition);
      if (auto ran = idle()(); !ran) return ran;
    }
  }

  // Shows the records (collapsed) or the single connections.
  [[nodiscard]] Result<> show_collapsed(bool collapsed) {
    const std::string toggle = fmt::format(
        "(() => {{ const s = document.querySelector('[data-slot=\"activity-table\"] "
        "button[role=\"switch\"]'); if ((s.getAttribute('aria-checked') === 'true') !== {0}) "
        "s.click(); return true; }})()",
        collapsed);
    if (auto r = session->evaluate(toggle, idle()); !r) return fail(std::move(r.error()));
    return wait_for(
        fmt::format("document.querySelector('[data-slot=\"activity-table\"] "
                    "button[role=\"switch\"]').getAttribute('aria-checked') === '{}'",
                    collapsed));
  }

  Folder folder;
  platform::sim::SimRoot root = platform::sim::SimRoot::open(folder.path).value();
  platform::sim::ProcessEnvironment env;
  platform::sim::SimFiles files{root};
  platform::sim::SimRegistry registry{root.registry_file()};
  platform::sim::SimShell shell{root};
  platform::sim::ChromiumRuntime runtime{root, env};
  BenchWindow window;
  std::unique_ptr<host::WebViewHost> view;
  std::unique_ptr<PageSession> session;
};

// One page for every run; none when it could not start.
std::unique_ptr<Page> page_held;
bool page_tried = false;

Page* the_page() {
  if (!page_tried) {
    page_tried = true;
    page_held = std::make_unique<Page>();
    if (auto started = page_held->start(); !started) {
      std::cerr << "Error: " << started.error().chain() << "\n";
      page_held.reset();
    }
  }
  return page_held.get();
}

// How a push reaches the page's script.
enum class Path {
  // The host's post, as the app makes it: the text goes over the view's DevTools pipe.
  Host,
  // The text is first copied into the page over our own socket, untimed; the timed part
  // hands it to the same delivery the host's post ends in (parse, message event, bridge).
  Page,
};

// The web view's DevTools pipe closes when a message is longer than this, and the page is
// gone with it: a push that would need a longer one cannot be posted.
constexpr std::size_t kPipeMessageLimit = 100 * 1024 * 1024;

// The length of the message the host's post sends for `text`: the text as a string literal
// inside an expression, which is itself a string in the message (each '"' and '\' doubled
// twice over, each other byte once).
std::size_t host_message_size(std::string_view text) {
  std::size_t escaped = 0;
  for (const char c : text) escaped += c == '"' || c == '\\' ? 4 : 1;
  return escaped + 256;
}

// Copies the text into the page in slices a DevTools message carries, cut between characters.
[[nodiscard]] Result<> stage(Page& page, const std::string& text) {
  constexpr std::size_t kSlice = 8 * 1024 * 1024;
  if (auto r = page.session->evaluate("globalThis.__benchSlices = []; true", page.idle()); !r)
    return fail(std::move(r.error()));
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.size(), at + kSlice);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const std::string push = fmt::format("globalThis.__benchSlices.push({}), true",
                                         Json(text.substr(at, end - at)).dump());
    if (auto r = page.session->evaluate(push, page.idle()); !r) return fail(std::move(r.error()));
    at = end;
  }
  auto joined = page.session->evaluate(
      "globalThis.__benchStaged = globalThis.__benchSlices.join(''); "
      "globalThis.__benchSlices = null; globalThis.__benchStaged.length",
      page.idle());
  if (!joined) return fail(std::move(joined.error()));
  return {};
}

// Whether the table stays in hand once it holds the rows: the time from scrolling its box to
// the middle, and from typing a search that only the newest connection matches, until the
// frame that shows the result was painted. The search is cleared again afterwards.
constexpr std::string_view kInteractScript = R"JS((async () => {
  const table = document.querySelector('[data-slot="activity-table"]');
  const box = table.querySelector("div.overflow-auto");
  // Resolves with the time from now until the frame after the table first meets `ready`.
  const painted = (ready) => new Promise((resolve) => {
    const start = performance.now();
    const observer = new MutationObserver(() => {
      if (!ready()) return;
      observer.disconnect();
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
    });
    observer.observe(table, { childList: true, subtree: true, characterData: true, attributes: true });
  });
  const indexes = () => Array.from(box.querySelectorAll("tbody tr[data-index]"), (tr) => Number(tr.dataset.index));
  const rows = %ROWS%;

  const scrolled = painted(() => indexes().some((i) => i > rows * 0.4 && i < rows * 0.6));
  box.scrollTop = (box.scrollHeight - box.clientHeight) / 2;
  const scroll = await scrolled;
  box.scrollTop = 0;

  const input = table.querySelector('input[placeholder="Search connections…"]');
  const type = (text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const marker = %MARKER%;
  const cell = (i) => box.querySelector(`tbody tr[data-index="${i}"] td[data-column="destination"]`);
  const found = painted(() => cell(0)?.textContent === marker && cell(1) === null);
  type(marker);
  const search = await found;
  const cleared = painted(() => cell(1) !== null);
  type("");
  await cleared;
  return { scroll, search };
})())JS";

[[nodiscard]] Result<Json> interact(Page& page, const core::ActivityPageView& view,
                                    bool collapsed) {
  std::string script(kInteractScript);
  script.replace(script.find("%ROWS%"), 6,
                 std::to_string(collapsed ? view.collapsed.size() : view.raw.size()));
  script.replace(script.find("%MARKER%"), 8, Json(*view.raw.front().destination).dump());
  return page.session->evaluate(script, page.idle(), kPushTimeout);
}

constexpr std::string_view kDeliverStaged = R"JS((() => {
  globalThis.__activityBench.start = performance.now();
  const text = globalThis.__benchStaged;
  globalThis.__benchStaged = null;
  globalThis.__pivaneDeliver(text);
  return true;
})())JS";

int next_push = 0;

struct PushTimes {
  double total_ms = 0;   // host clock, from the push to the painted frame's report
  double before_ms = 0;  // until the bridge held the parsed message
  double page_ms = 0;    // from there until the frame with the new rows was painted
  double bytes = 0;
};

// One push of the view, marked as new, through `path`.
[[nodiscard]] Result<PushTimes> push_once(Page& page, core::ActivityPageView& view, Path path) {
  const std::string marker = mark_push(view, ++next_push);
  const std::string text = command::build_push_text(command::kActivityChannel, view);
  PushTimes times;
  times.bytes = static_cast<double>(text.size());
  if (path == Path::Host && host_message_size(text) > kPipeMessageLimit)
    return fail(fmt::format(
        "the push is {:.0f} MB, {:.0f} MB as the host's message: the view's DevTools pipe "
        "closes on messages over 100 MiB",
        times.bytes / 1e6, static_cast<double>(host_message_size(text)) / 1e6));
  if (path == Path::Page)
    if (auto staged = stage(page, text); !staged) return fail(std::move(staged.error()));
  auto armed = page.session->evaluate(
      std::string(kArmScript).replace(kArmScript.find("%MARKER%"), 8, Json(marker).dump()),
      page.idle());
  if (!armed) return fail(std::move(armed.error()));

  const auto start = Clock::now();
  if (path == Path::Host) {
    if (auto posted = page.post(text); !posted) return fail(std::move(posted.error()));
  } else {
    page.session->send("Runtime.evaluate", {{"expression", kDeliverStaged}});
  }
  auto done = page.session->evaluate("globalThis.__activityBench.done", page.idle(), kPushTimeout);
  const auto end = Clock::now();
  if (!done) return fail(std::move(done.error()));
  if (!(*done)["handed"].is_number()) return fail("the page never saw the push arrive");
  times.total_ms = std::chrono::duration<double, std::milli>(end - start).count();
  const double handed = (*done)["handed"].get<double>();
  times.page_ms = (*done)["painted"].get<double>() - handed;
  times.before_ms =
      path == Path::Page ? handed - (*done)["start"].get<double>() : times.total_ms - times.page_ms;
  return times;
}

// With PIVANE_BENCH_PROFILE naming a folder, one more push after the timed ones, and then the
// interaction, are recorded by the page's sampling profiler, as NAME.cpuprofile and
// NAME-interaction.cpuprofile there (Chromium's DevTools opens them).
[[nodiscard]] Result<> profile_push(Page& page, core::ActivityPageView& view, Path path,
                                    bool collapsed, const std::string& name) {
  const char* folder = std::getenv("PIVANE_BENCH_PROFILE");
  if (!folder || !*folder) return {};
  auto call = [&](std::string_view method, Json params = Json::object()) {
    return page.session->call(method, std::move(params), page.idle());
  };
  auto record = [&](const std::string& file, auto work) -> Result<> {
    if (auto r = call("Profiler.start"); !r) return fail(std::move(r.error()));
    auto done = work();
    auto profile = call("Profiler.stop");
    if (!done) return fail(std::move(done.error()));
    if (!profile) return fail(std::move(profile.error()));
    std::ofstream(fs::path(folder) / (file + ".cpuprofile")) << (*profile)["profile"].dump();
    return {};
  };
  if (auto r = call("Profiler.enable"); !r) return fail(std::move(r.error()));
  if (auto r = call("Profiler.setSamplingInterval", {{"interval", 100}}); !r)
    return fail(std::move(r.error()));
  auto recorded = record(name, [&] { return push_once(page, view, path); });
  if (recorded)
    recorded = record(name + "-interaction", [&] { return interact(page, view, collapsed); });
  (void)call("Profiler.disable");
  return recorded;
}

void BM_ActivityPush(benchmark::State& state, Path path) {
  Page* page = the_page();
  if (!page) return state.SkipWithError("the page did not start");
  const auto entries = static_cast<std::size_t>(state.range(0));
  const bool collapsed = state.range(1) != 0;
  core::ActivityPageView view = make_view(entries);
  if (auto shown = page->show_collapsed(collapsed); !shown)
    return state.SkipWithError(shown.error().chain().c_str());

  PushTimes sum;
  for (auto _ : state) {
    auto times = push_once(*page, view, path);
    if (!times) return state.SkipWithError(times.error().chain().c_str());
    state.SetIterationTime(times->total_ms / 1000);
    sum.before_ms += times->before_ms;
    sum.page_ms += times->page_ms;
    sum.bytes = times->bytes;
  }
  const auto n = static_cast<double>(state.iterations());
  // Before the bridge holds the parsed message: for the host's post its pipe, the browser and
  // the parse ("deliver"); for the staged text only the parse. After it, until the frame with
  // the new rows was painted: the bridge, React, the table and the browser's layout and paint.
  state.counters[path == Path::Host ? "deliver_ms" : "parse_ms"] = sum.before_ms / n;
  state.counters["page_ms"] = sum.page_ms / n;
  state.counters["push_MB"] = sum.bytes / 1e6;
  auto acted = interact(*page, view, collapsed);
  if (!acted) return state.SkipWithError(acted.error().chain().c_str());
  state.counters["scroll_ms"] = (*acted)["scroll"].get<double>();
  state.counters["search_ms"] = (*acted)["search"].get<double>();
  if (auto profiled = profile_push(*page, view, path, collapsed,
                                   fmt::format("{}-{}-{}", path == Path::Host ? "host" : "page",
                                               entries, collapsed ? "records" : "entries"));
      !profiled)
    return state.SkipWithError(profiled.error().chain().c_str());

  // What the page keeps once this size has been shown, garbage collected first.
  if (auto r = page->session->call("HeapProfiler.collectGarbage", Json::object(), page->idle()); !r)
    return state.SkipWithError(r.error().chain().c_str());
  auto heap = page->session->call("Runtime.getHeapUsage", Json::object(), page->idle());
  auto metrics = page->session->call("Performance.getMetrics", Json::object(), page->idle());
  if (!heap || !metrics) return state.SkipWithError("the page's memory could not be read");
  state.counters["heap_used_MB"] = (*heap)["usedSize"].get<double>() / 1e6;
  state.counters["heap_total_MB"] = (*heap)["totalSize"].get<double>() / 1e6;
  for (const Json& metric : (*metrics)["metrics"])
    if (metric.value("name", "") == "Nodes")
      state.counters["dom_nodes"] = metric["value"].get<double>();
}

void BM_HostPush(benchmark::State& state) { BM_ActivityPush(state, Path::Host); }
void BM_PagePush(benchmark::State& state) { BM_ActivityPush(state, Path::Page); }

void sizes(benchmark::internal::Benchmark* b, int iterations, std::int64_t entries) {
  b->ArgNames({"entries", "collapsed"})
      ->Args({entries, 1})
      ->Args({entries, 0})
      ->Iterations(iterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_HostPush)->Apply([](auto* b) { sizes(b, 10, 5000); });
BENCHMARK(BM_PagePush)->Apply([](auto* b) { sizes(b, 10, 5000); });
BENCHMARK(BM_PagePush)->Apply([](auto* b) { sizes(b, 5, 200000); });
BENCHMARK(BM_HostPush)->Apply([](auto* b) { sizes(b, 5, 200000); });

// ---- The page's size.

std::size_t gzip_size(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return 0;
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return result == Z_STREAM_END ? size : 0;
}

struct Size {
  std::size_t js = 0, css = 0, js_gzip = 0, css_gzip = 0;
  std::size_t gzip() const { return js_gzip + css_gzip; }
  void add(std::string_view name, std::string_view bytes) {
    if (name.ends_with(".js")) {
      js += bytes.size();
      js_gzip += gzip_size(bytes);
    } else if (name.ends_with(".css")) {
      css += bytes.size();
      css_gzip += gzip_size(bytes);
    }
  }
};

Size page_size() {
  Size size;
  for (const auto& asset : host::page_assets())
    size.add(asset.path, {reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size()});
  return size;
}

// The kit showcase, built by Vite with the page's configuration from an entry that renders
// it, into a temporary folder. Tailwind takes its classes from the kit and the showcase.
std::optional<Size> showcase_size() {
  const fs::path web = fs::path(PIVANE_SOURCE_DIR) / "web";
  Folder folder;
  fs::create_directory_symlink(web / "node_modules", folder.path / "node_modules");
  std::ofstream(folder.path / "index.html")
      << "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\" /><title>Kit</title>"
         "<script type=\"module\" src=\"./main.tsx\"></script></head>"
         "<body><div id=\"root\"></div></body></html>\n";
  std::ofstream(folder.path / "main.tsx")
      << "import { StrictMode } from \"react\";\n"
         "import { createRoot } from \"react-dom/client\";\n"
         "import { KitShowcase } from \"@/kit-showcase\";\n"
         "import \"./showcase.css\";\n"
         "createRoot(document.getElementById(\"root\")!).render(\n"
         "  <StrictMode><KitShowcase /></StrictMode>,\n"
         ");\n";
  std::ofstream(folder.path / "showcase.css") << fmt::format(
      "@import \"{0}/src/index.css\";\n@source \"{0}/src/components\";\n"
      "@source \"{0}/src/kit-showcase.tsx\";\n",
      web.string());
  const fs::path dist = folder.path / "dist";
  const std::string command = fmt::format(
      "cd '{0}' && node_modules/.bin/vite build '{1}' --config vite.config.ts --outDir '{2}' "
      "--emptyOutDir --logLevel error > '{1}/vite.log' 2>&1",
      web.string(), folder.path.string(), dist.string());
  if (std::system(command.c_str()) != 0) {
    std::ifstream log(folder.path / "vite.log");
    std::cerr << "the kit showcase did not build:\n" << log.rdbuf() << "\n";
    return std::nullopt;
  }
  Size size;
  for (const auto& file : fs::recursive_directory_iterator(dist)) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    size.add(file.path().string(), bytes);
  }
  return size;
}

void print_sizes() {
  const Size page = page_size();
  std::cout << fmt::format("page: JS {} B ({} B gzip), CSS {} B ({} B gzip)\n", page.js,
                           page.js_gzip, page.css, page.css_gzip);
  const auto kit = showcase_size();
  if (!kit) return;
  std::cout << fmt::format("kit showcase: JS {} B ({} B gzip), CSS {} B ({} B gzip)\n", kit->js,
                           kit->js_gzip, kit->css, kit->css_gzip);
  if (kit->gzip() == 0 || kit->js_gzip == 0 || kit->css_gzip == 0) return;
  std::cout << fmt::format(
      "page size against the kit showcase's (gzip JS + CSS): {} / {} = {:.3g}\n", page.gzip(),
      kit->gzip(), static_cast<double>(page.gzip()) / static_cast<double>(kit->gzip()));
  std::cout << fmt::format("  JS alone: {:.3g}, CSS alone: {:.3g}\n",
                           static_cast<double>(page.js_gzip) / static_cast<double>(kit->js_gzip),
                           static_cast<double>(page.css_gzip) / static_cast<double>(kit->css_gzip));
}

// Keeps the counters of each run beside its time, for the ratios of the page's own part.
class Reporter : public bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      for (const auto& [name, counter] : r.counters)
        counters_[r.benchmark_name()][name] = counter.value;
    RatioReporter::ReportRuns(runs);
  }
  std::optional<double> counter(const std::string& run, const std::string& name) const {
    auto found = counters_.find(run);
    if (found == counters_.end() || !found->second.contains(name)) return std::nullopt;
    return found->second.at(name);
  }

 private:
  std::map<std::string, std::map<std::string, double>> counters_;
};

std::string run_name(std::string_view path, int entries, bool collapsed) {
  return fmt::format("{}/entries:{}/collapsed:{}/iterations:{}/manual_time", path, entries,
                     collapsed ? 1 : 0, entries == 5000 ? 10 : 5);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // "what: a / b = r" for a counter of two runs.
  auto counter_ratio = [&](const std::string& what, const std::string& a, const std::string& b,
                           const std::string& counter, const std::string& unit) {
    auto x = reporter.counter(a, counter), y = reporter.counter(b, counter);
    if (x && y)
      std::cout << what << ": " << *x << " " << unit << " / " << *y << " " << unit << " = "
                << *x / *y << "\n";
  };
  for (const bool collapsed : {false, true}) {
    const std::string big = run_name("BM_PagePush", 200000, collapsed);
    const std::string small = run_name("BM_PagePush", 5000, collapsed);
    std::cout << "-- " << (collapsed ? "records shown (a quarter of the entries)" : "entries shown")
              << "\n";
    reporter.budget("200k push handed to the page, to painted rows, against the 1 s goal", big, 1.0,
                    "1 s");
    if (auto page_ms = reporter.counter(big, "page_ms"))
      std::cout << "  of it after the parse (bridge to painted), against 1 s: " << *page_ms / 1000
                << "\n";
    reporter.ratio("200k / 5k push (40x the entries)", big, small);
    counter_ratio("  after the parse", big, small, "page_ms", "ms");
    reporter.ratio("5k push through the host's post against handed to the page",
                   run_name("BM_HostPush", 5000, collapsed), small);
    counter_ratio("scroll to the middle, 200k / 5k", big, small, "scroll_ms", "ms");
    counter_ratio("first search, 200k / 5k", big, small, "search_ms", "ms");
    counter_ratio("JS heap after 200k / after 5k", big, small, "heap_used_MB", "MB");
  }
  print_sizes();
  if (page_held) (void)host::close_webview(*page_held->view);
  page_held.reset();
  benchmark::Shutdown();
  return 0;
}
