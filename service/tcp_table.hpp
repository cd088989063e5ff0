// The machine's owner-pid TCP tables from IP Helper: established connections with their
// processes, listening sockets, and the local address of each connection.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/rules/address.hpp"
#include "platform/ip_helper.hpp"

namespace pivane::service::tcp_table {

inline constexpr std::uint32_t kStateListen = 2;
inline constexpr std::uint32_t kStateEstablished = 5;

// One IPv4 row as the table lays it out (24 bytes); addresses and ports in network byte
// order, each port in the low 16 bits of its field as stored.
struct TcpRowV4 {
  std::uint32_t state = 0;
  std::array<std::uint8_t, 4> local_address{};
  std::uint32_t local_port = 0;
  std::array<std::uint8_t, 4> remote_address{};
  std::uint32_t remote_port = 0;
  std::uint32_t owning_pid = 0;
  bool operator==(const TcpRowV4&) const = default;
};

// One IPv6 row (56 bytes), in the same way.
struct TcpRowV6 {
  std::array<std::uint8_t, 16> local_address{};
  std::uint32_t local_scope_id = 0;
  std::uint32_t local_port = 0;
  std::array<std::uint8_t, 16> remote_address{};
  std::uint32_t remote_scope_id = 0;
  std::uint32_t remote_port = 0;
  std::uint32_t state = 0;
  std::uint32_t owning_pid = 0;
  bool operator==(const TcpRowV6&) const = default;
};

// Two IPv6 socket addresses, local then remote, that name one connection to reset.
using Ipv6ResetKey = std::array<std::uint8_t, 56>;
Ipv6ResetKey ipv6_reset_key(const TcpRowV6& row);

// A row's port field in host order.
std::uint16_t host_port(std::uint32_t field);

using IpAddress = std::variant<rules::Ipv4Addr, rules::Ipv6Addr>;

// An IPv4 address of a row (network byte order).
rules::Ipv4Addr ipv4_of(const std::array<std::uint8_t, 4>& bytes);
// An IPv4-mapped IPv6 address as the IPv4 address it carries; any other as it is. The tables
// and the connection events name such peers so.
IpAddress fold_mapped(const IpAddress& address);
// The standard text: dotted decimal, or RFC 5952 for IPv6 (an IPv4-mapped one as
// "::ffff:a.b.c.d"), as rules::to_string writes it.
std::string address_text(const IpAddress& address);
// The same text, at the end of `out`.
void append_address_text(std::string& out, const IpAddress& address);

// (owning process id, local port in host order) of every listening socket.
using ListenerSet = std::set<std::pair<std::uint32_t, std::uint16_t>>;

struct EndpointKey {
  std::uint16_t local_port = 0;  // host order
  IpAddress remote_address;
  std::uint16_t remote_port = 0;  // host order
  auto operator<=>(const EndpointKey&) const = default;
};
// The local address of every connection that is not listening.
using ConnectionEndpointMap = std::map<EndpointKey, IpAddress>;

// The table bytes of one family (2 or 23) and table class (3 listeners, 4 connections).
[[nodiscard]] Result<std::vector<std::uint8_t>> get_extended_tcp_table(platform::IpHelper& ip,
                                                                       std::uint16_t family,
                                                                       std::uint32_t table_class);
// The rows of an IPv4 table; none, with a warning, when the count overruns the bytes.
std::vector<TcpRowV4> copy_tcp_rows_v4(std::span<const std::uint8_t> table);
// The IPv6 connections.
[[nodiscard]] Result<std::vector<TcpRowV6>> read_tcp_table_v6(platform::IpHelper& ip);
[[nodiscard]] Result<ListenerSet> read_tcp_listeners(platform::IpHelper& ip);
// What both tables give; a table that cannot be read is left out (logged at DEBUG).
ConnectionEndpointMap read_tcp_connection_tables(platform::IpHelper& ip);

}  // namespace pivane::service::tcp_table
