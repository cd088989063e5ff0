// The service control manager, as the system uses it: open the manager, enumerate services
// with their status, open one service and read its configuration and SID type. Texts that
// Windows keeps in UTF-16 come back as such; errors carry the Windows error code
// (1060: the service does not exist). The write side (create, configure, start, stop,
// control, delete) joins this port with the service runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pivane::platform {

inline constexpr std::uint32_t kServiceKernelDriver = 0x1;
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceWin32ShareProcess = 0x20;
inline constexpr std::uint32_t kServiceWin32 = 0x30;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorNoneMapped = 1332;

// Access rights the system asks for.
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;

struct ServiceStatusEntry {
  std::u16string name;
  std::u16string display_name;
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t process_id = 0;
};

struct ServiceConfigInfo {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::u16string binary_path_name;  // raw: quoted, with arguments or %variables%
  std::vector<std::u16string> dependencies;
  std::u16string account;
  std::u16string display_name;
};

class ScService {
 public:
  virtual ~ScService() = default;
  [[nodiscard]] virtual Result<ServiceConfigInfo> query_config() = 0;
  // The SID type of the service's SID info: 0 none, 1 unrestricted, 3 restricted.
  [[nodiscard]] virtual Result<std::uint32_t> query_sid_type() = 0;
};

class ScManager {
 public:
  virtual ~ScManager() = default;
  // Every service whose type is in `type_filter`, in any state.
  [[nodiscard]] virtual Result<std::vector<ServiceStatusEntry>> enumerate(std::uint32_t type_filter) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ScService>> open_service(std::string_view name,
                                                                        std::uint32_t access) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<ScManager>> open_manager(std::uint32_t access) = 0;
};

// Account names and their SIDs (LookupAccountName on the local machine).
class Accounts {
 public:
  virtual ~Accounts() = default;
  // The SID bytes of an account such as "NT SERVICE\Dnscache"; error 1332 for an unknown one.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> lookup_account_name(std::string_view account) = 0;
};

}  // namespace pivane::platform
