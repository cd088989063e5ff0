// The driver's flow and warning payloads turned into activity: the record key with the
// program's drive-letter path, the protocol, the addresses, the interface GUID and the
// decision. Nothing here reports: a payload that does not qualify is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/files.hpp"
#include "service/activity/dos_devices.hpp"
#include "service/activity/events.hpp"
#include "service/activity/store.hpp"

namespace pivane::service::activity {

inline constexpr std::uint8_t kFamilyIpv6 = 23;

// What the ingest keeps from one flow to the next, for the consumer's thread alone: the drive
// map with the program paths made from it, and the service names by their raw bytes.
struct FlowTexts {
  explicit FlowTexts(platform::Files& files) : devices(files) {}
  DosDevices devices;
  KeyTextCache services;
};

void ingest_flow_event(Activity& activity, FlowTexts& texts, FlowPayload payload);
void ingest_warning_event(Activity& activity, WarningPayload payload);

// What the trace consumer feeds: every event into one activity, on the consumer's thread.
class ActivityEventSink final : public EventSink {
 public:
  ActivityEventSink(Activity& activity, platform::Files& files)
      : activity_(activity), texts_(files) {}
  void flow(FlowPayload payload) override;
  void warning(WarningPayload payload) override;
  void tcp_connect(const TcpConnectEvent& event) override;

 private:
  Activity& activity_;
  FlowTexts texts_;
};

}  // namespace pivane::service::activity
