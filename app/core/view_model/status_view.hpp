// The banner over the main view while the rules are not enforced as configured.
#pragma once

#include "app/core/service_monitor.hpp"
#include "app/core/view_records.hpp"

namespace pivane::core {

// Pure: no alert while the state is unknown, being checked, starting or healthy.
StatusView build_status_view(const ServiceLinkState& state);

}  // namespace pivane::core
