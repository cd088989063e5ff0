// The three kinds of event the trace session hands on: the driver's flow and warning
// payloads, exactly as long as their layouts, and a connection event of Windows' TCP/IP
// provider. The session only checks and routes them; the ingest reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "service/tcp_table.hpp"

namespace pivane::service::activity {

inline constexpr std::size_t kFlowEventSize = 408;
inline constexpr std::size_t kWarningEventSize = 40;
using FlowPayload = std::span<const std::uint8_t, kFlowEventSize>;
using WarningPayload = std::span<const std::uint8_t, kWarningEventSize>;

// A TCP connection's two ends as the TCP/IP provider reports them; IPv4-mapped IPv6
// addresses already folded to IPv4.
struct TcpConnectEvent {
  tcp_table::IpAddress local_address;
  std::uint16_t local_port = 0;
  tcp_table::IpAddress remote_address;
  std::uint16_t remote_port = 0;
  bool operator==(const TcpConnectEvent&) const = default;
};

// Where the consumer delivers the events, one at a time, on its own thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void flow(FlowPayload payload) = 0;
  virtual void warning(WarningPayload payload) = 0;
  virtual void tcp_connect(const TcpConnectEvent& event) = 0;
};

}  // namespace pivane::service::activity
