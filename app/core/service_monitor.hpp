// The status subscription's side of the link: the link state, the app's one summary of what
// the service is doing, kept from the status lines and, while the pipe cannot be reached,
// from the service control manager; the ensure step with its progress; and the problem
// text the status view shows for a state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/core/network.hpp"
#include "app/core/service_state.hpp"
#include "app/core/shared_rules.hpp"
#include "app/core/subscription.hpp"
#include "app/core/window_notifier.hpp"
#include "common/error.hpp"
#include "common/pipe_records.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane::core {

inline constexpr std::string_view kStatusPipe = R"(\\.\pipe\pivane-service)";
inline constexpr std::string_view kStatusLabel = "service status";

// No result yet.
struct LinkUnknown {
  bool operator==(const LinkUnknown&) const = default;
};
// An ensure step is under way, or it succeeded and the status pipe has not answered yet.
struct LinkChecking {
  bool operator==(const LinkChecking&) const = default;
};
struct LinkConnected {
  std::shared_ptr<const records::StatusSnapshot> snapshot;  // never null
};
// What the service control manager said when the pipe could not be reached.
struct LinkDisconnected {
  ServiceRunState run_state = ServiceRunState::Other;
  bool operator==(const LinkDisconnected&) const = default;
};
// Never edited: a change makes a new value, so a reader holding one keeps it whole.
using ServiceLinkState = std::variant<LinkUnknown, LinkChecking, LinkConnected, LinkDisconnected>;

enum class EnsurePhase { Idle, Ensuring, AwaitingPipe };

// The service control the monitor needs, bound by the app to the real operations.
struct ServiceSteps {
  std::function<Result<ServiceRunState>()> query_service;
  std::function<Result<>()> ensure_service_running;
};

class ServiceMonitor {
 public:
  ServiceMonitor(ServiceSteps control, std::shared_ptr<WindowNotifier> notifier);

  std::shared_ptr<const ServiceLinkState> current_link_state() const;
  EnsurePhase ensure_phase() const;

  // Makes sure the service is installed and running, on the calling thread, and shows the
  // progress in the link state; the error is the ensure step's, unchanged.
  [[nodiscard]] Result<> ensure_service_with_progress();

  // The link's part of a status line: connected with this snapshot, then a refresh.
  void status_received(records::StatusSnapshot snapshot);
  // After a failed open or a closed stream: the service control manager decides, then a
  // refresh.
  void status_disconnected();

 private:
  ServiceRunState query_or_other() const;

  ServiceSteps control_;
  std::shared_ptr<WindowNotifier> notifier_;
  mutable std::mutex mutex_;  // held only to read or replace the state and the phase
  std::shared_ptr<const ServiceLinkState> state_;
  EnsurePhase pending_ = EnsurePhase::Idle;
};

// The text the status view shows for a link state, or none.
std::optional<std::string> service_problem_text(const ServiceLinkState& state);

// What the status line handler feeds besides the link state.
struct StatusFollowUp {
  std::shared_ptr<KnownNetwork> known;
  std::shared_ptr<SharedRules> rules;
  platform::Files& files;
  const platform::Environment& environment;
  const platform::Clock& clock;
};

// The whole status line handler: the rules follow renamed adapters, the remembered names
// take the picture, then the link state.
void handle_status_line(ServiceMonitor& monitor, const StatusFollowUp& follow_up,
                        records::StatusSnapshot snapshot);

struct StartedMonitor {
  std::shared_ptr<ServiceMonitor> monitor;
  Subscription subscription;  // the app detaches it
};

// Creates the monitor (Unknown, Idle) and starts the status subscription.
StartedMonitor start_service_monitor(StatusFollowUp follow_up, ServiceSteps control,
                                     std::shared_ptr<WindowNotifier> notifier, PipePorts ports,
                                     std::chrono::milliseconds retry_period = kRetryPeriod);

}  // namespace pivane::core
