// The service's shared state on a simulated PC made from the sample fixture: every port is
// the sim's, the driver file lies beside the service program, the run time runs on threads
// of its own, and the log lines are captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/driver_control.hpp"
#include "service/tests/install_paths.hpp"
#include "service/runtime/strand.hpp"
#include "service/state.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/provider.hpp"

namespace pivane::service::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class SimServiceState : public ::testing::Test {
 protected:
  // The service runs its run time on one thread per processor; `run_threads` above one lets
  // a test meet what only shows when handlers run side by side.
  explicit SimServiceState(unsigned run_threads = 1) {
    log::install(log_, log::Filter::parse("debug"));
    auto environment = std::make_unique<rules::testing::MapEnvironment>();
    environment->values["ProgramData"] = R"(C:\ProgramData)";
    platform_.environment = std::move(environment);
    platform_.program_path = kProgram;
    std::filesystem::create_directories(sim_.c("Program Files/Pivane"));
    std::ofstream(sim_.c("Program Files/Pivane/pivane.sys")) << "driver\n";
    for (unsigned i = 0; i < run_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~SimServiceState() override {
    // Blocking work finishes on the run time, so the pool goes first.
    blocking_.join();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    log::uninstall();
  }

  // Runs `work` on the run time, on a strand of its own as the service's tasks, and waits for
  // its result.
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(runtime::new_strand(io_.get_executor()), std::move(work),
                          asio::use_future)
        .get();
  }
  // Starts `work` on the run time, on a strand of its own; the future is ready once it ended.
  std::future<void> spawn(asio::awaitable<void> work) {
    return asio::co_spawn(runtime::new_strand(io_.get_executor()), std::move(work),
                          asio::use_future);
  }
  // Waits until `done` holds (a deadline for a loaded machine, not a measure).
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Opens the filtering session with its provider and sublayers and stores it, as the
  // service's start-up does.
  void open_engine() {
    auto engine = wfp::open_wfp_engine(*platform_.filtering).value();
    ASSERT_TRUE(wfp::add_steering_provider(engine->session()));
    engine->provider_added = true;
    ASSERT_TRUE(wfp::add_steering_sublayers(engine->session()));
    engine->sublayers_added = true;
    shared_->state.engine = std::move(engine);
  }

  DriverControl control() { return {*platform_.services, kProgram, 300ms, 10ms}; }

  std::optional<platform::sim::Service> driver_record() {
    const auto services = platform::sim::load_service_database(sim_.root()).value();
    for (const auto& s : services)
      if (s.name == kDriverServiceName) return s;
    return std::nullopt;
  }
  void edit_driver_record(const std::function<void(platform::sim::Service&)>& edit) {
    auto services = platform::sim::load_service_database(sim_.root()).value();
    for (auto& s : services)
      if (s.name == kDriverServiceName) edit(s);
    ASSERT_TRUE(platform::sim::write_service_database(sim_.root(), services));
  }
  void remove_driver_record() {
    auto services = platform::sim::load_service_database(sim_.root()).value();
    std::erase_if(services, [](const auto& s) { return s.name == kDriverServiceName; });
    ASSERT_TRUE(platform::sim::write_service_database(sim_.root(), services));
  }

  std::vector<std::string> lines() { return log_->lines(); }
  long count(const std::string& line) {
    auto all = lines();
    return std::count(all.begin(), all.end(), line);
  }
  bool logged(const std::string& line) { return count(line) > 0; }
  bool logged_starting(const std::string& prefix) {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // The position of a line in the log; -1 when it is not there.
  long position(const std::string& line) {
    auto all = lines();
    auto it = std::find(all.begin(), all.end(), line);
    return it == all.end() ? -1 : it - all.begin();
  }
  StatusSnapshot status() { return shared_->state.status_hub.current(); }

  platform::sim::testing::TempRoot sim_{platform::sim::testing::sample_fixture()};
  platform::Platform platform_ = platform::sim::open_platform(sim_.root()).value();
  runtime::BlockingPool blocking_{2};
  std::shared_ptr<SharedServiceState> shared_ = new_shared_service_state({platform_, blocking_});
  std::shared_ptr<rules::testing::LogCapture> log_ = std::make_shared<rules::testing::LogCapture>();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace pivane::service::testing
