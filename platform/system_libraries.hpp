// Functions of Windows system libraries that no import library offers, resolved at run
// time. Each library is loaded from the system folder alone (LOAD_LIBRARY_SEARCH_SYSTEM32),
// never through the search path, so a planted copy elsewhere is never loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.hpp"

namespace pivane::platform {

// nsi.dll's NsiSetAllParameters; the library is released when this is destroyed.
class NsiSetAllParameters {
 public:
  virtual ~NsiSetAllParameters() = default;
  // Answers the call's status (0 or a Windows error code).
  virtual std::uint32_t call(std::uint32_t store, std::uint32_t action, std::span<const std::uint8_t> module_id,
                             std::uint32_t object_index, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> parameters) = 0;
};

class SystemLibraries {
 public:
  virtual ~SystemLibraries() = default;
  // Loads "nsi.dll" and looks up "NsiSetAllParameters"; an OS error when either fails.
  [[nodiscard]] virtual Result<std::unique_ptr<NsiSetAllParameters>> load_nsi_set_all_parameters() = 0;
};

}  // namespace pivane::platform
