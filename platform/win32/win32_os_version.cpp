/*
 * Looks the version function up in ntdll on each call, with nothing cached, and answers either
 * four copied fields or an NTSTATUS.
 */
#include "platform/win32/win32_os_version.hpp"

#include <windows.h>

namespace pivane::platform::w32 {

std::expected<OsVersionInfo, std::uint32_t> Win32OsVersion::rtl_get_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll is mapped into every process, so it is looked up rather than loaded.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  if (!fn) return std::unexpected(kStatusProcedureNotFound);
  OSVERSIONINFOW info{};
  // The call reads this size to tell which structure it was given, so it is set first.
  info.dwOSVersionInfoSize = sizeof info;
  // NTSTATUS errors have the top bit set, so as a LONG they are negative.
  if (const LONG status = fn(&info); status < 0)
    return std::unexpected(static_cast<std::uint32_t>(status));
  return OsVersionInfo{.major = info.dwMajorVersion,
                       .minor = info.dwMinorVersion,
                       .build = info.dwBuildNumber,
                       .platform_id = info.dwPlatformId};
}

}  // namespace pivane::platform::w32
