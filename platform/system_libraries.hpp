// Functions of Windows system libraries that no import library offers, resolved at run
// time. Each library is loaded from the system folder alone (LOAD_LIBRARY_SEARCH_SYSTEM32),
// never through the search path, so a planted copy elsewhere is never loaded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.hpp"

namespace pivane::platform {

// NPI_MS_TCP_MODULEID as the network store takes it: length 24, padding, type 1 (a GUID),
// then {EB004A03-9B1A-11D4-9123-0050047759BC} in its in-memory byte order.
inline constexpr std::array<std::uint8_t, 24> kNpiMsTcpModuleId = {
    24,   0,    0,    0,    1,    0,    0,    0,    0x03, 0x4A, 0x00, 0xEB,
    0x1A, 0x9B, 0xD4, 0x11, 0x91, 0x23, 0x00, 0x50, 0x04, 0x77, 0x59, 0xBC};
inline constexpr std::uint32_t kNsiActiveStore = 1;
inline constexpr std::uint32_t kNsiSetActionDelete = 2;  // NsiSetAllParameters' action that deletes
inline constexpr std::uint32_t kNsiTcpConnectionObject = 16;

// nsi.dll's NsiSetAllParameters; the library is released when this is destroyed.
class NsiSetAllParameters {
 public:
  virtual ~NsiSetAllParameters() = default;
  // Answers the call's status (0 or a Windows error code).
  virtual std::uint32_t call(std::uint32_t store, std::uint32_t action,
                             std::span<const std::uint8_t> module_id, std::uint32_t object_index,
                             std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> parameters) = 0;
};

class SystemLibraries {
 public:
  virtual ~SystemLibraries() = default;
  // Loads "nsi.dll" and looks up "NsiSetAllParameters"; an OS error when either fails.
  [[nodiscard]] virtual Result<std::unique_ptr<NsiSetAllParameters>>
  load_nsi_set_all_parameters() = 0;
};

}  // namespace pivane::platform
