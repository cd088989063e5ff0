// The rules and activity views as every push builds and writes them: 1,000 rules in 100
// groups, and an activity snapshot of 5,000, 50,000 or 200,000 entries (with a record for
// every four entries). The rules build holds the rules lock and the KnownNetwork lock
// throughout, the activity build only while it copies its inputs; the write comes after both
// are released. Then the activity push text as its writer writes it (row by row, over the text
// of the push before), one WM_APP+4's work (both push texts), and the UI thread's share of it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "app/command/page_envelopes.hpp"
#include "app/core/app.hpp"
#include "app/core/exe_metadata.hpp"
#include "app/core/packaged_apps.hpp"
#include "app/core/running_apps/folder_offer.hpp"
#include "app/core/running_apps/icons.hpp"
#include "app/core/view_model/activity_view.hpp"
#include "app/core/view_model/rules_view.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/sample_controller.hpp"
#include "common/rules/edits.hpp"
#include "platform/sim/provision.hpp"
#include "platform/sim/sim_platform.hpp"

namespace {

using namespace pivane;
using namespace pivane::core;
namespace fs = std::filesystem;

constexpr int kGroups = 100;
constexpr int kRulesPerGroup = 10;
constexpr int kInterfaces = 4;

std::uint64_t luid_of(int i) {
  return (std::uint64_t{6} << 48) | static_cast<std::uint64_t>(i + 1) << 24;
}
std::string guid_of(int i) {
  return "{00000000-0000-4000-8000-" + std::to_string(100000000000 + i) + "}";
}
std::string app_path(int g) { return "C:\\Apps\\App " + std::to_string(g) + "\\app.exe"; }

network::NetworkSnapshot bench_network() {
  network::NetworkSnapshot s;
  for (int i = 0; i < kInterfaces; ++i) {
    network::InterfaceInfo info;
    info.adapter = {
        .luid = luid_of(i),
        .guid = guid_of(i),
        .name = i == 0 ? "Ethernet" : "Tunnel " + std::to_string(i),
        .is_enabled = true,
        .adapter_type = i == 0 ? network::AdapterType::Ethernet : network::AdapterType::Virtual};
    info.adapter.ipv4_addresses = {
        rules::Ipv4Addr{0x0A000002u | static_cast<std::uint32_t>(i) << 16}};
    info.routes_v4.push_back({{0}, 0});
    info.covers_default_v4 = true;
    s.interfaces.push_back(std::move(info));
  }
  s.gateway_v4_luid = luid_of(0);
  return s;
}

rules::RulesConfig bench_rules(const network::NetworkSnapshot& net) {
  std::mt19937_64 rng(21);
  rules::RulesConfig config;
  std::uint32_t rule_id = 1;
  for (int g = 0; g < kGroups; ++g) {
    rules::RuleGroup group{.id = static_cast<std::uint32_t>(g + 1),
                           .group_match_type = rules::AppPath{app_path(g)}};
    for (int r = 0; r < kRulesPerGroup; ++r) {
      const auto& target = net.interfaces[rng() % kInterfaces].adapter;
      std::vector<rules::RuleMatchType> matches;
      if (r == kRulesPerGroup - 1)
        matches.push_back(rules::AllOtherTraffic{});
      else
        matches.push_back(rules::RemoteIpv4Subnet{
            {{0xC0000000u | static_cast<std::uint32_t>(rng() & 0xFFFF00)}, 24}});
      group.rules.push_back({.id = rule_id++,
                             .action_type = rules::make_divert_action(
                                 network::adapter_identity_of(target), matches)});
    }
    config.rule_groups.push_back(std::move(group));
  }
  config.rule_groups.push_back(rules::bootstrap_rules_config().rule_groups[0]);
  return config;
}

records::ActivitySnapshot bench_activity(std::size_t entries, FileTime now) {
  std::mt19937_64 rng(22);
  constexpr records::Decision kDecisions[] = {
      records::Decision::Redirect, records::Decision::SystemRouted, records::Decision::OnTarget,
      records::Decision::Block};
  records::ActivitySnapshot s;
  auto key = [&](std::size_t i) {
    const int g = static_cast<int>(i % kGroups);
    records::RecordKey k;
    k.rule_id = static_cast<std::uint32_t>(g * kRulesPerGroup + 1 + rng() % kRulesPerGroup);
    k.process = app_path(g);
    k.protocol = i % 3 ? "TCP" : "UDP";
    k.remote_ip = "192.0." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
    k.remote_port = static_cast<std::uint16_t>(443 + i % 7);
    k.decision = kDecisions[i % 4];
    k.via = "10.0." + std::to_string(rng() % kInterfaces) + ".2";
    return k;
  };
  for (std::size_t i = 0; i < entries / 4; ++i) {
    records::ActivityRecord r;
    r.key = key(i);
    r.count = static_cast<std::uint32_t>(1 + i % 9);
    r.last_seen = now - i * 10'000'000;
    r.local_port = static_cast<std::uint16_t>(50000 + i % 10000);
    s.records.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < entries; ++i) {
    records::ActivityEntry e;
    e.key = key(i);
    e.at = now - i * 1'000'000;
    e.local_port = static_cast<std::uint16_t>(50000 + i % 10000);
    s.entries.push_back(std::move(e));
  }
  return s;
}

// One sample PC for all runs, with a controller filled with the large inputs.
struct Views : pivane::bench::SampleController {
  Views() {
    app.known_network->network = bench_network();
    app.known_network->mirror = network::ResolvedMirror{.default_target_v4 = luid_of(0)};
    app.rules_config->config = bench_rules(*app.known_network->network);
    app.service_monitor = std::make_shared<ServiceMonitor>(ServiceSteps{}, nullptr);
  }
  void show(std::size_t entries) {
    app.activity_feed->set_latest(bench_activity(entries, p.clock->now()));
    (void)app.activity_feed->take_changed_activity();
  }
};

Views& views() {
  static Views v;
  return v;
}

template <class Build, class Write>
void run(benchmark::State& state, Build build, Write write) {
  Views& v = views();
  v.show(static_cast<std::size_t>(state.range(0)));
  std::string out;
  double locked = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto view = build(v.app);
    locked +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out.clear();
    write(out, view);
    benchmark::DoNotOptimize(out);
  }
  state.counters["output_bytes"] = static_cast<double>(out.size());
  state.counters["locks_held_ms"] = locked / static_cast<double>(state.iterations());
}

void BM_RulesView(benchmark::State& state) { run(state, build_rules_view, append_rules_page_view); }
void BM_ActivityView(benchmark::State& state) {
  run(state, build_activity_view, append_activity_page_view);
}

// The activity channel's whole push text, as the writer writes it: over `text`, the one it
// wrote before, which came back from the page outbox.
void rewrite_activity_push(std::string& text, const AppController& app) {
  command::rewrite_push_text(text, command::kActivityChannel, [&](std::string& out) {
    append_activity_page(out, gather_activity_inputs(app), app.facts);
  });
}

// Pages first touched so far: on the sim's machine each costs tens of microseconds.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The activity push text as the writer writes it, after a first push.
void BM_ActivityPush(benchmark::State& state) {
  Views& v = views();
  v.show(static_cast<std::size_t>(state.range(0)));
  std::string text;
  rewrite_activity_push(text, v.app);
  const long faults = minor_faults();
  for (auto _ : state) {
    rewrite_activity_push(text, v.app);
    benchmark::DoNotOptimize(text);
  }
  state.counters["output_bytes"] = static_cast<double>(text.size());
  state.counters["page_faults"] =
      static_cast<double>(minor_faults() - faults) / static_cast<double>(state.iterations());
}

// All the work of one WM_APP+4, on the UI thread and the writer's: both views built and their
// push texts written.
void BM_Refresh(benchmark::State& state) {
  Views& v = views();
  v.show(static_cast<std::size_t>(state.range(0)));
  std::string activity;
  rewrite_activity_push(activity, v.app);
  for (auto _ : state) {
    std::string rules = command::build_push_text(command::kRulesChannel, build_rules_view(v.app));
    rewrite_activity_push(activity, v.app);
    benchmark::DoNotOptimize(rules);
    benchmark::DoNotOptimize(activity);
  }
}

// The UI thread's share of one WM_APP+4, as the window's refresh does it: a new snapshot taken
// into view (the one it replaces let go), the rules view built and its push text written, the
// activity inputs gathered for the writer. The posts are left out. Each run takes a snapshot
// that differs from the one in view in its newest record and entry, as a new line does.
void BM_UiRefresh(benchmark::State& state) {
  Views& v = views();
  v.show(static_cast<std::size_t>(state.range(0)));
  const records::ActivitySnapshot shown = *v.app.activity_feed->in_view();
  FileTime newer = 0;
  for (auto _ : state) {
    state.PauseTiming();
    records::ActivitySnapshot next = shown;
    ++newer;
    if (!next.records.empty()) next.records.front().last_seen += newer;
    if (!next.entries.empty()) next.entries.front().at += newer;
    v.app.activity_feed->set_latest(std::move(next));
    state.ResumeTiming();

    (void)v.app.activity_feed->take_changed_activity();
    std::string rules = command::build_push_text(command::kRulesChannel, build_rules_view(v.app));
    ActivityInputs inputs = gather_activity_inputs(v.app);
    benchmark::DoNotOptimize(rules);

    // The writer lets go of its inputs on its own thread.
    state.PauseTiming();
    inputs = {};
    state.ResumeTiming();
  }
}

BENCHMARK(BM_RulesView)->Arg(5000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActivityView)->Arg(5000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActivityPush)->Arg(5000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh)->Arg(5000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UiRefresh)->Arg(5000)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("rules view, 200k entries / 5k (40x the entries)", "BM_RulesView/200000",
                 "BM_RulesView/5000");
  reporter.ratio("activity view, 200k entries / 5k (40x the entries)", "BM_ActivityView/200000",
                 "BM_ActivityView/5000");
  reporter.ratio("activity push text, 200k entries / 5k (40x the entries)",
                 "BM_ActivityPush/200000", "BM_ActivityPush/5000");
  reporter.ratio("activity push text, 50k entries / 5k (10x the entries)", "BM_ActivityPush/50000",
                 "BM_ActivityPush/5000");
  reporter.budget("one WM_APP+4 on both threads at 5k entries against 20 ms", "BM_Refresh/5000",
                  0.020, "20 ms");
  reporter.budget("one WM_APP+4 on both threads at 50k entries against 100 ms", "BM_Refresh/50000",
                  0.100, "100 ms");
  reporter.budget("one WM_APP+4 on both threads at 200k entries against 100 ms",
                  "BM_Refresh/200000", 0.100, "100 ms");
  reporter.budget("the UI thread's share of one WM_APP+4 at 5k entries against 20 ms",
                  "BM_UiRefresh/5000", 0.020, "20 ms");
  reporter.budget("the UI thread's share of one WM_APP+4 at 50k entries against 100 ms",
                  "BM_UiRefresh/50000", 0.100, "100 ms");
  reporter.budget("the UI thread's share of one WM_APP+4 at 200k entries against 100 ms",
                  "BM_UiRefresh/200000", 0.100, "100 ms");
  benchmark::Shutdown();
  return 0;
}
