// The status the desktop app shows about the service, as one latest-value broadcast. Each
// part has one publish operation that replaces it only when it really differs, so a pipe
// client sees a new line only on a real change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/pipe_records.hpp"
#include "service/runtime/latest_value.hpp"

namespace pivane::service {

// The records themselves are shared with the app, which reads what the service writes.
using records::DriverStatus;
using records::EnforcementFailed;
using records::EnforcementPhase;
using records::EnforcementStarting;
using records::EnforcementUp;
using records::LeftOutGroup;
using records::LeftOutReason;
using records::RulesApplied;
using records::RulesFailed;
using records::RulesPending;
using records::RulesStatus;
using records::StatusSnapshot;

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
  bool publish_network_snapshot(const network::NetworkSnapshot& snapshot,
                                const network::ResolvedMirror& mirror);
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
