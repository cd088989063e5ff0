#include "platform/win32/win32_system.hpp"

#include <algorithm>
#include <memory>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {

std::optional<std::string> Win32Environment::get(std::string_view name) const {
  const std::wstring key = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // A set but empty variable also answers 0, told apart by the error code left at 0.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small a buffer is answered with the size needed, terminator included.
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

std::vector<std::pair<std::string, std::string>> Win32Environment::all() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> block(GetEnvironmentStringsW(),
                                                                     &FreeEnvironmentStringsW);
  if (!block) return out;
  for (const wchar_t* entry = block.get(); *entry; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // The per-drive folders ("=C:=C:\work") start with "=", which belongs to the name.
    const auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    out.emplace_back(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
  }
  return out;
}

FileTime Win32Clock::now() const {
  FILETIME t;
  GetSystemTimePreciseAsFileTime(&t);
  return from_filetime(t);
}

CivilTime Win32Clock::to_local(FileTime t) const {
  const FILETIME utc_file = to_filetime(t);
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&utc_file, &utc)) return to_utc_civil(t);
  // The rules of the year of `t` apply, not today's, so an old time keeps its own offset.
  // GetTimeZoneInformationForYear gives the same as SystemTimeToTzSpecificLocalTimeEx would
  // with the dynamic zone, and is also there where that call is not.
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  TIME_ZONE_INFORMATION zone{};
  const bool have_zone = GetDynamicTimeZoneInformation(&dynamic) != TIME_ZONE_ID_INVALID &&
                         GetTimeZoneInformationForYear(utc.wYear, &dynamic, &zone);
  const BOOL converted = SystemTimeToTzSpecificLocalTime(have_zone ? &zone : nullptr, &utc, &local);
  FILETIME local_file;
  if (!converted || !SystemTimeToFileTime(&local, &local_file)) return to_utc_civil(t);
  // SYSTEMTIME holds whole milliseconds, so the offset is taken against `t` cut to them.
  const auto shift = static_cast<std::int64_t>(from_filetime(local_file)) -
                     static_cast<std::int64_t>(t - t % 10'000);
  return CivilTime{.year = local.wYear,
                   .month = local.wMonth,
                   .day = local.wDay,
                   .hour = local.wHour,
                   .minute = local.wMinute,
                   .second = local.wSecond,
                   .millisecond = local.wMilliseconds,
                   .utc_offset_minutes = static_cast<int>(shift / 600'000'000)};
}

void Win32SteadyClock::sleep_for(std::chrono::milliseconds duration) {
  // Sleep takes a DWORD, and INFINITE (all bits set) would never return.
  auto left = std::max<std::int64_t>(duration.count(), 0);
  do {
    const auto step = std::min<std::int64_t>(left, INFINITE - 1);
    Sleep(static_cast<DWORD>(step));
    left -= step;
  } while (left > 0);
}

}  // namespace pivane::platform::w32
