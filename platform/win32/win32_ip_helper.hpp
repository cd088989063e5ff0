// IP Helper on the system's own tables: the adapter list, the IPv4 and IPv6 routing tables,
// best routes, the TCP owner tables, connection resets and address and route change
// notifications, each a thin pass of the caller's arguments to one IP Helper call. A change
// notification must not be dropped from inside its own callback: the cancel waits for that
// callback to return.
#pragma once

#include "platform/ip_helper.hpp"

namespace pivane::platform::w32 {

class Win32IpHelper final : public IpHelper {
 public:
  Win32IpHelper() = default;

  AdaptersAnswer get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                        std::size_t buffer_size) override;
  RoutesAnswer get_ip_forward_table(std::uint16_t family) override;
  BestRouteAnswer get_best_route(const RawAddress& destination) override;
  std::uint32_t get_extended_tcp_table(std::span<std::uint8_t> buffer, std::uint32_t& size,
                                       bool sorted, std::uint16_t family,
                                       std::uint32_t table_class) override;
  std::uint32_t set_tcp_entry(const RawTcpRowV4& row) override;
  NotifyAnswer notify_unicast_address_change(std::uint16_t family,
                                             ChangeCallback callback) override;
  NotifyAnswer notify_route_change(std::uint16_t family, ChangeCallback callback) override;
};

}  // namespace pivane::platform::w32
