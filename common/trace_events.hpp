// The trace events the service reads and the callout driver and Windows' TCP/IP provider
// write: the providers, the event ids, the descriptor version of the driver's payload
// layouts, and the TCP/IP provider's connection keyword.
#pragma once

#include <cstdint>

#include "common/guid.hpp"

namespace pivane::trace_events {

inline constexpr Guid kDriverProvider = guid("b9a1d2e4-7c3f-4a56-8d90-1e2f3a4b5c6d");
inline constexpr Guid kTcpIpProvider = guid("2f07e2ee-15db-40f1-90ef-9d7ba282188a");
inline constexpr std::uint16_t kFlowEventId = 2;
inline constexpr std::uint16_t kWarningEventId = 4;
inline constexpr std::uint8_t kDriverEventVersion = 11;
inline constexpr std::uint16_t kTcpConnectEventId = 1033;
inline constexpr std::uint64_t kTcpIpConnectionKeyword = 0x400000000;

}  // namespace pivane::trace_events
