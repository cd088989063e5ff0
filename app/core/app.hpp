// The app's steps that combine the service link's operations.
#pragma once

#include <chrono>

#include "app/core/service.hpp"
#include "app/core/service_monitor.hpp"
#include "common/error.hpp"

namespace pivane::core {

// How long making sure the service runs waits for one that is starting or stopping.
inline constexpr std::chrono::milliseconds kPendingWaitLimit{30'000};

// Installs the service when it is missing (elevated) and starts it when it is not running.
// A service on its way up or down is waited for first, not sent a start the manager refuses:
// one still starting at the bound is left to the status pipe, which shows when it runs. Errors
// are returned, not logged.
[[nodiscard]] Result<> ensure_service_running(const ServicePorts& ports);

// The link's two steps through the service control manager and the elevated install.
ServiceSteps service_steps(ServicePorts ports);

}  // namespace pivane::core
