#include "service/watchers.hpp"

#include "common/data_paths.hpp"
#include "common/log.hpp"
#include "service/runtime/interval.hpp"
#include "service/service_config.hpp"

namespace pivane::service {
namespace {

constexpr std::string_view kLog = "pivane_service::watchers";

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

}  // namespace

boost::asio::awaitable<void> watch_settings(SettingsWatch w, runtime::LatestValue<bool>::Receiver stop) {
  const std::string path = settings_path(w.environment);
  // 1.
  Signature seen = signature_of(w.files, path);
  std::optional<bool> applied;
  for (;;) {
    // 2-4.
    Signature now = signature_of(w.files, path);
    if (!applied || now != seen) {
      seen = now;
      const bool wanted = w.reader.read_start_with_windows();
      if (wanted != applied) {
        applied = wanted;
        if (auto r = configure_service(w.scm, wanted); !r)
          log::error(kLog, "Could not update how the service starts: {}", r.error().chain());
      }
    }
    if (co_await runtime::sleep_or_stop(kSettingsPeriod, stop)) co_return;
  }
}

boost::asio::awaitable<void> watch_driver_health(DriverHealthWatch w, runtime::LatestValue<bool>::Receiver stop) {
  for (;;) {
    // 1. A failed query counts as a driver that is neither installed nor running.
    DriverStatus status = query_driver_status(w.driver).value_or(DriverStatus{});
    // 2-3.
    {
      std::optional<runtime::AsyncRwLock::Guard> reader(co_await w.shared->lock.read());
      if (w.shared->state.driver_expected_running && !status.running) {
        log::warn(kLog, "Driver stopped outside service control - rules are no longer enforced");
        reader.reset();
        {
          auto writer = co_await w.shared->lock.write();
          w.shared->state.driver_expected_running = false;
        }
        reader.emplace(co_await w.shared->lock.read());
      }
      w.shared->state.status_hub.publish_driver_status(status);
    }
    if (co_await runtime::sleep_or_stop(w.period, stop)) {
      log::debug(kLog, "Driver health watcher stopped");
      co_return;
    }
  }
}

}  // namespace pivane::service
