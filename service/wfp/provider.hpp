// The provider that owns every object the service adds, and the six sublayers, one per
// filtering layer used, each at the highest sublayer weight.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "common/guid.hpp"
#include "platform/filtering.hpp"

namespace pivane::service::wfp {

struct SublayerSpec {
  std::string_view name;
  std::string_view description;
  Guid key;
  std::uint16_t weight = 0;
};

// In the order they are added.
extern const std::array<SublayerSpec, 6> kSteeringSublayers;

// The provider key registered already means another live session owns it (the session is
// dynamic, so a dead one's provider is gone): an error, as nothing of ours could be added.
[[nodiscard]] Result<> add_steering_provider(platform::fwp::FilteringSession& session);
// Whether a failure, whatever context it gathered, is that other session holding the provider.
bool provider_held_elsewhere(const Error& error);
// What the status and the log say of it, in words a user can act on.
inline constexpr std::string_view kProviderHeldElsewhereText =
    "another Pivane filtering session on this PC holds the steering provider, so nothing is "
    "steered while it lasts - restart the machine if this persists";
[[nodiscard]] Result<> add_sublayer(platform::fwp::FilteringSession& session,
                                    const SublayerSpec& spec);
// Stops at the first failure; sublayers added before it stay.
[[nodiscard]] Result<> add_steering_sublayers(platform::fwp::FilteringSession& session);
// Every delete is tried; failures are dropped.
void remove_steering_sublayers(platform::fwp::FilteringSession& session);

}  // namespace pivane::service::wfp
