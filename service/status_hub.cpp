#include "service/status_hub.hpp"

namespace pivane::service {

bool StatusHub::publish_driver_status(const DriverStatus& status) {
  return value_.send_if_modified([&](StatusSnapshot& s) {
    if (s.driver == status) return false;
    s.driver = status;
    return true;
  });
}

bool StatusHub::publish_rules_applied(bool changed, FileTime now) {
  return value_.send_if_modified([&](StatusSnapshot& s) {
    if (std::holds_alternative<RulesApplied>(s.rules) && !changed) return false;
    s.rules = RulesApplied{now};
    return true;
  });
}

bool StatusHub::publish_rules_status(const RulesStatus& status) {
  // Every failure carries its own time, so two alike failures at two times both count.
  return value_.send_if_modified([&](StatusSnapshot& s) {
    if (s.rules == status) return false;
    s.rules = status;
    return true;
  });
}

bool StatusHub::publish_enforcement_phase(const EnforcementPhase& phase) {
  return value_.send_if_modified([&](StatusSnapshot& s) {
    if (s.enforcement && *s.enforcement == phase) return false;
    s.enforcement = phase;
    return true;
  });
}

bool StatusHub::publish_network_snapshot(const network::NetworkSnapshot& snapshot,
                                         const network::ResolvedMirror& mirror) {
  return value_.send_if_modified([&](StatusSnapshot& s) {
    if (s.network && s.mirror && *s.network == snapshot && *s.mirror == mirror) return false;
    s.network = snapshot;
    s.mirror = mirror;
    return true;
  });
}

bool StatusHub::publish_left_out_groups(const std::vector<LeftOutGroup>& groups) {
  return value_.send_if_modified([&](StatusSnapshot& s) {
    if (s.left_out == groups) return false;
    s.left_out = groups;
    return true;
  });
}

}  // namespace pivane::service
