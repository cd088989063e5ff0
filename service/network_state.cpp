#include "service/network_state.hpp"

#include "common/log.hpp"
#include "common/network/adapters.hpp"

namespace pivane::service {
namespace {

constexpr std::string_view kNetworkStateLog = "pivane_service::network_state";

// The debug form of an optional LUID: "None" or "Some(7)".
std::string optional_luid(const std::optional<std::uint64_t>& luid) {
  return luid ? fmt::format("Some({})", *luid) : std::string("None");
}

}  // namespace

boost::asio::awaitable<std::optional<NetworkPicture>> refresh_network_state(
    std::shared_ptr<SharedServiceState> shared) {
  platform::Platform& platform = shared->ports.platform;
  // The capture and the mirror's route probes are blocking IP Helper calls.
  auto picture = co_await shared->ports.blocking.run([&]() -> std::optional<NetworkPicture> {
    auto snapshot = network::capture_network_snapshot(*platform.ip_helper, *platform.registry);
    if (!snapshot) {
      log::error(kNetworkStateLog, "Could not read the network interfaces: {}",
                 snapshot.error().display());
      return std::nullopt;
    }
    log::debug(kNetworkStateLog, "Network snapshot: {} interfaces, v4 gateway {}, v6 gateway {}",
               snapshot->interfaces.size(), optional_luid(snapshot->gateway_v4_luid),
               optional_luid(snapshot->gateway_v6_luid));
    auto mirror = network::resolve_system_routes(*snapshot, *platform.ip_helper);
    // Numbered once complete, so a picture finished later always counts as newer.
    const std::uint64_t sequence = shared->network_pictures.fetch_add(1) + 1;
    return NetworkPicture{std::move(*snapshot), std::move(mirror), sequence};
  });
  if (!picture) co_return std::nullopt;

  shared->activity.publish_interfaces_to_activity(picture->snapshot);

  {
    auto reading = co_await shared->lock.read();
    shared->state.status_hub.publish_network_snapshot(picture->snapshot, picture->mirror);
  }
  co_return picture;
}

}  // namespace pivane::service
