// A link state in one short text, as the tests and probes print and compare it.
#pragma once

#include <string>
#include <variant>

#include "app/core/service_monitor.hpp"

namespace pivane::core::testing {

inline std::string describe_link_state(const ServiceLinkState& s) {
  if (std::holds_alternative<LinkUnknown>(s)) return "Unknown";
  if (std::holds_alternative<LinkChecking>(s)) return "Checking";
  if (std::holds_alternative<LinkConnected>(s)) return "Connected";
  constexpr const char* kNames[] = {"NotInstalled", "Stopped",  "Running",
                                    "Starting",     "Stopping", "Other"};
  return std::string("Disconnected ") +
         kNames[static_cast<int>(std::get<LinkDisconnected>(s).run_state)];
}

}  // namespace pivane::core::testing
