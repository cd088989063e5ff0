// Addresses written as text in tests. A text that does not parse ends the case with an
// exception rather than reading an empty value.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/rules/address.hpp"
#include "common/rules/model.hpp"

namespace pivane::rules::testing {

inline Ipv4Addr v4(std::string_view text) { return parse_ipv4(text).value(); }
inline Ipv6Addr v6(std::string_view text) { return parse_ipv6(text).value(); }
inline RuleMatchType subnet4(std::string_view address, std::uint8_t prefix) {
  return RemoteIpv4Subnet{{v4(address), prefix}};
}

}  // namespace pivane::rules::testing
