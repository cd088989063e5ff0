#include "platform/sim/sim_driver_events.hpp"

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "platform/sim/sim_ip_helper.hpp"

namespace pivane::platform::sim {
namespace {

constexpr std::size_t kImagePathRoom = 260;
constexpr std::size_t kServiceNameRoom = 64;

using bytes::store_le;

template <std::size_t N>
void put_field(std::array<std::uint8_t, N>& out, std::size_t at, const AddressField& field) {
  std::copy(field.begin(), field.end(), out.begin() + at);
}

// An address as a field of a socket's family: IPv4 in the first 4 bytes, IPv6 whole, an
// IPv4 address on an IPv6 socket in its mapped form.
AddressField field_of(const RawAddress& a, bool v6_socket) {
  AddressField out{};
  if (a.family == kAfInet6) return a.bytes;
  if (!v6_socket) {
    std::copy(a.bytes.begin(), a.bytes.begin() + 4, out.begin());
    return out;
  }
  out[10] = out[11] = 0xFF;
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, out.begin() + 12);
  return out;
}

EventHeader driver_header(std::uint16_t id) {
  return EventHeader{.provider = kDriverProvider,
                     .id = id,
                     .version = trace_events::kDriverEventVersion,
                     .level = 4};
}

// The service the process hosts, when it hosts exactly one.
std::string hosted_service(const Machine& machine, std::uint32_t pid) {
  auto p = std::find_if(machine.processes.begin(), machine.processes.end(),
                        [&](const Process& process) { return process.pid == pid; });
  if (p == machine.processes.end() || p->hosted_services.size() != 1) return {};
  return p->hosted_services.front();
}

}  // namespace

std::array<std::uint8_t, 408> flow_payload(const DriverFlow& f) {
  std::array<std::uint8_t, 408> out{};
  store_le(out, 0, f.at);
  store_le(out, 8, f.interface_luid);
  store_le(out, 16, f.rule_id);
  put_field(out, 20, f.remote_addr);
  put_field(out, 36, f.local_addr);
  put_field(out, 52, f.redirect_addr);
  store_le(out, 68, f.local_port);
  store_le(out, 70, f.remote_port);
  out[72] = f.protocol;
  out[73] = static_cast<std::uint8_t>(f.decision);
  out[74] = f.family;
  out[75] = f.sender_stated_source ? 1 : 0;
  const std::size_t path = std::min(f.image_path.size(), kImagePathRoom);
  store_le(out, 76, static_cast<std::uint16_t>(path));
  std::memcpy(out.data() + 78, f.image_path.data(), path);
  const std::size_t service = std::min(f.service_name.size(), kServiceNameRoom);
  out[338] = static_cast<std::uint8_t>(service);
  std::memcpy(out.data() + 339, f.service_name.data(), service);
  return out;
}

std::array<std::uint8_t, 40> warning_payload(const DriverWarning& w) {
  std::array<std::uint8_t, 40> out{};
  store_le(out, 8, w.rule_id);
  put_field(out, 12, w.remote_addr);
  store_le(out, 28, w.remote_port);
  out[30] = w.protocol;
  out[31] = w.family;
  store_le(out, 32, w.kind);
  store_le(out, 36, w.status);
  return out;
}

TraceEvent driver_flow_event(const DriverFlow& flow) {
  const auto bytes = flow_payload(flow);
  return TraceEvent{.header = driver_header(trace_events::kFlowEventId),
                    .payload = {bytes.begin(), bytes.end()}};
}

TraceEvent driver_warning_event(const DriverWarning& warning) {
  const auto bytes = warning_payload(warning);
  return TraceEvent{.header = driver_header(trace_events::kWarningEventId),
                    .payload = {bytes.begin(), bytes.end()}};
}

std::vector<std::uint8_t> socket_address(const RawAddress& a, std::uint16_t port) {
  const bool v6 = a.family == kAfInet6;
  std::vector<std::uint8_t> out(v6 ? 28 : 16, 0);
  out[0] = static_cast<std::uint8_t>(a.family & 0xFF);
  out[1] = static_cast<std::uint8_t>(a.family >> 8);
  out[2] = static_cast<std::uint8_t>(port >> 8);
  out[3] = static_cast<std::uint8_t>(port & 0xFF);
  if (v6)
    std::copy(a.bytes.begin(), a.bytes.end(), out.begin() + 8);
  else
    std::copy(a.bytes.begin(), a.bytes.begin() + 4, out.begin() + 4);
  return out;
}

TraceEvent tcp_connect_event(const RawAddress& local, std::uint16_t local_port,
                             const RawAddress& remote, std::uint16_t remote_port) {
  return TraceEvent{.header = EventHeader{.provider = kTcpIpProvider,
                                          .id = trace_events::kTcpConnectEventId,
                                          .version = 0,
                                          .level = 4,
                                          .keyword = trace_events::kTcpIpConnectionKeyword},
                    .properties = {{"LocalAddress", socket_address(local, local_port)},
                                   {"RemoteAddress", socket_address(remote, remote_port)}}};
}

std::vector<TraceEvent> connection_events(const Machine& machine, const ConnectionAttempt& a,
                                          const Verdict& v,
                                          const std::optional<TcpConnection>& established,
                                          FileTime at) {
  std::vector<TraceEvent> out;
  const bool v6_socket = a.socket != SocketKind::Ipv4;
  const bool tcp = a.protocol == 6;
  if (v.rule_id && v.decision != Decision::NoRule) {
    DriverFlow flow{.at = at,
                    .rule_id = *v.rule_id,
                    .remote_addr = field_of(a.remote, v6_socket),
                    .local_port = established ? established->local_port : std::uint16_t{0},
                    .remote_port = a.remote_port,
                    .protocol = a.protocol,
                    .family = static_cast<std::uint8_t>(v6_socket ? kAfInet6 : kAfInet),
                    .image_path = a.device_path,
                    .service_name = hosted_service(machine, a.pid)};
    const auto source = v.source ? field_of(*v.source, v6_socket) : AddressField{};
    switch (v.decision) {
      case Decision::Divert:
        flow.decision = FlowDecision::Redirect;
        flow.redirect_addr = source;
        flow.local_addr = source;
        flow.interface_luid = v.interface_luid.value_or(0);
        break;
      case Decision::Blocked:
        flow.decision = FlowDecision::Block;
        if (a.local) flow.local_addr = field_of(*a.local, v6_socket);
        break;
      default:
        // A TCP connection the driver leaves to the system is not bound to an interface yet
        // when the driver sees it; a UDP one is.
        flow.decision = FlowDecision::SystemRouted;
        if (!tcp) {
          flow.local_addr = source;
          flow.interface_luid = v.interface_luid.value_or(0);
        }
        break;
    }
    out.push_back(driver_flow_event(flow));
    if (flow.decision == FlowDecision::Redirect && machine.driver_faults.redirect_inject_status)
      out.push_back(driver_warning_event(DriverWarning{
          .rule_id = flow.rule_id,
          .remote_addr = flow.remote_addr,
          .remote_port = flow.remote_port,
          .protocol = flow.protocol,
          .family = flow.family,
          .kind = 2,
          .status = static_cast<std::int32_t>(*machine.driver_faults.redirect_inject_status)}));
  }
  if (tcp && established) {
    auto local = parse_raw_address(established->local_address);
    auto remote = parse_raw_address(established->remote_address);
    if (local && remote)
      out.push_back(
          tcp_connect_event(*local, established->local_port, *remote, established->remote_port));
  }
  return out;
}

}  // namespace pivane::platform::sim
