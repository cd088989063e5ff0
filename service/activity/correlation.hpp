// The local address of TCP flows that the driver reported without interface or source: taken
// from the TCP/IP provider's connect events, which may come before or after the flow, or
// from the connection tables while the connection is still open. A flow and its connection
// meet on (local port, remote address, remote port).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/ip_helper.hpp"
#include "service/activity/events.hpp"
#include "service/activity/store.hpp"

namespace pivane::service::activity {

inline constexpr std::size_t kPendingFlowLimit = 1024;
inline constexpr std::uint8_t kPendingFlowMaxTries = 12;
inline constexpr std::size_t kRecentConnectLimit = 4096;
inline constexpr std::chrono::seconds kRecentConnectMaxAge{10};

// With the store lock held: records the flow with the local address of a connect event seen
// before it, or parks it; at the parking limit records it without one. The remote address
// is compared with IPv4-mapped IPv6 folded to IPv4, as the events and tables give it.
void correlate_tcp_flow(ActivityStore& store, ActivityKey key, SharedText local_interface_guid,
                        bool sender_stated_source, std::uint16_t local_port, FileTime at,
                        const tcp_table::IpAddress& remote_address);

// Completes the first parked flow of the event's connection, or keeps the event for a flow
// still to come.
void ingest_tcp_connect_event(Activity& activity, const TcpConnectEvent& event);

// One pass over the parked flows: each found in the connection tables is recorded with its
// local address, each on its 12th pass without one. The tables are read without the store
// lock, so the ingest does not wait for IP Helper.
void resolve_pending_tcp_interfaces(Activity& activity, platform::IpHelper& ip);

}  // namespace pivane::service::activity
