// The one operation that takes a picture of the machine's network in the service: the
// snapshot, its system-route mirror, both published in the status and handed to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "common/network/mirror.hpp"
#include "common/network/snapshot.hpp"
#include "service/state.hpp"

namespace pivane::service {

struct NetworkPicture {
  network::NetworkSnapshot snapshot;
  network::ResolvedMirror mirror;
  // Rises with every capture of the run, so an apply can tell an older picture from a newer.
  std::uint64_t sequence = 0;
};

// None when the network could not be read (logged).
boost::asio::awaitable<std::optional<NetworkPicture>> refresh_network_state(
    std::shared_ptr<SharedServiceState> shared);

}  // namespace pivane::service
