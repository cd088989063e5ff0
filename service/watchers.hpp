// The service's watchers: the periodic ones (rules file, settings, driver health, left-out
// groups) and the network change monitor. Each runs until the stop signal is set.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/network/adapters.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/ip_helper.hpp"
#include "platform/service_control.hpp"
#include "service/config.hpp"
#include "service/driver_control.hpp"
#include "service/runtime/latest_value.hpp"
#include "service/runtime/signal_queue.hpp"
#include "service/state.hpp"

namespace pivane::service {

using StopReceiver = runtime::LatestValue<bool>::Receiver;

inline constexpr std::chrono::milliseconds kRulesFilePeriod{1000};
inline constexpr std::chrono::milliseconds kSettingsPeriod{1000};
inline constexpr std::chrono::milliseconds kDriverHealthPeriod{3000};
inline constexpr std::chrono::milliseconds kLeftOutPeriod{2000};
inline constexpr std::chrono::milliseconds kDriverRetryLimit{60000};
inline constexpr std::chrono::milliseconds kNetworkCoalescing{500};
inline constexpr std::chrono::milliseconds kNetworkMonitorRetry{30000};

struct RulesFileWatch {
  std::shared_ptr<SharedServiceState> shared;
  std::chrono::milliseconds period = kRulesFilePeriod;
};

// Runs a rules sync whenever rules.json is created, deleted, or changes its time or size.
boost::asio::awaitable<void> watch_rules_file(RulesFileWatch w, StopReceiver stop);

struct SettingsWatch {
  platform::Files& files;
  const platform::Environment& environment;
  platform::ServiceControl& scm;
  SettingsReader& reader;
  std::chrono::milliseconds period = kSettingsPeriod;
};

// Re-applies the start type whenever settings.json changes its "start with Windows".
boost::asio::awaitable<void> watch_settings(SettingsWatch w, StopReceiver stop);

struct DriverHealthWatch {
  DriverControl driver;
  std::shared_ptr<SharedServiceState> shared;
  std::chrono::milliseconds period = kDriverHealthPeriod;
  // The longest wait between two retries of a driver start that left out its filters.
  std::chrono::milliseconds retry_limit = kDriverRetryLimit;
};

// Keeps the status's driver part current, notices a driver stopped from outside while the
// service expects it to run (warned once per such stop), and retries a driver start that
// came up without its always-on filters.
boost::asio::awaitable<void> watch_driver_health(DriverHealthWatch w, StopReceiver stop);

// When the next retry of an incomplete driver start is due, counted in health ticks: the
// tick that first finds it incomplete waits, the first retry comes one tick later, and each
// further one twice as many ticks after the one before, up to the limit.
class RetryBackoff {
 public:
  explicit RetryBackoff(std::uint32_t limit_ticks) : limit_(limit_ticks < 1 ? 1 : limit_ticks) {}
  // One tick of a start still incomplete; true when a retry is due on it.
  bool due();
  // The start is complete (or stopped): the next incomplete one begins afresh.
  void reset() { *this = RetryBackoff(limit_); }
  std::uint32_t wait_ticks() const { return wait_; }

 private:
  std::uint32_t limit_;
  bool armed_ = false;
  std::uint32_t wait_ = 1;
  std::uint32_t waited_ = 0;
};

struct LeftOutWatch {
  std::shared_ptr<SharedServiceState> shared;
  std::chrono::milliseconds period = kLeftOutPeriod;
};

// Runs a rules sync as soon as a left-out group's member can be enforced again or is left
// out for another reason.
boost::asio::awaitable<void> watch_left_out_groups(LeftOutWatch w, StopReceiver stop);

// Address and route change notifications in force, all feeding one queue. Dropping it
// cancels the address notification, then the route notification, then frees the context.
class NetworkRegistration {
 public:
  NetworkRegistration(std::shared_ptr<runtime::SignalQueue> context,
                      std::unique_ptr<platform::ChangeNotification> address,
                      std::unique_ptr<platform::ChangeNotification> route)
      : context_(std::move(context)), address_(std::move(address)), route_(std::move(route)) {}
  NetworkRegistration(NetworkRegistration&&) = default;
  NetworkRegistration& operator=(NetworkRegistration&&) = default;
  ~NetworkRegistration() {
    address_.reset();
    route_.reset();
    context_.reset();
  }

 private:
  std::shared_ptr<runtime::SignalQueue> context_;
  std::unique_ptr<platform::ChangeNotification> address_;
  std::unique_ptr<platform::ChangeNotification> route_;
};

// Every notification puts one message into `queue`; the error is of kind ChangeMonitor.
[[nodiscard]] network::NetResult<NetworkRegistration> register_network_notifications(
    platform::IpHelper& ip, std::shared_ptr<runtime::SignalQueue> queue);

struct NetworkMonitor {
  std::shared_ptr<SharedServiceState> shared;
  // How long a cycle gathers the notifications of one burst.
  std::chrono::milliseconds coalescing = kNetworkCoalescing;
  // How long a failed registration waits before the next attempt.
  std::chrono::milliseconds retry = kNetworkMonitorRetry;
};

// Coalesces address and route notifications, then refreshes the network and applies the
// rules with it.
boost::asio::awaitable<void> monitor_network_changes(NetworkMonitor m, StopReceiver stop);

}  // namespace pivane::service
