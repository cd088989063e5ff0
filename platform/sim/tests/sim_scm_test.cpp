#include "platform/sim/sim_services.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/text.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SimScm : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sim.c("Stub"));
    fs::copy_file(fs::path(PIVANE_BINARY_DIR) / "platform/sim/tests/sim_stub_service", sim.c("Stub/stub.exe"));
    auto manager = scm.open_manager(0);
    ASSERT_TRUE(manager) << manager.error().chain();
    auto created = (*manager)->create_service(
        {.name = "Stub", .display_name = "Stub Service", .binary_path_name = R"("C:\Stub\stub.exe")"});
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
  // Waits until the status satisfies `ok`, for at most 10 s.
  ServiceStatusReport wait_for(const std::function<bool(const ServiceStatusReport&)>& ok) {
    ServiceStatusReport last;
    for (int i = 0; i < 1000; ++i) {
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
  auto stopped = wait_for([](const auto& s) { return s.current_state == kServiceStopped && s.process_id == 0; });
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
  for (int i = 0; i < 1000 && failures() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failures(), 1u);
  auto again = wait_for([](const auto& s) { return s.current_state == kServiceRunning && s.process_id != 0; });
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

  auto manager = scm.open_manager(0);
  EXPECT_EQ((*manager)->create_service({.name = "stub", .binary_path_name = "x"}).error().os_code(),
            kErrorServiceExists);
  // A running service is deleted once it stops.
  ASSERT_TRUE(service->start());
  wait_for([](const auto& s) { return s.current_state == kServiceRunning; });
  ASSERT_TRUE(service->delete_service());
  EXPECT_EQ(service->start().error().os_code(), kErrorServiceMarkedForDelete);
  ASSERT_TRUE(service->control(kControlStop));
  for (int i = 0; i < 1000 && service->query_status(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service->query_status().error().os_code(), kErrorServiceDoesNotExist);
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
