// Folders the Win32 file tests make and take away again.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32::test_support {

// Deletes a file or a folder with all it holds; a link is removed, never followed.
inline bool remove_tree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileW(path.c_str()) != 0;
  bool ok = true;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") ok = remove_tree(path + L"\\" + found.cFileName) && ok;
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
  }
  return RemoveDirectoryW(path.c_str()) != 0 && ok;
}

// Turns an empty folder into a junction to `target`, as the mount-point reparse data lays it
// out: the substitute name in the NT form, then the printed name, each ending in NUL.
inline bool make_junction(const std::wstring& folder, const std::wstring& target) {
  if (!CreateDirectoryW(folder.c_str(), nullptr)) return false;
  UniqueHandle h(CreateFileW(folder.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  const std::wstring substitute = L"\\??\\" + target;
  const auto sub_bytes = static_cast<USHORT>(substitute.size() * 2);
  const auto print_bytes = static_cast<USHORT>(target.size() * 2);
  const USHORT path_bytes = static_cast<USHORT>(sub_bytes + 2 + print_bytes + 2);
  std::vector<BYTE> buffer(16 + path_bytes, 0);
  auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buffer.data() + at, &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  put16(4, static_cast<USHORT>(8 + path_bytes));  // the data after the 8-byte header
  put16(8, 0);
  put16(10, sub_bytes);
  put16(12, static_cast<USHORT>(sub_bytes + 2));
  put16(14, print_bytes);
  std::memcpy(buffer.data() + 16, substitute.data(), sub_bytes);
  std::memcpy(buffer.data() + 16 + sub_bytes + 2, target.data(), print_bytes);
  DWORD returned = 0;
  return DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                         static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
}

}  // namespace pivane::platform::w32::test_support
