/*
 * Feeds TCP flows and connect events into one activity and checks which local address each
 * recorded entry gets as its via. A flow without interface and local address waits in the store
 * until a connect event or a row of the simulated TCP table supplies the address, or until it has
 * waited through too many passes. The tests watch the waiting count and the recorded entries, and
 * take snapshots to see whether anything changed since the last take. Time is a member moved by
 * hand, so ages are exact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/activity/correlation.hpp"
#include "service/activity/ingest.hpp"
#include "service/tests/activity_payloads.hpp"

namespace pivane::service::activity {
namespace {

using namespace std::chrono_literals;
using platform::sim::testing::TempRoot;
using testing::FlowFields;
using testing::v4;
using testing::v6;

rules::Ipv4Addr ipv4(const char* text) { return *rules::parse_ipv4(text); }

// The remote end is the one tcp_flow uses, so an event and such a flow belong together when their
// local ports are equal.
TcpConnectEvent connect_event(std::uint16_t local_port, const char* local = "10.8.0.2") {
  return {.local_address = ipv4(local),
          .local_port = local_port,
          .remote_address = ipv4("203.0.113.7"),
          .remote_port = 443};
}

// A TCP flow without interface or local address: one that waits for its local address.
FlowFields tcp_flow(std::uint16_t local_port, FileTime at = 1000) {
  return FlowFields{.at = at,
                    .remote_addr = v4("203.0.113.7"),
                    .local_port = local_port,
                    .remote_port = 443,
                    .protocol = 6};
}

class Correlation : public ::testing::Test {
 protected:
  Correlation() {
    // A flow is recorded only if its rule was applied, so rule 1 must be there first. Taking a
    // snapshot afterwards clears what this setup changed, so a later take reports only the test's
    // own work.
    rules::RuleGroup g;
    g.rules.push_back(rules::Rule{.id = 1});
    activity_.update_activity_rule_groups(std::vector{g});
    activity_.take_activity_snapshot();
  }

  void flow(const FlowFields& f) {
    const auto bytes = testing::flow_payload(f);
    sink_.flow(FlowPayload(bytes));
  }
  void connect(const TcpConnectEvent& e) { sink_.tcp_connect(e); }
  void pass() { resolve_pending_tcp_interfaces(activity_, ip_); }
  void open_connection(const char* local, std::uint16_t local_port, const char* remote) {
    // Replaces the whole table with this one row; state 5 is an established connection.
    platform::sim::testing::edit_machine(sim_.root(), [&](json::Json& m) {
      m["tcp_connections"] = json::Json::array({{{"local_address", local},
                                                 {"local_port", local_port},
                                                 {"remote_address", remote},
                                                 {"remote_port", 443},
                                                 {"state", 5},
                                                 {"owning_pid", 4000}}});
    });
  }
  std::size_t pending() {
    std::size_t n = 0;
    activity_.with_store([&](ActivityStore& s) { n = s.correlation().pending.size(); });
    return n;
  }
  // Each recorded entry as "at via", oldest first.
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    activity_.with_store([&](ActivityStore& s) {
      // The snapshot lists the newest entry first, so it is walked backwards. A missing via is
      // written as "-".
      const auto snap = s.snapshot_activity();
      for (auto it = snap.entries.rbegin(); it != snap.entries.rend(); ++it)
        out.push_back(std::to_string(it->at) + " " + it->key.via.value_or("-"));
    });
    return out;
  }

  // The order of these members matters: each is built from ones above it, the simulated files and
  // tables from sim_, and sink_ from activity_ and files_.
  TempRoot sim_;
  platform::sim::SimFiles files_{sim_.root()};
  platform::sim::SimIpHelper ip_{sim_.root().machine_file()};
  MonotonicTime now_{};
  Activity activity_{ActivityClocks{.monotonic = [this] { return now_; }}};
  ActivityEventSink sink_{activity_, files_};
};

TEST_F(Correlation, AnEventBeforeTheFlowIsUsedUpByIt) {
  connect(connect_event(50001));
  EXPECT_FALSE(activity_.take_activity_snapshot());
  flow(tcp_flow(50001, 1000));
  EXPECT_EQ(recorded(), std::vector<std::string>{"1000 10.8.0.2"});
  EXPECT_TRUE(activity_.take_activity_snapshot());
  // A second flow of the same connection finds no event and waits.
  flow(tcp_flow(50001, 1001));
  EXPECT_EQ(pending(), 1u);
  EXPECT_FALSE(activity_.take_activity_snapshot());
  // The tables then give its address.
  open_connection("192.168.1.20", 50001, "203.0.113.7");
  pass();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1000 10.8.0.2", "1001 192.168.1.20"}));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(Correlation, AnEventAfterTheFlowCompletesTheFirstWaitingFlowOnly) {
  // Two flows share a port and are told apart by their times: the first event must take 1000 and
  // the second 1001. Port 50002 gets no event and is the one still pending.
  flow(tcp_flow(50001, 1000));
  flow(tcp_flow(50001, 1001));
  flow(tcp_flow(50002, 1002));
  EXPECT_EQ(recorded(), std::vector<std::string>{});
  connect(connect_event(50001));
  EXPECT_EQ(recorded(), std::vector<std::string>{"1000 10.8.0.2"});
  EXPECT_TRUE(activity_.take_activity_snapshot());
  connect(connect_event(50001, "10.8.0.3"));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1000 10.8.0.2", "1001 10.8.0.3"}));
  EXPECT_EQ(pending(), 1u);
}

TEST_F(Correlation, AFlowNobodyClaimsIsRecordedWithoutViaAtItsTwelfthPass) {
  flow(tcp_flow(50001));
  for (int i = 0; i < 11; ++i) pass();
  EXPECT_EQ(pending(), 1u);
  EXPECT_FALSE(activity_.take_activity_snapshot());
  pass();
  EXPECT_EQ(recorded(), std::vector<std::string>{"1000 -"});
  EXPECT_TRUE(activity_.take_activity_snapshot());
}

TEST_F(Correlation, AnEventTenSecondsOldIsPurgedAtTheNextPass) {
  connect(connect_event(50001));
  connect(connect_event(50002));
  // Both events date from time 0. At 9999 ms the pass keeps them and the first flow uses one up; 1
  // ms later the other is 10 s old, so the pass drops it and its flow has to wait.
  now_ += 9999ms;
  pass();
  flow(tcp_flow(50001));
  EXPECT_EQ(recorded(), std::vector<std::string>{"1000 10.8.0.2"});
  now_ += 1ms;
  pass();
  flow(tcp_flow(50002));
  EXPECT_EQ(pending(), 1u);
}

TEST_F(Correlation, BeyondTheLimitsFlowsAreRecordedAtOnceAndEventsDropped) {
  for (std::uint16_t port = 1; port <= kPendingFlowLimit; ++port) flow(tcp_flow(port));
  EXPECT_EQ(pending(), kPendingFlowLimit);
  EXPECT_EQ(recorded(), std::vector<std::string>{});
  flow(tcp_flow(60000, 2000));
  EXPECT_EQ(recorded(), std::vector<std::string>{"2000 -"});

  // 4096 events kept: the next one is dropped while none is old enough to purge.
  Activity other{ActivityClocks{.monotonic = [this] { return now_; }}};
  // A second activity with nothing waiting is needed: in activity_ these events would complete the
  // flows on the same ports instead of being kept.
  for (std::uint16_t port = 1; port <= kRecentConnectLimit; ++port)
    ingest_tcp_connect_event(other, connect_event(port));
  ingest_tcp_connect_event(other, connect_event(60000));
  const auto recent = [&] {
    std::size_t n = 0;
    other.with_store([&](ActivityStore& s) { n = s.correlation().recent.size(); });
    return n;
  };
  EXPECT_EQ(recent(), kRecentConnectLimit);
  // The kept events are now all 10 s old. The arriving event purges them itself, without a pass,
  // and is the only one left.
  now_ += 10s;
  ingest_tcp_connect_event(other, connect_event(60001));
  EXPECT_EQ(recent(), 1u);
}

TEST_F(Correlation, AnIpv6FlowToAMappedAddressMeetsItsIpv4Connection) {
  FlowFields mapped = tcp_flow(50001);
  mapped.family = 23;
  mapped.remote_addr = v6("::ffff:203.0.113.7");
  flow(mapped);
  connect(connect_event(50001));
  EXPECT_EQ(recorded(), std::vector<std::string>{"1000 10.8.0.2"});

  mapped.local_port = 50002;
  flow(mapped);
  open_connection("::ffff:192.168.1.20", 50002, "::ffff:203.0.113.7");
  pass();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1000 10.8.0.2", "1000 192.168.1.20"}));
  // The record keeps the address as the driver gave it.
  activity_.with_store([](ActivityStore& s) {
    EXPECT_EQ(s.snapshot_activity().records[0].key.remote_ip, "::ffff:203.0.113.7");
  });
}

}  // namespace
}  // namespace pivane::service::activity
