// The always-on inspection filters that let the driver see every bind and endpoint
// closure, and the snapshot of already-bound UDP sockets it seeds its explicit-bind table
// from.
#pragma once

#include "common/error.hpp"
#include "platform/wmi.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/wanted_filter.hpp"

namespace pivane::service::wfp {

// The ExplicitBindSnapshot payload; never fails (an unreadable WMI gives the empty header).
Bytes snapshot_explicit_binds(platform::Wmi& wmi);
// Installs the four filters; does nothing when they are in place.
[[nodiscard]] Result<> enable_inspection(WfpEngine& engine, platform::Wmi& wmi);
// Removes them and the snapshot context; never fails.
void disable_inspection(WfpEngine& engine);

}  // namespace pivane::service::wfp
