// The activity pipeline on a simulated PC: capture started, published, and started again
// with a back-off whenever it cannot start or ends on its own.
#include "service/activity/pipeline.hpp"

#include "platform/sim/testing/edit_machine.hpp"
#include "service/activity/session.hpp"
#include "service/tests/sim_service_state.hpp"

namespace pivane::service {
namespace {

using namespace testing;
using json::Json;

constexpr std::string_view kStarted = "Activity monitoring started";
constexpr std::string_view kStopped = "Activity monitoring stopped";

class PipelineTest : public SimServiceState {
 protected:
  PipelineTest() : settings_(*platform_.files, *platform_.environment) {}

  void start(std::chrono::milliseconds retry_first = 100ms,
             std::chrono::milliseconds retry_limit = 400ms) {
    done_ = spawn(activity::run_activity_pipeline({shared_, settings_, retry_first, retry_limit},
                                                  stop_.subscribe()));
  }
  void stop() {
    stop_.send_replace(true);
    ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
  }
  void fault(const Json& faults) {
    platform::sim::testing::edit_machine(sim_.root(), [&](Json& m) { m["trace_faults"] = faults; });
  }
  // Lines that hold `text`, counted from the last mark.
  long count(std::string_view text) {
    auto all = lines();
    return std::count_if(all.begin() + std::min<std::size_t>(mark_, all.size()), all.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  void mark() { mark_ = lines().size(); }
  ActivityView published() { return *shared_->state.activity_hub.borrow(); }

  SettingsReader settings_;
  runtime::LatestValue<bool> stop_{false};
  std::future<void> done_;
  std::size_t mark_ = 0;
};

TEST_F(PipelineTest, PublishesWhatTheStoreRecordsAndStopsWithTheService) {
  start();
  ASSERT_TRUE(eventually([&] { return count(kStarted) > 0; }));
  shared_->activity.record_connection_reset(7, R"(C:\Apps\App.exe)", rules::Ipv4Addr{0xCB007107},
                                            443);
  ASSERT_TRUE(eventually([&] { return published().records.size() == 1; }));
  EXPECT_NE(published().records[0]->find(R"("decision":"reset")"), std::string::npos)
      << *published().records[0];
  stop();
  EXPECT_TRUE(count(kStopped) > 0);
  // The session went with the pipeline: a new one of the same name starts at once.
  activity::TraceSession again(*platform_.tracing);
  EXPECT_TRUE(again.start_activity_session());
  again.stop_session_by_handle();
}

// A capture that cannot start, or ends on its own, is tried again with a growing wait
// rather than given up or retried in a hot loop; publishing goes on meanwhile.
TEST_F(PipelineTest, CaptureIsStartedAgainWithABackOff) {
  struct Case {
    std::string name;
    Json faults;
    std::string failure_line;
  };
  const std::vector<Case> cases = {
      {"start fails",
       {{"start_error", 5}},
       "Activity monitoring unavailable - could not start the trace session: WIN32_ERROR(5)"},
      {"consumer ends",
       {{"process_error", 31}},
       "Driver trace consumption ended with WIN32_ERROR(31)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    fault(c.faults);
    stop_.send_replace(false);
    start(100ms, 400ms);
    ASSERT_TRUE(eventually([&] { return count(c.failure_line) >= 3; }))
        << ::testing::PrintToString(lines());
    shared_->activity.record_connection_reset(7, "", rules::Ipv4Addr{0xCB007109}, 80);
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : published().records)
        if (r->find("203.0.113.9") != std::string::npos) return true;
      return false;
    }));
    // Waits of 100, 200, 400, 400 ... ms: a second holds a handful of tries, not thousands.
    const long before = count(c.failure_line);
    std::this_thread::sleep_for(1s);
    EXPECT_LE(count(c.failure_line) - before, 4);
    fault(Json::object());
    EXPECT_TRUE(eventually([&] { return count(kStarted) > count("Driver trace consumption"); }));
    stop();
  }
}

}  // namespace
}  // namespace pivane::service
