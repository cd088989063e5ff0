// The running Windows version from ntdll's RtlGetVersion, which the compatibility shims that
// make GetVersionEx answer an older version to a program without a manifest do not touch.
#pragma once

#include "platform/os_version.hpp"

namespace pivane::platform::w32 {

inline constexpr std::uint32_t kStatusProcedureNotFound = 0xC000007A;

class Win32OsVersion final : public OsVersion {
 public:
  std::expected<OsVersionInfo, std::uint32_t> rtl_get_version() override;
};

}  // namespace pivane::platform::w32
