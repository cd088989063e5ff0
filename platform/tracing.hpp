// Event tracing: a real-time trace session of our own, the providers enabled on it, a
// consumer that reads its events live, and reading one named property of an event. The
// calls answer raw Windows error codes (0 is success); the properties block is the bytes of
// the Windows trace-properties structure, which the caller lays out and the call may
// write back into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/guid.hpp"

namespace pivane::platform {

namespace etw {

// Beside the codes of common/error.hpp (5, 87, 183 ...):
inline constexpr std::uint32_t kErrorBadLength = 24;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorCancelled = 1223;
inline constexpr std::uint32_t kErrorInstanceNotFound = 4201;

// The trace-properties structure: a 48-byte node header, then the session's settings; 120
// bytes in all. Offsets of the fields the system sets or reads.
namespace properties {
inline constexpr std::size_t kSize = 120;
inline constexpr std::size_t kBufferSize = 0;           // u32: the whole block, name room included
inline constexpr std::size_t kClientContext = 40;       // u32: 1 query-performance-counter clock
inline constexpr std::size_t kFlags = 44;               // u32
inline constexpr std::size_t kLogFileMode = 64;         // u32
inline constexpr std::size_t kLogFileNameOffset = 112;  // u32: 0 = no log file
inline constexpr std::size_t kLoggerNameOffset = 116;   // u32
}  // namespace properties

inline constexpr std::uint32_t kFlagTracedGuid = 0x00020000;
inline constexpr std::uint32_t kRealTimeMode = 0x00000100;

// ControlTrace codes.
inline constexpr std::uint32_t kControlQuery = 0;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlUpdate = 2;
inline constexpr std::uint32_t kControlFlush = 3;

// EnableTraceEx2 control codes.
inline constexpr std::uint32_t kDisableProvider = 0;
inline constexpr std::uint32_t kEnableProvider = 1;

// An event-id filter's data: filter-in (u8), reserved (u8), count (u16), then the ids (u16).
inline constexpr std::uint32_t kFilterTypeEventId = 0x80000200;

// OpenTrace modes.
inline constexpr std::uint32_t kProcessTraceModeRealTime = 0x00000100;
inline constexpr std::uint32_t kProcessTraceModeEventRecord = 0x10000000;

}  // namespace etw

using TraceHandle = std::uint64_t;
// What OpenTrace answers when it fails: all bits set.
inline constexpr TraceHandle kInvalidProcessTraceHandle = ~TraceHandle{0};

struct EventFilterDescriptor {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;  // its size is the descriptor's size
};

struct EnableTraceParameters {
  std::uint32_t version = 2;
  std::uint32_t enable_property = 0;
  std::uint32_t control_flags = 0;
  Guid source_id;
  std::vector<EventFilterDescriptor> filters;
};

struct EventHeader {
  Guid provider;
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t level = 0;
  std::uint64_t keyword = 0;
  std::uint32_t process_id = 0;
  std::uint64_t timestamp = 0;  // 100-ns intervals since 1601
};

struct EventRecord {
  EventHeader header;
  std::span<const std::uint8_t> user_data;  // empty, with a null pointer, when there is none
  // The adapter's own data for reading the event's properties; opaque to callers.
  const void* adapter_context = nullptr;
};

// Called on the thread that runs ProcessTrace, one event at a time.
using EventRecordCallback = std::function<void(const EventRecord* event)>;

struct TraceLogfile {
  std::u16string logger_name;
  std::uint32_t process_trace_mode = 0;
  EventRecordCallback event_record_callback;
};

// One top-level property, or an element of an array property.
struct PropertyDataDescriptor {
  std::u16string_view property_name;
  std::uint32_t array_index = 0xFFFFFFFF;  // the whole property
  std::uint32_t reserved = 0;
};

class Tracing {
 public:
  virtual ~Tracing() = default;

  // StartTraceW: creates the session `name` and answers its handle; 183 when a session of
  // that name exists. The name is written into the block at its logger-name offset.
  virtual std::uint32_t start_trace(TraceHandle& handle, std::u16string_view name,
                                    std::span<std::uint8_t> properties) = 0;
  // ControlTraceW: by handle, or with handle 0 by name.
  virtual std::uint32_t control_trace(TraceHandle handle, std::u16string_view name,
                                      std::span<std::uint8_t> properties,
                                      std::uint32_t control_code) = 0;
  // EnableTraceEx2.
  virtual std::uint32_t enable_trace(TraceHandle session, const Guid& provider,
                                     std::uint32_t control_code, std::uint8_t level,
                                     std::uint64_t match_any_keyword,
                                     std::uint64_t match_all_keyword, std::uint32_t timeout_ms,
                                     const EnableTraceParameters* parameters) = 0;
  // OpenTraceW: a consumer handle, or kInvalidProcessTraceHandle.
  virtual TraceHandle open_trace(const TraceLogfile& logfile) = 0;
  // ProcessTrace: blocks and delivers the events of the handles' sessions to their
  // callbacks on the calling thread until the sessions end.
  virtual std::uint32_t process_trace(std::span<const TraceHandle> handles) = 0;
  virtual std::uint32_t close_trace(TraceHandle handle) = 0;

  // TdhGetPropertySize and TdhGetProperty: the bytes of one property of an event, read
  // while the event is being delivered.
  virtual std::uint32_t get_property_size(const EventRecord& event,
                                          std::span<const PropertyDataDescriptor> descriptors,
                                          std::uint32_t& size) = 0;
  virtual std::uint32_t get_property(const EventRecord& event,
                                     std::span<const PropertyDataDescriptor> descriptors,
                                     std::span<std::uint8_t> buffer) = 0;
};

}  // namespace pivane::platform
