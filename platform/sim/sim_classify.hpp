// How the filtering platform compares a filter condition with the value a connection brings
// to a layer, for the sim callout driver that plays traffic against the installed filters.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/filtering.hpp"

namespace pivane::platform::sim {

// The SIDs of the token a connection was made with (its user, groups and service SIDs), as
// the platform hands the ALE user id over; each a binary SID.
struct TokenSids {
  std::vector<fwp::Bytes> sids;
};

// A range bound as the value it stands for.
fwp::ConditionValue to_condition_value(const fwp::Value& value);

// The platform's order of two values of one data type: integers by value, 16-byte arrays and
// byte blobs byte by byte and then by length (a prefix first). None for values of different
// types, or of a type without an order.
std::optional<std::strong_ordering> compare_values(const fwp::ConditionValue& a,
                                                   const fwp::ConditionValue& b);

// Whether the incoming value satisfies the condition: the comparisons and ranges on values
// of the condition's type, flags tests on integers, an IPv4 or IPv6 address within an
// address-and-mask, a byte blob against prefixes. A security descriptor condition asks for
// an access check (an incoming SID counts as a token holding that SID alone). An incoming
// value of a type the condition does not compare with never matches.
bool condition_matches(const fwp::FilterCondition& condition,
                       const fwp::ConditionValue& incoming_value);
// The ALE user id: the descriptor grants the token the match right (FWP_ACTRL_MATCH_FILTER,
// 1) for FWP_MATCH_EQUAL, and does not for FWP_MATCH_NOT_EQUAL.
bool condition_matches(const fwp::FilterCondition& condition, const TokenSids& token);

// A Windows access check of a self-relative descriptor: the entries of its access list in
// order, those of SIDs the token holds, deny entries refusing and allow entries granting
// rights, until every desired right is granted. A descriptor without an access list, or with
// a null one, grants everything; a malformed descriptor grants nothing.
bool access_granted(std::span<const std::uint8_t> descriptor, const TokenSids& token,
                    std::uint32_t desired);

}  // namespace pivane::platform::sim
