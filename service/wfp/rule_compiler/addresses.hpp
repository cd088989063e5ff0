// The remote-address condition of one filter, for one match and one address family.
#pragma once

#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/rules/model.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

// None for "All Other Traffic" (no match) on the IPv4 and IPv6 layers, which then catch every
// remote address; one condition otherwise. IPv4-mapped filters write IPv4 values as ::ffff:v.
[[nodiscard]] Result<std::optional<std::vector<AddressCondition>>> build_remote_ip_conditions(
    FilterFamily family, const std::optional<rules::RuleMatchType>& match);

}  // namespace pivane::service::wfp
