// The activity table: one display row per activity record (collapsed) and per single
// sighting (raw), with the rule, the app or service, the interface it left by and what the
// system did with it. The page only filters, sorts and draws them.
#pragma once

#include "app/core/app.hpp"
#include "app/core/view_records.hpp"

namespace pivane::core {

// Takes the rules lock, then the KnownNetwork lock, only to copy what the rows read, then
// the listed services' lock briefly. A row's key holds every field of its record key (an
// entry's also its time, its local port and its occurrence among entries alike in those), so
// no two rows share one and a row keeps its key while older entries leave.
ActivityPageView build_activity_view(const AppController& app);

// What the activity rows read, copied from the shared state (UI thread): the rules, network
// and registry under the rules lock, then the KnownNetwork lock, the listed services under
// theirs, the snapshot in view. A worker may write the rows from it.
struct ActivityInputs {
  rules::RulesConfig stored;
  std::optional<network::NetworkSnapshot> network;
  std::optional<network::ResolvedMirror> mirror;
  InterfaceRegistry registry;
  std::vector<windows_services::ServiceEntry> services;
  FileTime now = 0;
  bool windows_24h2_or_later = false;
  SharedActivity activity;
};
ActivityInputs gather_activity_inputs(const AppController& app);

// The same as append_activity_page_view(out, build_activity_view(app)), byte for byte, with
// each row written as it is made: at 200,000 entries the rows held whole take hundreds of MB.
// Any thread: the facts' caches take their own locks.
void append_activity_page(std::string& out, const ActivityInputs& inputs,
                          const RuleTargetFacts& facts);
void append_activity_page(std::string& out, const AppController& app);

// "just now", "{}s ago", "{}m ago", "{}h ago" for an age in 100-ns ticks.
std::string relative_age_text(FileTime now, FileTime at);

}  // namespace pivane::core
