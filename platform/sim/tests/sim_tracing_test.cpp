/*
 * Drives the simulated event tracing from both ends. Sessions are started, enabled for providers
 * and stopped through SimTracing, events go in through SimTraceProvider, and a Consumer receives
 * them on a thread of its own. Since delivery is asynchronous, many tests write a marker event
 * last: what was written before it has been recorded once wait_for_marker returns. Providers,
 * sessions and even a forked child meet through the temporary root and share no objects. The
 * closing tests need no session; they check payload bytes, the events one played connection yields
 * and the layout of socket addresses.
 */
#include "platform/sim/sim_tracing.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/sim/sim_driver_events.hpp"
#include "platform/sim/sim_trace_provider.hpp"
#include "platform/sim/sim_trace_sessions.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

// Belongs to neither the driver nor the TCP/IP provider, so the marker can be enabled at a level
// of its own without touching what a test sets for those two.
constexpr Guid kOther = guid("11111111-2222-3333-4444-555555555555");

// A block as the service lays it out: 120 bytes of settings and room for the name.
std::vector<std::uint8_t> properties_block(std::uint32_t mode = etw::kRealTimeMode,
                                           std::uint32_t flags = etw::kFlagTracedGuid) {
  // 152 is the 120 bytes of settings plus 32 for the name, which is 16 UTF-16 units.
  // "PivaneActivity" takes 28 bytes and fits; a name of 20 characters would need 40 and is refused
  // as too long.
  std::vector<std::uint8_t> b(152, 0);
  // The fields are written by byte offset with memcpy, since a byte vector holds no real structure
  // and a cast pointer would break the aliasing rules.
  auto put = [&](std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put(etw::properties::kBufferSize, 152);
  put(etw::properties::kClientContext, 1);
  put(etw::properties::kFlags, flags);
  put(etw::properties::kLogFileMode, mode);
  put(etw::properties::kLoggerNameOffset, 120);
  return b;
}

// One delivered event, copied out of the callback.
struct Seen {
  EventHeader header;
  std::vector<std::uint8_t> payload;
  // Stays empty when the event has no such property, which is different from a property that is
  // there with zero bytes.
  std::optional<std::vector<std::uint8_t>> remote_address;
};

// A consumer on a thread of its own that records what it is given. An event of `kOther`
// with id 0xFFFF marks the end of what a test wrote.
class Consumer {
 public:
  // Opens the trace first and starts the thread only if that worked. With an invalid handle
  // result_ stays without a state, so result() may not be called; tests that expect an open to
  // fail call open_trace directly.
  Consumer(SimTracing& tracing, std::u16string name) : tracing_(tracing) {
    handle_ = tracing.open_trace(
        {.logger_name = std::move(name),
         .process_trace_mode = etw::kProcessTraceModeRealTime | etw::kProcessTraceModeEventRecord,
         .event_record_callback = [this](const EventRecord* e) { take(*e); }});
    // The thread works on a span over the member handle_, and the callback holds this, so the
    // object has to stay where it is until process_trace has returned.
    if (handle_ != kInvalidProcessTraceHandle)
      result_ = std::async(std::launch::async,
                           [this] { return tracing_.process_trace(std::span(&handle_, 1)); });
  }
  // Closing the trace makes a running process_trace return, and the wait keeps the callback from
  // locking a mutex that is already destroyed: the members declared after result_ go before it
  // does. Once result() has taken the future, valid() is false and nothing is closed a second
  // time.
  ~Consumer() {
    if (result_.valid()) {
      tracing_.close_trace(handle_);
      result_.wait();
    }
  }
  TraceHandle handle() const { return handle_; }
  // Waits for the end marker, which the test wrote last.
  bool wait_for_marker() {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before sleeping, so a marker that came earlier is
    // not missed. After 20 seconds it gives false instead of hanging the test.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return marker_; });
  }
  // Blocks until process_trace returns and gives its code. It empties the future, so it can be
  // called once per consumer.
  std::uint32_t result() { return result_.get(); }
  // Returns a copy under the lock, because the consumer's thread may still be appending while a
  // test looks at the list.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Runs on the consumer's thread for each delivered event. The marker is turned into a flag and
  // not recorded, so seen() holds just the events a test is about.
  void take(const EventRecord& e) {
    std::lock_guard lock(mutex_);
    if (e.header.provider == kOther && e.header.id == 0xFFFF) {
      marker_ = true;
      cv_.notify_all();
      return;
    }
    Seen s{.header = e.header, .payload = {e.user_data.begin(), e.user_data.end()}};
    const PropertyDataDescriptor d{.property_name = u"RemoteAddress"};
    std::uint32_t size = 0;
    // A zero result means the event carries the property, and size is then the exact number of
    // bytes to provide.
    if (tracing_.get_property_size(e, std::span(&d, 1), size) == 0) {
      std::vector<std::uint8_t> value(size);
      if (size > 0) {
        // One byte too few must be refused with 122, for example 15 bytes for the 16 of an IPv4
        // socket address; the exact size must then succeed.
        std::vector<std::uint8_t> small(size - 1);
        EXPECT_EQ(tracing_.get_property(e, std::span(&d, 1), small), 122u);
      }
      EXPECT_EQ(tracing_.get_property(e, std::span(&d, 1), value), 0u);
      s.remote_address = std::move(value);
    }
    // Asked of each recorded event, so a name the event lacks is shown to be reported as not found
    // whether or not the event has other properties.
    const PropertyDataDescriptor missing{.property_name = u"NoSuchProperty"};
    EXPECT_EQ(tracing_.get_property_size(e, std::span(&missing, 1), size), etw::kErrorNotFound);
    seen_.push_back(std::move(s));
  }

  // Used by the thread and again by the destructor, so the tracing object must outlive the
  // consumer.
  SimTracing& tracing_;
  TraceHandle handle_ = kInvalidProcessTraceHandle;
  std::future<std::uint32_t> result_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool marker_ = false;
  std::vector<Seen> seen_;
};

// Level 1 is the level live_session enables kOther at, so the marker passes while an event of the
// same provider at level 2 is dropped.
TraceEvent marker() { return TraceEvent{.header = {.provider = kOther, .id = 0xFFFF, .level = 1}}; }

// Sets what a session filters on: provider, id, level and keyword. Process id and timestamp stay
// at their defaults here, and a test below finds them filled in on delivery.
TraceEvent event(const Guid& provider, std::uint16_t id, std::uint8_t level, std::uint64_t keyword,
                 std::vector<std::uint8_t> payload = {}) {
  return TraceEvent{
      .header = {.provider = provider, .id = id, .version = 11, .level = level, .keyword = keyword},
      .payload = std::move(payload)};
}

class SimTracingTest : public ::testing::Test {
 protected:
  // Starts a session with a throwaway block, for tests that need just the code and the handle. A
  // test that wants to read the name written back has to pass a block of its own.
  std::uint32_t start(std::u16string_view name, TraceHandle& handle) {
    auto block = properties_block();
    return tracing.start_trace(handle, name, block);
  }
  // A handle with no name stops by handle; handle 0 with a name stops by name, which works without
  // having started the session.
  std::uint32_t stop(TraceHandle handle, std::u16string_view name = {}) {
    auto block = properties_block();
    return tracing.control_trace(handle, name, block, etw::kControlStop);
  }
  // The session with the consumer's marker provider enabled, as every live test needs.
  TraceHandle live_session() {
    TraceHandle h = 0;
    EXPECT_EQ(start(u"Live", h), 0u);
    // Enabled at level 1 with no keywords and no filter, so of kOther's events the marker gets
    // through and anything above level 1 does not.
    EXPECT_EQ(tracing.enable_trace(h, kOther, etw::kEnableProvider, 1, 0, 0, 0, nullptr), 0u);
    return h;
  }
  // The driver's provider at `driver_level`, the TCP/IP provider with only event 1033.
  void enable_providers(TraceHandle h, std::uint8_t driver_level) {
    // ASSERT_EQ in a helper leaves the helper alone, so a failure here marks the test as failed
    // but the caller goes on.
    ASSERT_EQ(tracing.enable_trace(h, kDriverProvider, etw::kEnableProvider, driver_level, 0, 0, 0,
                                   nullptr),
              0u);
    // The filter data is little-endian: the first byte 1 means the listed ids are let in, the next
    // pair 1, 0 is the count, and 0x09, 0x04 is the id 0x0409, which is 1033.
    EnableTraceParameters p{
        .filters = {{.type = etw::kFilterTypeEventId, .data = {1, 0, 1, 0, 0x09, 0x04}}}};
    ASSERT_EQ(
        tracing.enable_trace(h, kTcpIpProvider, etw::kEnableProvider, 4, 0x400000000, 0, 0, &p),
        0u);
  }
  // Reads the session records from the root and not from the tracing object, so it shows what
  // another process would find. A read error fails the test and gives an empty list.
  std::vector<TraceSessionRecord> sessions() {
    auto s = read_trace_sessions(sim.root());
    EXPECT_TRUE(s) << s.error().chain();
    return s ? *s : std::vector<TraceSessionRecord>{};
  }

  // Declared before tracing, whose initializer needs the root, and therefore also destroyed after
  // it.
  testing::TempRoot sim;
  SimTracing tracing{sim.root()};
};

TEST_F(SimTracingTest, ASessionNameIsTakenUntilStoppedEvenAfterItsProcessIsGone) {
  // A process that starts the session and dies without stopping it.
  const pid_t child = ::fork();
  // The child uses its own SimTracing and leaves through _exit, which runs no destructors, so
  // nothing gets a chance to stop the session on the way out. Exit code 0 tells the parent that
  // the start succeeded.
  if (child == 0) {
    SimTracing other(sim.root());
    TraceHandle h = 0;
    auto block = properties_block();
    ::_exit(other.start_trace(h, u"PivaneActivity", block) == 0 ? 0 : 1);
  }
  int status = 0;
  // The child must have ended before the name is tried, or the test would show just that a living
  // process holds it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  TraceHandle h = 0;
  EXPECT_EQ(start(u"pivaneactivity", h), win32::kAlreadyExists);  // names ignore case
  // Stopped by name from a process that did not start it, in another case still. The second stop
  // finds nothing, which shows the name is free for the start below.
  EXPECT_EQ(stop(0, u"PIVANEACTIVITY"), 0u);
  EXPECT_EQ(stop(0, u"PivaneActivity"), etw::kErrorInstanceNotFound);

  auto block = properties_block();
  ASSERT_EQ(tracing.start_trace(h, u"PivaneActivity", block), 0u);
  EXPECT_NE(h, 0u);
  // The name is copied into the block's room for it.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block.data() + 120), 14),
            u"PivaneActivity");
  auto all = sessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].handle, h);
  EXPECT_EQ(all[0].buffer_size, 152u);
  EXPECT_EQ(all[0].client_context, 1u);
  EXPECT_EQ(all[0].flags, etw::kFlagTracedGuid);
  EXPECT_EQ(all[0].log_file_mode, etw::kRealTimeMode);

  // By handle too; a handle no session has is not found.
  EXPECT_EQ(stop(h), 0u);
  EXPECT_EQ(stop(h), etw::kErrorInstanceNotFound);
  EXPECT_TRUE(sessions().empty());
}

// A consumer killed while it listened leaves its socket, and a stopped session its lock and
// backlog; the next session start removes them, not what a live consumer or session uses.
TEST_F(SimTracingTest, WhatGoneConsumersLeftGoesAtTheNextSessionStart) {
  const TraceHandle live = live_session();
  Consumer listening(tracing, u"Live");
  const auto listened = [&] {
    return std::filesystem::exists(trace_session_socket(sim.root(), live));
  };
  // The socket appears some time after the consumer's thread begins, so this polls for up to 2000
  // times 5 ms, ten seconds. Going on too early would leave no live socket for the cleanup to
  // spare.
  for (int i = 0; i < 2000 && !listened(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(listened());

  // A socket whose listener is gone is a file nobody answers on.
  const auto left_socket = [&](TraceHandle handle) {
    // Binding creates the file but nothing listens on it, and the descriptor is closed when the
    // lambda returns. The file remains, just as after a consumer that was killed.
    const auto path = trace_session_socket(sim.root(), handle);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return path;
  };
  TraceHandle kept = 0;
  ASSERT_EQ(start(u"Kept", kept), 0u);
  const auto kept_socket = left_socket(kept);
  // The session "Kept" still exists, so its backlog has to survive although the socket beside it
  // is dead.
  std::ofstream(trace_session_backlog(sim.root(), kept)) << "events for the next consumer";
  // A handle no session has, standing in for one that was stopped. Its files are made after "Kept"
  // has started, so the start of "Next" is what has to remove them.
  const TraceHandle gone = kept + 100;
  const auto gone_socket = left_socket(gone);
  std::ofstream(trace_session_backlog(sim.root(), gone)) << "events nobody takes";
  std::ofstream(trace_session_lock(sim.root(), gone)) << "";

  TraceHandle next = 0;
  ASSERT_EQ(start(u"Next", next), 0u);
  struct Case {
    const char* what;
    std::filesystem::path file;
    bool stays;
  };
  for (const Case& c : {
           Case{"a live consumer's socket", trace_session_socket(sim.root(), live), true},
           Case{"a dead consumer's socket", kept_socket, false},
           Case{"a live session's backlog", trace_session_backlog(sim.root(), kept), true},
           Case{"a stopped session's socket", gone_socket, false},
           Case{"a stopped session's backlog", trace_session_backlog(sim.root(), gone), false},
           Case{"a stopped session's lock", trace_session_lock(sim.root(), gone), false},
       })
    EXPECT_EQ(std::filesystem::exists(c.file), c.stays) << c.what;

  // The consumer still gets what is written.
  SimTraceProvider provider(sim.root());
  // The socket file being there does not prove that it still works; the marker arriving through it
  // does.
  provider.write(marker());
  provider.flush();
  EXPECT_TRUE(listening.wait_for_marker());
}

// A refused start must give the right code and leave no session record behind, which the last
// check covers for the whole table.
TEST_F(SimTracingTest, BlocksTheSystemWouldRefuse) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    std::u16string name;
    std::uint32_t code;
  };
  std::vector<Case> cases{
      {"no traced-GUID flag", properties_block(etw::kRealTimeMode, 0), u"A",
       win32::kInvalidParameter},
      {"neither real time nor a file", properties_block(0), u"A", win32::kInvalidParameter},
      {"shorter than the structure", std::vector<std::uint8_t>(100, 0), u"A",
       win32::kInvalidParameter},
      {"no room for the name", properties_block(), u"AVeryLongSessionName", etw::kErrorBadLength},
      {"no name", properties_block(), u"", win32::kInvalidParameter},
  };
  // Not const, because start_trace writes into the block it is given.
  for (auto& c : cases) {
    TraceHandle h = 0;
    EXPECT_EQ(tracing.start_trace(h, c.name, c.block), c.code) << c.what;
  }
  EXPECT_TRUE(sessions().empty());
}

TEST_F(SimTracingTest, EnablingRecordsLevelKeywordsAndTheEventIdFilter) {
  TraceHandle h = 0;
  ASSERT_EQ(start(u"S", h), 0u);
  enable_providers(h, 5);
  auto all = sessions();
  ASSERT_EQ(all.size(), 1u);
  // Providers are recorded in the order they were enabled, so the driver comes first and TCP/IP
  // second.
  ASSERT_EQ(all[0].providers.size(), 2u);
  EXPECT_EQ(all[0].providers[0].provider, kDriverProvider);
  EXPECT_EQ(all[0].providers[0].level, 5);
  // Enabling without parameters records no id filter, which differs from a filter with an empty
  // list.
  EXPECT_FALSE(all[0].providers[0].event_ids);
  EXPECT_EQ(all[0].providers[1].provider, kTcpIpProvider);
  EXPECT_EQ(all[0].providers[1].level, 4);
  EXPECT_EQ(all[0].providers[1].match_any, 0x400000000u);
  EXPECT_EQ(all[0].providers[1].event_ids, (EventIdFilter{.filter_in = true, .ids = {1033}}));

  // A filter whose count overruns its data, an unknown session, an unknown control code.
  EnableTraceParameters short_filter{
      .filters = {{.type = etw::kFilterTypeEventId, .data = {1, 0, 2, 0, 0x09, 0x04}}}};
  // The count says two ids, four bytes, but two bytes follow. This call, the unknown session and
  // the unknown control code 7 all give 87.
  EXPECT_EQ(tracing.enable_trace(h, kOther, etw::kEnableProvider, 4, 0, 0, 0, &short_filter), 87u);
  EXPECT_EQ(tracing.enable_trace(h + 100, kOther, etw::kEnableProvider, 4, 0, 0, 0, nullptr), 87u);
  EXPECT_EQ(tracing.enable_trace(h, kOther, 7, 4, 0, 0, 0, nullptr), 87u);

  // Disabling takes the provider off.
  ASSERT_EQ(tracing.enable_trace(h, kDriverProvider, etw::kDisableProvider, 0, 0, 0, 0, nullptr),
            0u);
  // One provider left also shows that the refused calls above recorded nothing for kOther.
  ASSERT_EQ(sessions()[0].providers.size(), 1u);
}

TEST_F(SimTracingTest, ProvidersReachTheConsumerThroughLevelKeywordsAndIdFilter) {
  const TraceHandle h = live_session();
  // Driver level 4 lets the level 4 events through and drops the one at level 5.
  enable_providers(h, 4);

  SimTraceProvider early(sim.root());
  // Written before any consumer listens: these wait in the session's backlog.
  early.write(event(kDriverProvider, 2, 4, 0, {1, 2, 3}));
  early.write(event(kDriverProvider, 2, 5, 0, {9}));  // above the enabled level
  // Flushed before the consumer is opened, so these events take the way through the backlog and
  // must still come out ahead of the later ones.
  early.flush();

  Consumer consumer(tracing, u"live");  // the name ignores case
  ASSERT_NE(consumer.handle(), kInvalidProcessTraceHandle);
  SimTraceProvider later(sim.root());
  later.write(event(kDriverProvider, 4, 4, 0, {4}));
  later.write(tcp_connect_event({.family = kAfInet, .bytes = {10, 0, 0, 2}}, 50000,
                                {.family = kAfInet, .bytes = {203, 0, 113, 7}}, 443));
  // This event and the next two each fail a single test: 1034 is not the listed id, keyword 0x1
  // shares no bit with 0x400000000, and level 2 is above 1. The marker goes last, so they have
  // been judged before the list is read.
  later.write(event(kTcpIpProvider, 1034, 4, 0x400000000));  // not in the id filter
  later.write(event(kTcpIpProvider, 1033, 4, 0x1));          // not in the keywords
  later.write(event(kOther, 1, 2, 0));                       // above the marker's level
  later.write(marker());
  later.flush();
  ASSERT_TRUE(consumer.wait_for_marker());

  auto seen = consumer.seen();
  // What remains is driver event 2 from the backlog, driver event 4 written live, and the TCP
  // event 1033.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header.id, 2);
  EXPECT_EQ(seen[0].payload, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(seen[0].header.process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(seen[0].header.timestamp, 0u);
  EXPECT_EQ(seen[1].header.id, 4);
  EXPECT_EQ(seen[2].header.provider, kTcpIpProvider);
  EXPECT_EQ(seen[2].header.id, 1033);
  // The TCP event carries its data as named properties, so its payload is empty and the address is
  // read with get_property.
  EXPECT_TRUE(seen[2].payload.empty());
  // Family 2 is little-endian but the port is in network order: 443 is 0x01BB, stored as 0x01,
  // 0xBB. The four address bytes and eight zeros make up 16.
  EXPECT_EQ(seen[2].remote_address,
            (std::vector<std::uint8_t>{2, 0, 0x01, 0xBB, 203, 0, 113, 7, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Stopping ends the consumer with success.
  ASSERT_EQ(stop(h), 0u);
  EXPECT_EQ(consumer.result(), 0u);
}

TEST_F(SimTracingTest, ManyEventsArriveWholeAndInOrderAcrossBatches) {
  const TraceHandle h = live_session();
  ASSERT_EQ(tracing.enable_trace(h, kDriverProvider, etw::kEnableProvider, 5, 0, 0, 0, nullptr),
            0u);
  constexpr std::uint32_t kEvents = 20000;  // some 40 batches
  // Each event has its running number as the rule id, so comparing it with this counter finds a
  // gap, a repeat or a swap. in_order is set on the consumer's thread and read on this one, hence
  // the atomics.
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> in_order{true};
  std::promise<void> all;
  const TraceHandle trace = tracing.open_trace(
      {.logger_name = u"Live",
       .process_trace_mode = etw::kProcessTraceModeRealTime | etw::kProcessTraceModeEventRecord,
       .event_record_callback = [&](const EventRecord* e) {
         std::uint32_t n = 0;
         if (e->user_data.size() != 408) in_order = false;
         // The rule id sits at bytes 16 to 19 of the 408-byte flow payload.
         std::memcpy(&n, e->user_data.data() + 16, 4);
         if (n != next) in_order = false;
         // The counter reaches kEvents a single time, which matters because a promise may be
         // fulfilled only once.
         if (++next == kEvents) all.set_value();
       }});
  auto done =
      std::async(std::launch::async, [&] { return tracing.process_trace(std::span(&trace, 1)); });
  {
    // The provider leaves this scope without a call to flush(), and the 20000 events must arrive
    // all the same.
    SimTraceProvider provider(sim.root());
    for (std::uint32_t i = 0; i < kEvents; ++i) provider.write(driver_flow_event({.rule_id = i}));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(in_order);
  ASSERT_EQ(stop(h), 0u);
  EXPECT_EQ(done.get(), 0u);
}

TEST_F(SimTracingTest, WithoutASessionEventsAreLost) {
  SimTraceProvider provider(sim.root());
  EXPECT_EQ(provider.sessions_wanting(event(kOther, 1, 1, 0).header), 0u);
  // Provider and level would suit the session started below, so this event is missing later purely
  // because it was written before the session existed.
  provider.write(event(kOther, 1, 1, 0, {7}));
  provider.flush();

  const TraceHandle h = live_session();
  Consumer consumer(tracing, u"Live");
  SimTraceProvider after(sim.root());
  after.write(marker());
  after.flush();
  ASSERT_TRUE(consumer.wait_for_marker());
  EXPECT_TRUE(consumer.seen().empty());
  ASSERT_EQ(stop(0, u"Live"), 0u);
  EXPECT_EQ(consumer.result(), 0u);
  (void)h;
}

TEST_F(SimTracingTest, AConsumerOfAStoppedSessionEndsAtOnce) {
  const TraceHandle h = live_session();
  ASSERT_EQ(stop(h), 0u);
  // open_trace gives a valid handle even though the session is gone; the error comes from
  // process_trace, which is why result() can be used here.
  Consumer consumer(tracing, u"Live");
  EXPECT_EQ(consumer.result(), etw::kErrorInstanceNotFound);
}

TEST_F(SimTracingTest, ClosingTheTraceCancelsProcessTrace) {
  live_session();
  auto consumer = std::make_unique<Consumer>(tracing, u"Live");
  SimTraceProvider provider(sim.root());
  provider.write(marker());
  provider.flush();
  // The marker shows that process_trace is running and delivering, so the close below interrupts a
  // live call and not one that has yet to begin.
  ASSERT_TRUE(consumer->wait_for_marker());
  ASSERT_EQ(tracing.close_trace(consumer->handle()), 0u);
  EXPECT_EQ(consumer->result(), etw::kErrorCancelled);
  // The handle is spent after the first close, and closing it again gives 6.
  EXPECT_EQ(tracing.close_trace(consumer->handle()), 6u);
}

TEST_F(SimTracingTest, FaultsFromTheMachine) {
  TraceHandle h = 0;
  ASSERT_EQ(start(u"S", h), 0u);
  // The session "S" was started before this edit, since start_error would have refused it as well.
  // The existing tracing object heeds the edit, so faults can be changed in the middle of a test.
  testing::edit_machine(sim.root(), [](json::Json& m) {
    m["trace_faults"] = {{"start_error", 5},
                         {"enable_errors", {{"2F07E2EE-15DB-40F1-90EF-9D7BA282188A", 1168}}},
                         {"open_fails", true}};
  });
  TraceHandle other = 0;
  EXPECT_EQ(start(u"T", other), 5u);
  EXPECT_EQ(tracing.enable_trace(h, kTcpIpProvider, etw::kEnableProvider, 4, 0, 0, 0, nullptr),
            1168u);
  // Enable errors are listed by provider, so the driver still succeeds while TCP/IP fails with
  // 1168.
  EXPECT_EQ(tracing.enable_trace(h, kDriverProvider, etw::kEnableProvider, 5, 0, 0, 0, nullptr),
            0u);
  EXPECT_EQ(tracing.open_trace({.logger_name = u"S",
                                .process_trace_mode = etw::kProcessTraceModeRealTime |
                                                      etw::kProcessTraceModeEventRecord,
                                .event_record_callback = [](const EventRecord*) {}}),
            kInvalidProcessTraceHandle);

  testing::edit_machine(sim.root(), [](json::Json& m) {
    // Replaces the whole trace_faults object, so open_fails is gone: opening works again and the
    // fault shows up in process_trace.
    m["trace_faults"] = {{"process_error", 1450}};
  });
  Consumer consumer(tracing, u"S");
  ASSERT_NE(consumer.handle(), kInvalidProcessTraceHandle);
  EXPECT_EQ(consumer.result(), 1450u);
}

TEST(DriverEvents, FlowPayloadIsLaidOutByteForByte) {
  // The numbers have distinct bytes, so a wrong byte order or offset shows. The 300-character path
  // is longer than the space it has in the payload.
  DriverFlow f{.at = 0x0102030405060708,
               .interface_luid = 0x0006000001000000,
               .rule_id = 0xA1B2C3D4,
               .remote_addr = {203, 0, 113, 7},
               .local_addr = {192, 168, 1, 23},
               .redirect_addr = {10, 8, 0, 2},
               .local_port = 49152,
               .remote_port = 443,
               .protocol = 6,
               .decision = FlowDecision::Redirect,
               .family = 2,
               .sender_stated_source = true,
               .image_path = std::string(300, 'p'),
               .service_name = "Dnscache"};
  const auto b = flow_payload(f);
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
  // Little-endian: the time's lowest byte 0x08 comes first and 0x01 last. The interface id starts
  // at 8, and its 0x06 is byte 6 of the value, so it lands at 14.
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(b[8 + 6], 0x06);
  EXPECT_EQ(b[16], 0xD4);
  EXPECT_EQ(b[19], 0xA1);
  // The remote, local and redirect addresses each have 16 bytes, starting at 20, 36 and 52. An
  // IPv4 address fills the first four, and the ports follow at 68 and 70.
  EXPECT_EQ((std::array<std::uint8_t, 4>{b[20], b[21], b[22], b[23]}),
            (std::array<std::uint8_t, 4>{203, 0, 113, 7}));
  EXPECT_EQ(b[36], 192);
  EXPECT_EQ(b[52], 10);
  EXPECT_EQ(u16(68), 49152);
  EXPECT_EQ(u16(70), 443);
  EXPECT_EQ(b[72], 6);
  EXPECT_EQ(b[73], 1);
  EXPECT_EQ(b[74], 2);
  EXPECT_EQ(b[75], 1);
  // The path is cut from 300 to 260 characters, which fill bytes 78 to 337. The service name
  // follows with its length, 8, at 338 and its text from 339.
  EXPECT_EQ(u16(76), 260);  // the room the path has
  EXPECT_EQ(b[78], 'p');
  EXPECT_EQ(b[337], 'p');
  EXPECT_EQ(b[338], 8);
  EXPECT_EQ(std::string(b.begin() + 339, b.begin() + 347), "Dnscache");
  EXPECT_EQ(b[347], 0);

  const auto w = warning_payload({.rule_id = 7,
                                  .remote_addr = {1, 2, 3, 4},
                                  .remote_port = 53,
                                  .protocol = 17,
                                  .family = 2,
                                  .kind = 2,
                                  .status = -1073741823});
  // Starts as zeros, so the comparison also proves that the bytes not set below are zero in the
  // payload.
  std::array<std::uint8_t, 40> expected{};
  expected[8] = 7;  // rule id
  expected[12] = 1, expected[13] = 2, expected[14] = 3, expected[15] = 4;
  expected[28] = 53;                         // remote port
  expected[30] = 17, expected[31] = 2;       // protocol, family
  expected[32] = 2;                          // kind
  // The status -1073741823 is 0xC0000001, little-endian 01 00 00 C0 in bytes 36 to 39.
  expected[36] = 0x01, expected[39] = 0xC0;  // status
  EXPECT_EQ(w, expected);
}

TEST(DriverEvents, WhatOnePlayedConnectionReports) {
  Machine machine;
  machine.processes.push_back({.pid = 10, .hosted_services = {"Dnscache"}});
  // Two services share process 11, so no single name can be reported and its flow events carry an
  // empty one. Process 10 hosts one, which is named.
  machine.processes.push_back({.pid = 11, .hosted_services = {"A", "B"}});
  const RawAddress remote{.family = kAfInet, .bytes = {203, 0, 113, 7}};
  const RawAddress source{.family = kAfInet, .bytes = {192, 168, 1, 23}};
  const TcpConnection row{.local_address = "192.168.1.23",
                          .local_port = 49152,
                          .remote_address = "203.0.113.7",
                          .remote_port = 443};
  // The same IPv4 connection as a dual-stack socket shows it, with both addresses in the ::ffff:
  // form.
  const TcpConnection mapped_row{.local_address = "::ffff:192.168.1.23",
                                 .local_port = 49153,
                                 .remote_address = "::ffff:203.0.113.7",
                                 .remote_port = 443};
  struct Case {
    const char* what;
    std::uint32_t pid;
    std::uint8_t protocol;
    SocketKind socket;
    Decision decision;
    std::optional<TcpConnection> established;
    // What the flow event says, when there is one.
    std::optional<std::uint8_t> decision_byte;
    // TCP the system routes reports no interface and no local address, both zero, while UDP and
    // the redirect carry the verdict's 0x77 and 192.168.1.23.
    std::uint64_t luid;
    std::uint8_t local_first;
    std::uint8_t family;
    std::string service;
    bool connect_event;
  };
  const std::vector<Case> cases{
      {"TCP the system routes", 10, 6, SocketKind::Ipv4, Decision::SystemRouted, row, 5, 0, 0, 2,
       "Dnscache", true},
      {"UDP the system routes",
       11,
       17,
       SocketKind::Ipv4,
       Decision::SystemRouted,
       {},
       5,
       0x77,
       192,
       2,
       "",
       false},
      {"a redirect", 11, 6, SocketKind::Ipv4, Decision::Divert, row, 1, 0x77, 192, 2, "", true},
      {"a dual-stack socket", 11, 6, SocketKind::DualStack, Decision::SystemRouted, mapped_row, 5,
       0, 0, 23, "", true},
      {"no rule decided", 11, 6, SocketKind::Ipv4, Decision::NoRule, row, {}, 0, 0, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ConnectionAttempt a{.pid = c.pid,
                              .device_path = "\\Device\\HarddiskVolume3\\x.exe",
                              .protocol = c.protocol,
                              .socket = c.socket,
                              .remote = remote,
                              .remote_port = 443};
    Verdict v{.decision = c.decision, .interface_luid = 0x77, .source = source};
    // Interface and source are the same for the whole table, so differences in the events come
    // from the attempt, the decision and the rule id, which is absent when no rule decided.
    if (c.decision != Decision::NoRule) v.rule_id = 3;
    const auto events = connection_events(machine, a, v, c.established, 1);
    // One flow event if a rule decided, plus one connect event if there is an established row: two
    // for the redirect, one for UDP and one where no rule decided.
    ASSERT_EQ(events.size(), (c.decision_byte ? 1u : 0u) + (c.connect_event ? 1u : 0u));
    if (c.decision_byte) {
      const auto& p = events[0].payload;
      ASSERT_EQ(p.size(), 408u);
      EXPECT_EQ(p[73], *c.decision_byte);
      std::uint64_t luid = 0;
      std::memcpy(&luid, p.data() + 8, 8);
      EXPECT_EQ(luid, c.luid);
      EXPECT_EQ(p[36], c.local_first);
      EXPECT_EQ(p[74], c.family);
      // The byte at 338 is the length of the name that starts at 339; a length of 0 gives an empty
      // string.
      EXPECT_EQ(std::string(p.begin() + 339, p.begin() + 339 + p[338]), c.service);
      if (c.family == 23) {  // the IPv4 peer in its mapped form
        // The remote address begins at byte 20. In mapped form it has ten zero bytes, then FF FF
        // at 30 and the IPv4 address at 32 to 35.
        EXPECT_EQ((std::vector<std::uint8_t>(p.begin() + 30, p.begin() + 36)),
                  (std::vector<std::uint8_t>{0xFF, 0xFF, 203, 0, 113, 7}));
      }
    }
    if (c.connect_event) {
      // The connect event comes after the flow event, so it is the last one whether or not there
      // is a flow event before it.
      const auto& e = events.back();
      EXPECT_EQ(e.header.provider, kTcpIpProvider);
      EXPECT_EQ(e.header.id, 1033);
      ASSERT_EQ(e.properties.size(), 2u);
      EXPECT_EQ(e.properties[0].name, "LocalAddress");
      EXPECT_EQ(e.properties[0].value[0], c.family == 23 ? 23 : 2);
    }
  }
}

// Windows numbers the IPv6 family 23 where Linux uses 10, so the bytes cannot come from the host's
// own sockaddr. The 28 bytes are family, port in network order, flow information, the address from
// offset 8 and the scope id.
TEST(DriverEvents, SocketAddressesAsWindowsLaysThemOut) {
  RawAddress v6{.family = kAfInet6};
  v6.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(
      socket_address(v6, 0x1234),
      (std::vector<std::uint8_t>{23, 0, 0x12, 0x34, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0,
                                 0,  0, 0,    0,    0, 0, 0, 0, 0,    1,    0,    0,    0, 0}));
  EXPECT_EQ(socket_address({.family = kAfInet, .bytes = {1, 2, 3, 4}}, 80),
            (std::vector<std::uint8_t>{2, 0, 0, 80, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace pivane::platform::sim
