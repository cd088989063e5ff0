// The driver's flow and warning payloads turned into activity: the record key with the
// program's drive-letter path, the protocol name, the address texts, the interface GUID and
// the decision. Nothing here reports: a payload that does not qualify is dropped.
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

// "TCP", "UDP", ... or "proto {n}".
std::string protocol_name(std::uint8_t number);
// A 16-byte address field: IPv6 with family 23, else IPv4 from its first 4 bytes; mapped
// IPv6 addresses keep their IPv6 text.
std::string address_text(std::span<const std::uint8_t, 16> field, std::uint8_t family);

void ingest_flow_event(Activity& activity, DosDevices& devices, FlowPayload payload);
void ingest_warning_event(Activity& activity, WarningPayload payload);

// What the trace consumer feeds: every event into one activity, on the consumer's thread.
class ActivityEventSink final : public EventSink {
 public:
  ActivityEventSink(Activity& activity, platform::Files& files)
      : activity_(activity), devices_(files) {}
  void flow(FlowPayload payload) override;
  void warning(WarningPayload payload) override;
  void tcp_connect(const TcpConnectEvent& event) override;

 private:
  Activity& activity_;
  DosDevices devices_;
};

}  // namespace pivane::service::activity
