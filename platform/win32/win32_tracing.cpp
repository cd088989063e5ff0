// clang-format off
#include <windows.h>
#include <evntrace.h>
#include <evntcons.h>
#include <tdh.h>
// clang-format on

#include "platform/win32/win32_tracing.hpp"

#include <cstring>
#include <vector>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

// Holds what one open trace needs for as long as it can deliver. The logfile points back into this
// object, through LoggerName at logger_name and through Context at the object itself, so it must
// stay at one address; that is why it is created on the heap and handed round as a shared pointer.
struct Win32Tracing::Consumer {
  std::wstring logger_name;
  EventRecordCallback callback;
  EVENT_TRACE_LOGFILEW logfile{};
};

namespace {

// block_fits measures against kSize while PropertiesBlock hands the same bytes over as the
// system's structure, so the two sizes must agree.
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == etw::properties::kSize);
// Handles pass between the port and the system as plain integers, with no conversion that could
// drop bits.
static_assert(sizeof(TRACEHANDLE) == sizeof(TraceHandle));

// The first three fields are copied as numbers and the last eight bytes in order, so no byte
// swapping takes place; guid_of is the exact inverse.
GUID native_guid(const Guid& g) {
  GUID out{g.data1, g.data2, g.data3, {}};
  std::memcpy(out.Data4, g.data4.data(), 8);
  return out;
}

Guid guid_of(const GUID& g) {
  Guid out{g.Data1, g.Data2, g.Data3, {}};
  std::memcpy(out.data4.data(), g.Data4, 8);
  return out;
}

// Copies unit by unit, which is enough because wchar_t is 16 bits on Windows: surrogate pairs pass
// through unchanged. The result is NUL-terminated, which a string view need not be.
std::wstring wide_of(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// The caller's properties block copied to storage with the structure's alignment, handed to
// one call, and copied back with whatever the call wrote into it.
class PropertiesBlock {
 public:
  // The size is rounded up to whole 8-byte words: 125 bytes need (125 + 7) / 8 = 16 words, or 128
  // bytes. The vector zeroes the spare bytes at the end.
  explicit PropertiesBlock(std::span<std::uint8_t> bytes)
      : bytes_(bytes), storage_((bytes.size() + 7) / 8) {
    std::memcpy(storage_.data(), bytes.data(), bytes.size());
  }
  // Runs when the calling method returns, after the system call has been evaluated, and whether or
  // not that call succeeded. Only the caller's own length goes back, not the rounding, and the
  // caller's span must still be alive here.
  ~PropertiesBlock() { std::memcpy(bytes_.data(), storage_.data(), bytes_.size()); }
  // A copy would write the block back to the caller a second time, possibly with older contents.
  PropertiesBlock(const PropertiesBlock&) = delete;
  PropertiesBlock& operator=(const PropertiesBlock&) = delete;

  EVENT_TRACE_PROPERTIES* get() {
    return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(storage_.data());
  }

 private:
  std::span<std::uint8_t> bytes_;
  std::vector<std::uint64_t> storage_;
};

// The system writes as far as the block's own size field says: a block shorter than that,
// or than the structure, would be written past.
bool block_fits(std::span<const std::uint8_t> block) {
  // Must come first: it guarantees that the size field read below lies inside the block.
  if (block.size() < etw::properties::kSize) return false;
  std::uint32_t declared = 0;
  // The caller's bytes may have any alignment, so the field is copied out rather than read through
  // a pointer.
  std::memcpy(&declared, block.data() + etw::properties::kBufferSize, sizeof declared);
  // A 200-byte block that declares 160 passes, and one that declares 256 is refused before the
  // system sees it.
  return declared <= block.size();
}

// Called by the system from inside ProcessTrace, with the Consumer that open_trace stored as the
// context. The record built here only borrows: user_data and adapter_context point into the
// system's event, so a callback that needs them later must copy the data before it returns.
VOID WINAPI deliver_event(PEVENT_RECORD native) {
  const auto* consumer = static_cast<const Win32Tracing::Consumer*>(native->UserContext);
  if (consumer == nullptr || !consumer->callback) return;
  const EVENT_HEADER& h = native->EventHeader;
  const EventRecord record{
      .header = {.provider = guid_of(h.ProviderId),
                 .id = h.EventDescriptor.Id,
                 .version = h.EventDescriptor.Version,
                 .level = h.EventDescriptor.Level,
                 .keyword = h.EventDescriptor.Keyword,
                 .process_id = h.ProcessId,
                 .timestamp = static_cast<std::uint64_t>(h.TimeStamp.QuadPart)},
      .user_data =
          native->UserDataLength == 0 || native->UserData == nullptr
              ? std::span<const std::uint8_t>{}
              : std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(native->UserData),
                                              native->UserDataLength),
      .adapter_context = native};
  // An exception must not unwind into the system's delivery loop.
  try {
    consumer->callback(&record);
  } catch (...) {
  }
}

// TDH's descriptors point at NUL-terminated names: the views are copied into texts that
// outlive the call.
class NativeDescriptors {
 public:
  // Two passes are needed: all names are in place before the first c_str() is taken. Short strings
  // keep their characters inside the string object, so a vector that still moved its elements
  // would leave the earlier pointers dangling.
  explicit NativeDescriptors(std::span<const PropertyDataDescriptor> descriptors) {
    names_.reserve(descriptors.size());
    for (const auto& d : descriptors) names_.push_back(wide_of(d.property_name));
    for (std::size_t i = 0; i < descriptors.size(); ++i)
      native_.push_back({.PropertyName = reinterpret_cast<ULONGLONG>(names_[i].c_str()),
                         .ArrayIndex = descriptors[i].array_index,
                         .Reserved = descriptors[i].reserved});
  }
  PROPERTY_DATA_DESCRIPTOR* data() { return native_.data(); }
  ULONG count() const { return static_cast<ULONG>(native_.size()); }

 private:
  std::vector<std::wstring> names_;
  std::vector<PROPERTY_DATA_DESCRIPTOR> native_;
};

// Gets back the native event that deliver_event put in adapter_context. The const is cast away
// because TDH takes a non-const pointer.
PEVENT_RECORD native_record(const EventRecord& event) {
  return static_cast<PEVENT_RECORD>(const_cast<void*>(event.adapter_context));
}

}  // namespace

// Closes the handles that close_trace was never called for. The map is destroyed after this body,
// so each consumer outlives the closing of its handle.
Win32Tracing::~Win32Tracing() {
  for (const auto& [handle, consumer] : consumers_) CloseTrace(handle);
}

// The handle is written only on success; on failure the caller's value stays as it was. The
// properties are copied back either way when the block goes out of scope.
std::uint32_t Win32Tracing::start_trace(TraceHandle& handle, std::u16string_view name,
                                        std::span<std::uint8_t> properties) {
  if (!block_fits(properties)) return ERROR_INVALID_PARAMETER;
  const std::wstring instance = wide_of(name);
  PropertiesBlock block(properties);
  TRACEHANDLE session = 0;
  const ULONG code = StartTraceW(&session, instance.c_str(), block.get());
  if (code == ERROR_SUCCESS) handle = session;
  return code;
}

// What the system writes into the properties, such as the figures of a query, reaches the caller
// when the block is destroyed on return.
std::uint32_t Win32Tracing::control_trace(TraceHandle handle, std::u16string_view name,
                                          std::span<std::uint8_t> properties,
                                          std::uint32_t control_code) {
  if (!block_fits(properties)) return ERROR_INVALID_PARAMETER;
  const std::wstring instance = wide_of(name);
  PropertiesBlock block(properties);
  // With a handle the name is not looked at; without one it is the session's.
  const wchar_t* by_name = handle != 0 && name.empty() ? nullptr : instance.c_str();
  return ControlTraceW(handle, by_name, block.get(), control_code);
}

// Null parameters are passed on as null; otherwise they are rebuilt in the system's layout. The
// filter descriptors point straight at the caller's filter bytes, which must stay unchanged until
// the call returns.
std::uint32_t Win32Tracing::enable_trace(TraceHandle session, const Guid& provider,
                                         std::uint32_t control_code, std::uint8_t level,
                                         std::uint64_t match_any_keyword,
                                         std::uint64_t match_all_keyword, std::uint32_t timeout_ms,
                                         const EnableTraceParameters* parameters) {
  const GUID provider_id = native_guid(provider);
  if (parameters == nullptr)
    return EnableTraceEx2(session, &provider_id, control_code, level, match_any_keyword,
                          match_all_keyword, timeout_ms, nullptr);
  std::vector<EVENT_FILTER_DESCRIPTOR> filters;
  filters.reserve(parameters->filters.size());
  for (const auto& f : parameters->filters)
    filters.push_back({.Ptr = reinterpret_cast<ULONGLONG>(f.data.data()),
                       .Size = static_cast<ULONG>(f.data.size()),
                       .Type = f.type});
  ENABLE_TRACE_PARAMETERS native{};
  native.Version = parameters->version;
  native.EnableProperty = parameters->enable_property;
  native.ControlFlags = parameters->control_flags;
  native.SourceId = native_guid(parameters->source_id);
  // With no filters the pointer is null to match the count of 0.
  native.EnableFilterDesc = filters.empty() ? nullptr : filters.data();
  native.FilterDescCount = static_cast<ULONG>(filters.size());
  return EnableTraceEx2(session, &provider_id, control_code, level, match_any_keyword,
                        match_all_keyword, timeout_ms, &native);
}

// The consumer is filled in completely before OpenTraceW sees it, and is put in the map only once
// there is a handle to file it under. If opening fails, the last reference goes on return and the
// consumer is freed.
TraceHandle Win32Tracing::open_trace(const TraceLogfile& logfile) {
  if ((logfile.process_trace_mode & PROCESS_TRACE_MODE_EVENT_RECORD) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kInvalidProcessTraceHandle;
  }
  auto consumer = std::make_shared<Consumer>();
  consumer->logger_name = wide_of(logfile.logger_name);
  consumer->callback = logfile.event_record_callback;
  EVENT_TRACE_LOGFILEW& native = consumer->logfile;
  native.LoggerName = consumer->logger_name.data();
  native.ProcessTraceMode = logfile.process_trace_mode;
  native.EventRecordCallback = &deliver_event;
  native.Context = consumer.get();  // comes back as each event's user context
  const TRACEHANDLE handle = OpenTraceW(&native);
  if (handle == INVALID_PROCESSTRACE_HANDLE) return kInvalidProcessTraceHandle;
  // Taken only for the map, not while the system opens the trace.
  std::lock_guard lock(mutex_);
  consumers_[handle] = std::move(consumer);
  return handle;
}

// Blocks while events are delivered on this thread. The references in delivering are never read:
// holding them is their purpose, since deliver_event sees only a raw pointer. Handles not in the
// map are still passed on, so that the system decides about them.
std::uint32_t Win32Tracing::process_trace(std::span<const TraceHandle> handles) {
  std::vector<TRACEHANDLE> native(handles.begin(), handles.end());
  std::vector<std::shared_ptr<Consumer>> delivering;
  {
    // Released before ProcessTrace is entered; otherwise close_trace on another thread would wait
    // for the very delivery it is meant to end.
    std::lock_guard lock(mutex_);
    for (TraceHandle h : handles)
      if (auto it = consumers_.find(h); it != consumers_.end()) delivering.push_back(it->second);
  }
  return ProcessTrace(native.empty() ? nullptr : native.data(), static_cast<ULONG>(native.size()),
                      nullptr, nullptr);
}

// The system's handle is closed first and the map's reference dropped afterwards, so the consumer
// is still there while CloseTrace runs.
std::uint32_t Win32Tracing::close_trace(TraceHandle handle) {
  const ULONG code = CloseTrace(handle);
  // Whatever the answer, the handle is spent; a ProcessTrace still delivering holds the
  // consumer until it returns.
  std::lock_guard lock(mutex_);
  consumers_.erase(handle);
  return code;
}

// Tells the caller how large a buffer get_property needs for the same descriptors. The size is
// written only on success.
std::uint32_t Win32Tracing::get_property_size(const EventRecord& event,
                                              std::span<const PropertyDataDescriptor> descriptors,
                                              std::uint32_t& size) {
  PEVENT_RECORD native = native_record(event);
  if (native == nullptr || descriptors.empty()) return ERROR_INVALID_PARAMETER;
  NativeDescriptors wanted(descriptors);
  ULONG bytes = 0;
  const ULONG code = TdhGetPropertySize(native, 0, nullptr, wanted.count(), wanted.data(), &bytes);
  if (code == ERROR_SUCCESS) size = bytes;
  return code;
}

// Descriptors lead from the outer property to the one wanted, so their order matters. The native
// texts live in wanted until the call has returned.
std::uint32_t Win32Tracing::get_property(const EventRecord& event,
                                         std::span<const PropertyDataDescriptor> descriptors,
                                         std::span<std::uint8_t> buffer) {
  PEVENT_RECORD native = native_record(event);
  if (native == nullptr || descriptors.empty()) return ERROR_INVALID_PARAMETER;
  NativeDescriptors wanted(descriptors);
  return TdhGetProperty(native, 0, nullptr, wanted.count(), wanted.data(),
                        static_cast<ULONG>(buffer.size()), buffer.data());
}

}  // namespace pivane::platform::w32
