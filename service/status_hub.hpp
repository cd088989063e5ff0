// The status the desktop app shows about the service, as one latest-value broadcast. Each
// part has one publish operation that replaces it only when it really differs, so a pipe
// client sees a new line only on a real change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/network/mirror.hpp"
#include "common/network/snapshot.hpp"
#include "common/time.hpp"
#include "service/runtime/latest_value.hpp"

namespace pivane::service {

struct DriverStatus {
  bool installed = false;
  bool running = false;
  bool operator==(const DriverStatus&) const = default;
};

struct RulesPending {
  bool operator==(const RulesPending&) const = default;
};
struct RulesApplied {
  FileTime at_100ns = 0;
  bool operator==(const RulesApplied&) const = default;
};
struct RulesFailed {
  FileTime at_100ns = 0;
  std::string message;
  bool operator==(const RulesFailed&) const = default;
};
using RulesStatus = std::variant<RulesPending, RulesApplied, RulesFailed>;

struct EnforcementStarting {
  bool operator==(const EnforcementStarting&) const = default;
};
struct EnforcementUp {
  bool operator==(const EnforcementUp&) const = default;
};
struct EnforcementFailed {
  std::string message;
  bool operator==(const EnforcementFailed&) const = default;
};
using EnforcementPhase = std::variant<EnforcementStarting, EnforcementUp, EnforcementFailed>;

// In this order.
enum class LeftOutReason { ProgramMissing, ServiceMissing, ServiceProgramMissing, ServiceIndistinguishable };

struct LeftOutGroup {
  std::uint32_t group_id = 0;
  LeftOutReason reason = LeftOutReason::ProgramMissing;
  bool operator==(const LeftOutGroup&) const = default;
};

struct StatusSnapshot {
  DriverStatus driver;
  RulesStatus rules = RulesPending{};
  std::optional<EnforcementPhase> enforcement = EnforcementPhase{EnforcementStarting{}};
  std::optional<network::NetworkSnapshot> network;
  std::optional<network::ResolvedMirror> mirror;
  std::vector<LeftOutGroup> left_out;
  bool operator==(const StatusSnapshot&) const = default;
};

class StatusHub {
 public:
  StatusHub() : value_(StatusSnapshot{}) {}

  // Each returns whether the part was replaced (and the subscribers woken).
  bool publish_driver_status(const DriverStatus& status);
  // Applied at `now` when the rules were not applied before or the filters changed; an apply
  // that changed nothing keeps the earlier time.
  bool publish_rules_applied(bool changed, FileTime now);
  bool publish_rules_status(const RulesStatus& status);
  bool publish_enforcement_phase(const EnforcementPhase& phase);
  // Network and mirror are replaced together.
  bool publish_network_snapshot(const network::NetworkSnapshot& snapshot, const network::ResolvedMirror& mirror);
  bool publish_left_out_groups(const std::vector<LeftOutGroup>& groups);

  StatusSnapshot current() const { return value_.borrow(); }
  runtime::LatestValue<StatusSnapshot>::Receiver subscribe() const { return value_.subscribe(); }

 private:
  // Replaces one part when it differs from the current one.
  template <class Part>
  bool publish_part(Part StatusSnapshot::*part, const Part& value);
  runtime::LatestValue<StatusSnapshot> value_;
};

}  // namespace pivane::service
