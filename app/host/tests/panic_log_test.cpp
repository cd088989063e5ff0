// The panic log: its record, its limit, and real crashes of a child process, one on a named
// worker and one on the main thread, read back from the file the child left.
#include "app/host/panic_log.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/host/workers.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_processes.hpp"
#include "platform/sim/sim_threads.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PanicRecord, TimestampsAndTheRecordLine) {
  struct Case {
    FileTime time;
    std::string text;
  };
  const std::vector<Case> cases = {
      {from_civil(CivilTime{2026, 3, 1, 7, 5, 9}), "2026-03-01 07:05:09"},
      {from_civil(CivilTime{2026, 12, 31, 23, 59, 59, 999}), "2026-12-31 23:59:59"},
      {kUnixEpochAs100ns, "1970-01-01 00:00:00"},
      {kUnixEpochAs100ns - 1, "unknown time"},
      {0, "unknown time"},
      {from_civil(CivilTime{10000, 1, 1}), "unknown time"},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_timestamp(c.time), c.text) << c.time;

  EXPECT_EQ(panic_record("2026-03-01 07:05:09", 4242, "pivane-update", "panicked at a.cpp:3: no",
                         "0: f\n1: g"),
            "2026-03-01 07:05:09 UTC - Pivane 1.3.0 (pid 4242), thread 'pivane-update' "
            "panicked at a.cpp:3: no\n0: f\n1: g\n\n");
}

[[noreturn]] void throw_runtime_error(const char* text) { throw std::runtime_error(text); }

TEST(PanicRecord, ExceptionsAreDescribedWithTheirKindOrPlace) {
  auto describe = [](auto&& raise) {
    try {
      raise();
    } catch (...) {
      return describe_exception(std::current_exception());
    }
    return std::string();
  };
  EXPECT_EQ(describe([] { throw_runtime_error("boom"); }),
            "panicked: uncaught exception std::runtime_error: boom");
  EXPECT_EQ(describe([] { throw 7; }), "panicked: uncaught exception int");
  const int line = __LINE__ + 1;
  const std::string raised = describe([] { panic("failed to spawn update thread"); });
  EXPECT_THAT(raised, StartsWith("panicked at "));
  EXPECT_THAT(raised,
              HasSubstr(fmt::format("panic_log_test.cpp:{}: failed to spawn update thread", line)));
}

class PanicLog : public ::testing::Test {
 protected:
  PanicLog() { env.values["ProgramData"] = R"(C:\ProgramData)"; }
  PanicLogPorts ports() { return {files, env, clock, processes, threads}; }
  std::filesystem::path log_file() const { return sim.c("ProgramData/Pivane/app-panic.log"); }
  std::string log_text() const {
    std::ifstream in(log_file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void make_data_folder() { std::filesystem::create_directories(sim.c("ProgramData/Pivane")); }

  platform::sim::testing::TempRoot sim;
  platform::sim::SimFiles files{sim.root()};
  rules::testing::MapEnvironment env;
  rules::testing::FixedClock clock;
  platform::sim::SimProcesses processes{sim.root()};
  platform::sim::SimThreads threads;
};

TEST_F(PanicLog, ALogPastOneMebibyteStartsOverAndOneAtItIsAppendedTo) {
  make_data_folder();
  struct Case {
    std::uint64_t size;
    bool kept;
  };
  for (const Case c :
       {Case{kPanicLogLimit, true}, Case{kPanicLogLimit + 1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.size);
    std::ofstream(log_file(), std::ios::binary) << std::string(c.size, 'x');
    write_panic_log(ports(), "pivane-feedback", "panicked at f.cpp:1: late");
    const std::string text = log_text();
    const std::string head = fmt::format(
        "2026-12-15 19:36:45 UTC - Pivane 1.3.0 (pid {}), thread 'pivane-feedback' "
        "panicked at f.cpp:1: late\n",
        ::getpid());
    EXPECT_EQ(text.substr(0, c.kept ? c.size : 0), std::string(c.kept ? c.size : 0, 'x'));
    EXPECT_EQ(text.substr(c.kept ? c.size : 0, head.size()), head);
    EXPECT_THAT(text, ::testing::EndsWith("\n\n"));
    // The backtrace has at least this test's frame.
    EXPECT_GT(text.size(), (c.kept ? c.size : 0) + head.size() + 4);
  }
}

TEST_F(PanicLog, WithoutTheDataFolderNothingIsWrittenOrCreated) {
  write_panic_log(ports(), "main", "panicked: no folder");
  EXPECT_FALSE(std::filesystem::exists(sim.c("ProgramData/Pivane")));
  // A file where the folder should be is no folder either.
  std::filesystem::create_directories(sim.c("ProgramData"));
  std::ofstream(sim.c("ProgramData/Pivane")) << "file";
  write_panic_log(ports(), "main", "panicked: no folder");
  EXPECT_TRUE(std::filesystem::is_regular_file(sim.c("ProgramData/Pivane")));
}

// The child's main thread ends the program through the runtime's terminate.
void terminate_with(const char* text) noexcept { throw_runtime_error(text); }

TEST_F(PanicLog, AChildThatCrashesOnAWorkerAndThenOnItsMainThreadLeavesBothRecords) {
  make_data_folder();
  std::ofstream(log_file()) << "earlier\n";
  const std::string name = "pivane-update-check";  // longer than a Linux thread name
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(
      {
        install_panic_hook(ports());
        if (!start_worker(threads, name, "failed to spawn update-check thread",
                          [] { throw_runtime_error("check went wrong"); }))
          std::_Exit(3);
        // The worker's record is written before its thread ends; wait for it whole.
        for (int i = 0; i < 3000 && log_text().find("wrong\n") == std::string::npos; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int i = 0; i < 3000 && !log_text().ends_with("\n\n"); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        terminate_with("main went wrong");
      },
      ::testing::KilledBySignal(SIGABRT), "main went wrong");

  const std::string text = log_text();
  ASSERT_THAT(text, StartsWith("earlier\n"));
  // Each record: its header line, the backtrace lines, an empty line.
  std::vector<std::pair<std::string, std::string>> seen;
  std::set<std::string> pids;
  const std::string prefix = "2026-12-15 19:36:45 UTC - Pivane 1.3.0 (pid ";
  std::size_t at = 8;
  while (at < text.size()) {
    const std::size_t end = text.find("\n\n", at);
    ASSERT_NE(end, std::string::npos) << text.substr(at);
    const std::string record = text.substr(at, end - at);
    const std::string header = record.substr(0, record.find('\n'));
    ASSERT_THAT(header, StartsWith(prefix));
    ASSERT_GT(record.size(), header.size() + 1) << "no backtrace: " << record;
    const std::size_t pid_end = header.find("), thread '");
    ASSERT_NE(pid_end, std::string::npos) << header;
    pids.insert(header.substr(prefix.size(), pid_end - prefix.size()));
    const std::size_t name_at = pid_end + 11, name_end = header.find("' ", name_at);
    seen.emplace_back(header.substr(name_at, name_end - name_at), header.substr(name_end + 2));
    at = end + 2;
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{
                {name, "panicked: uncaught exception std::runtime_error: check went wrong"},
                {"main", "panicked: uncaught exception std::runtime_error: main went wrong"}}));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(*pids.begin(), std::to_string(::getpid()));
}

TEST(PanicGuard, AThreadBodyThatThrowsIsReportedAndEndsAlone) {
  bool after = false;
  ::testing::internal::CaptureStderr();
  const bool finished = run_guarded([] { throw_runtime_error("lost"); });
  const bool second = run_guarded([&] { after = true; });
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(finished);
  EXPECT_TRUE(second);
  EXPECT_TRUE(after);
  EXPECT_EQ(report, "thread 'unnamed' panicked: uncaught exception std::runtime_error: lost\n");
}

}  // namespace
}  // namespace pivane::host
