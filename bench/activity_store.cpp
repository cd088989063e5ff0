// The activity store at the entry cap's top (200,000 sightings): how fast flow events go in
// (against counting the same events' key bytes in a hash map), what each element costs in memory,
// and what a snapshot for the activity pipe costs cold (every text to make) and warm (one element
// changed), against serialising the whole snapshot afresh.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_root.hpp"
#include "service/activity/ingest.hpp"
#include "service/ipc/pipe_records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pivane;
using namespace pivane::service;
using namespace pivane::service::activity;

constexpr std::uint64_t kEntryCap = 200'000;
constexpr std::size_t kEvents = 1'000'000;
constexpr std::uint32_t kRules = 40;

struct Machine {
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    fs::create_directories(folder / "drive_c");
    root.emplace(platform::sim::SimRoot::open(folder).value());
    files.emplace(*root);
  }
  ~Machine() { fs::remove_all(folder); }
  fs::path folder;
  std::optional<platform::sim::SimRoot> root;
  std::optional<platform::sim::SimFiles> files;
};

Machine& machine() {
  static Machine m;
  return m;
}

using bytes::store_le;

// Redirected flows of a few programs to many remote addresses, on two interfaces: the given
// number of distinct keys under each rule (above 200, every new key evicts a record).
std::vector<std::array<std::uint8_t, kFlowEventSize>> flow_kinds(std::size_t keys_per_rule) {
  std::vector<std::array<std::uint8_t, kFlowEventSize>> kinds(kRules * keys_per_rule);
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    auto& p = kinds[k];
    store_le<std::uint64_t>(p, 8, 1 + k % 2);                                    // interface
    store_le<std::uint32_t>(p, 16, 1 + static_cast<std::uint32_t>(k % kRules));  // rule
    p[20] = 203, p[21] = 0, p[22] = static_cast<std::uint8_t>(k >> 8),
    p[23] = static_cast<std::uint8_t>(k);
    p[52] = 10, p[53] = 8, p[54] = 0, p[55] = 2;  // redirect source
    store_le<std::uint16_t>(p, 68, static_cast<std::uint16_t>(49152 + k % 16000));
    store_le<std::uint16_t>(p, 70, 443);
    p[72] = 6;
    p[73] = 1;  // redirect
    p[74] = 2;
    const std::string path =
        "\\Device\\HarddiskVolume3\\Program Files\\App" + std::to_string(k % 13) + "\\Program.exe";
    store_le<std::uint16_t>(p, 76, static_cast<std::uint16_t>(path.size()));
    std::copy(path.begin(), path.end(), p.begin() + 78);
  }
  return kinds;
}

using Kinds = std::vector<std::array<std::uint8_t, kFlowEventSize>>;
const Kinds& kinds(std::size_t keys_per_rule = 150) {
  static std::map<std::size_t, Kinds> made;
  auto [it, added] = made.try_emplace(keys_per_rule);
  if (added) it->second = flow_kinds(keys_per_rule);
  return it->second;
}

std::vector<rules::RuleGroup> all_rules() {
  rules::RuleGroup g;
  for (std::uint32_t id = 1; id <= kRules; ++id) g.rules.push_back(rules::Rule{.id = id});
  return {g};
}

struct Store {
  Store() {
    activity.apply_activity_limits(86400, kEntryCap);
    activity.update_activity_rule_groups(all_rules());
    network::NetworkSnapshot net;
    for (std::uint64_t luid = 1; luid <= 2; ++luid) {
      auto& i = net.interfaces.emplace_back();
      i.adapter.luid = luid;
      i.adapter.guid = "{6B29FC40-CA47-1067-B31D-00DD01066" + std::to_string(luid) + "DA}";
    }
    activity.publish_interfaces_to_activity(net);
  }
  void ingest(std::size_t events, std::size_t keys_per_rule = 150) {
    const Kinds& from = kinds(keys_per_rule);
    auto p = from[0];
    for (std::size_t n = 0; n < events; ++n) {
      p = from[n % from.size()];
      store_le<std::uint64_t>(p, 0, at++);
      sink.flow(FlowPayload(p));
    }
  }
  Activity activity;
  ActivityEventSink sink{activity, *machine().files};
  FileTime at = 134'000'000'000'000'000ULL;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

std::size_t elements(Activity& a) {
  std::size_t n = 0;
  a.with_store([&](ActivityStore& s) { n = s.entry_count() + s.record_count(); });
  return n;
}

void BM_IngestFlowEvents(benchmark::State& state) {
  std::size_t held = 0, with_texts = 0, count = 0, text = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t before = heap_in_use();
    auto store = std::make_unique<Store>();
    state.ResumeTiming();
    store->ingest(kEvents, static_cast<std::size_t>(state.range(0)));
    state.PauseTiming();
    count = elements(store->activity);
    held = heap_in_use() - before;
    {
      const auto view = store->activity.take_activity_snapshot();
      text = 0;
      for (const auto& t : view->records) text += t->size();
      for (const auto& t : view->entries) text += t->size();
    }
    with_texts = heap_in_use() - before;
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  state.counters["elements"] = static_cast<double>(count);
  state.counters["bytes_per_element"] = static_cast<double>(held) / count;
  state.counters["bytes_per_element_with_text"] = static_cast<double>(with_texts) / count;
  state.counters["text_chars_per_element"] = static_cast<double>(text) / count;
}

// The ratio's baseline, in the same run: the same events counted by their key bytes (rule,
// addresses, ports, protocol, decision, family, path) in a hash map, nothing else.
void BM_IngestBaselineKeyCount(benchmark::State& state) {
  const Kinds& from = kinds(static_cast<std::size_t>(state.range(0)));
  std::size_t distinct = 0;
  for (auto _ : state) {
    std::unordered_map<std::string, std::uint32_t> counts;
    auto p = from[0];
    FileTime at = 0;
    for (std::size_t n = 0; n < kEvents; ++n) {
      p = from[n % from.size()];
      store_le<std::uint64_t>(p, 0, at++);
      const std::size_t path_len = bytes::load_le<std::uint16_t>(p, 76);
      ++counts[std::string(reinterpret_cast<const char*>(p.data()) + 16, 62 + path_len)];
    }
    distinct = counts.size();
    benchmark::DoNotOptimize(counts);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  state.counters["keys"] = static_cast<double>(distinct);
}

// Every text to make: the first snapshot of a full store.
void BM_SnapshotCold(benchmark::State& state) {
  std::size_t line = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    store->ingest(kEntryCap);
    state.ResumeTiming();
    auto view = store->activity.take_activity_snapshot();
    std::string out;
    ipc::append_activity_view(out, *view);
    line = out.size();
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    view.reset();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["line_bytes"] = static_cast<double>(line);
}

Store& warm_store() {
  static Store* s = [] {
    auto* store = new Store;
    store->ingest(kEntryCap);
    store->activity.take_activity_snapshot();
    return store;
  }();
  return *s;
}

// One new sighting since the last snapshot: one entry and one record to serialise, the rest
// shared. range(0): 0 the view only; 1 also the line the pipe sends, in a new buffer; 2 the
// line in a buffer kept from the last one.
void BM_SnapshotWarm(benchmark::State& state) {
  Store& store = warm_store();
  std::string kept;
  for (auto _ : state) {
    store.ingest(1);
    auto view = store.activity.take_activity_snapshot();
    if (state.range(0) == 1) {
      std::string out;
      ipc::append_activity_view(out, *view);
      benchmark::DoNotOptimize(out.data());
    } else if (state.range(0) == 2) {
      kept.clear();
      ipc::append_activity_view(kept, *view);
      benchmark::DoNotOptimize(kept.data());
    }
    benchmark::DoNotOptimize(view);
  }
}

// What the store lock covers of a warm snapshot: the copy of the time and text of each element.
void BM_SnapshotWarmUnderLock(benchmark::State& state) {
  Store& store = warm_store();
  ActivityStore::Draft draft;
  for (auto _ : state) {
    state.PauseTiming();
    store.ingest(1);
    for (auto& item : draft.records) item.text.reset();
    for (auto& item : draft.entries) item.text.reset();
    state.ResumeTiming();
    store.activity.with_store([&](ActivityStore& s) { s.draft_view(draft); });
  }
}

// The naive way, for the ratio: a deep copy of everything, all serialised afresh.
void BM_SnapshotAfresh(benchmark::State& state) {
  Store& store = warm_store();
  for (auto _ : state) {
    store.ingest(1);
    ActivitySnapshot snap;
    store.activity.with_store([&](ActivityStore& s) { snap = s.snapshot_activity(); });
    benchmark::DoNotOptimize(ipc::activity_snapshot_json(snap));
  }
}

BENCHMARK(BM_IngestFlowEvents)->Arg(150)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_IngestBaselineKeyCount)
    ->Arg(150)
    ->Arg(250)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_SnapshotCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SnapshotWarm)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotWarmUnderLock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotAfresh)->Unit(benchmark::kMillisecond);

}  // namespace
