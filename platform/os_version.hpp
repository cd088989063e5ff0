// The running Windows version as RtlGetVersion reports it (not subject to the compatibility
// shims that GetVersionEx applies).
#pragma once

#include <cstdint>
#include <expected>

namespace pivane::platform {

struct OsVersionInfo {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t platform_id = 2;  // VER_PLATFORM_WIN32_NT
};

class OsVersion {
 public:
  virtual ~OsVersion() = default;
  // RtlGetVersion into an OSVERSIONINFOW: the NTSTATUS of a failing call.
  virtual std::expected<OsVersionInfo, std::uint32_t> rtl_get_version() = 0;
};

}  // namespace pivane::platform
