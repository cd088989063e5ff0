// The page's "enable" request: the worker that makes sure the service is installed and
// running, and the UI thread's finish once it is told (WM_APP+6). Outcomes wait in a queue,
// not a single slot, so two enables that end before the UI thread looks are both answered.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app.hpp"
#include "app/core/service_monitor.hpp"
#include "app/core/window_notifier.hpp"
#include "common/error.hpp"
#include "platform/threads.hpp"

namespace pivane::host {

struct EnableOutcome {
  std::uint64_t id = 0;
  bool start_with_windows = false;
  // The ensure step's error with its whole chain; none on success.
  std::optional<std::string> error;
  bool operator==(const EnableOutcome&) const = default;
};

class EnableOutcomes {
 public:
  void store(EnableOutcome outcome);
  // Every outcome not yet taken, in the order they were stored.
  std::vector<EnableOutcome> take_all();

 private:
  std::mutex mutex_;  // held only to store or take
  std::deque<EnableOutcome> outcomes_;
};

struct EnableRequest {
  std::uint64_t id = 0;
  bool start_with_windows = false;
  // The controller's monitor, which shows the progress; none without a controller.
  std::shared_ptr<core::ServiceMonitor> monitor;
};

struct EnableReporting {
  std::shared_ptr<EnableOutcomes> outcomes;
  std::shared_ptr<core::WindowNotifier> finished;  // WM_APP+6
  // The ensure step without progress, for a request made without a controller.
  std::function<Result<>()> ensure_service_running;
};

// "pivane-enable": ensures, stores the outcome, posts WM_APP+6.
void enable_thread_main(const EnableRequest& request, const EnableReporting& reporting);
[[nodiscard]] Result<> start_enable(platform::Threads& threads, EnableRequest request,
                                    EnableReporting reporting);

// What the UI thread does for one outcome: the reply to post, then the channels to push in
// this order (none after a failure).
struct FinishedEnable {
  std::string reply;
  std::vector<std::string_view> pushes;
  bool operator==(const FinishedEnable&) const = default;
};

// On success: onboarding completes, the offer counts as answered and the start-with-Windows
// choice is applied (a failure there is a warning; the reply still reports success).
FinishedEnable finish_enable(core::AppController& app, const EnableOutcome& outcome);
// WM_APP+6: every waiting outcome, oldest first.
std::vector<FinishedEnable> finish_enables(core::AppController& app, EnableOutcomes& outcomes);

}  // namespace pivane::host
