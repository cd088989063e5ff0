/*
 * Drives ensure_service_running through a simulated service manager and checks its result together
 * with the exact log lines it writes. Each test first puts the service into a state, or leaves it
 * uninstalled, and then makes the call. Where a start was requested, the test goes on to wait for
 * the service to run, because the call returns before that. Waiting cases run on a manual clock
 * that counts sleeps, while the cases with real processes use the real clock.
 */
#include "app/core/app.hpp"

#include <gtest/gtest.h>

#include "app/core/tests/service_machine.hpp"
#include "platform/sim/testing/build_paths.hpp"

namespace pivane::core::testing {
namespace {

// These texts are compared whole, level and target included, so a change of wording in the code
// under test has to be repeated here.
constexpr const char* kAlreadyRunning = "INFO pivane::core::app: Service already running";
constexpr const char* kStarting = "INFO pivane::core::app: Service not running - starting";
constexpr const char* kWaitingForStart =
    "INFO pivane::core::app: Service starting - waiting for it";
constexpr const char* kWaitingForStop =
    "INFO pivane::core::app: Service stopping - waiting for it to stop";

class EnsureRunning : public ServiceMachine {};

TEST_F(EnsureRunning, AnInstalledServiceIsStartedUnlessItRuns) {
  struct Case {
    std::uint32_t scm_state;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {platform::kServiceRunning, {kAlreadyRunning}},
      {7 /* paused */, {kStarting}},  // the manager's refusal of the start follows
  };
  // Installed once; the loop then only changes the state of this one record.
  add_service(platform::kServiceStopped);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scm_state);
    set_state(c.scm_state);
    // Remembers the log length so that the comparison below sees this case's lines alone.
    const auto before = lines().size();
    auto r = ensure_service_running(ports());
    // Success becomes an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().message(),
              c.scm_state == 7 ? "Failed to start service" : "");
    EXPECT_EQ(lines_after(before), c.logged);
  }
  set_state(platform::kServiceStopped);
  ASSERT_TRUE(ensure_service_running(ports()));
  // The call has logged by now, so the last two lines are its own.
  EXPECT_EQ(lines_after(lines().size() - 2),
            (std::vector<std::string>{kStarting, kStartRequested}));
  EXPECT_TRUE(eventually([&] { return state() == platform::kServiceRunning; }));
}

// A service on its way up or down is waited for on the clock, in polls of 250 ms, and not sent
// a start the manager would refuse; what it does while the app waits decides the outcome.
TEST_F(EnsureRunning, AServiceStartingOrStoppingIsWaitedFor) {
  struct Case {
    const char* name;
    std::uint32_t pending;
    std::optional<std::uint32_t> settles_to;  // after three polls; none: never
    std::string error;
    std::vector<std::string> logged;
    // Sleeps expected on the manual clock: 3 when the state settles, 120 at the bound, since 120
    // polls of 250 ms make 30 s.
    int sleeps;
  };
  // The two bounds differ: a service still starting counts as success, while one still stopping is
  // an error, because no start could be requested.
  const Case cases[] = {
      {"starting, then running",
       platform::kServiceStartPending,
       platform::kServiceRunning,
       "",
       {kWaitingForStart, kAlreadyRunning},
       3},
      {"still starting at the bound",
       platform::kServiceStartPending,
       std::nullopt,
       "",
       {kWaitingForStart,
        "INFO pivane::core::app: Service still starting - the status pipe shows when it runs"},
       120},
      {"starting, then stopped again",
       platform::kServiceStartPending,
       platform::kServiceStopped,
       "",
       {kWaitingForStart, kStarting, kStartRequested},
       3},
      {"stopping, then stopped",
       platform::kServiceStopPending,
       platform::kServiceStopped,
       "",
       {kWaitingForStop, kStarting, kStartRequested},
       3},
      {"still stopping at the bound",
       platform::kServiceStopPending,
       std::nullopt,
       "Service did not stop within 30 s; start it once it has stopped",
       {kWaitingForStop},
       120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::testing::ManualSteadyClock clock;
    if (!record()) add_service(c.pending);
    // The stub a start launched in an earlier case is stopped first.
    if (record()->pid != 0) {
      // Runs on the real clock, which keeps any sleeps of this stop out of the count checked for
      // the case.
      ASSERT_TRUE(stop_service(ports(real_clock_)));
      ASSERT_TRUE(eventually([&] { return record()->pid == 0; }));
    }
    // Set again after the stop above, which has changed the state.
    set_state(c.pending);
    // Changes the state during the third sleep, so the next poll sees it and no fourth sleep
    // follows.
    clock.on_sleep = [&](int n) {
      if (n == 3 && c.settles_to) set_state(*c.settles_to);
    };
    const auto before = lines().size();
    auto r = ensure_service_running(ports(clock));
    EXPECT_EQ(r ? std::string() : r.error().chain(), c.error);
    std::vector<std::string> logged = lines_after(before);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(clock.sleeps(), c.sleeps);
    if (c.logged.back() == kStartRequested) {
      EXPECT_TRUE(eventually([&] { return state() == platform::kServiceRunning; }));
    }
  }
}

TEST_F(EnsureRunning, ACancelledInstallStartsNothing) {
  // No service was added, so the call takes the install path and meets this answer.
  answer_elevation(sim::ElevationAnswer::Cancel);
  place_program("#!/bin/sh\nexit 0\n");
  auto r = ensure_service_running(ports());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "User cancelled UAC prompt");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO pivane::core::app: Service not installed - installing",
                         kRequesting,
                         kCancelled,
                     }));
  EXPECT_FALSE(record());
}

TEST_F(EnsureRunning, AMissingServiceIsInstalledElevatedAndStarted) {
  // Puts the real service binary where the simulated machine expects the program, replacing any
  // file already there.
  fs::copy_file(::pivane::platform::sim::testing::binary_dir() / "service/pivane-service",
                sim_.root().map(kServiceProgram).value(), fs::copy_options::overwrite_existing);
  fs::create_directories(sim_.c("ProgramData/Pivane"));
  auto r = ensure_service_running(ports(real_clock_));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO pivane::core::app: Service not installed - installing",
                         kRequesting,
                         "INFO pivane::core::service: Service install succeeded",
                         kStarting,
                         kStartRequested,
                     }));
  // The real service comes up under the sim's manager, and stops again when asked.
  ASSERT_TRUE(eventually([&] {
    // A failed query counts as not running yet, so the wait goes on.
    return query_service(ports()).value_or(ServiceRunState::Other) == ServiceRunState::Running;
  }));
  ASSERT_TRUE(stop_service(ports(real_clock_)));
  EXPECT_TRUE(eventually([&] { return state() == platform::kServiceStopped; }));
}

}  // namespace
}  // namespace pivane::core::testing
