/*
 * Keeps one link state that two sources feed: a status line makes it connected, and a lost pipe
 * lets the service control manager's answer decide. An ensure step moves the phase from Idle
 * through Ensuring to AwaitingPipe, and the phase decides what a disconnect during that time
 * means. State and phase are guarded by one mutex, while service control calls and window
 * notifications run outside it. The rest turns a state into problem text and connects the status
 * line handler to the pipe subscription.
 */
#include "app/core/service_monitor.hpp"

#include <fmt/format.h>

#include "app/core/follow_interfaces.hpp"
#include "app/core/pipe_lines.hpp"

namespace pivane::core {
namespace {

template <class T>
std::shared_ptr<const ServiceLinkState> make_state(T value) {
  return std::make_shared<const ServiceLinkState>(std::move(value));
}

}  // namespace

ServiceMonitor::ServiceMonitor(ServiceSteps control, std::shared_ptr<WindowNotifier> notifier)
    : control_(std::move(control)),
      notifier_(std::move(notifier)),
      state_(make_state(LinkUnknown{})) {}

std::shared_ptr<const ServiceLinkState> ServiceMonitor::current_link_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

EnsurePhase ServiceMonitor::ensure_phase() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

ServiceRunState ServiceMonitor::query_or_other() const {
  auto state = control_.query_service();
  return state ? *state : ServiceRunState::Other;  // the query's error tells the user nothing
}

Result<> ServiceMonitor::ensure_service_with_progress() {
  {
    std::lock_guard lock(mutex_);
    pending_ = EnsurePhase::Ensuring;
    // Only a disconnected link turns to checking. A connected or unknown one keeps its state, so
    // starting the step does not hide a working link.
    if (std::holds_alternative<LinkDisconnected>(*state_)) state_ = make_state(LinkChecking{});
  }
  notifier_->notify();
  // Runs without the lock, so status lines and disconnects can arrive meanwhile; they find the
  // phase at Ensuring.
  auto ensured = control_.ensure_service_running();
  // Read outside the lock: the query goes to the service control manager.
  const auto run_state = ensured ? ServiceRunState::Other : query_or_other();
  {
    std::lock_guard lock(mutex_);
    // A status line that came meanwhile has settled the state already.
    if (pending_ == EnsurePhase::Ensuring) {
      if (ensured) {
        // Success does not mean connected: the state stays as it is until a status line or a
        // disconnect arrives.
        pending_ = EnsurePhase::AwaitingPipe;
      } else {
        pending_ = EnsurePhase::Idle;
        // With the service Stopped, a failed step turns Checking into LinkDisconnected{Stopped};
        // an Unknown or Connected state is left alone.
        if (std::holds_alternative<LinkChecking>(*state_))
          state_ = make_state(LinkDisconnected{run_state});
      }
    }
  }
  notifier_->notify();
  return ensured;
}

void ServiceMonitor::status_received(records::StatusSnapshot snapshot) {
  auto connected = make_state(
      LinkConnected{std::make_shared<const records::StatusSnapshot>(std::move(snapshot))});
  {
    std::lock_guard lock(mutex_);
    // Back to Idle also tells an ensure step that is still running to leave the state and phase
    // alone when it returns.
    pending_ = EnsurePhase::Idle;
    state_ = std::move(connected);
  }
  notifier_->notify();
}

void ServiceMonitor::status_disconnected() {
  const auto run_state = query_or_other();
  {
    std::lock_guard lock(mutex_);
    switch (pending_) {
      case EnsurePhase::Idle:
        state_ = make_state(LinkDisconnected{run_state});
        break;
      case EnsurePhase::Ensuring:
        // The step may be about to change what the service control manager just reported, so that
        // answer is not shown; the step's own result settles the state.
        state_ = make_state(LinkChecking{});
        break;
      case EnsurePhase::AwaitingPipe:
        // A service on its way up keeps the wait; any other state ends it.
        if (run_state == ServiceRunState::Running || run_state == ServiceRunState::Starting) {
          // The phase stays AwaitingPipe, so the next failed attempt asks again. Starting, for
          // example, keeps Checking, and a later Stopped gives LinkDisconnected{Stopped} and Idle.
          state_ = make_state(LinkChecking{});
        } else {
          state_ = make_state(LinkDisconnected{run_state});
          pending_ = EnsurePhase::Idle;
        }
        break;
    }
  }
  notifier_->notify();
}

// The first problem found wins: the link, then enforcement, then the driver, then the rules. Later
// checks are reached only when the earlier ones found nothing to report.
std::optional<std::string> service_problem_text(const ServiceLinkState& state) {
  if (const auto* d = std::get_if<LinkDisconnected>(&state)) {
    switch (d->run_state) {
      case ServiceRunState::NotInstalled:
        return "The Pivane service is not installed. Your rules are not being applied.";
      case ServiceRunState::Running:
        return "The Pivane service is running but the app cannot reach it. Rules may still be "
               "enforced; if this persists, try restarting the service.";
      default:
        return "The Pivane service has stopped. Your rules are not being applied.";
    }
  }
  const auto* c = std::get_if<LinkConnected>(&state);
  if (!c) return std::nullopt;  // unknown or checking
  const records::StatusSnapshot& s = *c->snapshot;
  if (s.enforcement) {
    if (const auto* failed = std::get_if<records::EnforcementFailed>(&*s.enforcement))
      return fmt::format("The Pivane driver didn't start: {}. Your rules are not being applied.",
                         failed->message);
    // Returning here keeps the check below from reporting a stopped driver while enforcement is
    // still starting.
    if (std::holds_alternative<records::EnforcementStarting>(*s.enforcement)) return std::nullopt;
  }
  if (!s.driver.running) return "The Pivane driver has stopped. Your rules are not being applied.";
  if (const auto* failed = std::get_if<records::RulesFailed>(&s.rules))
    return fmt::format(
        "The Pivane service could not apply your rules: {}. Traffic may not be split-tunneled "
        "as configured.",
        failed->message);
  return std::nullopt;
}

void handle_status_line(ServiceMonitor& monitor, const StatusFollowUp& follow_up,
                        records::StatusSnapshot snapshot) {
  // The rules mutex, the KnownNetwork lock and the monitor lock one after another, never
  // one inside another.
  if (snapshot.network) {
    follow_renamed_interfaces(
        *follow_up.rules,
        rules::RulesFiles{follow_up.files, follow_up.environment, follow_up.clock, {}},
        *snapshot.network);
    // Held to the end of this block, so it is released before the monitor takes its own lock.
    std::lock_guard lock(follow_up.known->mutex);
    update_remembered_interfaces(
        *follow_up.known, RegistryFiles{follow_up.files, follow_up.environment, follow_up.clock},
        *snapshot.network, snapshot.mirror);
  }
  // Must come last: the move gives away the snapshot whose network and mirror the steps above
  // read.
  monitor.status_received(std::move(snapshot));
}

// Both callbacks share ownership of the monitor, so it lives as long as they do. The follow-up is
// copied into the line callback, but its files, environment and clock are references and must
// outlive the subscription.
StartedMonitor start_service_monitor(StatusFollowUp follow_up, ServiceSteps control,
                                     std::shared_ptr<WindowNotifier> notifier, PipePorts ports,
                                     std::chrono::milliseconds retry_period) {
  auto monitor = std::make_shared<ServiceMonitor>(std::move(control), std::move(notifier));
  SubscriptionSpec spec{
      .pipe_path = std::string(kStatusPipe),
      .label = std::string(kStatusLabel),
      .on_line = decoding_lines<records::StatusSnapshot>(
          deserialize_status_snapshot,
          [monitor, follow_up](records::StatusSnapshot snapshot) {
            handle_status_line(*monitor, follow_up, std::move(snapshot));
          }),
      .on_disconnect = [monitor] { monitor->status_disconnected(); },
      .retry_period = retry_period,
  };
  return StartedMonitor{monitor, Subscription(std::move(ports), std::move(spec))};
}

}  // namespace pivane::core
