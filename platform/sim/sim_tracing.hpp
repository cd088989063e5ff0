// Event tracing on a sim root: sessions live in <root>/etw/sessions.json and outlive the
// process that started them; ProcessTrace listens on the session's Unix socket, where the
// sim providers write their events; stopping a session tells its consumer, whose
// ProcessTrace then answers 0. machine.json's `trace_faults` make the calls fail.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/sim/sim_root.hpp"
#include "platform/tracing.hpp"

namespace pivane::platform::sim {

class SimTracing final : public Tracing {
 public:
  explicit SimTracing(SimRoot root);
  ~SimTracing() override;

  std::uint32_t start_trace(TraceHandle& handle, std::u16string_view name,
                            std::span<std::uint8_t> properties) override;
  std::uint32_t control_trace(TraceHandle handle, std::u16string_view name,
                              std::span<std::uint8_t> properties,
                              std::uint32_t control_code) override;
  std::uint32_t enable_trace(TraceHandle session, const Guid& provider, std::uint32_t control_code,
                             std::uint8_t level, std::uint64_t match_any_keyword,
                             std::uint64_t match_all_keyword, std::uint32_t timeout_ms,
                             const EnableTraceParameters* parameters) override;
  TraceHandle open_trace(const TraceLogfile& logfile) override;
  // One real-time handle at a time; CloseTrace from another thread makes it answer 1223.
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
  SimRoot root_;
  std::mutex mutex_;
  TraceHandle next_consumer_ = 1;
  std::map<TraceHandle, std::shared_ptr<Consumer>> consumers_;
};

}  // namespace pivane::platform::sim
