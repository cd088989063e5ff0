#include "service/watchers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "common/data_paths.hpp"
#include "common/log.hpp"
#include "service/driver_lifecycle.hpp"
#include "service/left_out_groups.hpp"
#include "service/network_state.hpp"
#include "service/rules_sync.hpp"
#include "service/runtime/interval.hpp"
#include "service/runtime/restarting.hpp"
#include "service/service_config.hpp"

namespace pivane::service {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kWatchersLog = "pivane_service::watchers";

struct Signature {
  std::optional<std::uint64_t> size;
  std::optional<FileTime> modified;
  bool operator==(const Signature&) const = default;
};

Signature signature_of(platform::Files& files, const std::string& path) {
  auto info = files.stat(path);
  if (!info) return {};
  return {info->size, info->modified};
}

// Runs one turn of a watcher; a turn that throws is logged and the watcher goes on with the
// next one, as a failure of one pass says nothing about the next. `stop_line` names the
// watcher ("Rules file watcher stopped").
template <class Turn>
asio::awaitable<void> survive_turn(std::string_view stop_line, Turn& turn) {
  const std::string_view watcher = stop_line.substr(0, stop_line.rfind(" stopped"));
  try {
    co_await turn();
  } catch (...) {
    log::error(kWatchersLog, "{}: a turn failed, watching on: {}", watcher,
               runtime::failure_text(std::current_exception()));
  }
}

// The loop the periodic watchers share: a turn on every tick, each run to its end (with any
// rules sync it starts) before the next wait, so a stop is seen only between turns.
template <class Turn>
asio::awaitable<void> every_tick(std::chrono::milliseconds period, StopReceiver& stop,
                                 std::string_view stop_line, Turn turn) {
  runtime::Interval ticks(period);
  while (!co_await ticks.tick_or_stop(stop)) co_await survive_turn(stop_line, turn);
  log::debug(kWatchersLog, "{}", stop_line);
}

// Clears the expectation of a driver found stopped. The driver is queried again under the
// write lock, so a driver start that came in between (it holds the same lock from its status
// query to setting the flag) keeps its flag, and a query that fails there clears nothing.
// Answers the status to publish, none when the second query failed, and whether it cleared.
asio::awaitable<std::pair<std::optional<DriverStatus>, bool>> clear_stopped_driver(
    const DriverHealthWatch& w) {
  auto writer = co_await w.shared->lock.write();
  auto now = co_await w.shared->ports.blocking.run([&] { return query_driver_status(w.driver); });
  if (!now) co_return std::pair{std::optional<DriverStatus>(), false};
  const bool cleared = w.shared->state.driver_expected_running && !now->running;
  if (cleared) {
    log::warn(kWatchersLog,
              "Driver stopped outside service control - rules are no longer enforced");
    w.shared->state.driver_expected_running = false;
  }
  co_return std::pair{std::optional<DriverStatus>(*now), cleared};
}

// One retry of a driver start whose always-on filters did not go in.
asio::awaitable<void> retry_driver_start(const DriverHealthWatch& w,
                                         std::uint32_t next_wait_ticks) {
  log::info(kWatchersLog, "Retrying the driver start - its always-on filters are not in place");
  auto started = co_await start_driver(w.shared, w.driver);
  if (started)
    log::info(kWatchersLog, "Driver start retried - rules enforced");
  else
    log::warn(kWatchersLog, "Driver start retry failed, next attempt in {} s: {}",
              std::chrono::duration_cast<std::chrono::seconds>(w.period * next_wait_ticks).count(),
              started.error().chain());
}

// The driver runs again after a stop noticed here: the start puts the always-on filters back
// and applies the rules that were deferred meanwhile.
asio::awaitable<void> resume_enforcement(const DriverHealthWatch& w) {
  log::info(kWatchersLog, "Driver is running again - applying the rules");
  if (auto started = co_await start_driver(w.shared, w.driver); !started)
    log::warn(kWatchersLog, "Could not bring the rules back into force: {}",
              started.error().chain());
}

std::string in_quotes(std::string_view label) { return fmt::format("\"{}\"", label); }

// Why a recorded member needs a sync now, if it does.
std::optional<std::string> left_out_change(const LeftOutMember& record, const MemberCheck& check) {
  if (std::holds_alternative<Enforceable>(check)) return in_quotes(record.label) + " is back";
  // A member that could not be checked before has changed as soon as the check answers.
  if (auto* reason = std::get_if<LeftOutReason>(&check);
      reason && (*reason != record.reason || record.unchecked))
    return in_quotes(record.label) + " changed";
  return std::nullopt;
}

network::NetworkError change_monitor_error(std::uint32_t code, std::string_view call) {
  return {.kind = network::NetworkError::Kind::ChangeMonitor,
          .code = code,
          .text = fmt::format("{} failed: WIN32_ERROR({})", call, code)};
}

// Sleeps the coalescing time, then counts what arrived meanwhile. A stop waits for the cycle
// to end, refresh and apply included.
asio::awaitable<void> network_cycle(const NetworkMonitor& m, runtime::SignalQueue& queue) {
  asio::steady_timer gather(co_await asio::this_coro::executor, m.coalescing);
  co_await gather.async_wait(asio::use_awaitable);
  std::uint64_t n = 1;
  while (queue.try_take()) ++n;
  log::info(kWatchersLog, "Network changed ({} notification(s) coalesced)", n);
  auto picture = co_await refresh_network_state(m.shared);
  if (!picture) co_return;
  co_await run_rules_apply_block(m.shared, std::move(*picture), "network change");
}

}  // namespace

asio::awaitable<void> watch_rules_file(RulesFileWatch w, StopReceiver stop) {
  platform::Platform& platform = w.shared->ports.platform;
  const std::string path = rules_path(*platform.environment);
  // 1.
  Signature seen = signature_of(*platform.files, path);
  log::debug(kWatchersLog, "Watching {} for rule changes", path);
  co_await every_tick(w.period, stop, "Rules file watcher stopped", [&]() -> asio::awaitable<void> {
    // 2-3. A file created or deleted counts as changed.
    Signature now = signature_of(*platform.files, path);
    if (now == seen) co_return;
    seen = now;
    co_await sync_rules(w.shared, "rules.json changed");
  });
}

asio::awaitable<void> watch_settings(SettingsWatch w, StopReceiver stop) {
  const std::string path = settings_path(w.environment);
  // 1.
  Signature seen = signature_of(w.files, path);
  std::optional<bool> applied;
  co_await every_tick(w.period, stop, "Settings watcher stopped", [&]() -> asio::awaitable<void> {
    // 2-4.
    Signature now = signature_of(w.files, path);
    if (applied && now == seen) co_return;
    seen = now;
    const bool wanted = w.reader.read_start_with_windows();
    if (wanted == applied) co_return;
    applied = wanted;
    if (auto r = configure_service(w.scm, wanted); !r)
      log::error(kWatchersLog, "Could not update how the service starts: {}", r.error().chain());
  });
}

bool RetryBackoff::due() {
  if (!armed_) {
    armed_ = true;
    return false;
  }
  if (++waited_ < wait_) return false;
  waited_ = 0;
  wait_ = std::min(wait_ * 2, limit_);
  return true;
}

asio::awaitable<void> watch_driver_health(DriverHealthWatch w, StopReceiver stop) {
  RetryBackoff backoff(
      static_cast<std::uint32_t>(w.retry_limit / std::max(w.period, std::chrono::milliseconds(1))));
  // A failed query says nothing about the driver: the last known state stands until a query
  // answers, and only one that answers "not running" counts as a stop.
  bool unanswered = false;
  // This watcher found the driver stopped behind the service's back; once it runs again the
  // enforcement is brought back, with the rules that waited meanwhile.
  bool lost = false;
  co_await every_tick(
      w.period, stop, "Driver health watcher stopped", [&]() -> asio::awaitable<void> {
        // 1.
        auto queried =
            co_await w.shared->ports.blocking.run([&] { return query_driver_status(w.driver); });
        if (!queried) {
          if (!std::exchange(unanswered, true))
            log::warn(kWatchersLog,
                      "Could not query the driver's status - keeping its last known state: {}",
                      queried.error().chain());
          co_return;
        }
        if (std::exchange(unanswered, false))
          log::info(kWatchersLog, "The driver's status can be queried again");
        std::optional<DriverStatus> status = *queried;
        // 2-3.
        bool incomplete = false;
        {
          std::optional<runtime::AsyncRwLock::Guard> reader(co_await w.shared->lock.read());
          if (w.shared->state.driver_expected_running && !status->running) {
            reader.reset();
            bool cleared = false;
            std::tie(status, cleared) = co_await clear_stopped_driver(w);
            lost = lost || cleared;
            reader.emplace(co_await w.shared->lock.read());
          }
          if (status) w.shared->state.status_hub.publish_driver_status(*status);
          incomplete = w.shared->state.driver_start_incomplete;
        }
        // The start takes the write lock itself, so it runs with no lock held.
        if (lost && status && status->running) {
          lost = false;
          co_await resume_enforcement(w);
          co_return;
        }
        if (!incomplete) {
          backoff.reset();
          co_return;
        }
        if (backoff.due()) co_await retry_driver_start(w, backoff.wait_ticks());
      });
}

asio::awaitable<void> watch_left_out_groups(LeftOutWatch w, StopReceiver stop) {
  platform::Platform& platform = w.shared->ports.platform;
  const LeftOutPorts ports{*platform.files, *platform.services, *platform.environment};
  co_await every_tick(w.period, stop, "Left-out group watcher stopped",
                      [&]() -> asio::awaitable<void> {
                        // 1. The checks block on the file system and the service manager: no lock
                        // held.
                        std::vector<LeftOutMember> records;
                        {
                          auto reader = co_await w.shared->lock.read();
                          records = w.shared->state.left_out;
                        }
                        // 2-4. The first member that changed starts the sync; the sync rebuilds the
                        // whole list.
                        for (const LeftOutMember& record : records) {
                          // A long list must not hold up the stop.
                          if (stop.borrow()) co_return;
                          const MemberCheck check = co_await w.shared->ports.blocking.run(
                              [&] { return classify_left_out_member(record.member, ports); });
                          if (auto reason = left_out_change(record, check)) {
                            co_await sync_rules(w.shared, *reason);
                            co_return;
                          }
                        }
                      });
}

network::NetResult<NetworkRegistration> register_network_notifications(
    platform::IpHelper& ip, std::shared_ptr<runtime::SignalQueue> queue) {
  // 1. Both notifications share the one context; each call only counts a message.
  auto callback = [context = queue] { context->push(); };
  // 2.
  auto address = ip.notify_unicast_address_change(platform::kAfUnspec, callback);
  if (address.code != 0)
    return std::unexpected(change_monitor_error(address.code, "NotifyUnicastIpAddressChange"));
  // 3.
  auto route = ip.notify_route_change(platform::kAfUnspec, callback);
  if (route.code != 0) {
    address.notification.reset();
    return std::unexpected(change_monitor_error(route.code, "NotifyRouteChange2"));
  }
  // 4.
  return NetworkRegistration(std::move(queue), std::move(address.notification),
                             std::move(route.notification));
}

asio::awaitable<void> monitor_network_changes(NetworkMonitor m, StopReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  // 1.
  auto queue = std::make_shared<runtime::SignalQueue>(co_await asio::this_coro::executor);
  // 2. Registration, retried until it holds or the service stops.
  std::optional<NetworkRegistration> registration;
  while (!registration) {
    auto registered = register_network_notifications(*m.shared->ports.platform.ip_helper, queue);
    if (registered) {
      registration.emplace(std::move(*registered));
      break;
    }
    log::error(kWatchersLog, "Failed to start network change monitor (retrying in {}s): {}",
               std::chrono::duration_cast<std::chrono::seconds>(m.retry).count(),
               registered.error().display());
    if (co_await runtime::sleep_or_stop(m.retry, stop)) co_return;
  }
  log::debug(kWatchersLog, "Monitoring routing table and network address changes");
  // 3-5. Notifications of a cycle wait in the queue and start the next one.
  for (;;) {
    if (stop.borrow()) break;
    auto woke = co_await (queue->take() || stop.changed());
    if (woke.index() == 1) continue;
    auto cycle = [&] { return network_cycle(m, *queue); };
    co_await survive_turn("Network change monitor stopped", cycle);
  }
  log::debug(kWatchersLog, "Network change monitor stopped");
}

}  // namespace pivane::service
