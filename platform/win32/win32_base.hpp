// What every Win32 adapter shares: UTF-8 texts in and out of the wide calls, errors from the
// thread's last error code and from HRESULTs, handles and COM pointers that let go of
// themselves, and file times.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/time.hpp"

namespace pivane::platform::w32 {

// UTF-8 to UTF-16 for the wide calls; an ill-formed sequence becomes U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 from the system to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// None when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);

// The calling thread's GetLastError as an OS error, with what was being done as context.
Error last_error();
Error last_error(std::string_view what);
// A Win32 error code returned directly (the registry, the filtering engine, the IP helper).
Error os_error(DWORD code, std::string_view what);
// A failing HRESULT: a wrapped Win32 code keeps that code, any other is reported by number.
Error hresult_error(HRESULT hr, std::string_view what);

// The running program's own file (GetModuleFileNameW), however long its path.
Result<std::wstring> program_file();

// A kernel handle closed with CloseHandle; null and INVALID_HANDLE_VALUE are both empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// An owned COM interface pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr& o) {
    if (this != &o) {
      if (o.p_) o.p_->AddRef();
      reset();
      p_ = o.p_;
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the out parameter of a call that hands back a new reference.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// The calling thread in a single-threaded COM apartment for the object's life, as the shell and
// its dialogs need; a thread already in the multithreaded one stays there.
class ComApartment {
 public:
  ComApartment()
      : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  // RPC_E_CHANGED_MODE leaves COM usable, in the thread's own apartment.
  HRESULT failure() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

// Opens that share reading, writing and deleting, so a writer's replacing rename is never held off.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes and reparse tag of an open file.
inline Result<FILE_ATTRIBUTE_TAG_INFO> attributes_of(HANDLE h, std::string_view path) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
    return fail(last_error(path));
  return info;
}

inline FileTime from_filetime(const FILETIME& t) {
  return (static_cast<FileTime>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME to_filetime(FileTime t) {
  return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
}

}  // namespace pivane::platform::w32
