#include "app/core/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/core/tests/service_machine.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/edit_machine.hpp"

namespace pivane::core::testing {
namespace {

class ServiceControl : public ServiceMachine {};

TEST_F(ServiceControl, QueryReadsEachStateOfTheManager) {
  struct Case {
    std::optional<std::uint32_t> scm_state;  // none: no such service
    ServiceRunState expected;
  };
  const Case cases[] = {
      {std::nullopt, ServiceRunState::NotInstalled},
      {platform::kServiceStopped, ServiceRunState::Stopped},
      {platform::kServiceStartPending, ServiceRunState::Starting},
      {platform::kServiceStopPending, ServiceRunState::Stopping},
      {platform::kServiceRunning, ServiceRunState::Running},
      {5, ServiceRunState::Other},  // continue pending
      {6, ServiceRunState::Other},  // pause pending
      {7, ServiceRunState::Other},  // paused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scm_state.value_or(0));
    if (c.scm_state) {
      if (!record()) add_service(*c.scm_state);
      set_state(*c.scm_state);
    }
    auto state = query_service(ports());
    ASSERT_TRUE(state) << state.error().chain();
    EXPECT_EQ(*state, c.expected);
  }
}

// Only "the service does not exist" reads as not installed: a service this user may not open
// is there, and must not be installed over; a stop that cannot open it has failed.
TEST_F(ServiceControl, AStandardUserWithoutTheRightsGetsErrorsNotAMissingService) {
  // Queries are for administrators only here; the default list lets users query, not stop.
  constexpr const char* kAdminsOnly =
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)";
  struct Case {
    const char* name;
    std::optional<std::string> sddl;
    std::function<Result<>(const ServicePorts&)> call;
    std::string error;
  };
  const Case cases[] = {
      {"query", kAdminsOnly,
       [](const ServicePorts& p) -> Result<> {
         auto s = query_service(p);
         if (!s) return fail(std::move(s.error()));
         return fail(fmt::format("read as state {}", static_cast<int>(*s)));
       },
       "Failed to open service for status query: Access is denied. (os error 5)"},
      {"stop", std::nullopt, stop_service,
       "Failed to open service for stop: Access is denied. (os error 5)"},
      {"start", std::nullopt, start_service,
       "Failed to open service for start (is it installed?): Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (record()) {
      auto services = sim::load_service_database(sim_.root()).value();
      std::erase_if(services, [](const auto& s) { return s.name == kServiceName; });
      ASSERT_TRUE(sim::write_service_database(sim_.root(), services));
    }
    add_service(platform::kServiceRunning, c.sddl);
    auto r = c.call(standard_user_ports());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.error);
    EXPECT_EQ(state(), platform::kServiceRunning);
  }
  // What the default list gives users still reads.
  EXPECT_EQ(query_service(standard_user_ports()).value(), ServiceRunState::Running);
}

TEST_F(ServiceControl, WithoutTheServiceAStopHasNothingToDoAndAStartFails) {
  EXPECT_TRUE(stop_service(ports()));
  auto started = start_service(ports());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Failed to open service for start (is it installed?)");
  EXPECT_EQ(started.error().os_code(), platform::kErrorServiceDoesNotExist);
  // A standard user's stop of a missing service is no failure either.
  EXPECT_TRUE(stop_service(standard_user_ports()));
  EXPECT_TRUE(lines().empty());
}

TEST_F(ServiceControl, StartAsksOnlyWhenTheServiceIsNotRunning) {
  struct Case {
    std::uint32_t scm_state;
    std::string result;  // the error chain, or the line logged on success
  };
  const Case cases[] = {
      {platform::kServiceRunning, "INFO pivane::core::service: Service already running"},
      // The manager refuses a second start of a service on its way up.
      {platform::kServiceStartPending,
       "Failed to start service: Unknown error 0x420. (os error 1056)"},
  };
  add_service(platform::kServiceStopped);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scm_state);
    set_state(c.scm_state);
    auto r = start_service(ports());
    if (r) {
      EXPECT_EQ(lines().back(), c.result);
    } else {
      EXPECT_EQ(r.error().chain(), c.result);
    }
    EXPECT_EQ(state(), c.scm_state);
  }
  EXPECT_EQ(lines().size(), 1u);  // no start was requested
}

TEST_F(ServiceControl, StartOfAStoppedServiceLaunchesItAndDoesNotWait) {
  add_service(platform::kServiceStopped);
  ASSERT_TRUE(start_service(ports()));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"INFO pivane::core::service: Service start requested"});
  EXPECT_TRUE(eventually([&] { return state() == platform::kServiceRunning; }));
}

TEST_F(ServiceControl, StopWaitsForTheServiceToStop) {
  run_stub();
  auto stopped = stop_service(ports(real_clock_));
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_EQ(state(), platform::kServiceStopped);
  EXPECT_EQ(lines(), std::vector<std::string>{kStopRequested});
  // A stopped service gets no control, and nothing is logged.
  ASSERT_TRUE(stop_service(ports()));
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(ServiceControl, AServiceStillStoppingAtTheDeadlineIsNoError) {
  run_stub();
  std::ofstream(sim_.path() / "hold-stop") << "x";
  auto stopped = stop_service(ports());
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_EQ(clock_.sleeps(), 40);  // 10 s in polls of 250 ms
  EXPECT_EQ(lines(), std::vector<std::string>{kStopRequested});
  // The stub reports stop-pending once its handler ran, and stays so.
  ASSERT_TRUE(eventually([&] { return state() == platform::kServiceStopPending; }));
  // A second stop of a service on its way down is refused by the manager.
  auto again = stop_service(ports());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to stop service");
  EXPECT_EQ(again.error().os_code(), platform::kErrorServiceCannotAcceptCtrl);
}

TEST_F(ServiceControl, AServiceThatDoesNotAnswerTheStopFailsItAtTheManagersDeadline) {
  sim::testing::edit_machine(sim_.root(),
                             [](json::Json& m) { m["service_control_timeout_ms"] = 200; });
  run_stub();
  std::ofstream(sim_.path() / "hang-control") << "x";
  auto stopped = stop_service(ports(real_clock_));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().os_code(), platform::kErrorServiceRequestTimeout);
  EXPECT_EQ(stopped.error().chain(),
            "Failed to stop service: The service did not respond to the start or control request "
            "in a timely fashion. (os error 1053)");
  // The manager gave up; the service itself runs on.
  EXPECT_EQ(state(), platform::kServiceRunning);
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST(ProgramFolder, OnlyAdministratorsMayWriteIt) {
  struct Case {
    const char* sddl;
    bool writable;
  };
  const Case cases[] = {
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", false},
      {"O:SYD:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;FR;;;WD)",
       false},
      // Entries that only children inherit, and deny entries, give nothing on the folder.
      {"O:BAD:(A;OICIIO;FA;;;CO)(A;OICIIO;FA;;;BU)(D;;FA;;;WD)(A;;FA;;;BA)", false},
      // Adding a subfolder plants no program.
      {"O:BAD:(A;;FA;;;BA)(A;CI;0x4;;;BU)", false},
      {"O:S-1-5-21-3623811015-3361044348-30300820-1001D:(A;;FA;;;BA)", true},  // the user owns it
      {"D:(A;;FA;;;BA)", true},                                                // no known owner
      {"O:BAD:NO_ACCESS_CONTROL", true},
      {"O:BA", true},                      // no access list: a null one
      {"O:BAD:(A;;0x1301bf;;;AU)", true},  // modify for Authenticated Users
      {"O:BAD:(A;;0x2;;;BU)", true},       // add a file
      {"O:BAD:(A;;0x40;;;IU)", true},      // delete a child
      {"O:BAD:(A;;WD;;;BU)", true},        // rewrite the access list
      {"O:BAD:(A;;WO;;;BU)", true},
      {"O:BAD:(A;;GW;;;WD)", true},
      {"O:BAD:(A;;GA;;;S-1-5-21-3623811015-3361044348-30300820-1001)", true},
  };
  for (const auto& c : cases) {
    auto sd = security::parse_sddl(c.sddl);
    ASSERT_TRUE(sd) << c.sddl << ": " << sd.error().chain();
    EXPECT_EQ(standard_user_may_write(*sd), c.writable) << c.sddl;
  }
}

class ElevatedRun : public ServiceMachine {
 protected:
  Result<> install(const ServicePorts& p) { return run_service_exe_elevated(p, "install"); }
};

TEST_F(ElevatedRun, TheAnswersAndExitCodesOfTheRun) {
  struct Case {
    const char* name;
    sim::ElevationAnswer answer;
    std::uint32_t refusal;
    std::string program;  // the script at pivane-service.exe
    std::string error;    // the chain; empty: success
    std::vector<std::string> logged;
  };
  const std::string args_file = (sim_.path() / "args").string();
  const Case cases[] = {
      {"consent, exit 0",
       sim::ElevationAnswer::Consent,
       0,
       fmt::format("#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '{}'\nexit 0\n",
                   args_file),
       "",
       {kRequesting, "INFO pivane::core::service: Service install succeeded"}},
      {"consent, exit 1",
       sim::ElevationAnswer::Consent,
       0,
       "#!/bin/sh\nexit 1\n",
       "Service install failed with code: 1",
       {kRequesting}},
      {"consent, exit 200",
       sim::ElevationAnswer::Consent,
       0,
       "#!/bin/sh\nexit 200\n",
       "Service install failed with code: 200",
       {kRequesting}},
      {"cancel",
       sim::ElevationAnswer::Cancel,
       0,
       "#!/bin/sh\nexit 0\n",
       "User cancelled UAC prompt: The operation was canceled by the user. (os error 1223)",
       {kRequesting, kCancelled}},
      // Anything else the shell reports is its own failure, not a cancel.
      {"refusal",
       sim::ElevationAnswer::Refuse,
       1260,
       "#!/bin/sh\nexit 0\n",
       "Failed to execute service install: Unknown error 0x4ec. (os error 1260)",
       {kRequesting}},
      {"consent, not a program",
       sim::ElevationAnswer::Consent,
       0,
       "not a program\n",
       "Failed to execute service install: Unknown error 0xc1. (os error 193)",
       {kRequesting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_elevation(c.answer, c.refusal);
    place_program(c.program);
    const auto before = lines().size();
    auto r = install(ports(real_clock_));
    EXPECT_EQ(r ? std::string() : r.error().chain(), c.error);
    EXPECT_EQ(lines_after(before), c.logged);
    auto asked = prompts().back();
    EXPECT_EQ(asked["file"], kServiceProgram);
    EXPECT_EQ(asked["parameters"], " install");
    EXPECT_EQ(asked["show"], platform::kShowHide);
  }
  // The program got the parameters back as its one argument.
  std::ifstream in(args_file);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "[install]\n");
  EXPECT_EQ(prompts().size(), std::size(cases));
}

// The program may not be swapped by a standard user, must be there, and the app must know
// where it runs from; each is checked before anyone is asked to elevate anything.
TEST_F(ElevatedRun, NothingIsElevatedFromAFolderAStandardUserCanWriteOrWithoutTheProgram) {
  constexpr const char* kDownloads = R"(C:\Users\alex\Downloads)";
  struct Case {
    const char* name;
    std::function<void()> shape;
    std::optional<std::string> app_path;
    std::string error;
  };
  const Case cases[] = {
      {"missing", [] {}, std::string(sim::kAppImage),
       R"(Service executable not found at: C:\Program Files\Pivane\pivane-service.exe: The system cannot find the file specified. (os error 2))"},
      {"downloads folder",
       [&] {
         fs::create_directories(sim_.root().map(kDownloads).value());
         place_program("#!/bin/sh\nexit 0\n", R"(C:\Users\alex\Downloads\pivane-service.exe)");
       },
       R"(C:\Users\alex\Downloads\pivane.exe)",
       R"(Refusing to run C:\Users\alex\Downloads\pivane-service.exe elevated: a standard user can write to its folder C:\Users\alex\Downloads)"},
      {"install folder opened to users",
       [&] {
         place_program("#!/bin/sh\nexit 0\n");
         auto folder = security_.open_folder(sim::kInstallFolder).value();
         ASSERT_TRUE(folder->set_dacl(
             *security::parse_sddl("D:(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)")->dacl));
       },
       std::string(sim::kAppImage),
       R"(Refusing to run C:\Program Files\Pivane\pivane-service.exe elevated: a standard user can write to its folder C:\Program Files\Pivane)"},
      {"unknown app path", [] {}, std::nullopt,
       "Failed to get current executable path: the running program's path is unknown"},
      {"no folder", [] {}, "pivane.exe", "Failed to get app directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.shape();
    auto p = ports(real_clock_);
    p.program_path = c.app_path;
    auto r = install(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.error);
  }
  EXPECT_TRUE(prompts().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(ElevatedRun, AnInstallerThatDoesNotEndIsGivenUpOnAtTheBound) {
  const fs::path pid_file = sim_.path() / "installer.pid";
  place_program(fmt::format("#!/bin/sh\necho $$ > '{}.tmp'\nmv '{}.tmp' '{}'\nexec sleep 600\n",
                            pid_file.string(), pid_file.string(), pid_file.string()));
  auto r = install(ports());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "Service install did not finish within 5 minutes");
  EXPECT_EQ(clock_.sleeps(), 5 * 60 * 4);
  EXPECT_EQ(lines(), std::vector<std::string>{kRequesting});
  // It is left to run; the test ends it.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
}

// A shell that starts a program whose exit code is 0xFFFFFFFF, which no program of the sim can
// give: the code is an ordinary failure, never a cancel.
class MinusOneShell final : public platform::Shell {
 public:
  Result<> open(std::string_view) override { return {}; }
  Result<std::unique_ptr<platform::ShellProcess>> run_as(std::string_view, std::string_view,
                                                         std::uint32_t) override {
    struct Ended final : platform::ShellProcess {
      Result<bool> wait(std::chrono::milliseconds) override { return true; }
      Result<std::uint32_t> exit_code() override { return 0xFFFFFFFFu; }
    };
    return std::unique_ptr<platform::ShellProcess>(std::make_unique<Ended>());
  }
};

TEST_F(ElevatedRun, AnExitCodeOfAllOnesIsAFailedRunNotACancel) {
  place_program("#!/bin/sh\nexit 0\n");
  MinusOneShell shell;
  ServicePorts p{scm_, clock_, shell, files_, security_, std::string(sim::kAppImage)};
  auto r = install(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "Service install failed with code: -1");
  EXPECT_EQ(lines(), std::vector<std::string>{kRequesting});
}

TEST_F(ElevatedRun, TheRealServiceProgramRegistersTheService) {
  fs::copy_file(::pivane::platform::sim::testing::binary_dir() / "service/pivane-service",
                sim_.root().map(kServiceProgram).value(), fs::copy_options::overwrite_existing);
  auto r = install(ports(real_clock_));
  ASSERT_TRUE(r) << r.error().chain();
  auto installed = record();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->binary_path_name, fmt::format("\"{}\"", kServiceProgram));
  EXPECT_EQ(installed->state, platform::kServiceStopped);
  EXPECT_EQ(query_service(ports()).value(), ServiceRunState::Stopped);
  // The service grants the signed-in user its control, so a standard start works.
  EXPECT_EQ(query_service(standard_user_ports()).value(), ServiceRunState::Stopped);
}

}  // namespace
}  // namespace pivane::core::testing
