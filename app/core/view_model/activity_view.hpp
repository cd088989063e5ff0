// The activity table: one display row per activity record (collapsed) and per single
// sighting (raw), with the rule, the app or service, the interface it left by and what the
// system did with it. The page only filters, sorts and draws them.
#pragma once

#include "app/core/app.hpp"
#include "app/core/view_records.hpp"

namespace pivane::core {

// Takes the rules lock, then the KnownNetwork lock, for the whole build, and the listed
// services' lock briefly inside both. A row's key holds every field of its record key (an
// entry's also its time, its local port and its occurrence among entries alike in those), so
// no two rows share one and a row keeps its key while older entries leave.
ActivityPageView build_activity_view(const AppController& app);

// "just now", "{}s ago", "{}m ago", "{}h ago" for an age in 100-ns ticks.
std::string relative_age_text(FileTime now, FileTime at);

}  // namespace pivane::core
