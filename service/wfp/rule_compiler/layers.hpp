// The per-layer filter builders: auth-connect (permit, or the blocking callout),
// connect-redirect (TCP), flow-established (everything but TCP) and outbound-transport.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/rules/model.hpp"
#include "service/wfp/rule_compiler/scopes.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint64_t kOutboundPermitWeight = 2999999999999990ull;
inline constexpr std::uint64_t kOutboundCalloutWeight = 2999999999999980ull;

// The entry's part of every filter of the first three layers.
struct EntryFilter {
  std::string name;
  std::string description;
  const MemberScope* scope = nullptr;
  std::optional<rules::RuleMatchType> match;
  FilterFamily family = FilterFamily::Ipv4;
  std::uint64_t weight = 0;
};

[[nodiscard]] Result<FilterSpec> build_auth_connect_spec(const EntryFilter& entry,
                                                         FilterAction action);
[[nodiscard]] Result<FilterSpec> build_auth_connect_spec_with_payload(const EntryFilter& entry,
                                                                      FilterAction action,
                                                                      std::optional<Bytes> payload);
[[nodiscard]] Result<FilterSpec> build_connect_redirect_spec(const EntryFilter& entry,
                                                             Bytes payload);
[[nodiscard]] Result<FilterSpec> build_flow_established_spec(const EntryFilter& entry,
                                                             Bytes payload);
// The permit-TCP and callout pair of one outbound-transport layer.
std::vector<FilterSpec> build_outbound_transport_pair(bool ipv6);

// Name pieces.
std::string auth_connect_name(FilterFamily family, bool permit);
std::string connect_redirect_name(FilterFamily family, bool system_routed);
std::string flow_established_name(FilterFamily family, bool system_routed);

}  // namespace pivane::service::wfp
