// Wine's event tracing only pretends: its sessions start without existing and no consumer
// opens, so these run on Windows alone. Starting a session needs an elevated process (or one
// of the performance log users); without that the tests are skipped. Every session a test
// starts is stopped by name when it ends.
#include "platform/win32/win32_tracing.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>
#include <evntprov.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/bytes.hpp"
#include "common/time.hpp"
#include "common/trace_events.hpp"

namespace pivane::platform::w32 {
namespace {

namespace p = etw::properties;
using namespace std::chrono_literals;

constexpr std::size_t kNameRoom = 128;  // bytes: 63 UTF-16 units and the NUL
// The system writes the session name back behind the fixed part, so each block carries room for
// it.
constexpr std::size_t kBlockSize = p::kSize + kNameRoom;
constexpr std::uint32_t kErrorAccessDenied = win32::kAccessDenied;
constexpr std::uint32_t kErrorInvalidParameter = win32::kInvalidParameter;
constexpr std::uint32_t kErrorAlreadyExists = win32::kAlreadyExists;
// CloseTrace answers this when ProcessTrace is still delivering; the close has been accepted and
// takes effect later.
constexpr std::uint32_t kErrorClosePending = 7007;
// A session enabled at level 5 also takes the lower levels, which covers the 3 and 4 the tests
// write at.
constexpr std::uint8_t kLevelVerbose = 5;

// Makes a zeroed block for a real-time session without a log file. The declared size covers the
// name room as well, and the name offset points just behind the fixed part. Calls write into the
// block they are given, so the tests make a new one before reusing it for another call.
std::vector<std::uint8_t> properties_block() {
  std::vector<std::uint8_t> block(kBlockSize, 0);
  bytes::store_le<std::uint32_t>(block, p::kBufferSize, kBlockSize);
  bytes::store_le<std::uint32_t>(block, p::kClientContext, 1);
  bytes::store_le<std::uint32_t>(block, p::kFlags, etw::kFlagTracedGuid);
  bytes::store_le<std::uint32_t>(block, p::kLogFileMode, etw::kRealTimeMode);
  bytes::store_le<std::uint32_t>(block, p::kLoggerNameOffset, p::kSize);
  return block;
}

// Widens character by character, which is correct for ASCII only, so `what` must be ASCII. The
// process id keeps concurrent runs apart: "Control" in process 1234 gives PivaneTestControl1234.
// The result has to stay within the 63 units of the name room.
std::u16string session_name(std::string_view what) {
  const std::string text = "PivaneTest" + std::string(what) + std::to_string(GetCurrentProcessId());
  return std::u16string(text.begin(), text.end());
}

// Joins byte pairs with the low byte first, so 50 00 becomes 'P', and stops at the NUL or the end
// of the block. The at + 1 test keeps the second byte of a pair in range.
std::u16string name_in(const std::vector<std::uint8_t>& block) {
  std::u16string out;
  for (std::size_t at = p::kSize; at + 1 < block.size(); at += 2) {
    const char16_t unit = static_cast<char16_t>(block[at] | (block[at + 1] << 8));
    if (unit == 0) break;
    out.push_back(unit);
  }
  return out;
}

Guid guid_of(const GUID& g) {
  // The last eight bytes are a plain array with no byte order of their own, so they can be copied
  // as they are.
  Guid out{g.Data1, g.Data2, g.Data3, {}};
  std::memcpy(out.data4.data(), g.Data4, 8);
  return out;
}

FileTime now() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  // The two halves are joined by shifting because FILETIME is only guaranteed the alignment of its
  // 32-bit members.
  return (static_cast<FileTime>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// A session of our own, stopped by name whatever the test did with it.
class Session {
 public:
  // Starting can fail, and a constructor cannot use gtest's fatal assertions, so the outcome is
  // left in `code` for START_SESSION_OR_SKIP to judge in the test body.
  Session(Tracing& tracing, std::u16string name) : tracing_(tracing), name_(std::move(name)) {
    auto block = properties_block();
    (void)tracing_.control_trace(0, name_, block, etw::kControlStop);  // one a crash left
    // The stop call may have filled the block with the old session's values, so the start gets a
    // new one.
    block = properties_block();
    code = tracing_.start_trace(handle, name_, block);
    started_with = std::move(block);
  }
  // A test may have stopped the session already; this second stop then answers that there is none,
  // and the result is ignored.
  ~Session() { stop(); }
  std::uint32_t stop() {
    auto block = properties_block();
    // Handle 0 makes the system look the session up by name, so this does not depend on a handle
    // from a successful start.
    return tracing_.control_trace(0, name_, block, etw::kControlStop);
  }
  const std::u16string& name() const { return name_; }

  // Result of the start, 0 on success; `handle` is meaningful only then.
  std::uint32_t code = 0;
  TraceHandle handle = 0;
  std::vector<std::uint8_t> started_with;  // the block as StartTrace left it

 private:
  // Held by reference and used in the destructor, so the Tracing object must be declared before
  // the session.
  Tracing& tracing_;
  std::u16string name_;
};

// A provider of the test's own, under a new GUID each run.
class Provider {
 public:
  Provider() {
    CoCreateGuid(&id_);
    // No enable callback is registered: the tests write without asking whether a session listens,
    // and an event with no session enabled for it is simply dropped.
    EventRegister(&id_, nullptr, nullptr, &handle_);
  }
  // Runs before the session's stop in these tests, as the provider is declared after the session.
  ~Provider() { EventUnregister(handle_); }
  Guid id() const { return guid_of(id_); }
  REGHANDLE handle() const { return handle_; }

  // Writes one event whose payload is the given bytes, with no manifest behind it. The bytes are
  // referenced, not copied, by the descriptor; EventWrite has taken them by the time it returns,
  // so the caller's buffer need not live longer.
  void write(std::uint16_t id, std::uint8_t version, std::uint8_t level, std::uint64_t keyword,
             std::span<const std::uint8_t> data) const {
    const EVENT_DESCRIPTOR descriptor{.Id = id,
                                      .Version = version,
                                      .Channel = 0,
                                      .Level = level,
                                      .Opcode = 0,
                                      .Task = 0,
                                      .Keyword = keyword};
    EVENT_DATA_DESCRIPTOR user{.Ptr = reinterpret_cast<ULONGLONG>(data.data()),
                               .Size = static_cast<ULONG>(data.size()),
                               .Reserved = 0};
    // An empty payload is sent as no descriptor at all, which is how the null-data path of the
    // wrapper gets exercised.
    EventWrite(handle_, &descriptor, data.empty() ? 0 : 1, data.empty() ? nullptr : &user);
  }

 private:
  GUID id_{};
  REGHANDLE handle_ = 0;
};

// An event copied out of the callback, since the record and the memory it points to are valid only
// while the callback runs.
struct Seen {
  EventHeader header;
  std::vector<std::uint8_t> data;
  // Kept apart because the copied vector looks the same for a null pointer and for an empty range.
  bool null_data = false;
  std::vector<std::vector<std::uint8_t>> properties;  // what `read` took, if anything
};

// Collects copies of the events one ProcessTrace delivers, on a thread of its own.
class Consumer {
 public:
  using Reader = std::function<std::vector<std::vector<std::uint8_t>>(const EventRecord&)>;

  // Opens the trace on the caller's thread, so the handle can be checked as soon as the
  // constructor returns, then lets a second thread deliver. The callback captures this object,
  // which therefore must not move or go away while that thread runs.
  Consumer(Tracing& tracing, const std::u16string& session, Reader read = {})
      : tracing_(tracing), read_(std::move(read)) {
    handle = tracing_.open_trace(TraceLogfile{
        .logger_name = session,
        .process_trace_mode = etw::kProcessTraceModeRealTime | etw::kProcessTraceModeEventRecord,
        .event_record_callback = [this](const EventRecord* e) { take(*e); }});
    // After a failed open no thread exists; the waits would then just time out, so tests assert
    // the handle first.
    if (handle == kInvalidProcessTraceHandle) return;
    thread_ = std::thread([this] {
      // Blocks until the session stops or the trace is closed. The result is stored before
      // `ended_` is set under the lock, so whoever sees `ended_` also sees the result.
      result = tracing_.process_trace(std::span(&handle, 1));
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~Consumer() {
    // Still joinable means no one has seen the end yet. The trace has to be closed before the
    // join, because with a live session ProcessTrace would otherwise go on and the join would
    // hang.
    if (thread_.joinable()) {
      (void)tracing_.close_trace(handle);
      thread_.join();
    } else if (handle != kInvalidProcessTraceHandle) {
      (void)tracing_.close_trace(handle);
    }
  }

  // Waits for `enough` to hold of what came, ten seconds at most.
  bool wait_for(const std::function<bool(const std::vector<Seen>&)>& enough) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, on the vector itself. It must not call seen() or
    // another wait of this consumer, as the mutex is not recursive.
    return changed_.wait_for(lock, 10s, [&] { return enough(seen_); });
  }
  // To be called once the session is stopped or the trace closed. On success it also joins the
  // thread, so it cannot succeed twice; after a timeout the thread is left for the destructor to
  // close and join.
  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    const bool ended = changed_.wait_for(lock, 10s, [&] { return ended_; });
    lock.unlock();
    if (ended) thread_.join();
    return ended;
  }
  // Returns a copy taken under the lock, so iterators into it stay valid while further events
  // arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  TraceHandle handle = kInvalidProcessTraceHandle;
  // Read it only after wait_for_end has returned true.
  std::uint32_t result = 0;

 private:
  // Runs on the ProcessTrace thread. The reader is called here, inside the delivery callback,
  // because properties can be decoded only from the live record, and before the lock is taken, so
  // the reader may lock a mutex of its own without nesting.
  void take(const EventRecord& e) {
    Seen s{.header = e.header,
           .data = {e.user_data.begin(), e.user_data.end()},
           .null_data = e.user_data.data() == nullptr,
           .properties = read_ ? read_(e) : std::vector<std::vector<std::uint8_t>>{}};
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(s));
    changed_.notify_all();
  }

  Tracing& tracing_;
  Reader read_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  bool ended_ = false;
  std::thread thread_;
};

constexpr std::uint16_t kProbeId = 1;

bool has_id(const std::vector<Seen>& seen, const Guid& provider, std::uint16_t id) {
  // Both provider and id are compared, since a session also delivers events of the system's own
  // and ids are unique only within a provider.
  return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
    return s.header.provider == provider && s.header.id == id;
  });
}

// Events written before the consumer listens may be lost: probe until one arrives.
bool attach(const Provider& provider, Consumer& consumer) {
  // Each round writes a probe and then waits for any probe so far to show up. More than one may
  // arrive in the end, so tests use other ids for the events they examine.
  for (int i = 0; i < 100; ++i) {
    provider.write(kProbeId, 0, 4, 0, {});
    if (consumer.wait_for([&](const auto& seen) { return has_id(seen, provider.id(), kProbeId); }))
      return true;
  }
  return false;
}

// A macro and not a function, because GTEST_SKIP and ASSERT_EQ return from the function they stand
// in, which has to be the test body. Use it directly after creating the session and before
// touching its handle.
#define START_SESSION_OR_SKIP(session)                                    \
  if ((session).code == kErrorAccessDenied)                               \
    GTEST_SKIP() << "starting a trace session needs an elevated process"; \
  ASSERT_EQ((session).code, 0u)

TEST(Win32TracingWindows, ASessionIsNamedQueriedAndStoppedOnce) {
  Win32Tracing tracing;
  Session session(tracing, session_name("Control"));
  START_SESSION_OR_SKIP(session);
  EXPECT_NE(session.handle, 0u);
  // StartTrace copies the name into its room in the block.
  EXPECT_EQ(name_in(session.started_with), session.name());

  auto block = properties_block();
  // A separate handle, so the refused second start cannot disturb the one the session holds.
  TraceHandle again = 0;
  EXPECT_EQ(tracing.start_trace(again, session.name(), block), kErrorAlreadyExists);
  block = properties_block();
  // So does a query.
  ASSERT_EQ(tracing.control_trace(0, session.name(), block, etw::kControlQuery), 0u);
  EXPECT_EQ(name_in(block), session.name());
  block = properties_block();
  // With a handle the name may be empty; the query above went the other way, by name with handle
  // 0.
  EXPECT_EQ(tracing.control_trace(session.handle, {}, block, etw::kControlQuery), 0u);

  EXPECT_EQ(session.stop(), 0u);
  block = properties_block();
  EXPECT_EQ(tracing.control_trace(0, session.name(), block, etw::kControlQuery),
            etw::kErrorInstanceNotFound);
  // The name is free again after the first stop, so repeating it is an error and not a silent
  // success.
  EXPECT_EQ(session.stop(), etw::kErrorInstanceNotFound);
}

TEST(Win32TracingWindows, ABlockTheSystemWouldWritePastIsRefused) {
  Win32Tracing tracing;
  struct Case {
    std::size_t length;
    std::uint32_t declared;
  };
  // The first block is honest about its size but shorter than the fixed part. The second is full
  // length yet declares 64 bytes more than it has, so the system would write beyond the vector.
  // Neither may reach the system, and so the answer is an invalid parameter even without
  // elevation.
  for (const Case& c : {Case{p::kSize - 8, p::kSize - 8}, Case{kBlockSize, kBlockSize + 64}}) {
    std::vector<std::uint8_t> block = properties_block();
    // Cuts the first case down to kSize - 8 bytes and leaves the second unchanged.
    block.resize(c.length);
    bytes::store_le<std::uint32_t>(block, p::kBufferSize, c.declared);
    TraceHandle handle = 0;
    EXPECT_EQ(tracing.start_trace(handle, session_name("Short"), block), kErrorInvalidParameter);
    EXPECT_EQ(tracing.control_trace(0, session_name("Short"), block, etw::kControlQuery),
              kErrorInvalidParameter);
  }
}

TEST(Win32TracingWindows, AConsumerNeedsTheEventRecordMode) {
  Win32Tracing tracing;
  // Real-time mode alone selects the older callback type, which receives a different structure
  // than an EventRecord.
  const TraceHandle handle =
      tracing.open_trace({.logger_name = session_name("Mode"),
                          .process_trace_mode = etw::kProcessTraceModeRealTime,
                          .event_record_callback = [](const EventRecord*) {}});
  EXPECT_EQ(handle, kInvalidProcessTraceHandle);
}

TEST(Win32TracingWindows, EventsReachTheConsumerWithTheirRawFields) {
  Win32Tracing tracing;
  Session session(tracing, session_name("Events"));
  START_SESSION_OR_SKIP(session);
  Provider provider;
  // Both keyword masks are 0, which lets events through whatever their keyword, including the 0x10
  // written below.
  ASSERT_EQ(tracing.enable_trace(session.handle, provider.id(), etw::kEnableProvider, kLevelVerbose,
                                 0, 0, 0, nullptr),
            0u);
  Consumer consumer(tracing, session.name());
  ASSERT_NE(consumer.handle, kInvalidProcessTraceHandle);
  ASSERT_TRUE(attach(provider, consumer));

  // Taken after attaching, so it bounds the two events below and not the probes.
  const FileTime before = now();
  // Contains a zero and bytes above 127, so treating the payload as text anywhere on the way would
  // change it.
  const std::vector<std::uint8_t> payload{1, 2, 3, 0, 255, 254, 7};
  provider.write(2, 11, 4, 0x10, payload);
  provider.write(7, 0, 3, 0, {});
  // Stopping flushes what is buffered, and then ProcessTrace answers 0.
  ASSERT_TRUE(consumer.wait_for([&](const auto& s) { return has_id(s, provider.id(), 7); }));
  EXPECT_EQ(session.stop(), 0u);
  ASSERT_TRUE(consumer.wait_for_end());
  EXPECT_EQ(consumer.result, 0u);
  const FileTime after = now();

  const auto seen = consumer.seen();
  // Finds the first event of this provider with the given id. It searches the copy made after
  // ProcessTrace ended, so an event that arrived out of order is found as well.
  auto of = [&](std::uint16_t id) {
    return std::find_if(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.header.provider == provider.id() && s.header.id == id;
    });
  };
  auto with_data = of(2);
  ASSERT_NE(with_data, seen.end());
  EXPECT_EQ(with_data->header.version, 11);
  EXPECT_EQ(with_data->header.level, 4);
  EXPECT_EQ(with_data->header.keyword, 0x10u);
  EXPECT_EQ(with_data->header.process_id, GetCurrentProcessId());
  EXPECT_EQ(with_data->data, payload);
  // 100-ns intervals since 1601, not the session's raw clock.
  EXPECT_GE(with_data->header.timestamp + 10'000'000, before);
  // 10,000,000 units allow one second of difference between the clocks on either side.
  EXPECT_LE(with_data->header.timestamp, after + 10'000'000);
  auto without = of(7);
  ASSERT_NE(without, seen.end());
  EXPECT_EQ(without->header.level, 3);
  EXPECT_TRUE(without->data.empty());
  // An event without payload must arrive as a null range, not as a pointer to nothing readable.
  EXPECT_TRUE(without->null_data);
}

TEST(Win32TracingWindows, AnEventIdFilterLetsOnlyItsIdsThrough) {
  Win32Tracing tracing;
  Session session(tracing, session_name("Filter"));
  START_SESSION_OR_SKIP(session);
  Provider provider;
  // filter-in, reserved, count 2, then the ids: the probe and 2.
  const EnableTraceParameters parameters{
      .version = 2,
      .enable_property = 0,
      .control_flags = 0,
      .source_id = {},
      .filters = {{.type = etw::kFilterTypeEventId, .data = {1, 0, 2, 0, kProbeId, 0, 2, 0}}}};
  // The filter is passed while enabling, before anything is written. The probe's id has to be in
  // it, or attach would not see a probe and would fail.
  ASSERT_EQ(tracing.enable_trace(session.handle, provider.id(), etw::kEnableProvider, kLevelVerbose,
                                 0, 0, 0, &parameters),
            0u);
  Consumer consumer(tracing, session.name());
  ASSERT_NE(consumer.handle, kInvalidProcessTraceHandle);
  ASSERT_TRUE(attach(provider, consumer));
  // Written before id 2, which is then waited for; stopping flushes the buffers, so after the end
  // a missing id 3 was filtered and is not just late.
  provider.write(3, 0, 4, 0, {});
  provider.write(2, 0, 4, 0, {});
  ASSERT_TRUE(consumer.wait_for([&](const auto& s) { return has_id(s, provider.id(), 2); }));
  EXPECT_EQ(session.stop(), 0u);
  ASSERT_TRUE(consumer.wait_for_end());
  EXPECT_FALSE(has_id(consumer.seen(), provider.id(), 3));
}

TEST(Win32TracingWindows, ADisabledProviderReachesTheSessionNoMore) {
  Win32Tracing tracing;
  Session session(tracing, session_name("Disable"));
  START_SESSION_OR_SKIP(session);
  Provider provider;
  ASSERT_EQ(tracing.enable_trace(session.handle, provider.id(), etw::kEnableProvider, kLevelVerbose,
                                 0, 0, 0, nullptr),
            0u);
  Consumer consumer(tracing, session.name());
  ASSERT_NE(consumer.handle, kInvalidProcessTraceHandle);
  ASSERT_TRUE(attach(provider, consumer));
  // A timeout makes the call wait until the provider has been told.
  ASSERT_EQ(tracing.enable_trace(session.handle, provider.id(), etw::kDisableProvider, 0, 0, 0,
                                 5000, nullptr),
            0u);
  // Nothing can be waited for here, as the event should not come. Stopping the session and waiting
  // for the end makes its absence final.
  provider.write(9, 0, 4, 0, {});
  EXPECT_EQ(session.stop(), 0u);
  ASSERT_TRUE(consumer.wait_for_end());
  EXPECT_FALSE(has_id(consumer.seen(), provider.id(), 9));
}

TEST(Win32TracingWindows, ClosingTheTraceEndsProcessTrace) {
  Win32Tracing tracing;
  Session session(tracing, session_name("Close"));
  START_SESSION_OR_SKIP(session);
  Provider provider;
  ASSERT_EQ(tracing.enable_trace(session.handle, provider.id(), etw::kEnableProvider, kLevelVerbose,
                                 0, 0, 0, nullptr),
            0u);
  Consumer consumer(tracing, session.name());
  ASSERT_NE(consumer.handle, kInvalidProcessTraceHandle);
  ASSERT_TRUE(attach(provider, consumer));
  // Closed while it delivers: ProcessTrace ends once what is queued is through.
  const std::uint32_t closed = tracing.close_trace(consumer.handle);
  // Which of the two answers comes depends on whether ProcessTrace is still inside the trace at
  // that moment; both are right.
  EXPECT_TRUE(closed == 0u || closed == kErrorClosePending) << closed;
  ASSERT_TRUE(consumer.wait_for_end());
  // Likewise a matter of timing: delivery may run to its end or be reported as cancelled.
  EXPECT_TRUE(consumer.result == 0u || consumer.result == etw::kErrorCancelled) << consumer.result;
  // The session outlives its consumer until it is stopped.
  auto block = properties_block();
  EXPECT_EQ(tracing.control_trace(0, session.name(), block, etw::kControlQuery), 0u);
}

// A self-describing event: the provider's name and the event's field names and types travel
// with it, so the named properties read back without a manifest installed.
void write_described_event(const Provider& provider, std::uint32_t id, std::uint16_t port) {
  // Provider traits: total size (u16), then the name.
  std::vector<std::uint8_t> traits{0, 0};
  for (char c : std::string_view("PivaneTestProvider"))
    traits.push_back(static_cast<std::uint8_t>(c));
  traits.push_back(0);
  // The size covers itself, the name and the NUL, so it is filled in last: 2 + 18 + 1 = 21.
  bytes::store_le<std::uint16_t>(traits, 0, static_cast<std::uint16_t>(traits.size()));
  // Event metadata: total size (u16), tags (u8), the event's name, then each field's name and
  // input type (8: unsigned 32-bit, 6: unsigned 16-bit).
  std::vector<std::uint8_t> meta{0, 0, 0};
  // Appends a name with its NUL, the form in which names are laid out in the metadata.
  auto text = [&](std::string_view s) {
    meta.insert(meta.end(), s.begin(), s.end());
    meta.push_back(0);
  };
  text("Probe");
  text("Id");
  meta.push_back(8);
  text("Port");
  meta.push_back(6);
  // 3 bytes of header, 6 for "Probe", 3 + 1 for "Id" and its type, 5 + 1 for "Port" and its type:
  // 19 in total.
  bytes::store_le<std::uint16_t>(meta, 0, static_cast<std::uint16_t>(meta.size()));

  // The data descriptors' type byte marks the two metadata blocks.
  EVENT_DATA_DESCRIPTOR data[4] = {
      {.Ptr = reinterpret_cast<ULONGLONG>(traits.data()),
       .Size = static_cast<ULONG>(traits.size()),
       .Reserved = 2},
      {.Ptr = reinterpret_cast<ULONGLONG>(meta.data()),
       .Size = static_cast<ULONG>(meta.size()),
       .Reserved = 1},
      {.Ptr = reinterpret_cast<ULONGLONG>(&id), .Size = sizeof id, .Reserved = 0},
      {.Ptr = reinterpret_cast<ULONGLONG>(&port), .Size = sizeof port, .Reserved = 0}};
  // Channel 11 is the one self-describing events are written on.
  const EVENT_DESCRIPTOR descriptor{
      .Id = 0, .Version = 0, .Channel = 11, .Level = 4, .Opcode = 0, .Task = 0, .Keyword = 0};
  // The field values follow the two metadata blocks in the order the metadata names them, 4 bytes
  // and then 2. A change to one list needs the same change in the other.
  EventWriteTransfer(provider.handle(), &descriptor, nullptr, nullptr, 4, data);
}

TEST(Win32TracingWindows, NamedPropertiesReadBackWhileTheEventIsDelivered) {
  Win32Tracing tracing;
  Session session(tracing, session_name("Properties"));
  START_SESSION_OR_SKIP(session);
  Provider provider;
  // The provider's traits, and that its data descriptors carry types.
  std::vector<std::uint8_t> traits{0, 0};
  for (char c : std::string_view("PivaneTestProvider"))
    traits.push_back(static_cast<std::uint8_t>(c));
  traits.push_back(0);
  // The same 21-byte block that write_described_event sends with the event.
  bytes::store_le<std::uint16_t>(traits, 0, static_cast<std::uint16_t>(traits.size()));
  EventSetInformation(provider.handle(), static_cast<EVENT_INFO_CLASS>(2), traits.data(),
                      static_cast<ULONG>(traits.size()));
  BOOLEAN typed = TRUE;
  // Without this the type byte in the descriptors would not be honoured, and the metadata blocks
  // would arrive as ordinary payload.
  EventSetInformation(provider.handle(), static_cast<EVENT_INFO_CLASS>(3), &typed, sizeof typed);
  ASSERT_EQ(tracing.enable_trace(session.handle, provider.id(), etw::kEnableProvider, kLevelVerbose,
                                 0, 0, 0, nullptr),
            0u);
  // What the two property calls answered for one name. `code` stays 0 when the size call failed,
  // so it says something only if size_code is 0.
  struct Read {
    std::uint32_t size_code = 0, size = 0, code = 0;
  };
  // Guards `reads`, which the reader fills on the consumer's thread. Both are declared before the
  // consumer, so they outlive that thread.
  std::mutex mutex;
  std::vector<std::vector<Read>> reads;
  Consumer consumer(tracing, session.name(), [&](const EventRecord& e) {
    std::vector<std::vector<std::uint8_t>> out;
    // The described event has id 0 and the probes have id 1, so probes leave no entry in `reads`
    // and reads[0] belongs to the described event.
    if (e.header.provider != provider.id() || e.header.id != 0) return out;
    std::vector<Read> r;
    for (std::u16string_view name : {u"Id", u"Port", u"Missing"}) {
      const PropertyDataDescriptor d{.property_name = name};
      Read one;
      // First the size, then the value into a buffer of just that size.
      one.size_code = tracing.get_property_size(e, std::span(&d, 1), one.size);
      std::vector<std::uint8_t> bytes(one.size_code == 0 ? one.size : 0);
      if (one.size_code == 0) one.code = tracing.get_property(e, std::span(&d, 1), bytes);
      // A failed name still adds an empty entry, so index 0 is Id, 1 is Port and 2 is Missing.
      out.push_back(std::move(bytes));
      r.push_back(one);
    }
    std::lock_guard lock(mutex);
    reads.push_back(std::move(r));
    return out;
  });
  ASSERT_NE(consumer.handle, kInvalidProcessTraceHandle);
  ASSERT_TRUE(attach(provider, consumer));
  write_described_event(provider, 0x11223344, 443);
  ASSERT_TRUE(consumer.wait_for([&](const auto& s) { return has_id(s, provider.id(), 0); }));

  const auto seen = consumer.seen();
  auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) {
    return s.header.provider == provider.id() && s.header.id == 0;
  });
  ASSERT_NE(it, seen.end());
  ASSERT_EQ(it->properties.size(), 3u);
  // Values come back raw, low byte first: 0x11223344 as 44 33 22 11, and 443, which is 0x01BB, as
  // BB 01.
  EXPECT_EQ(it->properties[0], (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(it->properties[1], (std::vector<std::uint8_t>{443 & 0xFF, 443 >> 8}));
  // The consumer's thread is still running at this point, so `reads` needs its lock.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0][0].size, 4u);
  EXPECT_EQ(reads[0][1].size, 2u);
  EXPECT_EQ(reads[0][0].code, 0u);
  // The third name is in no metadata, so asking for its size must already fail.
  EXPECT_NE(reads[0][2].size_code, 0u);  // no such property
}

TEST(Win32TracingWindows, TheTcpIpProviderNamesALoopbackConnectionsEndpoints) {
  Win32Tracing tracing;
  Session session(tracing, session_name("TcpIp"));
  START_SESSION_OR_SKIP(session);
  // Lets a single id through: after the filter-in and reserved bytes come the count 1 and the id,
  // both 16 bits with the low byte first.
  const EnableTraceParameters parameters{
      .version = 2,
      .enable_property = 0,
      .control_flags = 0,
      .source_id = {},
      .filters = {{.type = etw::kFilterTypeEventId,
                   .data = {1, 0, 1, 0, trace_events::kTcpConnectEventId & 0xFF,
                            trace_events::kTcpConnectEventId >> 8}}}};
  ASSERT_EQ(tracing.enable_trace(session.handle, trace_events::kTcpIpProvider, etw::kEnableProvider,
                                 4, trace_events::kTcpIpConnectionKeyword, 0, 0, &parameters),
            0u);
  Consumer consumer(tracing, session.name(), [&](const EventRecord& e) {
    std::vector<std::vector<std::uint8_t>> out;
    if (e.header.provider != trace_events::kTcpIpProvider) return out;
    for (std::u16string_view name : {u"LocalAddress", u"RemoteAddress"}) {
      const PropertyDataDescriptor d{.property_name = name};
      std::uint32_t size = 0;
      std::vector<std::uint8_t> bytes;
      // A failure leaves an empty vector in its place, so an event of this provider has two
      // entries, local address first, and the checks below go by size.
      if (tracing.get_property_size(e, std::span(&d, 1), size) == 0) {
        bytes.resize(size);
        if (tracing.get_property(e, std::span(&d, 1), bytes) != 0) bytes.clear();
      }
      out.push_back(std::move(bytes));
    }
    return out;
  });
  ASSERT_NE(consumer.handle, kInvalidProcessTraceHandle);

  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The port is left 0, so the system picks a free one; getsockname then writes the real port into
  // `address`, which the connects and the event check both use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The consumer may attach late: connect again until an event names our listener.
  auto names_listener = [&](const std::vector<Seen>& seen) {
    // Entry 1 is the remote end, which for the connecting side is the listener. Bytes 2 and 3 hold
    // the port in network order, exactly as sin_port does, so they compare without conversion. The
    // eight bytes required are 2 for the family, 2 for the port and 4 for the address.
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.header.id == trace_events::kTcpConnectEventId && s.properties.size() == 2 &&
             s.properties[1].size() >= 8 &&
             std::memcmp(s.properties[1].data() + 2, &address.sin_port, 2) == 0;
    });
  };
  bool named = false;
  for (int i = 0; i < 20 && !named; ++i) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // One thread can do both ends: the connection completes in the listen backlog before accept is
    // called.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SOCKET accepted = accept(listener, nullptr, nullptr);
    closesocket(accepted);
    closesocket(client);
    named = consumer.wait_for(names_listener) || named;
  }
  // The sockets are released before the assertion, which would leave the test on failure.
  closesocket(listener);
  WSACleanup();
  ASSERT_TRUE(named);
  for (const Seen& s : consumer.seen()) {
    // Wraps one event in a vector to reuse the same test, and only the first match is examined.
    if (!names_listener({s})) continue;
    // Socket addresses: family (little-endian), port (network order), the IPv4 address.
    ASSERT_GE(s.properties[0].size(), 8u);
    EXPECT_EQ(s.properties[0][0] | (s.properties[0][1] << 8), AF_INET);
    // Byte 4 is the first octet of 127.0.0.1.
    EXPECT_EQ(s.properties[1][4], 127);
    break;
  }
}

}  // namespace
}  // namespace pivane::platform::w32
