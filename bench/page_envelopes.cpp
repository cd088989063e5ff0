// The read of the page's messages, on a mix of the texts the page sends in a session: the
// commands of start-up and the rules page, rule edits, the running-app dialog's icon
// requests, settings and a feedback report with a long message. Against it, nlohmann's
// plain DOM parse of the same texts, which neither checks for keys given twice nor reads
// the id and type; the ratio closes the run.
#include "app/command/page_envelopes.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"

namespace {

using namespace pivane;

std::vector<std::string> page_texts() {
  std::vector<std::string> texts = {
      R"({"type":"ready"})",
      R"({"id":1,"type":"getSettings"})",
      R"({"id":2,"type":"getTerms"})",
      R"({"type":"setSelection","payload":{"kind":"app","id":4}})",
      R"({"type":"toggleSection","payload":{"groupId":2,"section":"category:Local network"}})",
      R"({"type":"toggleFeed","payload":{"groupId":2,"ruleId":7}})",
      R"({"type":"retargetRule","payload":{"groupId":2,"ruleId":7,"luid":"1688849860263936"}})",
      R"({"id":14,"type":"saveRule","payload":{"groupId":3,"editRuleId":null,)"
      R"("addresses":"10.0.0.0/8, 192.168.1.0/24\nfd00::/8, 203.0.113.5-203.0.113.9",)"
      R"("name":"Office network","luid":"1688849860263936","enabled":true}})",
      R"({"id":15,"type":"evaluateRule","payload":{"addresses":"10.0.0.0/8, 192.168.1.0/24",)"
      R"("groupId":3,"editRuleId":1,"editTarget":"1688849860263936"}})",
      R"({"id":16,"type":"validateGroup","payload":{"matchType":"appPath",)"
      R"("path":"C:\\Program Files\\Mozilla Firefox\\firefox.exe","serviceName":"",)"
      R"("packagedApp":"","name":""}})",
      R"({"id":17,"type":"setSettings","payload":{"activityRetentionSecs":600,)"
      R"("activityMaxRecords":5000,"closeToTray":true,"hideSystemRules":false,)"
      R"("startWithWindows":true}})",
      R"({"id":18,"type":"listRunningApps","payload":{"startOver":false}})",
      R"({"type":"setActivityColumns","payload":{"columns":{"appLabel":true,"action":true,)"
      R"("egress":true,"processDescription":false,"folder":false,"packagedAppName":false,)"
      R"("destination":true,"destinationPort":true,"localPort":false,"protocol":true,)"
      R"("ruleLabel":false,"count":true,"seen":true}}})",
  };

  // The add-app dialog asks for the icons of every running app it lists.
  std::string icons = R"({"id":19,"type":"runningAppIcons","payload":{"keys":[)";
  const char* programs[] = {
      "mozilla firefox/firefox.exe",    "google/chrome/application/chrome.exe",
      "microsoft vs code/code.exe",     "steam/steam.exe",
      "wireguard/wireguard.exe",        "7-zip/7zfm.exe",
      "obs-studio/bin/64bit/obs64.exe", "videolan/vlc/vlc.exe"};
  for (int i = 0; i < 40; ++i) {
    if (i) icons += ',';
    if (i % 4 == 3)
      icons += R"("package:Microsoft.WindowsTerminal_8wekyb3d8bbwe")";
    else
      icons += std::string(R"("program:c:/program files/)") + programs[i % 8] + '"';
  }
  icons += "]}}";
  texts.push_back(icons);

  // A feedback report: a long message with line breaks and non-ASCII text.
  std::string message;
  for (int i = 0; i < 12; ++i)
    message +=
        "Firefox keeps using the Wi-Fi adapter after I moved it to the VPN (Büro \\\"WG\\\"); "
        "the activity table shows it as system routed.\\n";
  texts.push_back(R"({"id":20,"type":"sendFeedback","payload":{"topic":"not_working","message":")" +
                  message +
                  R"(","email":"someone@example.com","includeParts":["rules","activity",)"
                  R"("settings","serviceLog"]}})");
  return texts;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = page_texts();
  return all;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const auto& t : texts()) n += static_cast<std::int64_t>(t.size());
  return n;
}

void BM_ReadPageMessages(benchmark::State& state) {
  for (const auto& t : texts())
    if (!command::parse_incoming(t)) return state.SkipWithError("a page text did not read");
  for (auto _ : state) {
    for (const auto& t : texts()) {
      auto message = command::parse_incoming(t);
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.counters["texts"] = static_cast<double>(texts().size());
}

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      auto doc = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
  state.counters["texts"] = static_cast<double>(texts().size());
}

BENCHMARK(BM_ReadPageMessages)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("page message read against nlohmann's DOM parse", "BM_ReadPageMessages/repeats:5",
                 "BM_NlohmannParse/repeats:5");
  benchmark::Shutdown();
  return 0;
}
