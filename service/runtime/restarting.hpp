// A long-running task of the service kept alive: a fault it ends with is logged and the task
// is started afresh after a back-off, so a watcher or the pipeline never vanishes without a
// word. Its lines are the run body's (target pivane_service::service).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "common/log.hpp"
#include "service/runtime/interval.hpp"
#include "service/runtime/latest_value.hpp"

namespace pivane::service::runtime {

// The wait before a restart doubles from `first` up to `limit`; a run that lasted `settled`
// starts the next wait from `first` again.
struct RestartBackoff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds limit{60000};
  std::chrono::milliseconds settled{60000};
};

// What a fault says of itself.
inline std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs `start()` until a run ends without a fault, or ends by any means once the stop signal
// is set; each fault is logged at ERROR with the task's name, and one before the stop starts
// the task again after the back-off.
inline asio::awaitable<void> run_restarting(std::string name,
                                            std::function<asio::awaitable<void>()> start,
                                            LatestValue<bool>::Receiver stop,
                                            RestartBackoff backoff = {}) {
  constexpr std::string_view kLog = "pivane_service::service";
  auto wait = backoff.first;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
      co_await start();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    if (stop.borrow()) {
      log::error(kLog, "The {} failed while stopping: {}", name, failure_text(failure));
      co_return;
    }
    if (std::chrono::steady_clock::now() - began >= backoff.settled) wait = backoff.first;
    log::error(kLog, "The {} failed: {} - restarting it in {:g} s", name, failure_text(failure),
               std::chrono::duration<double>(wait).count());
    if (co_await sleep_or_stop(wait, stop)) co_return;
    wait = std::min(wait * 2, backoff.limit);
  }
}

}  // namespace pivane::service::runtime
