// The Windows Runtime package manager reached through its ABI: the class is activated by
// name and its interfaces are called through their vtables, declared in win32_packages.cpp
// as far as we call them.
#pragma once

#include <windows.h>

#include <chrono>

#include "platform/package_manager.hpp"

namespace pivane::platform::w32 {

class Win32PackageManager final : public PackageManager {
 public:
  // `async_timeout` bounds the wait for the manager's asynchronous reads (the app list
  // entries), which fail with the timeout error past it.
  explicit Win32PackageManager(std::chrono::milliseconds async_timeout = std::chrono::seconds(30))
      : async_timeout_(async_timeout) {}
  std::expected<std::vector<std::unique_ptr<Package>>, std::uint32_t> packages_for_user() override;
  std::expected<std::vector<std::unique_ptr<Package>>, std::uint32_t> packages_for_user_in_family(
      std::u16string_view family_name) override;

 private:
  std::chrono::milliseconds async_timeout_;
};

}  // namespace pivane::platform::w32
