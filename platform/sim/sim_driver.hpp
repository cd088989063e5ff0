// The sim callout driver: classifies one outbound connection against the installed filters
// as the filtering platform arbitrates them and as the driver's callouts act on the steering
// contexts, and tells where the connection leaves from. Used where traffic is played.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/filtering.hpp"
#include "platform/ip_helper.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sim_classify.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "platform/sim/sim_root.hpp"

namespace pivane::platform::sim {

// An IPv4 socket meets the V4 layers; an IPv6 socket, also a dual-stack one connecting to
// an IPv4 destination (as ::ffff:a.b.c.d), meets the V6 layers.
enum class SocketKind { Ipv4, Ipv6, DualStack };

// What the platform knows of a connection at the ALE layers.
struct ConnectionAttempt {
  std::uint32_t pid = 0;
  std::string image_path;   // Win32 form
  std::string device_path;  // the image's NT device form, as the driver reports it
  // The device-form path, lower-cased per UTF-16 unit, with its NUL, as filters see it.
  fwp::Bytes app_id;
  TokenSids token;
  std::optional<fwp::Bytes> package_sid;
  std::uint8_t protocol = 6;
  SocketKind socket = SocketKind::Ipv4;
  std::optional<RawAddress> local;  // an explicit bind, in the family of the remote address
  RawAddress remote;                // as given: IPv4 also on a dual-stack socket
  std::uint16_t remote_port = 0;
};

// Builds the attempt of machine process `pid`: its app id through the sim's app-id mapping,
// its token (token groups, and the service SIDs of the hosted services that have one), its
// package SID. Errors for an unknown pid, a program file the mapping cannot find, or a
// socket that cannot reach the address (an IPv4 socket to IPv6 and the reverse).
[[nodiscard]] Result<ConnectionAttempt> connection_attempt(
    const SimRoot& root, const Machine& machine, std::uint32_t pid, std::uint8_t protocol,
    SocketKind socket, const RawAddress& remote, std::uint16_t remote_port,
    std::optional<RawAddress> local);

// A steering context's fields, read from the 32 bytes when its magic and version are the
// driver's; the kind and IP version as stored.
struct SteeringContext {
  std::uint8_t kind = 0;  // 0 divert, 1 system-routed, 2 block
  std::uint8_t ip_version = 0;
  std::uint32_t rule_id = 0;
  std::array<std::uint8_t, 16> source{};  // IPv4 in the first 4 bytes
  std::uint32_t scope_id = 0;
};
std::optional<SteeringContext> read_steering_context(std::span<const std::uint8_t> data);

enum class Decision { Divert, SystemRouted, Blocked, NoRule };
std::string_view decision_name(Decision decision);  // "divert", "system-routed", ...

// A filter that decided for its sublayer.
struct DecidingFilter {
  std::string_view layer;  // "ALE_CONNECT_REDIRECT_V4"
  std::uint64_t filter_id = 0;
  std::u16string name;
  bool blocked = false;
};

struct Verdict {
  Decision decision = Decision::NoRule;
  std::optional<std::uint32_t> rule_id;
  // Where the connection leaves; none when blocked, or when nothing owns the source or
  // routes to the destination.
  std::optional<std::uint64_t> interface_luid;
  std::u16string interface_name;
  std::optional<RawAddress> source;
  std::uint32_t scope_id = 0;
  std::vector<DecidingFilter> deciding;  // in layer order
};

// Runs the attempt through ALE_CONNECT_REDIRECT, ALE_AUTH_CONNECT and ALE_FLOW_ESTABLISHED.
// At each layer the sublayers are taken by weight, highest first, and inside each the
// filters by weight; the first filter whose conditions all match decides for its sublayer
// (conditions on one field are alternatives, on different fields all must hold, a field the
// connection lacks matches nothing). A block in any sublayer wins the layer. While the driver
// is not running a terminating callout filter blocks. The driver blocks on a Block context,
// diverts from the context's source through the adapter that owns it, and leaves a
// system-routed connection, or one no steering filter caught, to the best route.
Verdict classify(const InstalledObjects& objects, const ConnectionAttempt& attempt,
                 bool driver_running, const Machine& machine, IpHelper& ip);

std::string address_text(const RawAddress& address);

// The TCP connection an attempt that was not blocked establishes: from its source, state
// established, local port 0 until recorded. None when blocked or without a source.
std::optional<TcpConnection> established_connection(const ConnectionAttempt& attempt,
                                                    const Verdict& verdict);
// Appends the rows to machine.json's tcp_connections, giving each row without a local port
// the lowest dynamic port (from 49152) that no row of its local address holds; answers the
// rows as written.
[[nodiscard]] Result<std::vector<TcpConnection>> record_tcp_connections(
    const SimRoot& root, std::vector<TcpConnection> rows);

}  // namespace pivane::platform::sim
