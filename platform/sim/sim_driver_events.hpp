// The trace events the callout driver writes (a flow event for each connection it decided,
// a warning when a redirect failed) and the TCP/IP provider's connection event, byte for
// byte as the service reads them, and which of them one played connection produces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/guid.hpp"
#include "common/time.hpp"
#include "common/trace_events.hpp"
#include "platform/sim/sim_driver.hpp"
#include "platform/sim/sim_trace_sessions.hpp"

namespace pivane::platform::sim {

using trace_events::kDriverProvider;
using trace_events::kTcpIpProvider;

// The driver's decision byte: the service's decision number plus one.
enum class FlowDecision : std::uint8_t {
  Redirect = 1,
  Block = 2,
  ExplicitBind = 3,
  PktInfo = 4,
  SystemRouted = 5,
  OnTarget = 6,
  AppSource = 7,
  Incoming = 8,
};

// An address field: IPv6 in 16 bytes, IPv4 in the first 4.
using AddressField = std::array<std::uint8_t, 16>;

struct DriverFlow {
  FileTime at = 0;
  std::uint64_t interface_luid = 0;
  std::uint32_t rule_id = 0;
  AddressField remote_addr{};
  AddressField local_addr{};
  AddressField redirect_addr{};
  std::uint16_t local_port = 0;   // host order
  std::uint16_t remote_port = 0;  // host order
  std::uint8_t protocol = 0;
  FlowDecision decision = FlowDecision::SystemRouted;
  std::uint8_t family = 2;  // 23: the address fields are IPv6
  bool sender_stated_source = false;
  std::string image_path;    // UTF-8, NT device form; at most 260 bytes are written
  std::string service_name;  // UTF-8; at most 64 bytes are written
};

struct DriverWarning {
  std::uint32_t rule_id = 0;
  AddressField remote_addr{};
  std::uint16_t remote_port = 0;
  std::uint8_t protocol = 0;
  std::uint8_t family = 2;
  std::uint16_t kind = 2;  // 1 header construction failed, 2 injection failed
  std::int32_t status = 0;
};

std::array<std::uint8_t, 408> flow_payload(const DriverFlow& flow);
std::array<std::uint8_t, 40> warning_payload(const DriverWarning& warning);
TraceEvent driver_flow_event(const DriverFlow& flow);
TraceEvent driver_warning_event(const DriverWarning& warning);

// A Windows socket address: family u16, port u16 in network order, then the IPv4 address
// (16 bytes in all) or flow info, the IPv6 address and the scope id (28 bytes).
std::vector<std::uint8_t> socket_address(const RawAddress& address, std::uint16_t port);
// Event 1033 with "LocalAddress" and "RemoteAddress".
TraceEvent tcp_connect_event(const RawAddress& local, std::uint16_t local_port,
                             const RawAddress& remote, std::uint16_t remote_port);

// The events one classified connection produces: the driver's flow event when a rule
// decided (none otherwise), its warning after a redirect when machine.json's driver_faults
// ask for one, and for an established TCP connection (`established` as recorded in the TCP
// table) the TCP/IP provider's event 1033.
std::vector<TraceEvent> connection_events(const Machine& machine, const ConnectionAttempt& attempt,
                                          const Verdict& verdict,
                                          const std::optional<TcpConnection>& established,
                                          FileTime at);

}  // namespace pivane::platform::sim
