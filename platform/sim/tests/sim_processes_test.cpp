/*
 * Checks the simulated process table, which joins the processes described in the machine file with
 * real Linux processes whose program lies inside the temporary root. The tests start real
 * children, look them up by pid or parent in fresh snapshots, and compare names, sessions and
 * creation times. Others edit the machine file to make single calls fail and expect the same
 * process object to follow the edit. Because both kinds of process share one pid space, the
 * fixtures' pids are checked to lie outside the Linux range. The last test asks the simulated
 * windows about known handles and an unknown one.
 */
#include "platform/sim/sim_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/text.hpp"
#include "platform/sim/sim_windows.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::ChildProcess;
using testing::TempRoot;

// Linux hands out pids below its pid_max, which is at most 2^22.
constexpr std::uint32_t kLinuxPidLimit = 4194304;

// Reads the plain JSON without load_machine, so the pid check sees the values as they are written
// in the fixture.
Json read_json(const fs::path& file) {
  std::ifstream in(file);
  return Json::parse(in);
}

// Every pid a fixture names, with where it names it.
void collect_pids(const Json& doc, std::vector<std::pair<std::string, std::uint32_t>>& out) {
  auto add = [&](const std::string& where, const Json& value) {
    // A value that is not an unsigned number is skipped without a report; where names the section,
    // so that a failed check can say which one holds the bad pid.
    if (value.is_number_unsigned()) out.emplace_back(where, value.get<std::uint32_t>());
  };
  // A section missing from the document counts as an empty array, so one function can read
  // fixtures with different sections.
  for (const auto& p : doc.value("processes", Json::array())) {
    add("process", p["pid"]);
    // A parent pid of 0, or none at all, means there is no parent to check; collecting the 0 would
    // fail the lower limit.
    if (p.value("parent_pid", 0u) != 0) add("parent", p["parent_pid"]);
    // A child window carries its own pid because it can belong to another process than the window
    // around it, as the hosted window in the last test does.
    for (const auto& w : p.value("windows", Json::array()))
      for (const auto& c : w.value("children", Json::array())) add("child window", c["pid"]);
  }
  // The pid is optional for a service, as the owner is for a UDP endpoint below. TCP connections
  // and traffic rows are read without such a check and have to carry theirs.
  for (const auto& s : doc.value("services", Json::array()))
    if (s.contains("pid")) add("service " + s["name"].get<std::string>(), s["pid"]);
  for (const auto& t : doc.value("tcp_connections", Json::array()))
    add("tcp owner", t["owning_pid"]);
  for (const auto& u : doc.value("udp_endpoints", Json::array()))
    if (u.contains("owning_process")) add("udp owner", u["owning_process"]);
  for (const auto& t : doc.value("traffic", Json::array())) add("traffic", t["pid"]);
}

TEST(FixturePids, AreAboveEveryPidLinuxCanGiveARealProcess) {
  // A real process of ours must never meet a fixture process of its pid.
  const fs::path fixtures =
      ::pivane::platform::sim::testing::source_dir() / "platform/sim/fixtures";
  for (const char* name : {"home-pc.json", "home-pc-traffic.json"}) {
    std::vector<std::pair<std::string, std::uint32_t>> pids;
    collect_pids(read_json(fixtures / name), pids);
    // Without this, a fixture that yields no pids would pass the loop below without checking
    // anything.
    EXPECT_FALSE(pids.empty()) << name;
    for (const auto& [where, pid] : pids) EXPECT_GT(pid, kLinuxPidLimit) << name << ": " << where;
  }
}

class SimProcessesTest : public ::testing::Test {
 protected:
  // Takes a new snapshot on each call, so it sees processes started since the last one. The result
  // is empty both when the pid is not listed and when the snapshot fails.
  std::optional<ProcessEntry> row_of(std::uint32_t pid) {
    auto rows = processes_.snapshot();
    if (!rows) return std::nullopt;
    for (const auto& r : *rows)
      if (r.pid == pid) return r;
    return std::nullopt;
  }
  // The row of the first process whose parent is `parent`, within a generous deadline.
  std::optional<ProcessEntry> child_row_of(std::uint32_t parent) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The shell starts its child at some time after the test has started the shell, so one
    // snapshot could come too early. A failed snapshot is simply tried again until the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto rows = processes_.snapshot())
        for (const auto& r : *rows)
          if (r.parent_pid == parent) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  TempRoot sim_{testing::sample_fixture()};
  // Must stay declared after sim_, whose root its initialiser uses.
  SimProcesses processes_{sim_.root()};
};

TEST_F(SimProcessesTest, TheOwnPidOpensAsTheRealProcessWithTheFixtureLoaded) {
  const auto own = processes_.own_pid();
  EXPECT_EQ(own, static_cast<std::uint32_t>(::getpid()));
  auto process = processes_.open_process(own, kProcessQueryLimitedInformation);
  ASSERT_TRUE(process);
  // This test runs from outside the root: a real process without a Windows image, started
  // before now and after the host booted.
  EXPECT_EQ((*process)->query_full_image_name(0, 1024).error(), kErrorAccessDenied);
  auto times = (*process)->times();
  ASSERT_TRUE(times);
  // Creation times are Windows file times, so the system clock is converted before comparing.
  EXPECT_LE(times->creation, to_file_time(std::chrono::system_clock::now()));
  EXPECT_GT(times->creation, from_civil({2000, 1, 1}));
  EXPECT_EQ(processes_.session_of(own), 1u);
  // Not inside the root, so not in the machine's snapshot.
  EXPECT_FALSE(row_of(own));
}

TEST_F(SimProcessesTest, TheSnapshotListsTheMachineThenTheRealProcessesOfOurs) {
  // A shell inside the root, with a child whose program lies outside it; cat ends when the
  // test closes its input.
  fs::create_directories(sim_.c("Tools"));
  // The copy is what makes the shell a process of the simulated machine: its program now lies
  // under the root's C: drive and has a Windows path.
  fs::copy_file("/bin/sh", sim_.c("Tools/sh.exe"));
  // The trailing ":" gives the shell something to do after cat. A shell may replace itself with
  // its last command, and then there would be no child process to find.
  ChildProcess shell(sim_.c("Tools/sh.exe"), {"-c", "cat; :"});
  const auto shell_pid = static_cast<std::uint32_t>(shell.pid());
  // Waiting for the child first means that the snapshot below is taken when both the shell and cat
  // are running.
  auto child = child_row_of(shell_pid);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->exe_file, u"cat");
  auto rows = processes_.snapshot();
  ASSERT_TRUE(rows);
  const auto machine = load_machine(sim_.root().machine_file()).value();
  // The 2 are the shell and cat. Rows of real processes come after the machine's, which is why the
  // loop can compare by index from 0.
  ASSERT_GE(rows->size(), machine.processes.size() + 2);
  for (std::size_t i = 0; i < machine.processes.size(); ++i) {
    EXPECT_EQ(rows->at(i).pid, machine.processes[i].pid);
    EXPECT_EQ(rows->at(i).parent_pid, machine.processes[i].parent_pid);
  }
  EXPECT_EQ(rows->at(0).exe_file, u"ntoskrnl.exe");
  auto shell_row = row_of(shell_pid);
  ASSERT_TRUE(shell_row);
  EXPECT_EQ(shell_row->exe_file, u"sh.exe");
  EXPECT_EQ(shell_row->parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(processes_.session_of(shell_pid), 1u);
  EXPECT_EQ(processes_.session_of(child->pid), 1u);
  auto opened = processes_.open_process(shell_pid, kProcessQueryLimitedInformation);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->query_full_image_name(0, 1024), text::to_utf16(R"(C:\Tools\sh.exe)"));
  auto child_opened = processes_.open_process(child->pid, kProcessQueryLimitedInformation);
  ASSERT_TRUE(child_opened);
  // Equal times are allowed, since the child can start within the same clock step as the shell.
  EXPECT_GE((*child_opened)->times()->creation, (*opened)->times()->creation);
}

TEST_F(SimProcessesTest, AServiceOfTheSimManagerRunsInSessionZero) {
  fs::create_directories(sim_.c("Tools"));
  fs::copy_file("/bin/sh", sim_.c("Tools/sh.exe"));
  // Apart from this environment variable the setup is that of the test above, where the shell and
  // its child are in session 1.
  ChildProcess service(sim_.c("Tools/sh.exe"), {"-c", "cat; :"}, {{"PIVANE_SIM_SERVICE", "Tool"}});
  const auto pid = static_cast<std::uint32_t>(service.pid());
  auto child = child_row_of(pid);
  ASSERT_TRUE(child);
  EXPECT_EQ(processes_.session_of(pid), 0u);
  // The child counts as part of the service too, although the test marks only the shell.
  EXPECT_EQ(processes_.session_of(child->pid), 0u);
}

TEST_F(SimProcessesTest, PerProcessFailuresAndASnapshotFault) {
  constexpr std::uint32_t kSteam = 4207044, kTerminal = 4208480;
  // Each flag tells whether that call should still succeed; every row has one false, for the call
  // named in fails.
  struct Case {
    const char* fails;
    bool session, open, times, image, family;
  };
  const Case cases[] = {
      {"session_id", false, true, true, true, true},     {"open", true, false, true, true, true},
      {"times", true, true, false, true, true},          {"image", true, true, true, false, true},
      {"package_family", true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fails);
    testing::edit_machine(sim_.root(), [&](Json& m) {
      // Overwrites the list from the round before, so one failure is active at a time.
      for (auto& p : m["processes"])
        if (p["pid"] == kTerminal) p["fails"] = Json::array({c.fails});
    });
    EXPECT_EQ(processes_.session_of(kTerminal).has_value(), c.session);
    auto opened = processes_.open_process(kTerminal, kProcessQueryLimitedInformation);
    ASSERT_EQ(opened.has_value(), c.open);
    // There is no process object to ask when opening fails, so the remaining checks are left out
    // for this row.
    if (!c.open) {
      EXPECT_EQ(opened.error(), kErrorAccessDenied);
      continue;
    }
    EXPECT_EQ((*opened)->times().has_value(), c.times);
    EXPECT_EQ((*opened)->query_full_image_name(0, 1024).has_value(), c.image);
    // This call returns a struct with a code instead of an expected value; 0 means success.
    EXPECT_EQ((*opened)->get_package_family_name(256).code == 0, c.family);
    // Another process is unaffected.
    auto steam = processes_.open_process(kSteam, kProcessQueryLimitedInformation);
    ASSERT_TRUE(steam);
    EXPECT_EQ((*steam)->times()->creation, from_civil({2026, 12, 15, 8, 10, 31}));
  }
  testing::edit_machine(sim_.root(), [](Json& m) {
    m["process_faults"] = {{"snapshot_error", 1450}};
  });
  // The number from the file comes back unchanged as the error.
  EXPECT_EQ(processes_.snapshot().error(), 1450u);
  testing::edit_machine(sim_.root(), [](Json& m) {
    // Takes the snapshot fault out again, leaving the unknown name in fails as the one thing wrong
    // with the file.
    m.erase("process_faults");
    m["processes"][0]["fails"] = Json::array({"everything"});
  });
  // An unknown name is refused when the file is loaded, so a misspelt failure cannot pass as a
  // process that works.
  auto broken = load_machine(sim_.root().machine_file());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().chain().find("processes[0]: \"everything\" in `fails`"),
            std::string::npos)
      << broken.error().chain();
}

TEST(SimWindows, AnswerForTheMachinesWindowsAndAsWindowsDoesForAnUnknownHandle) {
  TempRoot sim(testing::sample_fixture());
  SimWindows windows(sim.root().machine_file());
  const auto all = windows.top_level_windows();
  EXPECT_EQ(all.error, std::nullopt);
  ASSERT_GE(all.windows.size(), 2u);
  EXPECT_EQ(all.windows[0], 65794u);  // explorer's tray comes first, in file order
  constexpr WindowHandle kTray = 65794, kFrame = 459530, kHosted = 459602, kOwned = 655362,
                         kMapper = 720898, kUnknown = 1;
  EXPECT_EQ(windows.extended_style(kTray), kWsExToolWindow);
  EXPECT_EQ(windows.title_length(kTray), 0);
  // The size counts the terminator: 256 holds all 13 characters, while the 6 below leaves room for
  // five.
  EXPECT_EQ(windows.class_name(kTray, 256), u"Shell_TrayWnd");
  EXPECT_EQ(windows.class_name(kTray, 6), u"Shell");  // cut to fit with its terminator
  EXPECT_EQ(windows.class_name(kFrame, 256), u"ApplicationFrameWindow");
  EXPECT_EQ(windows.child_windows(kFrame), std::vector<WindowHandle>{kHosted});
  EXPECT_EQ(windows.process_of(kFrame), 4208004u);
  // The hosted window belongs to another process than its frame, so asking the frame alone would
  // give 4208004 instead of 4208120.
  EXPECT_EQ(windows.process_of(kHosted), 4208120u);
  EXPECT_EQ(windows.owner(kOwned), WindowHandle{655366});
  EXPECT_EQ(windows.cloaked(kFrame), 0u);
  EXPECT_FALSE(windows.cloaked(kMapper));
  EXPECT_EQ(windows.title_length(kMapper), 6);
  // An unknown handle gets empty or zero answers from each of these calls, so callers cannot tell
  // a window that is gone from an untitled one by title_length alone: the tray also answers 0.
  EXPECT_FALSE(windows.is_visible(kUnknown));
  EXPECT_EQ(windows.owner(kUnknown), std::nullopt);
  EXPECT_EQ(windows.title_length(kUnknown), 0);
  EXPECT_EQ(windows.class_name(kUnknown, 256), u"");
  EXPECT_EQ(windows.process_of(kUnknown), 0u);
  EXPECT_FALSE(windows.cloaked(kUnknown));
}

}  // namespace
}  // namespace pivane::platform::sim
