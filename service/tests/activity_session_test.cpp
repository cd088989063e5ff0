/*
 * Runs a TraceSession against a simulated machine in a temporary root and checks how the session
 * is set up, replaced, filtered and ended. The session calls CountingTracing, which counts the
 * starts and forwards to the simulation; failures are injected through the machine's
 * "trace_faults" entry. Events written by a SimTraceProvider reach RecordingSink on a consumer
 * thread, and the sink's marker tells the test when everything before it has arrived. The log is
 * captured at debug level, so a test that expects no lines also rules out debug output.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_driver_events.hpp"
#include "platform/sim/sim_trace_provider.hpp"
#include "platform/sim/sim_trace_sessions.hpp"
#include "platform/sim/sim_tracing.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/activity/session.hpp"
#include "service/tests/activity_sink.hpp"

namespace pivane::service::activity {
namespace {

namespace sim = platform::sim;
namespace etw = platform::etw;
using platform::TraceHandle;
using sim::TraceEvent;
using testing::RecordingSink;

constexpr std::string_view kActivitySessionTestTarget = "pivane_service::activity::session";

// Counts the sessions started, passing every call on to the sim.
class CountingTracing final : public platform::Tracing {
 public:
  explicit CountingTracing(const sim::SimRoot& root) : sim_(root) {}
  int starts = 0;

  std::uint32_t start_trace(TraceHandle& h, std::u16string_view name,
                            std::span<std::uint8_t> p) override {
    // Counted before the call is passed on, so a start that fails counts too.
    ++starts;
    return sim_.start_trace(h, name, p);
  }
  std::uint32_t control_trace(TraceHandle h, std::u16string_view name, std::span<std::uint8_t> p,
                              std::uint32_t code) override {
    return sim_.control_trace(h, name, p, code);
  }
  std::uint32_t enable_trace(TraceHandle s, const Guid& provider, std::uint32_t code,
                             std::uint8_t level, std::uint64_t any, std::uint64_t all,
                             std::uint32_t timeout,
                             const platform::EnableTraceParameters* p) override {
    return sim_.enable_trace(s, provider, code, level, any, all, timeout, p);
  }
  TraceHandle open_trace(const platform::TraceLogfile& logfile) override {
    return sim_.open_trace(logfile);
  }
  std::uint32_t process_trace(std::span<const TraceHandle> handles) override {
    return sim_.process_trace(handles);
  }
  std::uint32_t close_trace(TraceHandle h) override { return sim_.close_trace(h); }
  std::uint32_t get_property_size(const platform::EventRecord& e,
                                  std::span<const platform::PropertyDataDescriptor> d,
                                  std::uint32_t& size) override {
    return sim_.get_property_size(e, d, size);
  }
  std::uint32_t get_property(const platform::EventRecord& e,
                             std::span<const platform::PropertyDataDescriptor> d,
                             std::span<std::uint8_t> buffer) override {
    return sim_.get_property(e, d, buffer);
  }

 private:
  sim::SimTracing sim_;
};

// The payload is `size` copies of `fill`, which lets a test recognise the event by its bytes. A
// full-size flow filled with 0xFF would carry the marker's rule id, and the sink would take it for
// the marker.
TraceEvent driver_event(std::uint16_t id, std::uint8_t version, std::size_t size,
                        std::uint8_t fill = 0x5A) {
  return TraceEvent{
      .header = {.provider = kDriverProvider, .id = id, .version = version, .level = 4},
      .payload = std::vector<std::uint8_t>(size, fill)};
}

// Takes the addresses as raw bytes, so a test can write malformed ones. Without a value for
// `remote` the property is left out altogether, which is not the same as an empty one.
TraceEvent connect_trace(std::vector<std::uint8_t> local,
                         std::optional<std::vector<std::uint8_t>> remote) {
  TraceEvent e{.header = {.provider = kTcpIpProvider,
                          .id = 1033,
                          .level = 4,
                          .keyword = trace_events::kTcpIpConnectionKeyword},
               .properties = {{"LocalAddress", std::move(local)}}};
  if (remote) e.properties.push_back({"RemoteAddress", std::move(*remote)});
  return e;
}

platform::RawAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {.family = platform::kAfInet, .bytes = {a, b, c, d}};
}
platform::RawAddress v6(std::array<std::uint8_t, 16> bytes) {
  return {.family = platform::kAfInet6, .bytes = bytes};
}

class ActivitySessionTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, and the destructor's body runs before they are
  // destroyed, so what the session does while being built or torn down is not captured.
  ActivitySessionTest() { log::install(log_, log::Filter::parse("debug")); }
  ~ActivitySessionTest() override { log::uninstall(); }

  std::vector<std::string> lines() { return log_->lines(); }
  std::string line(std::string_view level, std::string_view message) {
    return fmt::format("{} {}: {}", level, kActivitySessionTestTarget, message);
  }
  // Replaces the whole fault entry, so faults set by an earlier call in the same test no longer
  // apply.
  void set_faults(json::Json faults) {
    sim::testing::edit_machine(pc.root(),
                               [&](json::Json& m) { m["trace_faults"] = std::move(faults); });
  }
  // A read that fails is reported as a test failure and yields an empty list, so the caller can go
  // on without a check of its own.
  std::vector<sim::TraceSessionRecord> sessions() {
    auto s = sim::read_trace_sessions(pc.root());
    EXPECT_TRUE(s) << s.error().chain();
    return s ? *s : std::vector<sim::TraceSessionRecord>{};
  }

  // Writes the events, then the sink's end marker, consumes until the marker arrived and
  // stops the session through its handle, which ends the consumer.
  void deliver(const std::vector<TraceEvent>& events) {
    // Consuming blocks until the session ends, so it needs a thread of its own while this one
    // writes.
    auto consumer = std::async(std::launch::async, [&] { session.consume_activity_session(sink); });
    {
      sim::SimTraceProvider provider(pc.root());
      for (const auto& e : events) provider.write(e);
      provider.write(RecordingSink::marker());
    }
    ASSERT_TRUE(sink.wait_for_marker());
    // Has to come after the marker arrived, or events could still be on their way, and before
    // get(), which would otherwise wait for a consumer that has no reason to return.
    session.stop_session_by_handle();
    consumer.get();
  }

  // The order of these members matters: tracing is built from the root of pc and session from
  // tracing, and destruction runs the other way round.
  sim::testing::TempRoot pc;
  std::shared_ptr<rules::testing::LogCapture> log_ = std::make_shared<rules::testing::LogCapture>();
  CountingTracing tracing{pc.root()};
  TraceSession session{tracing};
  RecordingSink sink;
};

TEST_F(ActivitySessionTest, StartsTheSessionWithBothProviders) {
  const SessionProperties block = session_properties();
  SessionProperties expected{};
  // 120 bytes of structure and 32 for the name: the 14 letters of "PivaneActivity" and a
  // terminator take 30 bytes in UTF-16. The value fits in the lowest byte of the little-endian
  // field, so the other three stay zero.
  expected[0] = 152;        // the whole block
  expected[40] = 1;         // query-performance-counter clock
  // The third byte of the 32-bit field at offset 44, so the field reads 0x00020000, the flags
  // value checked below. In the same way byte 1 of the field at 64 gives 0x00000100.
  expected[44 + 2] = 0x02;  // traced GUID
  expected[64 + 1] = 0x01;  // real time
  expected[116] = 120;      // the name follows the structure
  EXPECT_EQ(block, expected);
  // An event id filter as ETW lays it out: filter in, a reserved byte, a 16-bit count of 1, then
  // the id 1033 = 0x0409 with its low byte first.
  EXPECT_EQ(tcp_connect_filter_data(), (std::vector<std::uint8_t>{1, 0, 1, 0, 0x09, 0x04}));

  ASSERT_TRUE(session.start_activity_session());
  EXPECT_EQ(tracing.starts, 1);
  auto all = sessions();
  ASSERT_EQ(all.size(), 1u);
  const auto& s = all[0];
  EXPECT_EQ(s.name, "PivaneActivity");
  EXPECT_EQ(s.handle, session.session_handle());
  EXPECT_EQ(s.buffer_size, 152u);
  EXPECT_EQ(s.client_context, 1u);
  EXPECT_EQ(s.flags, 0x00020000u);
  EXPECT_EQ(s.log_file_mode, 0x00000100u);
  ASSERT_EQ(s.providers.size(), 2u);
  EXPECT_EQ(s.providers[0].provider, kDriverProvider);
  EXPECT_EQ(s.providers[0].level, 5);
  EXPECT_EQ(s.providers[0].match_any, 0u);
  EXPECT_EQ(s.providers[0].match_all, 0u);
  // The driver's provider is enabled without an id filter, while TCP/IP below is narrowed to the
  // one event that is used.
  EXPECT_FALSE(s.providers[0].event_ids);
  EXPECT_EQ(s.providers[1].provider, kTcpIpProvider);
  EXPECT_EQ(s.providers[1].level, 4);
  // Bit 34, so the keyword mask has to travel as 64 bits; cut to 32 it would be 0 and no longer
  // select anything.
  EXPECT_EQ(s.providers[1].match_any, 0x400000000u);
  EXPECT_EQ(s.providers[1].match_all, 0u);
  EXPECT_EQ(s.providers[1].event_ids, (sim::EventIdFilter{.filter_in = true, .ids = {1033}}));
  EXPECT_TRUE(lines().empty());

  // The stop through the handle takes it once.
  session.stop_session_by_handle();
  EXPECT_EQ(session.session_handle(), 0u);
  EXPECT_TRUE(sessions().empty());
  // The handle is already 0 here, so a repeated stop finds nothing to take and must simply return.
  session.stop_session_by_handle();
}

TEST_F(ActivitySessionTest, ASessionLeftRunningIsStoppedAndMadeAnew) {
  // What a crashed earlier run left behind.
  sim::SimTracing earlier(pc.root());
  TraceHandle old = 0;
  SessionProperties block = session_properties();
  // Started through a separate SimTracing on the same root, so this start is not in
  // tracing.starts. The two counted below are the attempt that meets the old session and the one
  // after it was stopped.
  ASSERT_EQ(earlier.start_trace(old, kSessionName, block), 0u);

  ASSERT_TRUE(session.start_activity_session());
  EXPECT_EQ(tracing.starts, 2);
  auto all = sessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].handle, old);
  EXPECT_EQ(all[0].handle, session.session_handle());
  EXPECT_EQ(all[0].providers.size(), 2u);
}

TEST_F(ActivitySessionTest, StartTraceIsTriedAtMostTwice) {
  struct Case {
    std::uint32_t fault;
    int starts;
  };
  // 183 is ERROR_ALREADY_EXISTS, which earns one more attempt after a stop. The fault stays set,
  // so the second attempt fails as well and the session gives up. Any other error, such as 5, is
  // returned from the first attempt.
  for (const Case c : {Case{183, 2}, Case{5, 1}}) {
    tracing.starts = 0;
    set_faults({{"start_error", c.fault}});
    auto started = session.start_activity_session();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.fault);
    EXPECT_EQ(tracing.starts, c.starts) << c.fault;
    EXPECT_EQ(session.session_handle(), 0u);
  }
}

TEST_F(ActivitySessionTest, ADriverProviderThatCannotBeEnabledStopsTheSession) {
  // The fault is keyed by the provider's GUID: the session itself starts, and enabling the
  // driver's provider then fails. The caller gets that error, and the session just created must be
  // gone again.
  set_faults({{"enable_errors", {{"B9A1D2E4-7C3F-4A56-8D90-1E2F3A4B5C6D", 5}}}});
  auto started = session.start_activity_session();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), 5u);
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(session.session_handle(), 0u);
}

TEST_F(ActivitySessionTest, WithoutTheTcpIpProviderTheDriverEventsStillFlow) {
  set_faults({{"enable_errors", {{"2f07e2ee-15db-40f1-90ef-9d7ba282188a", 1168}}}});
  ASSERT_TRUE(session.start_activity_session());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                line("WARN",
                     "Activity can name the interface only for TCP connections that stay open a "
                     "while: Windows' connection events are unavailable (WIN32_ERROR(1168))")}));
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0].providers.size(), 1u);

  // The connection event is written as well, but its provider was not enabled, so it must not
  // arrive. The flow shows that the driver's half works without it.
  deliver({driver_event(2, 11, 408, 0x11),
           sim::tcp_connect_event(v4(10, 0, 0, 2), 50000, v4(203, 0, 113, 7), 443)});
  ASSERT_EQ(sink.flows().size(), 1u);
  EXPECT_EQ(sink.flows()[0][0], 0x11);
  EXPECT_TRUE(sink.connects().empty());
}

TEST_F(ActivitySessionTest, OnlyWellFormedEventsOfTheExpectedVersionReachTheSink) {
  ASSERT_TRUE(session.start_activity_session());
  std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 9};
  std::array<std::uint8_t, 16> plain{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
  std::vector<std::uint8_t> odd_family = sim::socket_address(v4(1, 2, 3, 4), 80);
  // The address family is the first field and little-endian, so this byte alone turns IPv4 (2)
  // into a family that is neither IPv4 nor IPv6.
  odd_family[0] = 5;
  std::vector<std::uint8_t> short_v6 = sim::socket_address(v6(plain), 443);
  // An IPv6 socket address takes 28 bytes; at 20 the address itself is cut off.
  short_v6.resize(20);
  const auto local6 = sim::socket_address(v6(plain), 50001);
  // The order counts for the log: the version error names the first mismatching event that has a
  // payload. That is the one of version 10; version 9 comes earlier but is empty, and version 12
  // comes after the single line was written.
  deliver({
      driver_event(2, 9, 0),           // no payload is ignored before the version counts
      driver_event(2, 11, 408, 0x01),  // a flow
      driver_event(2, 11, 407),        // wrong lengths, no payload: ignored silently
      driver_event(2, 11, 409),
      driver_event(2, 11, 0),
      driver_event(4, 11, 408),
      driver_event(3, 11, 408),
      driver_event(4, 11, 40, 0x02),  // a warning
      driver_event(2, 10, 408),       // another version: one error line, for both
      driver_event(2, 12, 408),
      sim::tcp_connect_event(v4(10, 0, 0, 2), 50000, v6(mapped), 443),
      sim::tcp_connect_event(v6(plain), 50001, v6(plain), 8443),
      connect_trace(sim::socket_address(v4(10, 0, 0, 2), 50002), odd_family),
      connect_trace(local6, short_v6),
      connect_trace(local6, std::nullopt),
      connect_trace({2, 0, 0}, sim::socket_address(v4(1, 2, 3, 4), 80)),
  });

  ASSERT_EQ(sink.flows().size(), 1u);
  EXPECT_EQ(sink.flows()[0], (std::vector<std::uint8_t>(408, 0x01)));
  ASSERT_EQ(sink.warnings().size(), 1u);
  EXPECT_EQ(sink.warnings()[0], (std::vector<std::uint8_t>(40, 0x02)));
  rules::Ipv6Addr plain_addr{plain};
  EXPECT_EQ(sink.connects(), (std::vector<TcpConnectEvent>{
                                 {.local_address = rules::Ipv4Addr{0x0A000002},
                                  .local_port = 50000,
                                  .remote_address = rules::Ipv4Addr{0xC6336409},
                                  .remote_port = 443},
                                 {.local_address = plain_addr,
                                  .local_port = 50001,
                                  .remote_address = plain_addr,
                                  .remote_port = 8443},
                             }));
  EXPECT_EQ(lines(), (std::vector<std::string>{line(
                         "ERROR",
                         "Ignoring driver activity: the loaded driver speaks version 10 but this "
                         "service expects 11. Reinstall so both match.")}));
}

TEST_F(ActivitySessionTest, TheCallbackIgnoresWhatIsNotOurs) {
  session.on_activity_event(nullptr, sink);
  const std::array<std::uint8_t, 408> bytes{};
  // Id, version and length are those of a valid flow, so the provider is all that sets this event
  // apart.
  platform::EventRecord other{
      .header = {.provider = guid("11111111-2222-3333-4444-555555555555"), .id = 2, .version = 11},
      .user_data = bytes};
  session.on_activity_event(&other, sink);
  // A TCP/IP event whose properties cannot be read yields nothing.
  platform::EventRecord tcp{.header = {.provider = kTcpIpProvider, .id = 1033}};
  session.on_activity_event(&tcp, sink);
  EXPECT_TRUE(sink.flows().empty());
  EXPECT_TRUE(sink.connects().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(ActivitySessionTest, ConsumerFailuresAreLoggedAndEndIt) {
  struct Case {
    json::Json faults;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{{"open_fails", true}},
       line("ERROR", "Could not attach to the driver's trace session (OpenTraceW failed)")},
      {{{"process_error", 1450}},
       line("WARN", "Driver trace consumption ended with WIN32_ERROR(1450)")},
  };
  ASSERT_TRUE(session.start_activity_session());
  for (const auto& c : cases) {
    set_faults(c.faults);
    // The captured log keeps growing over the cases, so each case checks that exactly one line was
    // added and looks at the last.
    const std::size_t before = lines().size();
    session.consume_activity_session(sink);  // returns at once
    auto all = lines();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back(), c.expected);
  }
}

TEST_F(ActivitySessionTest, AConsumerOfASessionStoppedFromOutsideReturns) {
  ASSERT_TRUE(session.start_activity_session());
  auto consumer = std::async(std::launch::async, [&] { session.consume_activity_session(sink); });
  {
    sim::SimTraceProvider provider(pc.root());
    provider.write(RecordingSink::marker());
  }
  // The marker proves that the consumer was attached and reading before the session is stopped; a
  // stop before that would test something else.
  ASSERT_TRUE(sink.wait_for_marker());
  session.stop_activity_session();  // by name, as another program would
  consumer.get();
  // Being stopped from outside is a normal end of the session, so unlike the failures in the test
  // above it logs nothing.
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace pivane::service::activity
