// The service's periodic watchers. Each runs until the stop signal is set.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/service_control.hpp"
#include "service/config.hpp"
#include "service/driver_control.hpp"
#include "service/runtime/latest_value.hpp"
#include "service/state.hpp"

namespace pivane::service {

inline constexpr std::chrono::milliseconds kSettingsPeriod{1000};
inline constexpr std::chrono::milliseconds kDriverHealthPeriod{3000};

struct SettingsWatch {
  platform::Files& files;
  const platform::Environment& environment;
  platform::ServiceControl& scm;
  SettingsReader& reader;
};

// Re-applies the start type whenever settings.json changes its "start with Windows".
boost::asio::awaitable<void> watch_settings(SettingsWatch w, runtime::LatestValue<bool>::Receiver stop);

struct DriverHealthWatch {
  DriverControl driver;
  std::shared_ptr<SharedServiceState> shared;
  std::chrono::milliseconds period = kDriverHealthPeriod;
};

// Keeps the status's driver part current, and notices a driver stopped from outside while
// the service expects it to run (warned once per such stop).
boost::asio::awaitable<void> watch_driver_health(DriverHealthWatch w, runtime::LatestValue<bool>::Receiver stop);

}  // namespace pivane::service
