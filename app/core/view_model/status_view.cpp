#include "app/core/view_model/status_view.hpp"

#include <string>
#include <variant>
#include <vector>

#include "common/overloaded.hpp"

namespace pivane::core {

namespace {

std::string_view disconnected_heading(ServiceRunState run_state) {
  switch (run_state) {
    case ServiceRunState::NotInstalled:
      return "Service not installed";
    case ServiceRunState::Running:
      // It runs, but its status pipe cannot be opened.
      return "Service unreachable";
    default:
      return "Service stopped";
  }
}

// None while the snapshot shows nothing to warn of.
std::optional<std::string_view> connected_heading(const records::StatusSnapshot& s) {
  if (s.enforcement) {
    if (std::holds_alternative<records::EnforcementStarting>(*s.enforcement)) return std::nullopt;
    if (std::holds_alternative<records::EnforcementFailed>(*s.enforcement))
      return "Driver didn't start";
  }
  const bool rules_failed = std::holds_alternative<records::RulesFailed>(s.rules);
  if (s.driver.running && !rules_failed) return std::nullopt;
  if (!s.driver.installed) return "Driver not installed";
  if (!s.driver.running) return "Driver stopped";
  return "Rules failed";
}

// Each check is shown only once the one before it holds, so the last one shown is the first
// that fails (all four when the driver runs).
std::vector<StatusCheck> connected_checks(const records::StatusSnapshot& s) {
  std::vector<StatusCheck> checks{{"Service connected", true},
                                  {"Driver installed", s.driver.installed}};
  if (!s.driver.installed) return checks;
  checks.push_back({"Driver running", s.driver.running});
  if (!s.driver.running) return checks;
  checks.push_back({"Rules applied", std::holds_alternative<records::RulesApplied>(s.rules)});
  return checks;
}

}  // namespace

StatusView build_status_view(const ServiceLinkState& state) {
  std::optional<std::string_view> heading;
  std::vector<StatusCheck> checks;
  std::visit(Overloaded{
                 [](const LinkUnknown&) {},
                 [](const LinkChecking&) {},
                 [&](const LinkDisconnected& d) {
                   heading = disconnected_heading(d.run_state);
                   checks = {{"Service connected", false}};
                 },
                 [&](const LinkConnected& c) {
                   heading = connected_heading(*c.snapshot);
                   if (heading) checks = connected_checks(*c.snapshot);
                 },
             },
             state);
  if (!heading) return {};
  return {StatusAlert{std::string(*heading), service_problem_text(state).value_or(""),
                      std::move(checks)}};
}

}  // namespace pivane::core
