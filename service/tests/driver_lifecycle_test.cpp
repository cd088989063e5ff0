/*
 * Runs the driver's start and stop against a simulated machine and checks what they leave behind
 * in the service manager's record, the installed filters, the shared service state, the published
 * status and the log. Filters are installed through the engine held in the shared state, so a test
 * that expects a start to succeed opens the engine first. Tests then edit or remove the driver's
 * record between calls to set up states the service did not cause itself. A failed start must
 * leave driver_expected_running false and publish its reason as the enforcement phase, while a
 * stop must withdraw the filters even when the driver cannot be stopped.
 */
#include "service/driver_lifecycle.hpp"

#include <gtest/gtest.h>

#include "common/guid.hpp"
#include "common/steering_keys.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "service/tests/sim_service_state.hpp"
#include "service/wfp/provider.hpp"

namespace pivane::service {
namespace {

using namespace std::chrono_literals;
using testing::kDriverFile;

// The sim's service manager, except that the connections the test names are refused.
class RefusingScm final : public platform::ServiceControl {
 public:
  // Keeps a reference, so the wrapped service manager must outlive this object.
  explicit RefusingScm(platform::ServiceControl& real) : real_(real) {}
  Result<std::unique_ptr<platform::ScManager>> open_manager(std::uint32_t access) override {
    // Counting begins once refuse_from is set, because the left side of the && is tested first.
    // With refuse_from = 3, connections 1 and 2 reach the real manager, and the third and later
    // ones fail with error 5.
    if (refuse_from && ++connects_ >= *refuse_from) return fail(Error::os(5, "Access is denied."));
    return real_.open_manager(access);
  }
  // Refuse the n-th connection (from 1) and every one after it.
  std::optional<int> refuse_from;

 private:
  platform::ServiceControl& real_;
  int connects_ = 0;
};

class DriverLifecycle : public testing::SimServiceState {
 protected:
  // Runs the start to its end and hands back its result, so the expectations after it see the
  // final state.
  Result<> start() { return run(start_driver(shared_, control())); }
  Result<> stop() { return run(stop_driver(shared_, control())); }
  // Reads the filters from the simulated machine's root, not from the service's own bookkeeping,
  // so the two can be checked against each other. A failed read gives an empty set, which a test
  // that expects filters reports as a failure.
  platform::sim::InstalledObjects installed() {
    return platform::sim::read_installed_objects(sim_.root())
        .value_or(platform::sim::InstalledObjects{});
  }
};

TEST_F(DriverLifecycle, AStartRegistersStartsInstallsAndAppliesThenAStopWithdrawsAll) {
  open_engine();
  ASSERT_TRUE(start()) << start().error().chain();
  EXPECT_TRUE(logged("INFO pivane_service::driver_control: Driver registered"));
  EXPECT_TRUE(logged("INFO pivane_service::driver_control: Driver running"));
  EXPECT_EQ(driver_record()->state, platform::kServiceRunning);
  EXPECT_TRUE(shared_->state.driver_expected_running);
  EXPECT_FALSE(shared_->state.driver_start_incomplete);
  EXPECT_FALSE(shared_->state.engine->always_on_filter_ids.empty());
  // The two flags are installed and running, in that order.
  EXPECT_EQ(status().driver, (DriverStatus{true, true}));
  EXPECT_EQ(status().enforcement, EnforcementPhase{EnforcementUp{}});
  // The first apply ran once the driver was expected to run.
  EXPECT_FALSE(
      logged("INFO pivane_service::rules_sync: Driver is not running - rules will be applied when "
             "it starts"));
  EXPECT_FALSE(installed().filters.empty());

  ASSERT_TRUE(stop());
  EXPECT_TRUE(logged("INFO pivane_service::driver_control: Driver stopped"));
  EXPECT_FALSE(shared_->state.driver_expected_running);
  EXPECT_TRUE(shared_->state.engine->always_on_filter_ids.empty());
  EXPECT_TRUE(installed().filters.empty());
  // A stop leaves the registration in place, so installed stays true and just running turns false.
  EXPECT_EQ(status().driver, (DriverStatus{true, false}));
  // The enforcement phase stays as the start left it.
  EXPECT_EQ(status().enforcement, EnforcementPhase{EnforcementUp{}});
}

// The first start and stop create the registration. The record is then set to running behind the
// service's back, and the second start has to accept that and still install and apply.
TEST_F(DriverLifecycle, ADriverAlreadyRunningIsUsedAsItIs) {
  open_engine();
  ASSERT_TRUE(start());
  ASSERT_TRUE(run(stop_driver(shared_, control())));
  edit_driver_record([](auto& s) { s.state = platform::kServiceRunning; });
  // Taken after the first start, whose own line is therefore part of the baseline. An unchanged
  // count shows that the second start did not go through starting the driver again.
  const long started_before = count("INFO pivane_service::driver_control: Driver running");
  ASSERT_TRUE(start());
  EXPECT_TRUE(logged("INFO pivane_service::driver_control: Driver already running"));
  EXPECT_EQ(count("INFO pivane_service::driver_control: Driver running"), started_before);
  EXPECT_TRUE(shared_->state.driver_expected_running);
  EXPECT_EQ(status().enforcement, EnforcementPhase{EnforcementUp{}});
}

TEST_F(DriverLifecycle, ARegistrationNamingAnotherFileIsPointedAtThisOne) {
  open_engine();
  ASSERT_TRUE(start());
  ASSERT_TRUE(stop());
  // An install moved elsewhere, whose old folder no longer has the driver.
  edit_driver_record([](auto& s) { s.binary_path_name = R"(C:\Old Place\Pivane\pivane.sys)"; });
  auto started = start();
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(driver_record()->binary_path_name, kDriverFile);
  EXPECT_TRUE(logged(
      std::string("INFO pivane_service::driver_control: Driver image path corrected from C:\\Old "
                  "Place\\Pivane\\pivane.sys to ") +
      kDriverFile));
  EXPECT_EQ(status().enforcement, EnforcementPhase{EnforcementUp{}});
}

// There is no open_engine() here, so the start gets as far as a running driver and then has
// nowhere to install filters.
TEST_F(DriverLifecycle, WithoutAFilteringSessionTheDriverRunsButTheStartFails) {
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(),
            "driver started but WFP session is not open - cannot install filters");
  EXPECT_EQ(status().enforcement,
            EnforcementPhase{EnforcementFailed{
                "driver started but WFP session is not open - cannot install filters"}});
  EXPECT_EQ(status().driver, (DriverStatus{true, true}));
  // The driver does run, as the status above shows, but the flag stays false because the start as
  // a whole failed.
  EXPECT_FALSE(shared_->state.driver_expected_running);
  // Nothing opens a session later, so the health watcher has nothing to retry.
  EXPECT_FALSE(shared_->state.driver_start_incomplete);
}

TEST_F(DriverLifecycle, AFailedStatusQueryPublishesAnAbsentDriverAndTheStartGoesOn) {
  open_engine();
  RefusingScm scm(*platform_.services);
  // The registration and the start connect first; the status query after them is refused.
  scm.refuse_from = 3;
  // Built by hand instead of through start(), since the connections have to go through the
  // refusing manager.
  ASSERT_TRUE(run(start_driver(shared_, DriverControl{scm, testing::kProgram, 300ms, 10ms})));
  // The driver is registered and running at this point. The status says otherwise because the
  // refused query is published as absent, and that must not undo the start or its filters.
  EXPECT_EQ(status().driver, (DriverStatus{false, false}));
  EXPECT_TRUE(shared_->state.driver_expected_running);
  EXPECT_FALSE(shared_->state.engine->always_on_filter_ids.empty());
  EXPECT_EQ(status().enforcement, EnforcementPhase{EnforcementUp{}});
}

TEST_F(DriverLifecycle, StartFailuresCarryTheirWholeChainIntoTheEnforcementPhase) {
  open_engine();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string chain;
  };
  // The order matters: the first case needs a start that succeeds, and the second removes the
  // driver file without putting it back.
  const Case cases[] = {
      {"driver never comes up",
       [&] {
         ASSERT_TRUE(start());
         ASSERT_TRUE(stop());
         // Nothing moves the record on from start-pending, so the wait for the running state ends
         // in the timeout.
         edit_driver_record([](auto& s) { s.state = platform::kServiceStartPending; });
       },
       "failed to start driver: Timeout waiting for service to reach target state"},
      {"missing driver file",
       [&] { std::filesystem::remove(sim_.c("Program Files/Pivane/pivane.sys")); },
       std::string("Driver file not found: ") + kDriverFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().chain(), c.chain);
    // The published message must equal the full chain, outer context included, and not just the
    // innermost error.
    EXPECT_EQ(status().enforcement, EnforcementPhase{EnforcementFailed{c.chain}});
    EXPECT_FALSE(shared_->state.driver_expected_running);
  }
}

TEST_F(DriverLifecycle, AProviderOfAnotherLiveSessionTurnsSteeringOffAndSaysSoPlainly) {
  struct Case {
    std::string name;
    bool held;
    std::string enforcement;  // the Failed message
    std::string line;         // why the rules are not enforced
  };
  // The held provider comes first because the other case deletes the driver file for good. Its
  // line names the other session directly, while an ordinary failure gets the "driver did not come
  // up" prefix before its chain.
  const std::vector<Case> cases = {
      {"another session holds our provider", true,
       "Traffic steering is off: another Pivane filtering session on this PC holds the steering "
       "provider, so "
       "nothing is steered while it lasts - restart the machine if this persists",
       "Rules are not being enforced - another Pivane filtering session on this PC holds the "
       "steering provider, so "
       "nothing is steered while it lasts - restart the machine if this persists"},
      {"a driver that does not come up", false,
       std::string("Driver file not found: ") + kDriverFile,
       std::string(
           "Rules are not being enforced - the driver did not come up: Driver file not found: ") +
           kDriverFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    namespace fwp = platform::fwp;
    // A dynamic session's objects go away when the session ends. This one lives until the end of
    // the loop body, so the provider is held throughout the start and gone before the next case.
    auto theirs = platform_.filtering->open_engine(
        fwp::Session{.key = *random_guid(), .name = u"theirs", .flags = fwp::kSessionFlagDynamic},
        fwp::kRpcAuthnDefault);
    ASSERT_TRUE(theirs);
    if (c.held)
      ASSERT_EQ(
          (*theirs)->add_provider(fwp::Provider{.key = steering::kProviderKey, .name = u"Pivane"}),
          0u);
    else
      std::filesystem::remove(sim_.c("Program Files/Pivane/pivane.sys"));
    // The start-up's steps: the provider, and only then the sublayers.
    auto engine = wfp::open_wfp_engine(*platform_.filtering).value();
    // With the provider's key already taken, adding it fails, provider_added is not set and the
    // sublayers are skipped. The start later has to turn that into the message about the other
    // session.
    if (wfp::add_steering_provider(engine->session())) {
      engine->provider_added = true;
      ASSERT_TRUE(wfp::add_steering_sublayers(engine->session()));
    }
    shared_->state.engine = std::move(engine);

    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(status().enforcement, EnforcementPhase{EnforcementFailed{c.enforcement}});
    EXPECT_EQ(not_enforced_text(started.error()), c.line);
    EXPECT_FALSE(shared_->state.driver_expected_running);
    // Closed while the other session is still open, then dropped, so the next case begins without
    // an engine left over from this one.
    wfp::close_wfp_engine(*shared_->state.engine);
    shared_->state.engine.reset();
  }
}

TEST_F(DriverLifecycle, AStopOfAnUnregisteredDriverWithdrawsTheFiltersAndSucceeds) {
  open_engine();
  ASSERT_TRUE(start());
  // Makes sure there is something to withdraw, as otherwise the empty check after the stop would
  // prove nothing.
  ASSERT_FALSE(installed().filters.empty());
  remove_driver_record();
  ASSERT_TRUE(stop());
  EXPECT_TRUE(
      logged("DEBUG pivane_service::driver_control: Driver not registered - nothing to stop"));
  EXPECT_TRUE(installed().filters.empty());
  // The service's own record of what it installed must be emptied along with the filters, so that
  // it does not name objects that are gone.
  EXPECT_TRUE(shared_->state.engine->installed.empty());
  EXPECT_FALSE(shared_->state.engine->explicit_bind_context);
  EXPECT_EQ(status().driver, (DriverStatus{false, false}));
  EXPECT_FALSE(shared_->state.driver_expected_running);
}

// The refused control is logged as a warning and the stop carries on: the filters are withdrawn,
// the expectation is cleared and the call succeeds.
TEST_F(DriverLifecycle, AStopControlTheDriverRefusesCountsAsDone) {
  open_engine();
  ASSERT_TRUE(start());
  // A driver on its way down takes no control.
  edit_driver_record([](auto& s) { s.state = platform::kServiceStopPending; });
  ASSERT_TRUE(stop());
  EXPECT_TRUE(
      logged_starting("WARN pivane_service::driver_control: Could not stop the driver (it may "
                      "already be stopped): "));
  EXPECT_TRUE(installed().filters.empty());
  EXPECT_FALSE(shared_->state.driver_expected_running);
  EXPECT_EQ(status().driver, (DriverStatus{true, false}));
}

}  // namespace
}  // namespace pivane::service
