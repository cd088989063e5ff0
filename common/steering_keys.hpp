// The keys the service and the callout driver share: the provider that owns every object,
// the six sublayers and the twelve callouts the driver registers. They differ from each
// other in their first and last byte only.
#pragma once

#include "common/guid.hpp"

namespace pivane::steering {

inline constexpr Guid kProviderKey = guid("F406F15A-23BA-4C27-A941-3F81569BE0E3");

inline constexpr Guid kSublayerAuthConnect = guid("1406F15A-23BA-4C27-A941-3F81569BE0E4");
inline constexpr Guid kSublayerConnectRedirect = guid("6406F15A-23BA-4C27-A941-3F81569BE0DC");
inline constexpr Guid kSublayerFlowEstablished = guid("8406F15A-23BA-4C27-A941-3F81569BE0DE");
inline constexpr Guid kSublayerOutboundTransport = guid("9406F15A-23BA-4C27-A941-3F81569BE0DF");
inline constexpr Guid kSublayerResourceAssignment = guid("B406F15A-23BA-4C27-A941-3F81569BE0E0");
inline constexpr Guid kSublayerEndpointClosure = guid("E406F15A-23BA-4C27-A941-3F81569BE0E2");

inline constexpr Guid kCalloutAuthConnectV4 = guid("2406F15A-23BA-4C27-A941-3F81569BE0E5");
inline constexpr Guid kCalloutAuthConnectV6 = guid("2506F15A-23BA-4C27-A941-3F81569BE0EB");
inline constexpr Guid kCalloutConnectRedirectV4 = guid("3406F15A-23BA-4C27-A941-3F81569BE0D9");
inline constexpr Guid kCalloutConnectRedirectV6 = guid("3506F15A-23BA-4C27-A941-3F81569BE0E6");
inline constexpr Guid kCalloutFlowEstablishedV4 = guid("7406F15A-23BA-4C27-A941-3F81569BE0DE");
inline constexpr Guid kCalloutFlowEstablishedV6 = guid("7506F15A-23BA-4C27-A941-3F81569BE0E7");
inline constexpr Guid kCalloutOutboundTransportV4 = guid("8406F15A-23BA-4C27-A941-3F81569BE0DF");
inline constexpr Guid kCalloutOutboundTransportV6 = guid("8506F15A-23BA-4C27-A941-3F81569BE0E8");
inline constexpr Guid kCalloutResourceAssignmentV4 = guid("A406F15A-23BA-4C27-A941-3F81569BE0E0");
inline constexpr Guid kCalloutResourceAssignmentV6 = guid("A506F15A-23BA-4C27-A941-3F81569BE0E9");
inline constexpr Guid kCalloutEndpointClosureV4 = guid("D406F15A-23BA-4C27-A941-3F81569BE0E2");
inline constexpr Guid kCalloutEndpointClosureV6 = guid("D506F15A-23BA-4C27-A941-3F81569BE0EA");

}  // namespace pivane::steering
