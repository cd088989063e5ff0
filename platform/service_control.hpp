// The service control manager, as the system uses it: open the manager, enumerate services
// with their status, open one service and read its configuration and SID type; create,
// configure, secure, start, control and delete services. Texts that Windows keeps in UTF-16
// come back as such; errors carry the Windows error code (1060: the service does not exist,
// 5: the handle or the caller lacks the right).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
// A control the service's handler did not answer within the manager's time-out (about 30 s).
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorNoneMapped = 1332;

// Access rights the system asks for. Each call needs its right on the handle it is made
// through, or it fails with access denied (5); opening a handle checks the rights asked for
// against the manager's or the service's access list and the caller's token.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;  // every manager handle holds it
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
// The query right reads the configuration, SID type and failure actions; the change right
// sets them and the description (failure actions that restart need the start right too).
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;  // read the access list
inline constexpr std::uint32_t kWriteDac = 0x00040000;     // change the access list
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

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

struct ServiceStatusReport {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t process_id = 0;  // filled by queries
  bool operator==(const ServiceStatusReport&) const = default;
};

struct FailureAction {
  std::uint32_t kind = 1;  // 1 restart
  std::uint32_t delay_ms = 0;
  bool operator==(const FailureAction&) const = default;
};

struct FailureActions {
  std::uint32_t reset_period_secs = 0;
  std::vector<FailureAction> actions;
  bool operator==(const FailureActions&) const = default;
};

struct NewService {
  std::string name;
  std::string display_name;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = 3;
  std::uint32_t error_control = 1;
  std::string binary_path_name;
  std::vector<std::string> dependencies;
};

class ScService {
 public:
  virtual ~ScService() = default;
  [[nodiscard]] virtual Result<ServiceConfigInfo> query_config() = 0;
  // The SID type of the service's SID info: 0 none, 1 unrestricted, 3 restricted.
  [[nodiscard]] virtual Result<std::uint32_t> query_sid_type() = 0;
  [[nodiscard]] virtual Result<ServiceStatusReport> query_status() = 0;
  // Changes what is given; none leaves a setting as it is.
  [[nodiscard]] virtual Result<> change_config(std::optional<std::uint32_t> start_type,
                                               std::optional<std::vector<std::string>> dependencies,
                                               std::optional<std::string> binary_path_name) = 0;
  [[nodiscard]] virtual Result<> set_description(std::string_view description) = 0;
  [[nodiscard]] virtual Result<FailureActions> query_failure_actions() = 0;
  [[nodiscard]] virtual Result<> set_failure_actions(const FailureActions& actions) = 0;
  // The access list in string form ("D:(A;;...)").
  [[nodiscard]] virtual Result<std::string> query_security() = 0;
  [[nodiscard]] virtual Result<> set_security(std::string_view dacl_sddl) = 0;
  // Launches the service's program (1056 when it runs already).
  [[nodiscard]] virtual Result<> start() = 0;
  // Sends a control and returns the status after it (1062 when the service is not running).
  [[nodiscard]] virtual Result<ServiceStatusReport> control(std::uint32_t code) = 0;
  // Marks the service for deletion; it goes once it has stopped.
  [[nodiscard]] virtual Result<> delete_service() = 0;
};

class ScManager {
 public:
  virtual ~ScManager() = default;
  // Every service whose type is in `type_filter`, in any state.
  [[nodiscard]] virtual Result<std::vector<ServiceStatusEntry>> enumerate(
      std::uint32_t type_filter) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ScService>> open_service(std::string_view name,
                                                                        std::uint32_t access) = 0;
  // Needs the create right; the new service's handle holds `access`. 1073 when a service of
  // that name exists.
  [[nodiscard]] virtual Result<std::unique_ptr<ScService>> create_service(const NewService& service,
                                                                          std::uint32_t access) = 0;
};

// The service side: how a service program meets the service control manager.
class StatusHandle {
 public:
  virtual ~StatusHandle() = default;
  [[nodiscard]] virtual Result<> set_status(const ServiceStatusReport& report) = 0;
};

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Runs `service_main` on a thread of its own when the manager started this process for
  // the named service, and returns when it ends; 1063 when the process was not started so.
  [[nodiscard]] virtual Result<> run(std::string_view name, std::function<void()> service_main) = 0;
  // Registers the control handler (it returns 0 or 120 for each control code) and gives the
  // handle to report status through.
  [[nodiscard]] virtual Result<std::unique_ptr<StatusHandle>> register_handler(
      std::string_view name, std::function<std::uint32_t(std::uint32_t)> handler) = 0;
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
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> lookup_account_name(
      std::string_view account) = 0;
  // The SID bytes Windows derives for an app container name (a package family name); an
  // HRESULT-style failure for a name it refuses.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> derive_app_container_sid(
      std::string_view name) = 0;
};

}  // namespace pivane::platform
