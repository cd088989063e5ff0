// The app's read of one activity line of a full store (200,000 entries, the most the
// service keeps), as the service's own writer makes it. Against it, nlohmann's plain DOM
// parse of the same bytes, which keeps neither the widths nor the duplicates the reader
// checks; the ratio closes the run. Each also reports the peak of heap bytes it held during
// one read, per entry, from a counting hook on the global allocator. A third run adds what
// the app does next with the line: the feed takes it and the view compares it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "app/core/activity.hpp"
#include "app/core/pipe_lines.hpp"
#include "bench/full_activity.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/pipe_records.hpp"

namespace {

// Counted only while a measurement runs, so the timed reads pay nothing for the hook.
std::atomic<bool> g_counting{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    const long long live = g_live += static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}

void counted_free(void* p) {
  if (!p) return;
  if (g_counting.load(std::memory_order_relaxed))
    g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace pivane;
using namespace pivane::records;

constexpr std::size_t kEntries = bench::kFullEntries;

const std::string& full_line() {
  static const std::string line = activity_snapshot_json(bench::full_activity());
  return line;
}

// The most heap the read held at once, per entry.
template <class Read>
double peak_bytes_per_entry(Read read) {
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  read();
  g_counting = false;
  return static_cast<double>(g_peak.load()) / static_cast<double>(kEntries);
}

void set_counters(benchmark::State& state, double peak) {
  state.counters["entries"] = static_cast<double>(kEntries);
  state.counters["line_B_per_entry"] = static_cast<double>(full_line().size()) / kEntries;
  state.counters["peak_B_per_entry"] = peak;
}

void BM_ReadActivityLine(benchmark::State& state) {
  const std::string& line = full_line();
  auto check = core::deserialize_activity_snapshot(line);
  if (!check || check->entries.size() != kEntries)
    return state.SkipWithError("the line did not read");
  check = {};
  for (auto _ : state) {
    auto read = core::deserialize_activity_snapshot(line);
    benchmark::DoNotOptimize(read);
  }
  set_counters(state, peak_bytes_per_entry([&] {
                 auto read = core::deserialize_activity_snapshot(line);
                 benchmark::DoNotOptimize(read);
               }));
}

void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& line = full_line();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(doc);
  }
  set_counters(state, peak_bytes_per_entry([&] {
                 auto doc = nlohmann::json::parse(line);
                 benchmark::DoNotOptimize(doc);
               }));
}

// What the app does with each line: read it, make it the feed's latest, and bring the view
// up to date. The view already holds an equal snapshot, so the take compares every field
// of every element, its costliest case.
void BM_ReadAndTakeChangedActivity(benchmark::State& state) {
  const std::string& line = full_line();
  core::ActivityFeed feed;
  auto first = core::deserialize_activity_snapshot(line);
  if (!first) return state.SkipWithError("the line did not read");
  feed.set_latest(std::move(*first));
  if (!feed.take_changed_activity()) return state.SkipWithError("the first take saw no change");
  for (auto _ : state) {
    auto read = core::deserialize_activity_snapshot(line);
    feed.set_latest(std::move(*read));
    auto changed = feed.take_changed_activity();
    if (changed) return state.SkipWithError("an equal snapshot counted as a change");
  }
  set_counters(state, peak_bytes_per_entry([&] {
                 auto read = core::deserialize_activity_snapshot(line);
                 feed.set_latest(std::move(*read));
                 benchmark::DoNotOptimize(feed.take_changed_activity());
               }));
}

BENCHMARK(BM_ReadActivityLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndTakeChangedActivity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("activity line read against nlohmann's DOM parse", "BM_ReadActivityLine",
                 "BM_NlohmannDomParse");
  reporter.ratio("activity line read and taken into the view against nlohmann's DOM parse",
                 "BM_ReadAndTakeChangedActivity", "BM_NlohmannDomParse");
  benchmark::Shutdown();
  return 0;
}
