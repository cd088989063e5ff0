// The add-app dialog's work on a busy PC: a running-app poll with 300 processes, 250 services
// and 100 windows, with cold and with warm caches, what the caches hold after 1,000 polls
// while programs come and go, and one validation of a typed folder against 200 groups.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/core/dialogs.hpp"
#include "app/core/running_apps/this_pc.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/json.hpp"
#include "platform/sim/provision.hpp"
#include "platform/sim/sim_platform.hpp"

namespace {

using namespace pivane;
using json::Json;

// Generates a PC as JSON, turns it into a simulated platform and runs the app's dialog code on it.
// BusyPc owns the folder, the root and the platform, and Facts holds the objects built on that
// platform. A poll takes both, along with the remembered apps and the packaged-app cache, and how
// long the caller keeps these decides whether it is cold or warm. Validation uses the same kind of
// PC with its own caches and a generated rule set. main prints the ratio and budgets after all
// benches have run, since they read the recorded times.
constexpr int kProcesses = 300;
constexpr int kServices = 250;
// The first 100 process slots get one window each, so this must not exceed kProcesses if the count
// is to hold.
constexpr int kWindows = 100;
constexpr int kGroups = 200;
// With 200 groups this makes 5,000 rules.
constexpr int kRulesPerGroup = 25;

// Forty vendor folders are shared by all programs, while the app folder and file name carry the
// full number. For 87 the path is C:\Program Files\Vendor7\App87\app87.exe.
std::string program_of(int i) {
  return "C:\\Program Files\\Vendor" + std::to_string(i % 40) + "\\App" + std::to_string(i) +
         "\\app" + std::to_string(i) + ".exe";
}

// The process of slot `slot` in generation `generation`: each generation replaces a tenth of
// the programs with new ones, as updates and short-lived tools do.
Json process_of(int slot, int generation) {
  // In generation 3, slot 13 runs program 3013 while slot 14 keeps 14; in generation 4, slot 13 is
  // back to 13 and slot 14 runs 4014. The step of 1000 exceeds the slot count, so numbers from
  // different generations never meet. Generation 0 adds nothing.
  const int program = slot % 10 == generation % 10 ? slot + 1000 * generation : slot;
  // Pid and creation time do not depend on the generation, so a replaced program differs from its
  // predecessor in its image path alone.
  Json p = {{"pid", 4300000 + slot},
            {"parent_pid", 4204312},
            {"session_id", 1},
            {"image_path", program_of(program)},
            {"created", "2026-12-15T08:10:00Z"}};
  if (slot < kWindows)
    p["windows"] = Json::array({{{"hwnd", 930000 + slot}, {"class", "App"}, {"title", "App"}}});
  return p;
}

// Only the processes depend on the generation; environment, services and files come out the same
// each time.
Json machine(int generation) {
  Json m = {{"windows_version", {{"build", 26100}}},
            {"environment",
             {{"SystemRoot", "C:\\Windows"},
              {"ProgramFiles", "C:\\Program Files"},
              {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
              {"ProgramData", "C:\\ProgramData"},
              {"LOCALAPPDATA", "C:\\Users\\alex\\AppData\\Local"},
              {"APPDATA", "C:\\Users\\alex\\AppData\\Roaming"},
              {"USERPROFILE", "C:\\Users\\alex"}}}};
  m["processes"] = Json::array();
  // This pid is the parent_pid that process_of writes, so the generated processes are children of
  // explorer.exe. It comes on top of the 300 slots.
  m["processes"].push_back({{"pid", 4204312},
                            {"parent_pid", 4204268},
                            {"session_id", 1},
                            {"image_path", "C:\\Windows\\explorer.exe"},
                            {"created", "2026-12-15T08:00:00Z"}});
  for (int slot = 0; slot < kProcesses; ++slot)
    m["processes"].push_back(process_of(slot, generation));
  m["services"] = Json::array();
  m["files"] = Json::array();
  for (int i = 0; i < kServices; ++i) {
    // Even-numbered services share svchost.exe, and odd ones get a program of their own. Numbers
    // from 5000 up keep those programs apart from the slots' base programs, 0 to 299.
    const bool shared = i % 2 == 0;
    const std::string path = shared ? "C:\\Windows\\System32\\svchost.exe" : program_of(5000 + i);
    // The two kinds have different command lines: service 14 gets svchost.exe with -k group2,
    // while service 7 gets its program path in quotes, since that path contains spaces. As shared
    // services are even, i % 12 gives six distinct groups.
    m["services"].push_back(
        {{"name", "Service" + std::to_string(i)},
         {"display_name", "Service number " + std::to_string(i)},
         {"type", shared ? 0x20 : 0x10},
         {"state", 4},
         {"binary_path_name",
          shared ? path + " -k group" + std::to_string(i % 12) : "\"" + path + "\""},
         {"service_sid_type", i % 3 == 0 ? 1 : 0}});
  }
  m["files"].push_back({{"path", "C:\\Windows\\System32\\svchost.exe"},
                        {"translation", "040904b0"},
                        {"file_description", "Host Process for Windows Services"},
                        {"catalog_signer", "Microsoft Windows"}});
  // A third of the base programs, 0, 3, 6 up to 297, get a description and a signer. The others,
  // and all programs brought in by later generations, have no entry here.
  for (int i = 0; i < kProcesses; i += 3)
    m["files"].push_back({{"path", program_of(i)},
                          {"translation", "040904b0"},
                          {"file_description", "App " + std::to_string(i)},
                          {"signer", "Vendor Ltd."}});
  return m;
}

class Env final : public platform::Environment {
 public:
  // The JSON must have an "environment" object, because the const lookup does not check for a
  // missing key. The values are copied, so the JSON may be a temporary.
  explicit Env(const Json& m) {
    for (const auto& [k, v] : m["environment"].items()) values_[k] = v.get<std::string>();
  }
  std::optional<std::string> get(std::string_view name) const override {
    // The map is keyed by std::string with the plain comparison, so the view is turned into a
    // string first, and the name must match in case.
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<std::string, std::string>> all() const override {
    return {values_.begin(), values_.end()};
  }

 private:
  std::map<std::string, std::string> values_;
};

// A sim root made from a generated machine, removed at the end.
struct BusyPc {
  BusyPc() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pivane-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    // The temporary stream closes at the end of the statement, so the file is complete when
    // create_root reads it on the next line.
    std::ofstream(folder / "machine.json") << machine(0).dump();
    root.emplace(platform::sim::create_root(folder / "root", folder / "machine.json").value());
    platform = platform::sim::open_platform(*root).value();
  }
  ~BusyPc() { std::filesystem::remove_all(folder); }
  // Rewrites the machine file inside the root, not the one the root was created from. The platform
  // stays open and is not rebuilt.
  void set_generation(int generation) {
    std::ofstream(root->machine_file(), std::ios::trunc) << machine(generation).dump();
  }

  std::filesystem::path folder;
  std::optional<platform::sim::SimRoot> root;
  platform::Platform platform;
  // Built from generation 0, which stays right later because the environment does not vary with
  // the generation.
  Env env{machine(0)};
};

// The per-process objects the app keeps, fresh (cold) or kept (warm).
struct Facts {
  // Built from the ports and environment of pc. The benches declare pc first, so these objects are
  // destroyed before it.
  explicit Facts(BusyPc& pc)
      : exe(*pc.platform.versions, *pc.platform.signatures),
        packages(*pc.platform.packages, *pc.platform.os_version, *pc.platform.files),
        folders(pc.env, *pc.platform.files),
        icons(*pc.platform.shell_images, *pc.platform.packages) {}
  core::ExeFacts exe;
  core::PackagedApps packages;
  core::WindowsFolders folders;
  core::AppIcons icons;
};

std::vector<core::RunningAppRow> poll(BusyPc& pc, Facts& facts,
                                      core::RememberedRunningApps& remembered,
                                      core::PackagedAppCache& cache, bool start_over) {
  // Static, so the list is built on the first poll and later polls do not pay for it.
  static const std::vector<rules::RuleGroup> groups{
      {.id = 0, .group_match_type = rules::AllOtherApps{}}};
  const core::ListingPorts ports{*pc.platform.processes, *pc.platform.windows,
                                 *pc.platform.services, pc.env,
                                 std::string("C:\\Program Files\\Pivane\\pivane.exe")};
  const core::RuleTargetFacts with{facts.packages, facts.exe, facts.folders, facts.icons};
  return core::list_running_apps(ports, with, remembered, cache, groups, start_over);
}

void BM_RunningAppPollCold(benchmark::State& state) {
  BusyPc pc;
  std::size_t rows = 0;
  for (auto _ : state) {
    // Facts, remembered apps and cache are made anew in each iteration, so nothing carries over.
    // Making and destroying them is part of the cold time.
    Facts facts(pc);
    core::RememberedRunningApps remembered;
    core::PackagedAppCache cache;
    rows = poll(pc, facts, remembered, cache, true).size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_RunningAppPollWarm(benchmark::State& state) {
  BusyPc pc;
  // Kept across all iterations. The untimed poll below fills them first, and as the PC does not
  // change, each timed poll meets the programs it has already seen.
  Facts facts(pc);
  core::RememberedRunningApps remembered;
  core::PackagedAppCache cache;
  (void)poll(pc, facts, remembered, cache, true);
  std::size_t rows = 0;
  for (auto _ : state) rows = poll(pc, facts, remembered, cache, false).size();
  state.counters["rows"] = static_cast<double>(rows);
}

// 1,000 polls of one dialog while a tenth of the programs changes before each: the caches
// must not grow with every program that ever ran.
void BM_ThousandPollsWithProgramsComingAndGoing(benchmark::State& state) {
  BusyPc pc;
  for (auto _ : state) {
    Facts facts(pc);
    core::RememberedRunningApps remembered;
    core::PackagedAppCache cache;
    std::size_t rows = 0;
    // Over the loop the slots run 30,270 distinct programs: the 300 base ones, then 30 new ones in
    // each of the 999 later generations. One poll in 50 starts over, 20 in all. Writing the
    // machine file is part of the measured time.
    for (int generation = 0; generation < 1000; ++generation) {
      pc.set_generation(generation);
      rows = poll(pc, facts, remembered, cache, generation % 50 == 0).size();
    }
    // Shown next to the capacity counter so that the two can be compared by eye; nothing here
    // fails when the count is higher.
    state.counters["cached_facts"] = static_cast<double>(facts.exe.cached_count());
    state.counters["fact_cache_capacity"] = static_cast<double>(2 * core::kFactCacheCapacity);
    state.counters["last_rows"] = static_cast<double>(rows);
  }
}

rules::RulesConfig many_groups() {
  rules::RulesConfig config;
  config.rule_groups.push_back({.id = 0, .group_match_type = rules::AllOtherApps{}});
  for (int g = 1; g <= kGroups; ++g) {
    rules::RuleGroup group{.id = static_cast<std::uint32_t>(g)};
    // Group 3 is an app path, group 1 a folder and group 2 a service. Service groups go up to
    // number 200, so each names one of the 250 generated services.
    switch (g % 3) {
      case 0:
        group.group_match_type = rules::AppPath{program_of(g)};
        break;
      case 1:
        // The trailing x makes group 7's folder Vendor7x. It shares its opening letters with the
        // typed C:\Program Files\Vendor7\Tools but is not a parent of it, so a plain text prefix
        // alone does not make them related.
        group.group_match_type =
            rules::FolderPath{"C:\\Program Files\\Vendor" + std::to_string(g) + "x"};
        break;
      default:
        group.group_match_type = rules::Service{"Service" + std::to_string(g), "Service"};
        break;
    }
    for (int r = 0; r < kRulesPerGroup; ++r)
      group.rules.push_back(
          {.id = static_cast<std::uint32_t>(r + 1), .action_type = rules::SystemRoutedAction{}});
    config.rule_groups.push_back(std::move(group));
  }
  return config;
}

void BM_ValidateGroup(benchmark::State& state) {
  BusyPc pc;
  core::WindowsFolders folders(pc.env, *pc.platform.files);
  // The caches live outside the timed loop, so later iterations work with whatever earlier ones
  // left in them.
  core::ServicesCache services_cache;
  core::ConflictCache conflicts;
  core::SharedRules rules;
  rules.config = many_groups();
  core::PackagedAppCache packaged;
  const core::TargetContext context{*pc.platform.services,
                                    pc.env,
                                    *pc.platform.files,
                                    services_cache,
                                    conflicts,
                                    rules,
                                    packaged,
                                    folders,
                                    [] { return true; }};
  // Reused across iterations. clear() is needed because the check is appended, and without it the
  // reply and its reported size would grow with each iteration.
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    auto check = core::validate_group_choice(context, core::MatchTypeWire::FolderPath,
                                             "C:\\Program Files\\Vendor7\\Tools", "", "");
    core::append_group_choice_check(reply, check);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

BENCHMARK(BM_RunningAppPollCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunningAppPollWarm)->Unit(benchmark::kMillisecond);
// Fixed at one iteration, since that one already makes 1,000 polls; otherwise the library would
// choose the count itself.
BENCHMARK(BM_ThousandPollsWithProgramsComingAndGoing)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ValidateGroup)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pivane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must equal the registered bench names. If a run is missing, for example because a
  // filter left it out, its line is silently not printed.
  reporter.ratio("a warm poll against a cold one", "BM_RunningAppPollWarm",
                 "BM_RunningAppPollCold");
  // Prints the measured time divided by the budget, so below 1 is inside it: a cold poll of 30 ms
  // against 3 s would give 0.01.
  reporter.budget("one running-app poll (cold) against the 3 s poll period",
                  "BM_RunningAppPollCold", 3.0, "3 s");
  reporter.budget("one validation against the typing pause", "BM_ValidateGroup", 0.250, "250 ms");
  benchmark::Shutdown();
  return 0;
}
