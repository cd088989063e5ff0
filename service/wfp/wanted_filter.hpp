// One wanted filter as a plain value: what the rule compiler builds, installation turns into
// a platform filter, and the apply compares by hash to keep unchanged filters in place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/guid.hpp"
#include "platform/filtering.hpp"

namespace pivane::service::wfp {

using Bytes = std::vector<std::uint8_t>;

// The address family of one filter. IPv4-mapped filters sit on the IPv6 layers and match
// IPv4 destinations written as ::ffff:a.b.c.d.
enum class FilterFamily : std::uint8_t { Ipv4 = 0, Ipv6 = 1, Ipv4Mapped = 2 };

// " IPv4", " IPv6", " IPv4-mapped": the family text of filter names.
std::string_view family_text(FilterFamily family);

struct AppIdExact {
  Bytes bytes;  // an application id, terminating NUL included
  bool operator==(const AppIdExact&) const = default;
};
struct AppIdPrefix {
  Bytes bytes;  // a folder's application-id prefix, without NUL
  bool operator==(const AppIdPrefix&) const = default;
};
using AppIdCondition = std::variant<std::monostate, AppIdExact, AppIdPrefix>;

struct V4Address {
  std::uint32_t address = 0;  // host order
  bool operator==(const V4Address&) const = default;
};
struct V4AddrMask {
  std::uint32_t address = 0;  // host order
  std::uint32_t mask = 0;
  bool operator==(const V4AddrMask&) const = default;
};
struct V4Range {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  bool operator==(const V4Range&) const = default;
};
struct V6Address {
  std::array<std::uint8_t, 16> address{};  // network order
  bool operator==(const V6Address&) const = default;
};
struct V6AddrMask {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix_length = 0;
  bool operator==(const V6AddrMask&) const = default;
};
struct V6Range {
  std::array<std::uint8_t, 16> low{};
  std::array<std::uint8_t, 16> high{};
  bool operator==(const V6Range&) const = default;
};

struct AddressCondition {
  platform::fwp::MatchType match_type = platform::fwp::MatchType::Equal;
  std::variant<V4Address, V4AddrMask, V4Range, V6Address, V6AddrMask, V6Range> value;
  bool operator==(const AddressCondition&) const = default;
};

struct ByteCondition {
  std::uint8_t value = 0;
  platform::fwp::MatchType match_type = platform::fwp::MatchType::Equal;
  bool operator==(const ByteCondition&) const = default;
};

struct Permit {
  bool operator==(const Permit&) const = default;
};
struct Block {
  bool operator==(const Block&) const = default;
};
struct CalloutTerminating {
  Guid callout_key;
  bool operator==(const CalloutTerminating&) const = default;
};
struct CalloutInspection {
  Guid callout_key;
  bool operator==(const CalloutInspection&) const = default;
};
using FilterAction = std::variant<Permit, Block, CalloutTerminating, CalloutInspection>;

// A present list holds at least one element: an absent condition is none, never empty.
struct FilterSpec {
  AppIdCondition app_id;
  std::string name;
  std::string description;
  std::optional<std::string> user_sddl;
  std::optional<Bytes> package_sid;
  std::optional<std::vector<AddressCondition>> remote_addresses;
  std::optional<std::vector<AddressCondition>> local_addresses;
  std::optional<std::vector<ByteCondition>> destination_address_types;
  std::optional<std::vector<ByteCondition>> protocols;
  std::optional<std::vector<std::uint32_t>> flags;
  std::optional<Bytes> context_payload;
  Guid layer;
  Guid sublayer;
  std::uint64_t weight = 0;
  FilterAction action;
  bool operator==(const FilterSpec&) const = default;
};

// A 64-bit hash over every field but the name and description, so specs that differ only
// there count as one filter.
std::uint64_t hash_filter_spec(const FilterSpec& spec);

}  // namespace pivane::service::wfp
