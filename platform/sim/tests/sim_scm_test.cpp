#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SimScm : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sim.c("Stub"));
    fs::copy_file(
        ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_stub_service",
        sim.c("Stub/stub.exe"));
    auto manager = scm.open_manager(kScManagerCreateService);
    ASSERT_TRUE(manager) << manager.error().chain();
    auto created = (*manager)->create_service({.name = "Stub",
                                               .display_name = "Stub Service",
                                               .binary_path_name = R"("C:\Stub\stub.exe")"},
                                              kGenericAll);
    ASSERT_TRUE(created) << created.error().chain();
    service = std::move(*created);
  }
  void TearDown() override {
    // Leave no service process behind, and no supervisor that would restart one; a start
    // still on its way is waited for first.
    for (int i = 0; i < 300; ++i) {
      auto s = service->query_status();
      if (!s || s->current_state == kServiceStopped || s->process_id) break;
      std::this_thread::sleep_for(10ms);
    }
    if (auto s = service->query_status(); s && s->process_id) {
      (void)service->delete_service();
      ::kill(static_cast<pid_t>(s->process_id), SIGKILL);
    }
  }
  // Waits until the status satisfies `ok`, for at most 60 s (a deadline for a sanitizer build
  // on a loaded machine, not a measure).
  ServiceStatusReport wait_for(const std::function<bool(const ServiceStatusReport&)>& ok) {
    ServiceStatusReport last;
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end;) {
      auto s = service->query_status();
      if (s) {
        last = *s;
        if (ok(last)) return last;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "timed out in state " << last.current_state;
    return last;
  }
  testing::TempRoot sim;
  SimServiceControl scm{sim.root()};
  std::unique_ptr<ScService> service;
};

TEST_F(SimScm, StartLaunchesTheProgramAndStopReachesItsHandler) {
  ASSERT_TRUE(service->start());
  auto running = wait_for([](const auto& s) { return s.current_state == kServiceRunning; });
  EXPECT_NE(running.process_id, 0u);
  EXPECT_EQ(running.controls_accepted, kAcceptStop | kAcceptShutdown);
  EXPECT_EQ(::kill(static_cast<pid_t>(running.process_id), 0), 0);  // a real process
  EXPECT_EQ(service->start().error().os_code(), kErrorServiceAlreadyRunning);

  auto stopping = service->control(kControlStop);
  ASSERT_TRUE(stopping) << stopping.error().chain();
  auto stopped = wait_for(
      [](const auto& s) { return s.current_state == kServiceStopped && s.process_id == 0; });
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(service->control(kControlStop).error().os_code(), kErrorServiceNotActive);
}

TEST_F(SimScm, ACrashIsRestartedAsTheFailureActionsSay) {
  ASSERT_TRUE(service->set_failure_actions({86400, {{1, 100}, {1, 100}, {1, 100}}}));
  std::ofstream(sim.path() / "crash-once") << "x";
  ASSERT_TRUE(service->start());
  // It dies once unreported, is counted, and runs again after the delay.
  auto failures = [&]() -> std::uint32_t {
    auto record = load_service_database(sim.root());
    if (record)
      for (const auto& s : *record)
        if (s.name == "Stub") return s.failure_count;
    return 0;
  };
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       failures() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures(), 1u);
  auto again = wait_for(
      [](const auto& s) { return s.current_state == kServiceRunning && s.process_id != 0; });
  EXPECT_EQ(again.win32_exit_code, 0u);
  ASSERT_TRUE(service->control(kControlStop));
  wait_for([](const auto& s) { return s.current_state == kServiceStopped && s.process_id == 0; });
}

TEST_F(SimScm, ConfigurationSecurityAndDeletion) {
  ASSERT_TRUE(service->change_config(2, std::vector<std::string>{"BFE"}, std::nullopt));
  ASSERT_TRUE(service->set_description("Manages the stub"));
  auto config = service->query_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->start_type, 2u);
  EXPECT_EQ(config->dependencies, std::vector<std::u16string>{u"BFE"});
  // The image path changes alone, and back.
  const std::u16string image = config->binary_path_name;
  ASSERT_TRUE(service->change_config(std::nullopt, std::nullopt, R"(C:\Moved\stub.exe)"));
  EXPECT_EQ(service->query_config()->binary_path_name, u"C:\\Moved\\stub.exe");
  EXPECT_EQ(service->query_config()->start_type, 2u);
  ASSERT_TRUE(service->change_config(std::nullopt, std::nullopt, text::from_utf16_lossy(image)));
  EXPECT_EQ(service->query_config()->binary_path_name, image);
  EXPECT_EQ(service->query_failure_actions().value(), FailureActions{});
  ASSERT_TRUE(service->set_security("D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;LCRPWP;;;AU)"));
  EXPECT_EQ(service->query_security().value(), "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;LCRPWP;;;AU)");
  EXPECT_FALSE(service->set_security("D:(A;;LCRPWP;;;"));

  auto manager = scm.open_manager(kScManagerCreateService);
  EXPECT_EQ((*manager)
                ->create_service({.name = "stub", .binary_path_name = "x"}, kGenericAll)
                .error()
                .os_code(),
            kErrorServiceExists);
  // A running service is deleted once it stops.
  ASSERT_TRUE(service->start());
  wait_for([](const auto& s) { return s.current_state == kServiceRunning; });
  ASSERT_TRUE(service->delete_service());
  EXPECT_EQ(service->start().error().os_code(), kErrorServiceMarkedForDelete);
  ASSERT_TRUE(service->control(kControlStop));
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       service->query_status() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service->query_status().error().os_code(), kErrorServiceDoesNotExist);
}

template <class T>
std::optional<std::uint32_t> code_of(const Result<T>& r) {
  return r ? std::optional<std::uint32_t>(0) : r.error().os_code();
}

// Every call needs its own right on the handle: opened with exactly those rights it works,
// with any one of them missing it is refused with 5. A kernel driver's start and stop are
// synchronous, so the calls run one after another on one service.
TEST_F(SimScm, EachCallChecksTheRightsItsHandleWasOpenedWith) {
  auto manager = scm.open_manager(kScManagerCreateService).value();
  ASSERT_TRUE(manager->create_service({.name = "Drv",
                                       .service_type = kServiceKernelDriver,
                                       .binary_path_name = R"(C:\Stub\stub.exe)"},
                                      0));
  const FailureActions restarts{86400, {{1, 2000}}};
  const FailureActions none{86400, {}};
  struct Case {
    std::string_view call;
    std::uint32_t needs;
    std::function<std::optional<std::uint32_t>(ScService&)> run;
  };
  const std::vector<Case> cases = {
      {"query_config", kServiceQueryConfig, [](ScService& s) { return code_of(s.query_config()); }},
      {"query_sid_type", kServiceQueryConfig,
       [](ScService& s) { return code_of(s.query_sid_type()); }},
      {"query_failure_actions", kServiceQueryConfig,
       [](ScService& s) { return code_of(s.query_failure_actions()); }},
      {"query_status", kServiceQueryStatus, [](ScService& s) { return code_of(s.query_status()); }},
      {"change_config", kServiceChangeConfig,
       [](ScService& s) { return code_of(s.change_config(3, std::nullopt, std::nullopt)); }},
      {"set_description", kServiceChangeConfig,
       [](ScService& s) { return code_of(s.set_description("d")); }},
      {"set_failure_actions (none restart)", kServiceChangeConfig,
       [&](ScService& s) { return code_of(s.set_failure_actions(none)); }},
      {"set_failure_actions (restart)", kServiceChangeConfig | kServiceStart,
       [&](ScService& s) { return code_of(s.set_failure_actions(restarts)); }},
      {"query_security", kReadControl, [](ScService& s) { return code_of(s.query_security()); }},
      {"set_security", kWriteDac,
       [](ScService& s) {
         return code_of(s.set_security("D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"));
       }},
      {"start", kServiceStart, [](ScService& s) { return code_of(s.start()); }},
      {"control interrogate", kServiceInterrogate,
       [](ScService& s) { return code_of(s.control(kControlInterrogate)); }},
      {"control stop", kServiceStop, [](ScService& s) { return code_of(s.control(kControlStop)); }},
      {"delete_service", kDelete, [](ScService& s) { return code_of(s.delete_service()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call));
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
      if (!(c.needs & bit)) continue;
      auto lacking = manager->open_service("Drv", 0x000F01FF & ~bit);
      ASSERT_TRUE(lacking) << lacking.error().chain();
      EXPECT_EQ(c.run(**lacking), win32::kAccessDenied) << "without " << bit;
    }
    auto exact = manager->open_service("Drv", c.needs);
    ASSERT_TRUE(exact) << exact.error().chain();
    EXPECT_EQ(c.run(**exact), 0u);
  }
  EXPECT_EQ(manager->open_service("Drv", kServiceQueryStatus).error().os_code(),
            kErrorServiceDoesNotExist);

  // The manager's own rights: enumerating and creating need theirs.
  auto connected = scm.open_manager(kScManagerConnect).value();
  EXPECT_EQ(code_of(connected->enumerate(kServiceWin32)), win32::kAccessDenied);
  EXPECT_EQ(code_of(connected->create_service({.name = "Other", .binary_path_name = "x"}, 0)),
            win32::kAccessDenied);
  EXPECT_EQ(code_of(scm.open_manager(kScManagerEnumerateService).value()->enumerate(kServiceWin32)),
            0u);
}

// A caller without elevation gets what the access lists give users: the manager to connect
// and enumerate, a service with the manager's default list to query; the grant of query,
// start and stop to Authenticated Users lets it start and stop, and nothing more.
TEST_F(SimScm, AStandardUserHasWhatTheAccessListsGiveUsers) {
  SimServiceControl user_scm{sim.root(), user_token(false)};
  EXPECT_EQ(code_of(user_scm.open_manager(kScManagerCreateService)), win32::kAccessDenied);
  EXPECT_EQ(code_of(scm.open_manager(kScManagerCreateService)), 0u);
  auto user = user_scm.open_manager(kScManagerConnect | kScManagerEnumerateService).value();
  EXPECT_EQ(code_of(user->enumerate(kServiceWin32)), 0u);

  struct Case {
    std::string_view step;
    std::uint32_t rights;
    std::uint32_t answer;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} with {:#x}", c.step, c.rights));
      EXPECT_EQ(code_of(user->open_service("Stub", c.rights)), c.answer);
    }
  };
  check({{"before the grant", kServiceQueryStatus | kServiceQueryConfig, 0},
         {"before the grant", kServiceStart | kServiceQueryStatus, win32::kAccessDenied},
         {"before the grant", kServiceStop | kServiceQueryStatus, win32::kAccessDenied}});

  const std::string granted = service->query_security().value() + "(A;;LCRPWP;;;AU)";
  ASSERT_TRUE(service->set_security(granted));
  check({{"after the grant", kServiceStart | kServiceQueryStatus, 0},
         {"after the grant", kServiceStop | kServiceQueryStatus, 0},
         {"after the grant", kServiceChangeConfig, win32::kAccessDenied},
         {"after the grant", kServiceStart | kServiceChangeConfig, win32::kAccessDenied},
         {"after the grant", kDelete, win32::kAccessDenied},
         {"after the grant", kWriteDac, win32::kAccessDenied},
         {"after the grant", kGenericAll, win32::kAccessDenied}});
  auto starter = user->open_service("Stub", kServiceStart | kServiceQueryStatus).value();
  ASSERT_TRUE(starter->start());
  wait_for([](const auto& s) { return s.current_state == kServiceRunning; });
  EXPECT_EQ(code_of(starter->control(kControlStop)), win32::kAccessDenied);
  auto stopper = user->open_service("Stub", kServiceStop | kServiceQueryStatus).value();
  ASSERT_TRUE(stopper->control(kControlStop));
  wait_for([](const auto& s) { return s.current_state == kServiceStopped && s.process_id == 0; });

  // An administrator's group still meets deny entries when the token is not elevated.
  ASSERT_TRUE(service->set_security("D:(D;;RP;;;BA)(A;;LCRPWP;;;AU)"));
  check({{"denied to administrators", kServiceStart, win32::kAccessDenied},
         {"denied to administrators", kServiceStop, 0}});
}

// The parent process of `pid`, from its stat line (the field after the parenthesised name).
pid_t parent_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Waits until the child `pid` has ended, for at most 30 s; whether it did.
bool reaped(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A service that reported "stopped" may be started again while its old process is still on
// its way out; the end of that process is no crash of the new launch.
TEST_F(SimScm, AnEarlierLaunchEndingLateLeavesTheNewLaunchAlone) {
  // The supervisors, detached from the caller, become this process's children, so the test
  // can wait for the first one to have done all it does.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_TRUE(service->set_failure_actions({86400, {{1, 100}, {1, 100}, {1, 100}}}));
  ASSERT_TRUE(service->start());
  const auto first = wait_for(
      [](const auto& s) { return s.current_state == kServiceRunning && s.process_id != 0; });
  const pid_t first_supervisor = parent_of(static_cast<pid_t>(first.process_id));
  ASSERT_EQ(parent_of(first_supervisor), ::getpid());

  std::ofstream(sim.path() / "linger") << "x";
  ASSERT_TRUE(service->control(kControlStop));
  wait_for([](const auto& s) { return s.current_state == kServiceStopped; });
  fs::remove(sim.path() / "linger");
  ASSERT_EQ(::kill(static_cast<pid_t>(first.process_id), 0), 0);  // still on its way out

  ASSERT_TRUE(service->start());
  const auto second = wait_for([&](const auto& s) {
    return s.current_state == kServiceRunning && s.process_id != 0 &&
           s.process_id != first.process_id;
  });
  const pid_t second_supervisor = parent_of(static_cast<pid_t>(second.process_id));
  std::ofstream(sim.path() / "release") << "x";
  // The first launch's supervisor ends at once; one that took the late end for a crash would
  // still be waiting to restart the service.
  EXPECT_TRUE(reaped(first_supervisor));

  const auto now = service->query_status().value();
  EXPECT_EQ(now.current_state, kServiceRunning);
  EXPECT_EQ(now.process_id, second.process_id);
  EXPECT_NE(now.win32_exit_code, kErrorProcessAborted);
  const auto records = load_service_database(sim.root()).value();
  for (const auto& r : records)
    if (r.name == "Stub") {
      EXPECT_EQ(r.failure_count, 0u);
    }
  ASSERT_TRUE(service->control(kControlStop));
  wait_for([](const auto& s) { return s.current_state == kServiceStopped && s.process_id == 0; });
  EXPECT_TRUE(reaped(second_supervisor));
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST(SimScmDispatcher, AProcessTheManagerDidNotStartCannotConnect) {
  testing::TempRoot sim;
  SimServiceDispatcher dispatcher(sim.root());
  ::unsetenv("PIVANE_SIM_SERVICE");
  bool ran = false;
  auto r = dispatcher.run("Stub", [&] { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pivane::platform::sim
