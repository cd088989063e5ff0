// The callout driver's kernel service "PivaneDriver": registration, start, stop, removal,
// the status the status hub shows, and the wait for a state. Every call blocks its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/service_control.hpp"
#include "service/status_hub.hpp"

namespace pivane::service {

inline constexpr std::string_view kDriverServiceName = "PivaneDriver";
inline constexpr std::string_view kDriverDisplayName = "Pivane WFP Driver";
inline constexpr std::string_view kDriverFileName = "pivane.sys";

struct DriverControl {
  platform::ServiceControl& scm;
  std::optional<std::string> program_path;  // the running service program
  // How long a wait polls before it gives up, and how often.
  std::chrono::milliseconds wait_limit{10000};
  std::chrono::milliseconds poll_interval{250};
};

[[nodiscard]] Result<std::string> driver_file_path(const DriverControl& c);
// The file must be there; an existing registration is kept, its image path corrected to
// `path` when it names another file.
[[nodiscard]] Result<> register_driver_service(const DriverControl& c, platform::Files& files,
                                               std::string_view path);
[[nodiscard]] Result<> start_driver_service(const DriverControl& c);
[[nodiscard]] Result<> stop_driver_service(const DriverControl& c);
[[nodiscard]] Result<> uninstall_driver_service(const DriverControl& c);
[[nodiscard]] Result<DriverStatus> query_driver_status(const DriverControl& c);
[[nodiscard]] Result<> wait_for_service_state(const DriverControl& c, platform::ScService& service,
                                              std::uint32_t target);

}  // namespace pivane::service
