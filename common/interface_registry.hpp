// interfaces.json: the name each network adapter was last seen under, and when, kept by the
// desktop app.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/network/snapshot.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane {

inline constexpr std::uint32_t kCurrentRegistryVersion = 2;

struct InterfaceRecord {
  std::string observed_name;
  std::optional<std::string> custom_name;
  std::uint64_t last_seen_100ns = 0;
  bool operator==(const InterfaceRecord&) const = default;
};

struct InterfaceRegistry {
  std::uint32_t version = kCurrentRegistryVersion;
  std::map<std::string, InterfaceRecord> interfaces;  // by adapter GUID, byte order
  bool operator==(const InterfaceRegistry&) const = default;
};

struct RegistryFiles {
  platform::Files& files;
  const platform::Environment& environment;
  const platform::Clock& clock;
};

// The name of the copy a schema-1 interfaces.json is kept under before anything replaces it:
// the rules upgrade still reads its LUID-keyed names from there.
inline constexpr std::string_view kSchemaOneCopy = "interfaces.json.v1";

[[nodiscard]] Result<InterfaceRegistry> parse_interface_registry(std::string_view text);
std::string interface_registry_text(const InterfaceRegistry& registry);

// Never fails. A file that cannot be used gives an empty registry; it is first kept beside
// the original (a schema-1 file as interfaces.json.v1, others as interfaces.json.bad-<time>),
// so the next save loses nothing.
InterfaceRegistry load_interface_registry(const RegistryFiles& where);
// True when the caller should save.
bool refresh_interface_registry(InterfaceRegistry& registry,
                                const network::NetworkSnapshot& snapshot, FileTime now);
[[nodiscard]] Result<> save_interface_registry(const RegistryFiles& where,
                                               const InterfaceRegistry& registry);

// The name the user knows the adapter by: the custom name when one was set, else the name it
// was last seen under; none when the registry holds no record for that GUID text.
std::optional<std::string> remembered_interface_name(const InterfaceRegistry& registry,
                                                     std::string_view guid);

}  // namespace pivane
