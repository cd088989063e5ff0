#include "app/host/enable.hpp"

#include <iterator>

#include "app/command/page_envelopes.hpp"
#include "app/core/start_with_windows.hpp"
#include "app/host/workers.hpp"
#include "common/log.hpp"

namespace pivane::host {
namespace {

constexpr std::string_view kWindowLogTarget = "pivane::host::window";

}  // namespace

void EnableOutcomes::store(EnableOutcome outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(outcome));
}

std::vector<EnableOutcome> EnableOutcomes::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<EnableOutcome> out(std::make_move_iterator(outcomes_.begin()),
                                 std::make_move_iterator(outcomes_.end()));
  outcomes_.clear();
  return out;
}

void enable_thread_main(const EnableRequest& request, const EnableReporting& reporting) {
  // 1. With the monitor, so that the status view shows the progress.
  const Result<> ensured = request.monitor ? request.monitor->ensure_service_with_progress()
                                           : reporting.ensure_service_running();
  // 2. and 3.
  EnableOutcome outcome{.id = request.id, .start_with_windows = request.start_with_windows};
  if (!ensured) outcome.error = ensured.error().chain();
  reporting.outcomes->store(std::move(outcome));
  // 4.
  reporting.finished->notify();
}

Result<> start_enable(platform::Threads& threads, EnableRequest request,
                      EnableReporting reporting) {
  return start_worker(threads, "pivane-enable", "failed to spawn service-enable thread",
                      [request = std::move(request), reporting = std::move(reporting)] {
                        enable_thread_main(request, reporting);
                      });
}

FinishedEnable finish_enable(core::AppController& app, const EnableOutcome& outcome) {
  if (outcome.error) return {.reply = worker_failure_reply(outcome.id, *outcome.error)};
  core::complete_onboarding(app);
  const core::StartupPorts startup = core::startup_ports(app.ports);
  core::persist_start_with_windows_answer(startup);
  if (auto applied = core::apply_start_with_windows(startup, outcome.start_with_windows); !applied)
    log::warn(kWindowLogTarget, "Could not apply the start-with-Windows choice: {}",
              applied.error().chain());
  return {.reply = worker_reply(outcome.id, "null"),
          .pushes = {command::kModeChannel, command::kStatusChannel, command::kRulesChannel,
                     command::kActivityChannel}};
}

std::vector<FinishedEnable> finish_enables(core::AppController& app, EnableOutcomes& outcomes) {
  std::vector<FinishedEnable> out;
  for (const auto& outcome : outcomes.take_all()) out.push_back(finish_enable(app, outcome));
  return out;
}

}  // namespace pivane::host
