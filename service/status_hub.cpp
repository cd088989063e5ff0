/*
 * Replaces parts of one shared status snapshot and wakes subscribers only when a part really
 * changes. Comparison and replacement happen together inside send_if_modified, whose callback
 * returns whether it changed the snapshot.
 */
#include "service/status_hub.hpp"

namespace pivane::service {

// The member pointer selects the field, and its type must match the value's type exactly for the
// template to deduce Part.
template <class Part>
bool StatusHub::publish_part(Part StatusSnapshot::*part, const Part& value) {
  return value_.send_if_modified([&](StatusSnapshot& s) {
    if (s.*part == value) return false;
    s.*part = value;
    return true;
  });
}

bool StatusHub::publish_driver_status(const DriverStatus& status) {
  return publish_part(&StatusSnapshot::driver, status);
}

// Applied at 10:00 and applied again unchanged at 10:05, the status keeps 10:00. After a failure
// or while pending, even an unchanged apply stores the new time.
bool StatusHub::publish_rules_applied(bool changed, FileTime now) {
  return value_.send_if_modified([&](StatusSnapshot& s) {
    if (std::holds_alternative<RulesApplied>(s.rules) && !changed) return false;
    s.rules = RulesApplied{now};
    return true;
  });
}

bool StatusHub::publish_rules_status(const RulesStatus& status) {
  // Every failure carries its own time, so two alike failures at two times both count.
  return publish_part(&StatusSnapshot::rules, status);
}

// The field is an optional, so the phase is wrapped to give publish_part the same type on both
// sides.
bool StatusHub::publish_enforcement_phase(const EnforcementPhase& phase) {
  return publish_part(&StatusSnapshot::enforcement, std::optional<EnforcementPhase>(phase));
}

bool StatusHub::publish_network_snapshot(const network::NetworkSnapshot& snapshot,
                                         const network::ResolvedMirror& mirror) {
  return value_.send_if_modified([&](StatusSnapshot& s) {
    // Until both fields are set nothing can count as equal, so the first publication always goes
    // through.
    if (s.network && s.mirror && *s.network == snapshot && *s.mirror == mirror) return false;
    s.network = snapshot;
    s.mirror = mirror;
    return true;
  });
}

// Lists are compared in order, so the same groups in another order count as a change.
bool StatusHub::publish_left_out_groups(const std::vector<LeftOutGroup>& groups) {
  return publish_part(&StatusSnapshot::left_out, groups);
}

}  // namespace pivane::service
