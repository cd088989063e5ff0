/*
 * Checks how running processes are read and related to one another. The first tests build records
 * by hand and need no machine: a tree is made from them and asked for relatives and for what the
 * app's folder started. The others use a simulated machine made from a sample fixture. There a
 * test edits the machine's description and then asks the same process and window objects again, so
 * an edit has to show on the next call. An edit lasts for the rest of its test, which is why the
 * loops over cases overwrite what the case before had set.
 */
#include "app/core/running_apps/processes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_processes.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core {
namespace {

namespace sim = platform::sim;
using json::Json;

// Leaves the package family empty. The case tables below read in this argument order: pid, parent,
// creation time, path. The first three are integers, so a swapped pair would still compile.
ProcessRecord record(std::uint32_t pid, std::uint32_t parent, std::uint64_t created,
                     std::string path) {
  return {.path = std::move(path), .created = created, .pid = pid, .parent_pid = parent};
}

// Keeps the order of the records, so a comparison of the result checks order as well as
// membership.
std::vector<std::uint32_t> pids_of(const std::vector<ProcessRecord>& records) {
  std::vector<std::uint32_t> pids;
  for (const auto& r : records) pids.push_back(r.pid);
  return pids;
}

// A pid can be reused, so a parent link holds only if the named parent did not start after the
// child. Under parent 10 created at 100, a child created at 110 or at 100 is linked; one created
// at 90 is not, and so does not count as launched from the app folder either.
TEST(ProcessTree, AChildCountsOnlyUnderAnEarlierOtherProcessAndTheWalkUpEnds) {
  const std::optional<std::string> app_folder = R"(C:\Program Files\Pivane)";
  const std::string app = R"(C:\Program Files\Pivane\pivane.exe)";
  const std::string other = R"(C:\Tools\tool.exe)";
  struct Case {
    const char* name;
    std::vector<ProcessRecord> processes;
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    std::vector<std::uint32_t> launched_by_app;  // launched_from_app_folder holds for these
  };
  // A process whose own path is in the app folder counts as launched from it, so 12 in the last
  // case is listed although its parent is unrelated. In the cycle cases 11 and 12 were both
  // created at 100, so both links hold; a walk from 13 that merely followed parents would go 12,
  // 11, 12 and on without end.
  const Case cases[] = {
      {"a chain below the app",
       {record(10, 1, 100, app), record(11, 10, 110, other), record(12, 11, 120, other),
        record(13, 1, 90, other)},
       {{10, {11}}, {11, {12}}},
       {10, 11, 12}},
      {"a parent that started later holds a reused pid",
       {record(10, 1, 100, app), record(11, 10, 90, other)},
       {},
       {10}},
      {"a parent started at the same time counts",
       {record(10, 1, 100, app), record(11, 10, 100, other)},
       {{10, {11}}},
       {10, 11}},
      {"a process that names itself as parent", {record(11, 11, 100, other)}, {}, {}},
      {"a cycle of parents ends the walk",
       {record(11, 12, 100, other), record(12, 11, 100, other), record(13, 12, 110, other)},
       {{12, {11, 13}}, {11, {12}}},
       {}},
      {"a cycle through the app",
       {record(11, 12, 100, other), record(12, 11, 100, app)},
       {{12, {11}}, {11, {12}}},
       {11, 12}},
      {"an unknown parent",
       {record(11, 99, 100, other), record(12, 11, 110, app)},
       {{11, {12}}},
       {12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = build_process_tree(c.processes);
    // A process without an accepted parent must still be found by its pid.
    EXPECT_EQ(tree.by_pid.size(), c.processes.size());
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    // Reduced to pids in an ordered map, so the comparison does not depend on how the tree stores
    // its keys. A parent left with an empty list would fail it too.
    for (const auto& [parent, list] : tree.children) children[parent] = pids_of(list);
    EXPECT_EQ(children, c.children);
    std::vector<std::uint32_t> launched;
    for (const auto& p : c.processes)
      if (launched_from_app_folder(tree, p, app_folder)) launched.push_back(p.pid);
    std::sort(launched.begin(), launched.end());
    EXPECT_EQ(launched, c.launched_by_app);
    // Without a known app folder nothing drops out.
    for (const auto& p : c.processes) EXPECT_FALSE(launched_from_app_folder(tree, p, std::nullopt));
  }
}

// The paths come grouped by the process asked about. Pid 2 gives its parent explorer, then helper
// and crash; pid 5 gives explorer again, then its own helper. Repeated paths stay in.
TEST(ProcessTree, RelatedPathsAreEachProcesssParentThenItsChildrenWithDuplicates) {
  const std::vector<ProcessRecord> processes{
      record(1, 0, 10, "C:\\explorer.exe"),  record(2, 1, 20, "C:\\a\\a.exe"),
      record(3, 2, 30, "C:\\a\\helper.exe"), record(4, 2, 40, "C:\\a\\crash.exe"),
      record(5, 1, 50, "C:\\a\\a.exe"),      record(6, 5, 60, "C:\\a\\helper.exe")};
  const auto tree = build_process_tree(processes);
  EXPECT_EQ(related_process_paths(tree, {processes[1], processes[4]}),
            (std::vector<std::string>{"C:\\explorer.exe", "C:\\a\\helper.exe", "C:\\a\\crash.exe",
                                      "C:\\explorer.exe", "C:\\a\\helper.exe"}));
  // Pid 1 names parent 0, which has no record, so only its two direct children remain. The helpers
  // one level further down are not included.
  EXPECT_EQ(related_process_paths(tree, {processes[0]}),
            (std::vector<std::string>{"C:\\a\\a.exe", "C:\\a\\a.exe"}));
}

// The folder must equal the path's direct parent: a subfolder and the enclosing folder both fail,
// and Pivane2 shows that a matching prefix is not enough. The accented row needs case folding
// beyond ASCII.
TEST(AppFolder, IsTheExactParentFolderIgnoringUnicodeCase) {
  struct Case {
    std::optional<std::string> folder;
    std::string path;
    bool in;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Pivane)", R"(C:\Program Files\Pivane\pivane.exe)", true},
      {R"(C:\Program Files\Pivane)", R"(c:\PROGRAM FILES\pivane\Helper.exe)", true},
      {R"(C:\Prögram Fïles\Ärger)", R"(C:\PRÖGRAM FÏLES\ärger\app.exe)", true},
      {R"(C:\Program Files\Pivane)", R"(C:\Program Files\Pivane\web\view.exe)", false},
      {R"(C:\Program Files\Pivane)", R"(C:\Program Files\Pivane2\pivane.exe)", false},
      {R"(C:\Program Files\Pivane)", R"(C:\Program Files\pivane.exe)", false},
      {std::nullopt, R"(C:\Program Files\Pivane\pivane.exe)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_in_app_folder(c.folder, c.path), c.in);
  }
}

class SimRootTest : public ::testing::Test {
 protected:
  void edit(const std::function<void(Json&)>& change) {
    sim::testing::edit_machine(sim_.root(), change);
  }
  // The reference points into the document passed in, so use it only inside the edit. An unknown
  // pid throws, so that a test cannot go on without its intended change.
  Json& process(Json& machine, std::uint32_t pid) {
    for (auto& p : machine["processes"])
      if (p["pid"] == pid) return p;
    throw std::runtime_error("no such process");
  }
  // Declared first because the two members below are built from its root; they are also destroyed
  // before it.
  sim::testing::TempRoot sim_{sim::testing::sample_fixture()};
  sim::SimProcesses processes_{sim_.root()};
  sim::SimWindows windows_{sim_.root().machine_file()};
};

// Pids of processes in the sample fixture; the two have to change together.
constexpr std::uint32_t kExplorer = 4204312, kEdge = 4206120, kEdgeChild = 4206188,
                        kSteam = 4207044, kCode = 4207350, kGit = 4207612, kFrameHost = 4208004,
                        kCalculator = 4208120, kTerminal = 4208480, kVpnClient = 4208912,
                        kCsrss = 4200596, kUserSvchost = 4205520, kConsole = 4208532,
                        kTally = 4209100, kMapper = 4209200, kChatter = 4209300,
                        kChatterHelper = 4209312;

using Windowed = std::vector<std::uint32_t>;
// A set has no fixed order, so expected lists are written in ascending pid order.
Windowed sorted(const std::unordered_set<std::uint32_t>& pids) {
  Windowed out(pids.begin(), pids.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SimRootTest, WindowedPidsOfTheFixtureAreThoseWithAWindowThatCounts) {
  // Tally's windows are owned, untitled, a tool window and cloaked; the VPN client's is
  // hidden; Mapper's cloak query fails; the frame host counts as the calculator it hosts.
  EXPECT_EQ(sorted(collect_windowed_pids(windows_)),
            (Windowed{kExplorer, kEdge, kSteam, kCode, kCalculator, kTerminal, kMapper, kChatter}));
}

TEST_F(SimRootTest, EachWindowThatDoesNotCountIsLeftOut) {
  struct Case {
    const char* name;
    Json window;
    Windowed windowed;
  };
  const Json plain = {{"hwnd", 900}, {"class", "Main"}, {"title", "Main"}, {"visible", true}};
  // Copies the plain window and changes one key, so a case's result can be put down to that key
  // alone.
  auto with = [&](const char* key, Json value) {
    Json w = plain;
    w[key] = std::move(value);
    return w;
  };
  // The tool window style is one bit among others: 0x80 | 0x8 | 0x40000 is 0x40088 and still
  // leaves the window out, while 0x40008 lacks the bit and counts.
  const Case cases[] = {
      {"a plain window", plain, {kSteam}},
      {"hidden", with("visible", false), {}},
      {"owned", with("owner", 131442), {}},
      {"untitled", with("title", ""), {}},
      {"a tool window", with("ex_style", 0x80), {}},
      {"a tool window among other styles", with("ex_style", 0x80 | 0x8 | 0x40000), {}},
      {"other styles", with("ex_style", 0x8 | 0x40000), {kSteam}},
      {"cloaked by the shell", with("cloaked", 2), {}},
      {"cloaked by the app", with("cloaked", 1), {}},
      {"a failing cloak query", with("cloaked", "fails"), {kSteam}},
      {"a frame hosting another process",
       [&] {
         // The frame belongs to kSteam, so child 901 is its own and is passed over. Child 902 is
         // the first of another process and decides the answer; 903 comes too late.
         Json w = with("class", "ApplicationFrameWindow");
         w["children"] = Json::array({{{"hwnd", 901}, {"pid", kSteam}},
                                      {{"hwnd", 902}, {"pid", kCalculator}},
                                      {{"hwnd", 903}, {"pid", kGit}}});
         return w;
       }(),
       {kCalculator}},
      {"a frame without a hosted app",
       [&] {
         // With no child of another process, the frame counts for its own process.
         Json w = with("class", "ApplicationFrameWindow");
         w["children"] = Json::array({{{"hwnd", 901}, {"pid", kSteam}}});
         return w;
       }(),
       {kSteam}},
      {"a class that only begins like a frame", with("class", "ApplicationFrameWindowX"), {kSteam}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edit([&](Json& m) {
      // Takes the fixture's windows from every process, so that the case's window is the only one
      // that can count.
      for (auto& p : m["processes"]) p.erase("windows");
      process(m, kSteam)["windows"] = Json::array({c.window});
    });
    EXPECT_EQ(sorted(collect_windowed_pids(windows_)), c.windowed);
  }
}

TEST_F(SimRootTest, AnEnumerationThatStopsKeepsThePidsGatheredSoFar) {
  edit([](Json& m) {
    m["window_faults"] = {{"enumeration_error", 5}, {"enumeration_stops_after", 2}};
  });
  // The first two windows are explorer's tray (a tool window) and its folder window.
  EXPECT_EQ(sorted(collect_windowed_pids(windows_)), (Windowed{kExplorer}));
  // Replaces the whole fault object, so the limit of two windows is gone and the enumeration fails
  // with nothing gathered.
  edit([](Json& m) { m["window_faults"] = {{"enumeration_error", 5}}; });
  EXPECT_TRUE(collect_windowed_pids(windows_).empty());
}

TEST_F(SimRootTest, TheSnapshotHoldsTheReadableProcessesOfTheOwnSessionInSnapshotOrder) {
  auto records = snapshot_processes(processes_);
  ASSERT_TRUE(records) << records.error().chain();
  // Session 0's system and service processes are left out, and csrss (a protected process)
  // cannot be opened; this test runs outside the root, so no process of ours is there.
  EXPECT_EQ(pids_of(*records), (std::vector<std::uint32_t>{
                                   kExplorer, kEdge, kEdgeChild, kSteam, kCode, kGit, kFrameHost,
                                   kCalculator, kTerminal, kVpnClient, kUserSvchost, kConsole,
                                   kTally, kMapper, kChatter, kChatterHelper}));
  // Index 7 is the calculator in the order above. Its parent pid is kept although no listed
  // process has it.
  EXPECT_EQ(
      records->at(7),
      (ProcessRecord{
          .path =
              R"(C:\Program Files\WindowsApps\Microsoft.WindowsCalculator_11.2405.2.0_x64__8wekyb3d8bbwe\CalculatorApp.exe)",
          .package_family = "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
          .created = from_civil({2026, 12, 15, 8, 20, 44}),
          .pid = kCalculator,
          .parent_pid = 4201020}));
  EXPECT_EQ(records->at(0).package_family, std::nullopt);
}

// Session, opening, times and image path are required, and failing one drops the process. The
// package family is optional: without it the process stays listed.
TEST_F(SimRootTest, AProcessWhoseFactsCannotBeReadIsLeftOutAndAMissingFamilyMakesAProgram) {
  struct Case {
    Json fails;
    bool listed;
    bool has_family;
  };
  // The last row fails nothing and shows that the terminal normally has a family, so its absence
  // in the row before comes from the failure.
  const Case cases[] = {
      {Json::array({"session_id"}), false, false},    {Json::array({"open"}), false, false},
      {Json::array({"times"}), false, false},         {Json::array({"image"}), false, false},
      {Json::array({"package_family"}), true, false}, {Json::array(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fails.dump());
    edit([&](Json& m) { process(m, kTerminal)["fails"] = c.fails; });
    auto records = snapshot_processes(processes_);
    ASSERT_TRUE(records);
    auto terminal = std::find_if(records->begin(), records->end(),
                                 [](const auto& r) { return r.pid == kTerminal; });
    // Also guards the iterator, which is dereferenced only when the process is listed.
    ASSERT_EQ(terminal != records->end(), c.listed);
    if (c.listed) {
      EXPECT_EQ(terminal->package_family.has_value(), c.has_family);
    }
    // The others are unaffected.
    EXPECT_EQ(records->size(), c.listed ? 16u : 15u);
  }
  // A process moved to another session drops out; an empty family is none.
  edit([&](Json& m) {
    process(m, kTerminal)["fails"] = Json::array();
    process(m, kSteam)["session_id"] = 2;
    process(m, kTerminal)["package_family"] = "";
  });
  auto records = snapshot_processes(processes_);
  ASSERT_TRUE(records);
  EXPECT_EQ(std::count_if(records->begin(), records->end(),
                          [](const auto& r) { return r.pid == kSteam; }),
            0);
  for (const auto& r : *records)
    if (r.pid == kTerminal) {
      EXPECT_EQ(r.package_family, std::nullopt);
    }
}

// The same fault is seen at two levels: snapshot_processes hands the error to its caller, while
// list_running_processes turns it into one warning and an empty list.
TEST_F(SimRootTest, ASnapshotThatFailsIsLoggedAndGivesNoProcesses) {
  edit([](Json& m) { m["process_faults"] = {{"snapshot_error", 8}}; });
  auto records = snapshot_processes(processes_);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().os_code(), 8u);
  auto capture = std::make_shared<rules::testing::LogCapture>();
  // Installed after the first snapshot call, so the captured lines come from
  // list_running_processes alone.
  log::install(capture, log::Filter::parse("info"));
  EXPECT_TRUE(list_running_processes(processes_).empty());
  // Done before the assertions, since a failing ASSERT leaves the test at once and the capture
  // would stay installed for later tests.
  log::uninstall();
  ASSERT_EQ(capture->lines().size(), 1u);
  EXPECT_EQ(capture->lines()[0],
            "WARN pivane::core::running_apps::processes: Could not list the running processes: " +
                records.error().chain());
}

}  // namespace
}  // namespace pivane::core
