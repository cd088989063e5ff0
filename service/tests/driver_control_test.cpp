/*
 * Takes the driver's service through registration, start, stop, status and uninstall by way of
 * DriverControl and a simulated service manager. The manager keeps its records in a database under
 * the temporary root, which the tests read to check an outcome and rewrite to stage a state or a
 * path. Many calls succeed on more than one route, for example when the driver is already running,
 * so the captured log lines tell which route was taken. Registration wants the driver file on
 * disk, so most tests create the folder and the file first.
 */
#include "service/driver_control.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/service_config.hpp"
#include "service/tests/install_paths.hpp"

namespace pivane::service {
namespace {

using namespace std::chrono_literals;
using testing::kDriverFile;
using testing::kProgram;

class DriverControlTest : public ::testing::Test {
 protected:
  // The level is debug because several of the expected lines, such as "Driver already stopped",
  // are logged at DEBUG.
  DriverControlTest() { log::install(log_, log::Filter::parse("debug")); }
  // The log is shared by the process, so the capture is taken out again before the next test
  // installs its own.
  ~DriverControlTest() override { log::uninstall(); }

  // The folder has to exist already: ofstream creates no directories and would fail here without a
  // word.
  void place_driver_file() {
    std::ofstream(sim_.c("Program Files/Pivane/pivane.sys")) << "driver\n";
  }
  // Gives nullopt for an unregistered driver instead of failing, since several tests check for
  // just that.
  std::optional<platform::sim::Service> record() {
    const auto services = platform::sim::load_service_database(sim_.root()).value();
    for (const auto& s : services)
      if (s.name == kDriverServiceName) return s;
    return std::nullopt;
  }
  // Writes the state straight into the database with nothing behind it that would carry it
  // further, so a pending state stays pending. Without a driver record nothing changes.
  void set_state(std::uint32_t state) {
    auto services = platform::sim::load_service_database(sim_.root()).value();
    for (auto& s : services)
      if (s.name == kDriverServiceName) s.state = state;
    ASSERT_TRUE(platform::sim::write_service_database(sim_.root(), services));
  }
  // Compares whole lines, with level and target, against everything logged since the test began; a
  // line from an earlier step still matches.
  bool logged(const std::string& line) {
    auto lines = log_->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The first value says whether the driver is registered, the second whether it runs.
  DriverStatus status() { return query_driver_status(control_).value(); }

  platform::sim::testing::TempRoot sim_;
  platform::sim::SimServiceControl scm_{sim_.root()};
  platform::sim::SimFiles files_{sim_.root()};
  // The short durations keep the tests that wait until the timeout quick.
  DriverControl control_{scm_, kProgram, 300ms, 20ms};
  std::shared_ptr<rules::testing::LogCapture> log_ = std::make_shared<rules::testing::LogCapture>();
};

TEST_F(DriverControlTest, TheDriverFileLiesBesideTheService) {
  EXPECT_EQ(driver_file_path(control_).value(), kDriverFile);
  // The driver's path is the service's path with the file name exchanged, so it cannot be formed
  // when the program path is unknown or, as in the next check, a bare name without a folder.
  EXPECT_EQ(driver_file_path(DriverControl{scm_, std::nullopt}).error().message(),
            "Failed to get service executable path");
  EXPECT_EQ(driver_file_path(DriverControl{scm_, "pivane-service.exe"}).error().message(),
            "Failed to get service executable directory");
}

TEST_F(DriverControlTest, RegistrationNeedsTheFileAndCorrectsAnExistingOnesImagePath) {
  std::filesystem::create_directories(sim_.c("Program Files/Pivane"));
  auto missing = register_driver_service(control_, files_, kDriverFile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), std::string("Driver file not found: ") + kDriverFile);
  // The file is looked for before a service is created, so a refused registration leaves no record
  // behind.
  EXPECT_FALSE(record());

  place_driver_file();
  ASSERT_TRUE(register_driver_service(control_, files_, kDriverFile));
  EXPECT_TRUE(logged("INFO pivane_service::driver_control: Driver registered"));
  auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, platform::kServiceKernelDriver);
  EXPECT_EQ(r->start_type, platform::kServiceDemandStart);
  EXPECT_EQ(r->display_name, u"Pivane WFP Driver");
  EXPECT_EQ(status(), (DriverStatus{true, false}));

  // A registration naming another file is pointed at this one; the same file in another
  // spelling is left alone.
  struct Case {
    std::string registered;
    std::string after;
    bool corrected;
  };
  const Case cases[] = {
      {R"(C:\Elsewhere\pivane.sys)", kDriverFile, true},
      {R"("C:\Program Files\Pivane\pivane.sys")", R"("C:\Program Files\Pivane\pivane.sys")", false},
      {R"(\??\c:\program files\pivane\PIVANE.SYS)", R"(\??\c:\program files\pivane\PIVANE.SYS)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registered);
    auto services = platform::sim::load_service_database(sim_.root()).value();
    for (auto& s : services)
      if (s.name == kDriverServiceName) s.binary_path_name = c.registered;
    ASSERT_TRUE(platform::sim::write_service_database(sim_.root(), services));
    // Holds the registered path of this case, so a correction logged for an earlier case cannot be
    // taken for this one.
    const std::string correction =
        "INFO pivane_service::driver_control: Driver image path corrected from " + c.registered +
        " to " + kDriverFile;
    auto again = register_driver_service(control_, files_, kDriverFile);
    ASSERT_TRUE(again) << again.error().chain();
    // Logged in all three cases: a corrected path still counts as an existing registration, not as
    // a new one.
    EXPECT_TRUE(logged("DEBUG pivane_service::driver_control: Driver already registered"));
    EXPECT_EQ(record()->binary_path_name, c.after);
    EXPECT_EQ(logged(correction), c.corrected);
  }
}

TEST_F(DriverControlTest, StartStopAndUninstall) {
  std::filesystem::create_directories(sim_.c("Program Files/Pivane"));
  place_driver_file();
  // Nothing registered: stop and uninstall have nothing to do.
  EXPECT_TRUE(stop_driver_service(control_));
  EXPECT_TRUE(
      logged("DEBUG pivane_service::driver_control: Driver not registered - nothing to stop"));
  EXPECT_TRUE(uninstall_driver_service(control_));
  EXPECT_EQ(status(), (DriverStatus{false, false}));

  ASSERT_TRUE(register_driver_service(control_, files_, kDriverFile));
  ASSERT_TRUE(start_driver_service(control_));
  EXPECT_TRUE(logged("INFO pivane_service::driver_control: Driver running"));
  EXPECT_EQ(status(), (DriverStatus{true, true}));
  // A second start succeeds as well; the log line is what shows that the driver was found running.
  ASSERT_TRUE(start_driver_service(control_));
  EXPECT_TRUE(logged("INFO pivane_service::driver_control: Driver already running"));

  ASSERT_TRUE(stop_driver_service(control_));
  EXPECT_TRUE(logged("INFO pivane_service::driver_control: Driver stopped"));
  EXPECT_EQ(status(), (DriverStatus{true, false}));
  ASSERT_TRUE(stop_driver_service(control_));
  EXPECT_TRUE(logged("DEBUG pivane_service::driver_control: Driver already stopped"));

  // Started again so that the uninstall meets a running driver and has to stop it before it
  // deletes the record.
  ASSERT_TRUE(start_driver_service(control_));
  ASSERT_TRUE(uninstall_driver_service(control_));
  EXPECT_TRUE(
      logged("DEBUG pivane_service::driver_control: Stopping driver service before uninstall..."));
  EXPECT_TRUE(logged("INFO pivane_service::driver_control: Driver removed"));
  EXPECT_FALSE(record());
}

TEST_F(DriverControlTest, AStartPendingDriverIsWaitedForNotStartedAgain) {
  std::filesystem::create_directories(sim_.c("Program Files/Pivane"));
  place_driver_file();
  ASSERT_TRUE(register_driver_service(control_, files_, kDriverFile));
  // Nothing will move this state on to running, so the start below has to wait until its time is
  // up.
  set_state(platform::kServiceStartPending);
  // A driver that is still starting does not count as running.
  EXPECT_EQ(status(), (DriverStatus{true, false}));
  auto started = start_driver_service(control_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Timeout waiting for service to reach target state");
  EXPECT_TRUE(
      logged("DEBUG pivane_service::driver_control: Driver service is already starting..."));
  // The unchanged state shows that the start only waited and did not issue another one.
  EXPECT_EQ(record()->state, platform::kServiceStartPending);

  // A driver stuck stopping keeps the uninstall from deleting it.
  set_state(platform::kServiceStopPending);
  // The uninstall waits for the stop to finish and gives up when it does not, before the delete,
  // so the record is still there.
  EXPECT_FALSE(uninstall_driver_service(control_));
  EXPECT_TRUE(record());
}

TEST_F(DriverControlTest, AMissingDriverFileFailsTheStart) {
  std::filesystem::create_directories(sim_.c("Program Files/Pivane"));
  place_driver_file();
  ASSERT_TRUE(register_driver_service(control_, files_, kDriverFile));
  // Removed after the registration, which would have refused a missing file; this way the failure
  // comes from the start.
  std::filesystem::remove(sim_.c("Program Files/Pivane/pivane.sys"));
  auto started = start_driver_service(control_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Failed to start driver service");
  // A failed start leaves the registration in place.
  EXPECT_EQ(status(), (DriverStatus{true, false}));
}

TEST_F(DriverControlTest, TheServiceUninstallRemovesTheDriverToo) {
  std::filesystem::create_directories(sim_.c("Program Files/Pivane"));
  place_driver_file();
  std::ostringstream out;
  auto manager = scm_.open_manager(platform::kScManagerCreateService).value();
  // Creates the service record directly, without the install command, as the uninstall needs no
  // more than a record to remove.
  ASSERT_TRUE(manager->create_service(
      {.name = std::string(kServiceName), .binary_path_name = kProgram}, 0));
  ASSERT_TRUE(register_driver_service(control_, files_, kDriverFile));
  ASSERT_TRUE(start_driver_service(control_));
  // Is given no DriverControl, so finding and removing the driver is the uninstall's own work.
  ASSERT_TRUE(uninstall_service(Registration{scm_, kProgram, out}));
  // The heading "Uninstalling Pivane service..." is absent because run_command is not involved,
  // and the removal of the driver adds no line of its own.
  EXPECT_EQ(out.str(), "Service 'PivaneService' uninstalled successfully\n");
  // Looks up the driver's name, so this checks the driver's record and not that of the service.
  EXPECT_FALSE(record());
}

}  // namespace
}  // namespace pivane::service
