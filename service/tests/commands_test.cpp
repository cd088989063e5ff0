/*
 * Drives run_command with the words a user types and checks the exit code, the printed text and
 * the record kept in the simulated service database. The fixture puts a stub executable in the
 * program folder, run() issues a word, and record() and wait_for_state() read the outcome back
 * from the database on disk. A start or stop goes on in the stub process after the word has
 * returned, so the tests wait for a state before they issue a word whose answer depends on it. The
 * destructor ends a process that a test has left running.
 */
#include "service/commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/tests/install_paths.hpp"

namespace pivane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kProgram;

// The registered program is a small stand-in service that reports running and obeys stop.
class Commands : public ::testing::Test {
 protected:
  // The sample fixture may already hold a file at this path, and copy_file would throw on it
  // without overwrite_existing.
  Commands() {
    fs::copy_file(
        ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_stub_service",
        sim.c("Program Files/Pivane/pivane-service.exe"), fs::copy_options::overwrite_existing);
  }
  // Runs before the members are destroyed, so scm and sim still work here. When the test has
  // uninstalled the service, open_service fails and nothing is left to end.
  ~Commands() override {
    auto manager = scm.open_manager(platform::kScManagerConnect);
    if (!manager) return;
    if (auto s = (*manager)->open_service(kServiceName,
                                          platform::kServiceQueryStatus | platform::kDelete)) {
      // A start still on its way has no process yet: wait for it to settle first.
      for (int i = 0; i < 300; ++i) {
        auto st = (*s)->query_status();
        // Ends on a failed query, a stopped service or a known process; 300 rounds of 10 ms bound
        // the wait to about three seconds.
        if (!st || st->current_state == platform::kServiceStopped || st->process_id) break;
        std::this_thread::sleep_for(10ms);
      }
      // The status is read afresh because the loop may have ended by running out. SIGKILL does not
      // depend on the stub obeying a stop, and the result of the delete is dropped since a
      // clean-up has no one to report to.
      if (auto st = (*s)->query_status(); st && st->process_id) {
        (void)(*s)->delete_service();
        ::kill(static_cast<pid_t>(st->process_id), SIGKILL);
      }
    }
  }
  // Clears both streams first, so the text checked after a call belongs to that word alone and not
  // to the ones before it.
  int run(std::string_view word, bool start_with_windows = false) {
    out.str("");
    err.str("");
    return run_command(word,
                       CommandContext{Registration{scm, kProgram, out}, err, start_with_windows});
  }
  // Loads the database again on every call, so a change made by the stub process is seen. The
  // result is a copy, as the loaded list ends with the call.
  platform::sim::Service record() {
    const auto services = platform::sim::load_service_database(sim.root()).value();
    for (const auto& s : services)
      if (s.name == kServiceName) return s;
    throw std::runtime_error("not installed");
  }
  // A deadline for a sanitizer build on a loaded machine, not a measure.
  void wait_for_state(std::uint32_t state) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (record().state != state && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    // The loop also ends at the deadline, so the state is checked once more here. A failed ASSERT
    // leaves this helper only; the calling test goes on.
    ASSERT_EQ(record().state, state);
  }
  platform::sim::testing::TempRoot sim{platform::sim::testing::sample_fixture()};
  // Built from sim.root(), so it has to stay declared after sim.
  platform::sim::SimServiceControl scm{sim.root()};
  std::ostringstream out, err;
};

TEST_F(Commands, InstallCreatesTheRegistrationAndASecondInstallBringsItIntoShape) {
  ASSERT_EQ(run("install"), 0) << err.str();
  EXPECT_EQ(out.str(),
            "Installing Pivane service...\nService 'PivaneService' installed successfully (not "
            "started)\n");
  auto s = record();
  EXPECT_EQ(platform::sim::utf16_to_utf8(s.display_name), "Pivane Service");
  EXPECT_EQ(s.description, "Manages the Pivane driver");
  EXPECT_EQ(s.type, 0x10u);
  EXPECT_EQ(s.start_type, 3u);
  EXPECT_EQ(s.error_control, 1u);
  // The path holds a space, so it is registered in quotes; without them Windows would first try a
  // program name cut off at the space.
  EXPECT_EQ(s.binary_path_name, std::string("\"") + kProgram + "\"");
  EXPECT_EQ(s.dependencies, std::vector<std::string>{"BFE"});
  EXPECT_EQ(s.failure_reset_secs, 86400u);
  ASSERT_EQ(s.failure_actions.size(), 3u);
  EXPECT_EQ(s.failure_actions[2].delay_ms, 60000u);
  ASSERT_TRUE(s.security_descriptor);
  // Searches for the one entry because the descriptor holds more than this. It lets authenticated
  // users query, start and stop the service.
  EXPECT_NE(s.security_descriptor->find("(A;;LCRPWP;;;AU)"), std::string::npos)
      << *s.security_descriptor;

  // A half-made registration is brought into shape, not refused; the grant is not doubled.
  ASSERT_EQ(run("install", true), 0) << err.str();
  EXPECT_EQ(out.str(),
            "Installing Pivane service...\nService 'PivaneService' was already installed; its "
            "registration is up to date\n");
  // The same word with start_with_windows set moves the start type from 3 to 2 on the existing
  // record.
  EXPECT_EQ(record().start_type, 2u);
  const std::string sddl = *record().security_descriptor;
  // The first and the last occurrence share a position only when there is one copy; an appended
  // second grant would move rfind further on.
  EXPECT_EQ(sddl.find("LCRPWP;;;AU"), sddl.rfind("LCRPWP;;;AU"));
}

TEST_F(Commands, StartStopAndRestart) {
  ASSERT_EQ(run("install"), 0);
  ASSERT_EQ(run("start"), 0) << err.str();
  EXPECT_EQ(out.str(), "Starting Pivane service...\nService 'PivaneService' started\n");
  // The start has returned, but the service may still be on its way; the next start answers
  // "already running" once this state is reached.
  wait_for_state(platform::kServiceRunning);
  ASSERT_EQ(run("start"), 0);
  EXPECT_EQ(out.str(), "Starting Pivane service...\nService 'PivaneService' is already running\n");
  ASSERT_EQ(run("restart"), 0) << err.str();
  EXPECT_EQ(
      out.str(),
      "Restarting Pivane service...\nStopping service...\nService 'PivaneService' restarted\n");
  wait_for_state(platform::kServiceRunning);
  ASSERT_EQ(run("stop"), 0) << err.str();
  EXPECT_EQ(out.str(), "Stopping Pivane service...\nService 'PivaneService' stop signal sent\n");
  // The stop word sends the signal without waiting for the end, so a second stop issued at once
  // could meet a service that is still stopping.
  wait_for_state(platform::kServiceStopped);
  ASSERT_EQ(run("stop"), 0);
  EXPECT_EQ(out.str(), "Stopping Pivane service...\nService 'PivaneService' is already stopped\n");
  ASSERT_EQ(run("restart"), 0);
  EXPECT_EQ(out.str(),
            "Restarting Pivane service...\nService 'PivaneService' restarted\n");  // no stop needed
  wait_for_state(platform::kServiceRunning);
}

TEST_F(Commands, RestartWaitsForAServiceThatIsStoppingAlready) {
  ASSERT_EQ(run("install"), 0);
  ASSERT_EQ(run("start"), 0);
  wait_for_state(platform::kServiceRunning);
  // Has to exist before the stop is sent: the test counts on it to hold the stub in the
  // stop-pending state long enough for the restart to meet it.
  std::ofstream(sim.path() / "slow-stop") << "x";
  ASSERT_EQ(run("stop"), 0);
  wait_for_state(platform::kServiceStopPending);
  ASSERT_EQ(run("restart"), 0) << err.str();
  EXPECT_EQ(
      out.str(),
      "Restarting Pivane service...\nStopping service...\nService 'PivaneService' restarted\n");
  wait_for_state(platform::kServiceRunning);  // settled, so the clean-up finds its process
}

TEST_F(Commands, UninstallStopsAndRemoves) {
  ASSERT_EQ(run("install"), 0);
  ASSERT_EQ(run("start"), 0);
  wait_for_state(platform::kServiceRunning);
  ASSERT_EQ(run("uninstall"), 0) << err.str();
  EXPECT_EQ(out.str(),
            "Uninstalling Pivane service...\nStopping service...\nService 'PivaneService' "
            "uninstalled successfully\n");
  // Removing a service that is not there counts as done: exit code 0, with the reason in the
  // normal output.
  ASSERT_EQ(run("uninstall"), 0);
  EXPECT_EQ(out.str(),
            "Uninstalling Pivane service...\nService 'PivaneService' is not installed: IO error in "
            "winapi call\n");
}

TEST_F(Commands, UnknownWordsHelpAndAMissingService) {
  // Words are matched with their case, so HELP is unknown although help is not. The complaint goes
  // to err and the usage text to out.
  EXPECT_EQ(run("HELP"), 1);
  EXPECT_EQ(err.str(), "Unknown command: HELP\n");
  EXPECT_TRUE(
      out.str().starts_with("Pivane Service - Split tunnel management service\n\nUsage:\n"));
  EXPECT_NE(out.str().find("  pivane-service.exe restart    Restart the installed service\n"),
            std::string::npos);
  for (const char* help : {"help", "-h", "--help"}) {
    EXPECT_EQ(run(help), 0);
    EXPECT_TRUE(out.str().ends_with("(this is normally done by the Service Control Manager).\n"));
    EXPECT_EQ(err.str(), "");
  }
  // Unlike uninstall, start needs the service and fails with 1. The progress line is already out
  // by then; the failure itself goes to err.
  EXPECT_EQ(run("start"), 1);
  EXPECT_EQ(out.str(), "Starting Pivane service...\n");
  EXPECT_EQ(err.str(), "Failed to start service: IO error in winapi call\n");
}

}  // namespace
}  // namespace pivane::service
