/*
 * Converts text between UTF-8 and the system's UTF-16, finds the program's own path and turns
 * Win32 codes and HRESULTs into errors. Both text directions call the system twice, first to
 * measure and then to fill. The error helpers meet in os_error, which adds what was being done as
 * context.
 */
#include "platform/win32/win32_base.hpp"

#include <fmt/format.h>

namespace pivane::platform::w32 {

// The length is passed explicitly, so no terminator is counted and embedded nulls survive. Empty
// text returns early because the system call rejects a length of 0.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

namespace {

std::optional<std::string> to_utf8(std::wstring_view utf16, DWORD flags) {
  if (utf16.empty()) return std::string();
  const int size = static_cast<int>(utf16.size());
  const int n =
      WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  // 0 signals failure, which is why empty input is answered before the call. With
  // WC_ERR_INVALID_CHARS an unpaired surrogate ends here.
  if (n == 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string narrow(std::wstring_view utf16) { return to_utf8(utf16, 0).value_or(std::string()); }

std::optional<std::string> narrow_strict(std::wstring_view utf16) {
  return to_utf8(utf16, WC_ERR_INVALID_CHARS);
}

Result<std::wstring> program_file() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(last_error("finding the program's own path"));
    // A path that fills the buffer may have been cut short.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // The buffer grows from 260 characters to 520, then 1040, until the path fits with room to
    // spare.
    path.resize(path.size() * 2);
  }
}

Error last_error() { return Error::os(GetLastError()); }

// The code is read as an argument, before os_error builds any string that might overwrite it.
Error last_error(std::string_view what) { return os_error(GetLastError(), what); }

Error os_error(DWORD code, std::string_view what) {
  return Error::os(code).context(std::string(what));
}

Error hresult_error(HRESULT hr, std::string_view what) {
  // 0x80070005 becomes Win32 error 5, while 0x80041010 is reported as "HRESULT 0x80041010".
  const auto bits = static_cast<std::uint32_t>(hr);
  // HRESULT_FROM_WIN32 puts the code in the low word with facility 7.
  if ((bits & 0xFFFF0000u) == 0x80070000u) return os_error(bits & 0xFFFFu, what);
  return Error(fmt::format("HRESULT {:#010x}", bits)).context(std::string(what));
}

}  // namespace pivane::platform::w32
