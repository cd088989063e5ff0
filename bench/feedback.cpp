// The feedback form's attachment build on the UI thread: 100,000 activity records from the
// last 15 minutes, a 64 KB service log and a 16 KB crash log full of the user's and the
// PC's names and profile paths, and the three state files; it must stay well inside 100 ms.
// Beside it, redaction of the 64 KB log against a plain std::string::find scan of the same
// text for the same names, the floor any search for them pays.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "app/feedback/attachment.hpp"
#include "app/feedback/redact.hpp"
#include "bench/ratio_reporter.hpp"

namespace {

using namespace pivane;

// Builds made-up records, rules, state files and logs that carry the names in kNames, then
// measures the whole attachment build and, separately, the redaction of one log. The fixtures
// depend only on constants and loop indexes, so each run works on the same input. BM_RedactLog and
// BM_FindScan read the same log, which is what makes their ratio meaningful. main runs the
// benchmarks first and then has the reporter look up their results by name.
constexpr std::size_t kRecords = 100'000;
const FileTime kNow = from_civil(CivilTime{2026, 12, 15, 19, 36, 45});
// The same two names are written out in the log, record, rule and state file texts below. Changing
// them only here would leave the redaction with little to find.
const feedback::RedactionNames kNames{"alex", "DESKTOP-7Q2K9LM"};

// Each round adds three lines with the user's name in different surroundings: a backslash path, a
// forward-slash path followed by the name in capitals, and a JSON-escaped path with doubled
// backslashes, followed by the PC name.
std::string log_text(std::size_t bytes) {
  std::string log;
  for (int i = 0; log.size() < bytes; ++i) {
    log += fmt::format(
        "2026-12-15 19:14:08.123 INFO  [{}] rules    opened "
        "C:\\Users\\alex\\AppData\\Local\\Temp\\t{}.tmp\n",
        i, i);
    log += fmt::format(
        "2026-12-15 19:14:08.124 DEBUG [{}] update   setup C:/Users/alex/Downloads/setup{}.exe for "
        "ALEX\n",
        i, i);
    log += fmt::format(
        "2026-12-15 19:14:08.125 TRACE [{}] ipc      {{\"path\":\"C:\\\\Users\\\\alex\\\\x{}\"}} "
        "on DESKTOP-7Q2K9LM\n",
        i, i);
  }
  // The last round overshoots, so the text is cut to the exact size, possibly in the middle of a
  // line.
  log.resize(bytes);
  return log;
}

// Built once and kept, since the library may call a benchmark function several times while it
// settles on an iteration count.
const std::vector<records::ActivityRecord>& recent_records() {
  static const auto records = [] {
    std::vector<records::ActivityRecord> out;
    out.reserve(kRecords);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      records::ActivityRecord r;
      r.key = {.rule_id = i % 40,
               .process = fmt::format(R"(C:\Users\alex\AppData\Local\App{}\app.exe)", i % 50),
               .service = i % 3 ? std::nullopt : std::optional<std::string>("alex-sync"),
               .protocol = i % 2 ? "tcp" : "udp",
               .remote_ip = fmt::format("203.0.{}.{}", (i / 250) % 250, i % 250),
               .remote_port = static_cast<std::uint16_t>(i % 60000),
               .decision = records::Decision::Redirect,
               .via = "192.168.1.20"};
      r.local_interface_guid = "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}";
      // FileTime counts 100 ns ticks, so first_seen lies about 500 seconds back, while the
      // last_seen values all fall within the latest tenth of a second. No record is first seen
      // after it was last seen.
      r.first_seen = kNow - 5'000'000'000 - i;
      r.last_seen = kNow - i * 10;  // most recently seen first
      r.count = i % 100 + 1;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return records;
}

rules::RulesConfig sample_rules() {
  rules::RulesConfig config;
  for (std::uint32_t g = 1; g <= 20; ++g) {
    rules::RuleGroup group{.id = g,
                           .name = fmt::format("alex's app {}", g),
                           .group_match_type = rules::AppPath{
                               fmt::format(R"(C:\Users\alex\AppData\Local\App{}\app.exe)", g)}};
    // Ids run on without overlap: group 1 has rules 5 to 9, group 2 has 10 to 14, and group 20
    // ends at 104.
    for (std::uint32_t r = 0; r < 5; ++r)
      group.rules.push_back(rules::Rule{
          .id = g * 5 + r,
          .name = std::nullopt,
          .action_type =
              rules::DivertAction{std::nullopt, std::nullopt, {rules::AllOtherTraffic{}}}});
    config.rule_groups.push_back(std::move(group));
  }
  return config;
}

feedback::AttachmentSources sample_sources() {
  feedback::AttachmentSources s;
  s.settings =
      R"({"theme":"dark","close_behavior":"minimize_to_tray","hide_system_rules":false,)"
      R"("update_channel":"stable","activity_retention_secs":600,"activity_max_records":5000,)"
      R"("start_with_windows":true})";
  s.app_state =
      R"({"onboarding_complete":true,"welcome_seen":true,"accepted_terms_version":3,)"
      R"("selection":{"kind":"view","view":"activity"},"activity_columns":{"appLabel":true}})";
  std::string interfaces = R"({"version":2,"interfaces":{)";
  // The comma goes before each entry but the first, which keeps the joined text valid JSON.
  for (int i = 0; i < 30; ++i)
    interfaces += fmt::format(
        R"({}"{}":{{"observed_name":"alex VPN {}","custom_name":null,"last_seen_100ns":{}}})",
        i ? "," : "", 1688849877041152 + i, i, kNow);
  interfaces += "}}";
  s.interfaces = interfaces;
  // log_text is deterministic, so the crash log below equals the first 16 KB of this one.
  s.service_log = log_text(65536);
  s.crash_log = log_text(16384);
  return s;
}

void BM_BuildAttachment(benchmark::State& state) {
  const auto& records = recent_records();
  const auto rules = sample_rules();
  const auto sources = sample_sources();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto attachment = feedback::build_feedback_attachment(rules, records, sources, kNames, kNow);
    // Counts the content of the second entry, so the rows_kept counter depends on the order in
    // which the builder lists its entries.
    rows = attachment.entries[1].entry.at("content").size();
    benchmark::DoNotOptimize(attachment);
  }
  state.counters["records"] = static_cast<double>(records.size());
  state.counters["rows_kept"] = static_cast<double>(rows);
  // The process's high-water mark: the records and files plus the builds on top of them.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, hence the single division by 1024.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
// UseRealTime adds "/real_time" to the benchmark's name, and main's lookups include that suffix.
BENCHMARK(BM_BuildAttachment)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& names_log() {
  static const std::string log = log_text(65536);
  return log;
}

void BM_RedactLog(benchmark::State& state) {
  const auto& log = names_log();
  for (auto _ : state) {
    auto redacted = feedback::redact_text(kNames, log);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_RedactLog)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every occurrence of the two names and the profile marker, found and counted, nothing else.
void BM_FindScan(benchmark::State& state) {
  const auto& log = names_log();
  const std::string_view needles[] = {":\\Users\\", *kNames.pc_name, *kNames.user_name};
  // Matching is byte for byte. One full round of log_text gives five hits: the marker once, the PC
  // name once and the lower-case user name three times. Each search resumes past the last hit, so
  // hits of one needle never overlap.
  for (auto _ : state) {
    std::size_t found = 0;
    for (auto needle : needles)
      for (auto at = log.find(needle); at != std::string::npos;
           at = log.find(needle, at + needle.size()))
        ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_FindScan)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The limit is given in seconds: 0.1 is the 100 ms of the label.
  reporter.budget("attachment build, 100k records and 64 KB logs, against the 100 ms goal",
                  "BM_BuildAttachment/real_time", 0.1, "100 ms");
  reporter.ratio("redaction of a 64 KB log against a find scan for the same names",
                 "BM_RedactLog/real_time", "BM_FindScan/real_time");
  benchmark::Shutdown();
  return 0;
}
