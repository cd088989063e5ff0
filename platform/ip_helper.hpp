// IP Helper: the adapter list, the routing table and best routes, as raw facts. Texts are
// as Windows keeps them (UTF-16 that may be invalid; the adapter name in ANSI bytes), codes
// are Windows error codes, types and states are their numbers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pivane::platform {

inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;
inline constexpr std::uint16_t kAfUnspec = 0;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorNetworkUnreachable = 1231;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kTcpTableOwnerPidListener = 3;
inline constexpr std::uint32_t kTcpTableOwnerPidConnections = 4;
inline constexpr std::uint32_t kTcpStateDeleteTcb = 12;

// An IPv4 (first 4 bytes used) or IPv6 address in network byte order.
struct RawAddress {
  std::uint16_t family = kAfInet;
  std::array<std::uint8_t, 16> bytes{};
};

struct RawUnicastAddress {
  RawAddress address;
  std::uint32_t dad_state = 4;      // 4 preferred
  std::uint32_t suffix_origin = 0;  // 5 random
};

struct RawAdapter {
  std::uint64_t luid = 0;
  std::string adapter_name;  // ANSI bytes: the interface GUID in braces
  std::u16string friendly_name;
  std::u16string description;
  std::uint32_t if_type = 0;
  std::uint32_t oper_status = 0;
  std::uint32_t ipv6_if_index = 0;
  std::vector<RawUnicastAddress> unicast;
};

struct AdaptersAnswer {
  std::uint32_t code = 0;  // 0, 111 (buffer too small), or a failure
  std::size_t size = 0;    // bytes the list takes (the size asked for after 111)
  std::vector<RawAdapter> adapters;
};

struct RawRoute {
  std::uint64_t luid = 0;
  RawAddress prefix;
  std::uint8_t prefix_length = 0;
};

struct RoutesAnswer {
  std::uint32_t code = 0;
  std::optional<std::vector<RawRoute>> rows;  // none: the call handed back no table
};

struct BestRouteAnswer {
  std::uint32_t code = 0;
  std::uint64_t luid = 0;  // the best route's interface
};

// MIB_TCPROW as SetTcpEntry takes it: addresses and ports in network byte order, each port
// in the low 16 bits of its field, as the connection table gives them.
struct RawTcpRowV4 {
  std::uint32_t state = 0;
  std::array<std::uint8_t, 4> local_address{};
  std::uint32_t local_port = 0;
  std::array<std::uint8_t, 4> remote_address{};
  std::uint32_t remote_port = 0;
};

// A change notification in force; destroying it cancels it (and waits for a callback that
// is running).
class ChangeNotification {
 public:
  virtual ~ChangeNotification() = default;
};

// Runs on a system thread for every change; must not block.
using ChangeCallback = std::function<void()>;

struct NotifyAnswer {
  std::uint32_t code = 0;                            // 0, or the Windows error code of the request
  std::unique_ptr<ChangeNotification> notification;  // set when code is 0
};

class IpHelper {
 public:
  virtual ~IpHelper() = default;
  // GetAdaptersAddresses into a buffer of `buffer_size` bytes.
  virtual AdaptersAnswer get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                                std::size_t buffer_size) = 0;
  virtual RoutesAnswer get_ip_forward_table(std::uint16_t family) = 0;
  // GetBestRoute2 toward one destination, with no source and no interface given.
  virtual BestRouteAnswer get_best_route(const RawAddress& destination) = 0;
  // GetExtendedTcpTable: fills `buffer` (its first `size` bytes at most) with the owner-pid
  // table of `family` and `table_class` (an entry count, then the rows) and answers 0, or 122
  // with `size` set to the bytes needed, or another code. `size` comes back as the table's
  // length on success.
  virtual std::uint32_t get_extended_tcp_table(std::span<std::uint8_t> buffer, std::uint32_t& size,
                                               bool sorted, std::uint16_t family,
                                               std::uint32_t table_class) = 0;
  // The calls below answer 120 (not implemented) where an adapter does not offer them.
  // SetTcpEntry; state 12 resets the connection. Answers 0 or a Windows error code.
  virtual std::uint32_t set_tcp_entry(const RawTcpRowV4&) { return 120; }
  // NotifyUnicastIpAddressChange and NotifyRouteChange2 for `family` (0: all), without an
  // initial notification.
  virtual NotifyAnswer notify_unicast_address_change(std::uint16_t, ChangeCallback) {
    return {120, nullptr};
  }
  virtual NotifyAnswer notify_route_change(std::uint16_t, ChangeCallback) { return {120, nullptr}; }
};

}  // namespace pivane::platform
