// Mapping a Windows path to its file costs one directory scan per component that is not
// spelled as on disk; compare an exact spelling with a case-folded one at growing depths.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sim/sim_root.hpp"

namespace {

namespace fs = std::filesystem;

struct Root {
  Root() {
    std::string pattern = (fs::temp_directory_path() / "pivane-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    fs::path dir = folder / "drive_c";
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 40; ++j) fs::create_directories(dir / ("Sibling" + std::to_string(j)));
      dir /= "Level" + std::to_string(i);
    }
    fs::create_directories(dir);
    std::ofstream(dir / "file.json") << "{}";
    root.emplace(pivane::platform::sim::SimRoot::open(folder).value());
  }
  ~Root() { fs::remove_all(folder); }
  fs::path folder;
  std::optional<pivane::platform::sim::SimRoot> root;
};

std::string path_at_depth(int depth, bool upper) {
  std::string p = "C:";
  for (int i = 0; i < depth; ++i)
    p += upper ? "\\LEVEL" + std::to_string(i) : "\\Level" + std::to_string(i);
  return p + "\\file.json";
}

void BM_MapExactSpelling(benchmark::State& state) {
  static Root r;
  std::string path = path_at_depth(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(r.root->map(path));
}
void BM_MapOtherCase(benchmark::State& state) {
  static Root r;
  std::string path = path_at_depth(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(r.root->map(path));
}

BENCHMARK(BM_MapExactSpelling)->Arg(2)->Arg(8);
BENCHMARK(BM_MapOtherCase)->Arg(2)->Arg(8);

}  // namespace
