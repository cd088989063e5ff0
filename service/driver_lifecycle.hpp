// Bringing the callout driver up around enforcement and down again: the driver service, its
// always-on filters, the expectation that it runs, the first rules apply and the status.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "service/driver_control.hpp"
#include "service/state.hpp"

namespace pivane::service {

// Registers and starts the driver service, installs the always-on filters, applies the rules
// and reports the enforcement phase ("Up", or Failed with the error's whole chain).
[[nodiscard]] boost::asio::awaitable<Result<>> start_driver(
    std::shared_ptr<SharedServiceState> shared, DriverControl driver);
// The ERROR line of a start that failed: why the rules are not enforced.
std::string not_enforced_text(const Error& start_failure);
// Withdraws every filter, then stops the driver service and publishes its status.
[[nodiscard]] boost::asio::awaitable<Result<>> stop_driver(
    std::shared_ptr<SharedServiceState> shared, DriverControl driver);

}  // namespace pivane::service
