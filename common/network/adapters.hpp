// The machine's adapters and routing table from IP Helper, and the network model's one error.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/network/snapshot.hpp"
#include "platform/ip_helper.hpp"
#include "platform/registry.hpp"

namespace pivane::network {

struct NetworkError {
  enum class Kind {
    AdapterDetection,
    RoutingTable,
    ChangeMonitor,
    PermissionDenied,
    NoAdapters,
    Internal
  };
  Kind kind = Kind::Internal;
  std::optional<std::uint32_t> code;  // the Windows error code of an API failure
  std::string text;                   // the API failure's message, or the action / detail

  // "Failed to detect network adapters: {e}", "No network adapters were found on this system.", ...
  std::string display() const;
  Error to_error() const;
};

template <class T>
using NetResult = std::expected<T, NetworkError>;

struct RoutePrefixes {
  std::map<std::uint64_t, std::vector<Ipv4Prefix>> v4;
  std::map<std::uint64_t, std::vector<Ipv6Prefix>> v6;
};

AdapterType adapter_type_of(std::uint32_t if_type);
// The description as stored: trimmed, with a trailing " #<digits>" cut off.
std::string clean_description(std::string_view description);
// The bus or enumerator of a plug-and-play instance id: its trimmed part before the first
// backslash.
std::string device_kind_of(std::u16string_view instance_id);
// A UTF-16 text as UTF-8; none when it holds an unpaired surrogate.
std::optional<std::string> utf16_strict(std::u16string_view text);

[[nodiscard]] NetResult<std::vector<NetworkAdapter>> enumerate_adapters(
    platform::IpHelper& ip, const platform::Registry& registry);
[[nodiscard]] NetResult<RoutePrefixes> read_routing_table(platform::IpHelper& ip);

[[nodiscard]] NetResult<NetworkSnapshot> capture_network_snapshot(
    platform::IpHelper& ip, const platform::Registry& registry);
// The capture as the rules upgrade takes it.
CaptureNetwork network_capture(platform::IpHelper& ip, const platform::Registry& registry);

}  // namespace pivane::network
