// The service control manager through advapi32: manager and service handles, the service
// side's dispatcher and status reports, and account look-ups.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/service_control.hpp"

namespace pivane::platform::w32 {

// A manager or service handle closed with CloseServiceHandle.
class UniqueScHandle {
 public:
  UniqueScHandle() = default;
  explicit UniqueScHandle(SC_HANDLE h) : h_(h) {}
  UniqueScHandle(UniqueScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueScHandle& operator=(UniqueScHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueScHandle(const UniqueScHandle&) = delete;
  UniqueScHandle& operator=(const UniqueScHandle&) = delete;
  ~UniqueScHandle() { reset(); }

  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(SC_HANDLE h = nullptr) {
    if (h_) CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

// The local machine's active service database.
class Win32ServiceControl final : public ServiceControl {
 public:
  Win32ServiceControl() = default;
  Result<std::unique_ptr<ScManager>> open_manager(std::uint32_t access) override;
};

// One per process: the manager connects a process to its dispatcher only once.
class Win32ServiceDispatcher final : public ServiceDispatcher {
 public:
  Win32ServiceDispatcher() = default;
  Result<> run(std::string_view name, std::function<void()> service_main) override;
  Result<std::unique_ptr<StatusHandle>> register_handler(
      std::string_view name, std::function<std::uint32_t(std::uint32_t)> handler) override;

  // What a registered handler needs when the manager calls it; kept for the life of the
  // dispatcher, since a control may come after the service's main has returned.
  struct HandlerSlot {
    std::function<std::uint32_t(std::uint32_t)> handler;
  };
  // The last state a status handle of this process reported, so `run` can tell whether the
  // service's main left without reporting "stopped".
  struct Reported {
    std::mutex mutex;
    SERVICE_STATUS_HANDLE handle = nullptr;
    DWORD state = 0;
  };

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<HandlerSlot>> handlers_;
  std::shared_ptr<Reported> reported_ = std::make_shared<Reported>();
};

class Win32Accounts final : public Accounts {
 public:
  Win32Accounts() = default;
  Result<std::vector<std::uint8_t>> lookup_account_name(std::string_view account) override;
  Result<std::vector<std::uint8_t>> derive_app_container_sid(std::string_view name) override;
};

}  // namespace pivane::platform::w32
