// Provider contexts: the 32-byte steering context that tells the callout driver what to do
// with a connection caught by one filter, and adding and deleting the contexts that carry it.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/guid.hpp"
#include "common/rules/address.hpp"
#include "platform/filtering.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

inline constexpr std::uint32_t kSteeringMagic = 0x50564E31;  // "PVN1"
inline constexpr std::uint8_t kSteeringVersion = 1;
inline constexpr std::size_t kSteeringContextSize = 32;

enum class SteeringContextKind : std::uint8_t { Divert = 0, SystemRouted = 1, Block = 2 };

struct SourceV4 {
  rules::Ipv4Addr address;
  bool operator==(const SourceV4&) const = default;
};
struct SourceV6 {
  rules::Ipv6Addr address;
  std::uint32_t scope_id = 0;
  bool operator==(const SourceV6&) const = default;
};
struct Unusable {
  bool operator==(const Unusable&) const = default;
};
// The source a divert target gives one family, or none when it cannot carry the traffic.
using RouteSource = std::variant<SourceV4, SourceV6, Unusable>;

// The payload of a divert through a usable source.
Bytes build_divert_payload(const std::variant<SourceV4, SourceV6>& source, std::uint32_t rule_id);
Bytes build_system_routed_payload(std::uint32_t rule_id);
Bytes build_block_payload(std::uint32_t rule_id);

// Adds a general provider context holding the payload; answers its key.
[[nodiscard]] Result<Guid> add_provider_context(platform::fwp::FilteringSession& session,
                                                std::string_view name, std::string_view description,
                                                const Guid& provider_key, const Bytes& payload);
// A failure is a warning; the caller goes on.
void delete_provider_context(platform::fwp::FilteringSession& session, const Guid& key);

}  // namespace pivane::service::wfp
