// Every request type of the page's command table through dispatch_page_message on the sample
// PC, 10,000 times each, with each call timed alone: the median and the 99th percentile per
// type, since one slow message holds up the UI thread however fast the others are. The
// requests that read the disk or enumerate services and processes are expected to be the
// slow ones; the rest should stay well under 5 ms at the 99th percentile.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/command/dispatcher.hpp"
#include "app/updates/download_state.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/sample_controller.hpp"
#include "common/rules/edits.hpp"
#include "platform/curl/curl_https.hpp"
#include "platform/sim/sim_platform.hpp"

namespace {

using namespace pivane;
namespace fs = std::filesystem;

// Builds one JSON request text per type and times each pass through the dispatcher by hand, beside
// the benchmark library's own timing. main registers a benchmark for each request, dispatch files
// its times under the type in samples(), and main turns them into percentiles once the run is
// over. All types share the one Machine and by default run in list order, so a request meets
// whatever state the earlier ones left in it.
constexpr int kCalls = 10'000;
constexpr double kBudgetMs = 5.0;

// One sample PC for all runs, with a started-looking controller: the captured network and a
// group the rule requests name.
struct Machine : bench::SampleController {
  // If the capture fails, the known network stays as the base class left it, and first_luid falls
  // back to "1" when that holds no interface.
  Machine() : SampleController(std::string(platform::sim::kAppImage)) {
    if (auto captured = core::capture_network_state(app.ports)) {
      app.known_network->network = captured->first;
      app.known_network->mirror = captured->second;
    }
    auto config = rules::bootstrap_rules_config();
    // Id 1 is the groupId that saveRule and evaluateRule send, so the three must change together.
    config.rule_groups.insert(
        config.rule_groups.begin(),
        rules::RuleGroup{
            .id = 1, .name = "Tools", .group_match_type = rules::AppPath{R"(C:\Tools\tool.exe)"}});
    app.rules_config->config = std::move(config);
    app.service_monitor = std::make_shared<core::ServiceMonitor>(core::ServiceSteps{}, nullptr);
  }
  std::string first_luid() {
    const auto& n = app.known_network->network;
    return n && !n->interfaces.empty() ? std::to_string(n->interfaces.front().adapter.luid) : "1";
  }

  // Members are initialised in the order they are declared: https and downloads have to stand
  // before updates, which names them, and updates before services.
  platform::curl::CurlHttpsClient https;
  updates::DownloadState downloads{*p.steady_clock};
  updates::UpdateContext updates{
      .https = https,
      .files = *p.files,
      .env = *p.environment,
      .clock = *p.clock,
      .steady_clock = *p.steady_clock,
      .versions = *p.versions,
      .program_path = std::string(platform::sim::kAppImage),
      .endpoints = {.download_host = std::string(endpoints::kDefaultDownloadHost),
                    .website_host = std::string(endpoints::kDefaultWebsiteHost)},
      .downloads = downloads};
  command::PageServices services{app, updates, *p.os_version};
};

// Built on the first call. main makes that call for the LUID before any benchmark runs, so the
// set-up is in no measured time.
Machine& machine() {
  static Machine m;
  return m;
}

// Map nodes don't move, so the reference dispatch holds to one type's vector stays good when other
// types are added. The map's order also makes the report alphabetical.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

void dispatch(benchmark::State& state, const std::string& type, const std::string& text) {
  Machine& m = machine();
  auto& times = samples()[type];
  // A repeated run of the same type starts afresh, so the report covers the last repetition only.
  // Reserving up front keeps reallocation out of the loop that the library times.
  times.clear();
  times.reserve(kCalls);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto effect = command::dispatch_page_message(m.services, text);
    // The second clock reading is taken before push_back stores anything, and effect is still
    // alive then, so neither the storing nor its destruction counts towards the call.
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    benchmark::DoNotOptimize(effect);
  }
}

// Takes a copy because it sorts; the stored samples keep their call order.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest index. With 10,000 samples, 0.99 gives 9899.01 + 0.5, so index 9899, and
  // 0.5 gives index 5000.
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string luid = machine().first_luid();
  const std::vector<std::pair<std::string, std::string>> requests{
      {"getSettings", ""},
      {"setSettings",
       R"({"activityRetentionSecs":120,"activityMaxRecords":500,"closeToTray":true,"hideSystemRules":false,"startWithWindows":false})"},
      {"getTerms", ""},
      {"getHelp", ""},
      {"openHelpLink", R"({"link":"docs"})"},
      {"getFeedbackBadge", ""},
      {"getFeedbackForm", ""},
      {"sendFeedback",
       R"({"topic":"idea","message":"More themes","email":"","includeParts":["rules","settings"]})"},
      {"answerStartWithWindowsOffer", R"({"accept":false})"},
      {"enablePivane", R"({"startWithWindows":true})"},
      {"addGroup", R"({"matchType":"service","serviceName":"NoSuchService","name":"x"})"},
      {"saveRule",
       R"({"groupId":1,"addresses":"8.8.8.8","name":"","luid":")" + luid + R"(","enabled":true})"},
      {"validateGroup", R"({"matchType":"appPath","path":"C:\\Tools\\other.exe"})"},
      {"deriveName", R"({"path":"C:\\Tools\\tool.exe"})"},
      {"evaluateRule", R"({"addresses":"8.8.8.8, 10.0.0.0/8","groupId":1})"},
      {"listServices", ""},
      {"listRunningApps", R"({"startOver":true})"},
      {"runningAppIcons", R"({"keys":["program:C:\\a.exe","package:A_b"]})"},
      {"listPackagedApps", R"({"seeded":"A_b"})"},
      {"pickExecutable", ""},
      {"pickFolder", ""},
      {"checkForUpdates", ""},
      {"setUpdateChannel", R"({"channel":"beta"})"},
      {"downloadUpdate", ""},
      {"installUpdate", ""},
  };
  for (const auto& [type, payload] : requests) {
    // The payload is pasted in as raw JSON, so it must already be valid, and an empty one leaves
    // the key out: getTerms becomes {"id":1,"type":"getTerms"}.
    std::string text = R"({"id":1,"type":")" + type + '"';
    if (!payload.empty()) text += R"(,"payload":)" + payload;
    text += '}';
    // The lambda copies type and text because it runs only after this loop has ended. The fixed
    // iteration count gives each percentile the same number of samples.
    benchmark::RegisterBenchmark(("BM_Dispatch/" + type).c_str(),
                                 [type, text](benchmark::State& s) { dispatch(s, type, text); })
        ->Iterations(kCalls)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "\nper call, " << kCalls << " calls each (ms):\n";
  for (const auto& [type, times] : samples()) {
    // A 99th percentile of exactly 5.0 is marked as well. The mark's text spells out the limit, so
    // it has to change along with kBudgetMs.
    const double p99 = percentile(times, 0.99);
    std::cout << "  " << type << ": median " << percentile(times, 0.5) << ", p99 " << p99
              << (p99 < kBudgetMs ? "" : "  (over 5 ms)") << "\n";
  }
  benchmark::Shutdown();
  return 0;
}
