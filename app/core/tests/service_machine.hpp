// A simulated PC for the tests of the app's service control: the sample machine with its
// install folder secured as Windows secures Program Files, the sim's service manager, shell,
// files and file security, and a steady clock the test moves. "PivaneService" is missing until
// a case adds it: as a bare record in a given state, or backed by the sim's stub service
// program, which a start really launches.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/core/service.hpp"
#include "common/log.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/locked_json.hpp"
#include "platform/sim/provision.hpp"
#include "platform/sim/sim_file_security.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/manual_steady_clock.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core::testing {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using namespace std::chrono_literals;

inline constexpr const char* kServiceProgram = R"(C:\Program Files\Pivane\pivane-service.exe)";
inline constexpr const char* kStubProgram = R"(C:\Program Files\Pivane\stub.exe)";

// The service control's log lines, as the capture writes them.
inline constexpr const char* kStartRequested =
    "INFO pivane::core::service: Service start requested";
inline constexpr const char* kStopRequested = "INFO pivane::core::service: Service stop requested";
inline constexpr const char* kRequesting =
    "INFO pivane::core::service: Requesting UAC elevation to install service...";
inline constexpr const char* kCancelled = "INFO pivane::core::service: User cancelled UAC prompt";

class ServiceMachine : public ::testing::Test {
 protected:
  ServiceMachine() { log::install(log_, log::Filter::parse("info")); }
  ~ServiceMachine() override {
    // No service process outlives its machine: one held in stop-pending is let go, a running
    // one stopped, and whatever still runs then is killed.
    std::ofstream(sim_.path() / "release") << "x";
    if (auto s = record(); s && s->pid != 0) {
      if (s->state == platform::kServiceRunning) {
        auto manager = scm_.open_manager(platform::kScManagerConnect);
        if (manager)
          if (auto service = (*manager)->open_service(kServiceName, platform::kServiceStop))
            (void)(*service)->control(platform::kControlStop);
      }
      if (!eventually([&] { return state() == platform::kServiceStopped || state() == 0; }))
        if (auto left = record(); left && left->pid) ::kill(static_cast<pid_t>(left->pid), SIGKILL);
    }
    log::uninstall();
  }

  // The ports of the signed-in user, elevated or as a standard start leaves the token.
  ServicePorts ports(platform::SteadyClock& clock) {
    return {scm_, clock, shell_, files_, security_, std::string(sim::kAppImage)};
  }
  ServicePorts ports() { return ports(clock_); }
  ServicePorts standard_user_ports() {
    return {standard_scm_, clock_, shell_, files_, security_, std::string(sim::kAppImage)};
  }

  // "PivaneService" in `state`, its program the stub; no process runs until a start.
  void add_service(std::uint32_t state, std::optional<std::string> sddl = std::nullopt) {
    fs::copy_file(
        ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_stub_service",
        sim_.c("Program Files/Pivane/stub.exe"), fs::copy_options::overwrite_existing);
    auto services = sim::load_service_database(sim_.root()).value();
    sim::Service s;
    s.name = std::string(kServiceName);
    s.display_name = u"Pivane Service";
    s.state = state;
    s.binary_path_name = fmt::format("\"{}\"", kStubProgram);
    s.security_descriptor = std::move(sddl);
    services.push_back(s);
    ASSERT_TRUE(sim::write_service_database(sim_.root(), services));
  }
  // Sets the record's state as the manager would see the service report it.
  void set_state(std::uint32_t state) {
    auto services = sim::load_service_database(sim_.root()).value();
    for (auto& s : services)
      if (s.name == kServiceName) s.state = state;
    ASSERT_TRUE(sim::write_service_database(sim_.root(), services));
  }
  std::optional<sim::Service> record() {
    auto services = sim::load_service_database(sim_.root());
    if (services)
      for (const auto& s : *services)
        if (s.name == kServiceName) return s;
    return std::nullopt;
  }
  std::uint32_t state() {
    auto s = record();
    return s ? s->state : 0;
  }
  // The stub as "PivaneService", started and running.
  void run_stub() {
    add_service(platform::kServiceStopped);
    auto manager = scm_.open_manager(platform::kScManagerConnect).value();
    ASSERT_TRUE(manager->open_service(kServiceName, platform::kServiceStart).value()->start());
    ASSERT_TRUE(eventually([&] { return state() == platform::kServiceRunning; }));
  }
  // Waits until `done` holds (a deadline for a loaded machine, not a measure).
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // A program file beside the app, as the shell would run it.
  void place_program(const std::string& script, const char* where = kServiceProgram) {
    const fs::path file = sim_.root().map(where).value();
    fs::create_directories(file.parent_path());
    std::ofstream(file) << script;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  void answer_elevation(sim::ElevationAnswer answer, std::uint32_t error = 5) {
    ASSERT_TRUE(sim::set_elevation(sim_.root(), {answer, error}));
  }
  // The elevation prompts the shell showed.
  std::vector<json::Json> prompts() {
    std::vector<json::Json> out;
    for (auto& line : sim::read_json_lines(shell_.log_file()))
      if (line.value("verb", "") == "runas") out.push_back(line);
    return out;
  }

  std::vector<std::string> lines() { return log_->lines(); }
  // The lines logged after the first `count`.
  std::vector<std::string> lines_after(std::size_t count) {
    auto all = lines();
    return {all.begin() + static_cast<long>(std::min(count, all.size())), all.end()};
  }
  bool logged(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  sim::testing::TempRoot sim_{sim::testing::sample_fixture()};
  sim::SimServiceControl scm_{sim_.root()};
  sim::SimServiceControl standard_scm_{sim_.root(), sim::user_token(false)};
  sim::testing::ManualSteadyClock clock_;
  sim::SystemSteadyClock real_clock_;
  sim::SimShell shell_{sim_.root()};
  sim::SimFiles files_{sim_.root()};
  sim::SimFileSecurity security_{sim_.root()};
  std::shared_ptr<rules::testing::LogCapture> log_ = std::make_shared<rules::testing::LogCapture>();
};

}  // namespace pivane::core::testing
