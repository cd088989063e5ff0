#include "platform/win32/win32_named_objects.hpp"

#include <fmt/format.h>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

class Win32Mutex final : public MutexHandle {
 public:
  Win32Mutex(UniqueHandle handle, bool existed, bool owned)
      : handle_(std::move(handle)), existed_(existed), owned_(owned) {}
  ~Win32Mutex() override {
    // Closing alone would leave the mutex owned by this thread until it ends, and a waiter
    // in another process would then see it abandoned rather than released. Released from
    // another thread this fails harmlessly.
    if (owned_) (void)ReleaseMutex(handle_.get());
  }
  bool already_existed() const override { return existed_; }

 private:
  UniqueHandle handle_;
  bool existed_;
  bool owned_;
};

}  // namespace

Result<std::unique_ptr<MutexHandle>> Win32NamedObjects::create_mutex(std::string_view name,
                                                                     bool initially_owned) {
  UniqueHandle handle(CreateMutexW(nullptr, initially_owned ? TRUE : FALSE, wide(name).c_str()));
  // Read at once: the error code of a success that found the object is the only sign of it.
  const DWORD code = GetLastError();
  if (!handle) return fail(os_error(code, fmt::format("creating the mutex {}", name)));
  const bool existed = code == ERROR_ALREADY_EXISTS;
  return std::make_unique<Win32Mutex>(std::move(handle), existed, initially_owned && !existed);
}

}  // namespace pivane::platform::w32
