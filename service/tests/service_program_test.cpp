// The real pivane-service program on a simulated machine: installed, started by the sim
// service control manager, stopped and shut down through its control handler.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "common/steering_keys.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/run_program.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/commands.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivane::platform::sim::testing::make_temp_folder;
using pivane::platform::sim::testing::sample_fixture;

using pivane::platform::sim::testing::Outcome;

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = make_temp_folder();
    root = (folder / "pc").string();
    ASSERT_EQ(sim({"create", root}).exit_code, 0);
    auto installed = sim({"--root", root, "install", "--from",
                          ::pivane::platform::sim::testing::binary_dir().string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.output;
    // The app's place is the pipe reader's here.
    fs::remove(fs::path(root) / "drive_c/Program Files/Pivane/pivane.exe");
  }
  void TearDown() override {
    // Stop whatever still runs, once it has settled, then remove the machine.
    (void)until([&] { return state() != "start pending" && state() != "stop pending"; }, 30s);
    (void)sim({"--root", root, "scm", "stop", "PivaneService"});
    (void)until([&] { return state() == "stopped" || state().empty(); }, 30s);
    pivane::platform::sim::testing::remove_temp_folder(folder);
  }
  Outcome sim(const std::vector<std::string>& args) {
    return pivane::platform::sim::testing::run_program(
        ::pivane::platform::sim::testing::binary_dir() / "tools" / "pivane-sim", args);
  }
  Outcome service(const std::string& word) {
    std::vector<std::string> args = {"--root", root, "run",
                                     R"(C:\Program Files\Pivane\pivane-service.exe)"};
    if (!word.empty()) args.push_back(word);
    return sim(args);
  }
  // The command as the signed-in user runs it without elevation.
  Outcome standard_user(const std::string& word) {
    return sim({"--root", root, "run", "--standard-user",
                R"(C:\Program Files\Pivane\pivane-service.exe)", word});
  }
  std::optional<pivane::platform::sim::Service> record() {
    auto r = pivane::platform::sim::SimRoot::open(root);
    if (!r) return std::nullopt;
    auto services = pivane::platform::sim::load_service_database(*r);
    if (!services) return std::nullopt;
    for (const auto& s : *services)
      if (s.name == "PivaneService") return s;
    return std::nullopt;
  }
  std::string state() {
    auto r = pivane::platform::sim::SimRoot::open(root);
    if (!r) return "";
    auto services = pivane::platform::sim::load_service_database(*r);
    if (!services) return "";
    for (const auto& s : *services)
      if (s.name == "PivaneService")
        return s.state == 1   ? "stopped"
               : s.state == 4 ? "running"
               : s.state == 3 ? "stop pending"
                              : "start pending";
    return "";
  }
  // Whether `done` holds within `limit`: a deadline for a sanitizer build on a loaded
  // machine, not a measure.
  static bool until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void wait_for(const std::string& wanted) {
    (void)until([&] { return state() == wanted; });
    ASSERT_EQ(state(), wanted);
  }
  pivane::platform::sim::InstalledObjects installed() {
    auto r = pivane::platform::sim::SimRoot::open(root);
    if (!r) return {};
    return pivane::platform::sim::read_installed_objects(*r).value_or(
        pivane::platform::sim::InstalledObjects{});
  }
  std::string service_log() {
    std::ifstream in(fs::path(root) / "drive_c/ProgramData/Pivane/pivane-service.log",
                     std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the service's log holds `text`.
  bool log_shows(const std::string& text) {
    return until([&] { return service_log().find(text) != std::string::npos; });
  }
  std::uint32_t service_pid() {
    auto r = pivane::platform::sim::SimRoot::open(root);
    const auto services = pivane::platform::sim::load_service_database(*r).value();
    for (const auto& s : services)
      if (s.name == "PivaneService") return s.pid;
    return 0;
  }
  std::string driver_state() {
    auto r = pivane::platform::sim::SimRoot::open(root);
    const auto services = pivane::platform::sim::load_service_database(*r).value();
    for (const auto& s : services)
      if (s.name == "PivaneDriver")
        return s.state == 1 ? "stopped" : s.state == 4 ? "running" : "pending";
    return "";
  }
  fs::path folder;
  std::string root;
};

// Each text is found after the one before it; the first one missing is named.
::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& t : texts) {
    auto found = log.find(t, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "not found in order: " << t << "\n" << log;
    at = found + t.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ServiceProgram, InstallStartStopRestartUninstall) {
  auto install = service("install");
  ASSERT_EQ(install.exit_code, 0) << install.output;
  EXPECT_NE(install.output.find("Service 'PivaneService' installed successfully (not started)"),
            std::string::npos);
  auto again = service("install");
  EXPECT_EQ(again.exit_code, 0) << again.output;

  auto start = service("start");
  ASSERT_EQ(start.exit_code, 0) << start.output;
  wait_for("running");
  ASSERT_TRUE(log_shows("done ─ driver running, rules enforced in ")) << service_log();
  auto log = service_log();
  EXPECT_TRUE(log.starts_with("\xEF\xBB\xBF──── Pivane Service ")) << log;
  EXPECT_NE(log.find("──── #1 service startup ─ SCM start "), std::string::npos) << log;
  EXPECT_NE(log.find("──── #1 done ─ ready in "), std::string::npos) << log;
  EXPECT_NE(log.find("svc    Traffic steering initialised\n"), std::string::npos) << log;
  // The running service's filtering session holds the provider and the six sublayers.
  auto objects = installed();
  ASSERT_EQ(objects.providers.size(), 1u);
  EXPECT_EQ(objects.providers[0].key, pivane::steering::kProviderKey);
  EXPECT_EQ(objects.sublayers.size(), 6u);

  auto restart = service("restart");
  ASSERT_EQ(restart.exit_code, 0) << restart.output;
  EXPECT_NE(restart.output.find("Stopping service...\nService 'PivaneService' restarted"),
            std::string::npos)
      << restart.output;
  wait_for("running");

  auto stop = service("stop");
  ASSERT_EQ(stop.exit_code, 0) << stop.output;
  wait_for("stopped");
  log = service_log();
  EXPECT_NE(log.find("svc    Received stop signal from SCM\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("svc    Pivane service stopped\n")) << log;
  EXPECT_NE(log.find("Traffic steering stopped\n"), std::string::npos) << log;
  objects = installed();
  EXPECT_TRUE(objects.providers.empty() && objects.sublayers.empty());

  auto uninstall = service("uninstall");
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.output;
  EXPECT_NE(uninstall.output.find("Service 'PivaneService' uninstalled successfully"),
            std::string::npos);
  EXPECT_EQ(state(), "");
}

TEST_F(ServiceProgram, AStartBringsTheDriverUpAndAStopTakesItDown) {
  ASSERT_EQ(service("install").exit_code, 0);
  ASSERT_EQ(service("start").exit_code, 0);
  wait_for("running");
  ASSERT_TRUE(log_shows("done ─ driver running, rules enforced in ")) << service_log();
  EXPECT_EQ(driver_state(), "running");
  ASSERT_EQ(service("stop").exit_code, 0);
  wait_for("stopped");
  const std::string log = service_log();
  EXPECT_TRUE(in_order(
      log, {"──── #1 service startup ─ SCM start ", "svc    Traffic steering initialised\n",
            "──── #1 done ─ ready in ", "──── #2 driver bootstrap ─ service start ",
            "Driver registered\n", "Driver running\n", "rules apply ─ driver started ",
            "──── #2 done ─ driver running, rules enforced in ",
            "svc    Received stop signal from SCM\n", "svc    Shutting down\n",
            "driver teardown ──", "Driver stopped\n", "done ─ driver stopped in ",
            "Traffic steering stopped\n", "svc    Pivane service stopped\n"}));
  EXPECT_EQ(log.find("Windows is shutting down"), std::string::npos);
  EXPECT_EQ(driver_state(), "stopped");
}

TEST_F(ServiceProgram, TheRunningServiceServesItsTwoPipesAndTheyGoWithIt) {
  ASSERT_EQ(service("install").exit_code, 0);
  ASSERT_EQ(service("start").exit_code, 0);
  wait_for("running");
  ASSERT_TRUE(log_shows("done ─ driver running, rules enforced in ")) << service_log();
  auto status = sim({"--root", root, "pipe", "status", "--lines", "1"});
  EXPECT_EQ(status.exit_code, 0) << status.output;
  EXPECT_TRUE(status.output.starts_with(
      R"({"driver":{"installed":true,"running":true},"rules":{"Applied":)"))
      << status.output;
  EXPECT_TRUE(status.output.ends_with("\n")) << status.output;
  auto activity = sim({"--root", root, "pipe", "activity", "--lines", "1"});
  EXPECT_EQ(activity.exit_code, 0) << activity.output;
  EXPECT_EQ(activity.output, "{\"records\":[],\"entries\":[]}\n");
  ASSERT_EQ(service("stop").exit_code, 0);
  wait_for("stopped");
  EXPECT_FALSE(fs::exists(fs::path(root) / "pipes" / "pivane-service"));
  EXPECT_FALSE(fs::exists(fs::path(root) / "pipes" / "pivane-service-activity"));
}

TEST_F(ServiceProgram, ADriverThatCannotStartLeavesTheServiceRunningUnenforced) {
  fs::remove(fs::path(root) / "drive_c/Program Files/Pivane/pivane.sys");
  ASSERT_EQ(service("install").exit_code, 0);
  ASSERT_EQ(service("start").exit_code, 0);
  wait_for("running");
  const std::string failure = R"(Driver file not found: C:\Program Files\Pivane\pivane.sys)";
  ASSERT_TRUE(log_shows("Rules are not being enforced")) << service_log();
  ASSERT_EQ(service("stop").exit_code, 0);
  wait_for("stopped");
  EXPECT_TRUE(in_order(
      service_log(),
      {"──── #2 driver bootstrap ─ service start ", "──── #2 done ─ FAILED - " + failure + " in ",
       "svc    Rules are not being enforced - the driver did not come up: " + failure,
       "svc    Shutting down\n", "driver teardown ──", "done ─ driver stopped in ",
       "svc    Pivane service stopped\n"}));
  EXPECT_EQ(driver_state(), "");
}

TEST_F(ServiceProgram, AWindowsShutdownEndsTheServiceWithoutTheDriverTeardown) {
  ASSERT_EQ(service("install").exit_code, 0);
  ASSERT_EQ(service("start").exit_code, 0);
  wait_for("running");
  ASSERT_TRUE(log_shows("done ─ driver running, rules enforced in ")) << service_log();
  auto shutdown = sim({"--root", root, "scm", "shutdown"});
  ASSERT_EQ(shutdown.exit_code, 0) << shutdown.output;
  wait_for("stopped");
  auto log = service_log();
  EXPECT_TRUE(in_order(
      log, {"svc    Received shutdown signal from SCM\n", "svc    Shutting down\n",
            "svc    Windows is shutting down - the driver stays loaded until it powers off\n",
            "Traffic steering stopped\n", "svc    Pivane service stopped\n"}));
  EXPECT_EQ(log.find("driver teardown"), std::string::npos) << log;
  // The driver stays loaded; the filtering session and its objects are gone.
  EXPECT_EQ(driver_state(), "running");
  auto objects = installed();
  EXPECT_TRUE(objects.providers.empty() && objects.sublayers.empty() && objects.filters.empty());
}

TEST_F(ServiceProgram, TheServiceLetsOnlyMicrosoftSignedImagesLoadOrSaysWhyNot) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> refused_with;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"granted", std::nullopt, ""},
      {"refused", 87,
       "svc    Could not restrict the service to Microsoft-signed DLLs: The parameter is "
       "incorrect. (os error 87)\n"},
  };
  ASSERT_EQ(service("install").exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's service may still be on its way out, reading the machine.
    namespace sim = pivane::platform::sim;
    sim::testing::edit_machine(sim::SimRoot::open(root).value(), [&](pivane::json::Json& m) {
      m.erase("process_faults");
      if (c.refused_with) m["process_faults"] = {{"mitigation_error", *c.refused_with}};
    });
    fs::remove(fs::path(root) / "mitigations.log");

    ASSERT_EQ(service("start").exit_code, 0);
    wait_for("running");
    ASSERT_TRUE(log_shows("done ─ driver running, rules enforced in ")) << service_log();
    const std::uint32_t pid = service_pid();
    std::ifstream recorded(fs::path(root) / "mitigations.log");
    std::vector<pivane::json::Json> lines;
    for (std::string line; std::getline(recorded, line);)
      lines.push_back(pivane::json::Json::parse(line));
    const std::string log = service_log();
    if (c.warning.empty()) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], (pivane::json::Json{{"pid", pid}, {"policy", 8}, {"flags", 1}}));
      EXPECT_EQ(log.find("Could not restrict the service"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(lines.empty());
      // Said before anything else starts, and the service runs on without it.
      EXPECT_TRUE(in_order(log, {c.warning, "──── #1 service startup ─ SCM start "}));
    }
    ASSERT_EQ(service("stop").exit_code, 0);
    wait_for("stopped");
  }
}

// After the install's grant the signed-in user may start and stop the service without
// elevation, and may not install, configure or remove it; without the grant it may not start it.
TEST_F(ServiceProgram, AUserWithoutElevationStartsAndStopsAfterTheGrantAndNothingMore) {
  auto refused = standard_user("install");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("Failed to install service: IO error in winapi call"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(state(), "");
  ASSERT_EQ(service("install").exit_code, 0);

  auto start = standard_user("start");
  ASSERT_EQ(start.exit_code, 0) << start.output;
  wait_for("running");
  ASSERT_TRUE(log_shows("done ─ driver running, rules enforced in ")) << service_log();
  auto stop = standard_user("stop");
  ASSERT_EQ(stop.exit_code, 0) << stop.output;
  wait_for("stopped");
  auto restart = standard_user("restart");
  ASSERT_EQ(restart.exit_code, 0) << restart.output;
  wait_for("running");
  ASSERT_EQ(standard_user("stop").exit_code, 0);
  wait_for("stopped");

  // What the grant gives the user on the installed service, and what it does not.
  {
    namespace platform = pivane::platform;
    auto r = pivane::platform::sim::SimRoot::open(root).value();
    pivane::platform::sim::SimServiceControl user(r, pivane::platform::sim::user_token(false));
    auto manager = user.open_manager(platform::kScManagerConnect).value();
    struct Case {
      std::uint32_t rights;
      std::uint32_t answer;
    };
    for (const auto& c : {Case{platform::kServiceQueryStatus, 0}, Case{platform::kServiceStart, 0},
                          Case{platform::kServiceStop, 0}, Case{platform::kServiceChangeConfig, 5},
                          Case{platform::kDelete, 5}, Case{platform::kWriteDac, 5}}) {
      auto opened = manager->open_service("PivaneService", c.rights);
      EXPECT_EQ(opened ? 0u : opened.error().os_code().value_or(0), c.answer)
          << std::hex << c.rights;
    }
  }

  // Removing needs the delete right, which users lack: the service stays.
  auto uninstall = standard_user("uninstall");
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.output;
  EXPECT_NE(
      uninstall.output.find("Service 'PivaneService' is not installed: IO error in winapi call"),
      std::string::npos)
      << uninstall.output;
  EXPECT_EQ(state(), "stopped");

  // Without the grant a user may query but not start.
  {
    auto r = pivane::platform::sim::SimRoot::open(root).value();
    pivane::platform::sim::SimServiceControl admin(r);
    auto manager = admin.open_manager(pivane::platform::kScManagerConnect).value();
    auto secured = manager
                       ->open_service("PivaneService",
                                      pivane::platform::kReadControl | pivane::platform::kWriteDac)
                       .value();
    std::string sddl = secured->query_security().value();
    sddl.erase(sddl.find("(A;;LCRPWP;;;AU)"), std::string("(A;;LCRPWP;;;AU)").size());
    ASSERT_TRUE(secured->set_security(sddl));
  }
  auto ungranted = standard_user("start");
  EXPECT_EQ(ungranted.exit_code, 1);
  EXPECT_NE(ungranted.output.find("Failed to start service: IO error in winapi call"),
            std::string::npos)
      << ungranted.output;
  EXPECT_EQ(state(), "stopped");
}

// Start and stop commands in quick succession: a stop at once after each start, another as
// soon as the launch takes one, and the next start as soon as it has reported "stopped", its
// process maybe still on its way out. Each launch's end is its own, so no clean stop is taken
// for a crash and no restart is armed.
TEST_F(ServiceProgram, RapidStartsAndStopsRecordNoCrash) {
  // Every supervisor the manager launches becomes this process's child once its launcher is
  // gone, so the test can wait for all of them to have finished.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_EQ(service("install").exit_code, 0);
  // The start and stop words' own code, run here: a program per word spends over a second of
  // a sanitizer build's CPU starting up, and 40 of them outlast the limit on a loaded machine.
  pivane::platform::sim::SimServiceControl scm(pivane::platform::sim::SimRoot::open(root).value());
  std::ostringstream said;
  // The state once the launch has left "start pending".
  const auto past_starting = [&] {
    std::string now;
    (void)until([&] { return (now = state()) != "start pending"; });
    return now;
  };
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto started = pivane::service::start_installed_service(scm, said);
    ASSERT_TRUE(started) << started.error().chain();
    // A launch still starting takes no stop; one that already runs does.
    (void)pivane::service::stop_installed_service(scm, said);
    const std::string now = past_starting();
    ASSERT_NE(now, "start pending");
    if (now == "running") {
      auto stopped = pivane::service::stop_installed_service(scm, said);
      ASSERT_TRUE(stopped) << stopped.error().chain();
    }
    ASSERT_NO_FATAL_FAILURE(wait_for("stopped"));
  }
  // Every launch has ended once every supervisor has (a deadline, not a measure).
  bool all_ended = false;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !all_ended && std::chrono::steady_clock::now() < end;) {
    int status = 0;
    const pid_t child = ::waitpid(-1, &status, WNOHANG);
    if (child < 0 && errno == ECHILD)
      all_ended = true;
    else if (child == 0)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  ASSERT_TRUE(all_ended);
  auto s = record();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, 1u);
  EXPECT_EQ(s->failure_count, 0u);
  EXPECT_NE(s->win32_exit_code, 1067u);
  EXPECT_EQ(s->pid, 0u);
}

TEST_F(ServiceProgram, CommandLineTextsAndExitCodes) {
  auto none = service("");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.output.find("Failed to start as Windows Service: IO error in winapi call\n\n"
                             "If you're trying to run this manually, use one of the commands:\n"),
            std::string::npos)
      << none.output;
  EXPECT_NE(none.output.find("Usage:"), std::string::npos);
  auto unknown = service("Stop");
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.output.find("Unknown command: Stop"), std::string::npos);
  auto help = service("--help");
  EXPECT_EQ(help.exit_code, 0);
  auto stop = service("stop");
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_NE(stop.output.find("Failed to stop service: IO error in winapi call"), std::string::npos)
      << stop.output;
  // Command runs write their own log; the service's log is the one a run without a command
  // (as the manager starts it) writes, and a command run leaves it alone.
  const std::string service_log_before = service_log();
  EXPECT_TRUE(service_log_before.starts_with("\xEF\xBB\xBF──── Pivane Service "));
  EXPECT_EQ(service("help").exit_code, 0);
  EXPECT_EQ(service_log(), service_log_before);
  EXPECT_TRUE(fs::exists(fs::path(root) / "drive_c/ProgramData/Pivane/pivane-service-command.log"));
}

}  // namespace
