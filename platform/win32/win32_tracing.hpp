// Event tracing on the system's own sessions: StartTrace, ControlTrace and EnableTraceEx2 on
// the caller's properties block, a real-time consumer whose events reach the caller's
// callback with their raw header fields and user data, and named properties read through
// TDH while an event is being delivered.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/tracing.hpp"

namespace pivane::platform::w32 {

class Win32Tracing final : public Tracing {
 public:
  Win32Tracing() = default;
  ~Win32Tracing() override;

  std::uint32_t start_trace(TraceHandle& handle, std::u16string_view name,
                            std::span<std::uint8_t> properties) override;
  std::uint32_t control_trace(TraceHandle handle, std::u16string_view name,
                              std::span<std::uint8_t> properties,
                              std::uint32_t control_code) override;
  std::uint32_t enable_trace(TraceHandle session, const Guid& provider, std::uint32_t control_code,
                             std::uint8_t level, std::uint64_t match_any_keyword,
                             std::uint64_t match_all_keyword, std::uint32_t timeout_ms,
                             const EnableTraceParameters* parameters) override;
  // Only the event-record form of delivery exists here: a mode without it is refused, as
  // the system would otherwise call back with another kind of record.
  TraceHandle open_trace(const TraceLogfile& logfile) override;
  std::uint32_t process_trace(std::span<const TraceHandle> handles) override;
  std::uint32_t close_trace(TraceHandle handle) override;
  std::uint32_t get_property_size(const EventRecord& event,
                                  std::span<const PropertyDataDescriptor> descriptors,
                                  std::uint32_t& size) override;
  std::uint32_t get_property(const EventRecord& event,
                             std::span<const PropertyDataDescriptor> descriptors,
                             std::span<std::uint8_t> buffer) override;

  struct Consumer;

 private:
  std::mutex mutex_;
  // Open consumer handles; ProcessTrace keeps its own references while it delivers, so a
  // CloseTrace from another thread never frees a callback that is still being called.
  std::map<TraceHandle, std::shared_ptr<Consumer>> consumers_;
};

}  // namespace pivane::platform::w32
