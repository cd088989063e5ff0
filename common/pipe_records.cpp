/*
 * Turns status and activity snapshots into compact JSON by appending to one caller-owned string.
 * The two functions at the end start a fresh string and hand it to the snapshot writers, which
 * call the smaller writers for nested values. Enumerations go through name tables, variants
 * through std::visit, and empty optionals become null. The writers keep no state between calls, so
 * the order of the append calls alone fixes the order of the bytes.
 */
#include "common/pipe_records.hpp"

#include <array>
#include <type_traits>
#include <variant>

#include "common/json.hpp"
#include "common/json_write.hpp"
#include "common/network/mirror.hpp"
#include "common/network/snapshot.hpp"

namespace pivane::records {
namespace {

// The array length is written out: a row too many does not compile, but a row too few leaves a
// default-filled one at the end. Change the length together with the rows when a Decision is
// added.
constexpr std::array<json::EnumName<Decision>, 9> kDecisions{{
    {Decision::Redirect, "redirect"},
    {Decision::Block, "block"},
    {Decision::ExplicitBind, "explicit_bind"},
    {Decision::PktInfo, "pkt_info"},
    {Decision::SystemRouted, "system_routed"},
    {Decision::OnTarget, "on_target"},
    {Decision::AppSource, "app_source"},
    {Decision::Incoming, "incoming"},
    {Decision::Reset, "reset"},
}};

constexpr std::array<json::EnumName<WarningKind>, 2> kWarningKinds{{
    {WarningKind::RedirectHeaderConstructFailed, "redirect_header_construct_failed"},
    {WarningKind::RedirectInjectFailed, "redirect_inject_failed"},
}};

// Spelled like the enumerators, unlike the snake case of the two tables above. These texts go out
// in the documents, so making the style uniform would change the output.
constexpr std::array<json::EnumName<LeftOutReason>, 4> kLeftOutReasons{{
    {LeftOutReason::ProgramMissing, "ProgramMissing"},
    {LeftOutReason::ServiceMissing, "ServiceMissing"},
    {LeftOutReason::ServiceProgramMissing, "ServiceProgramMissing"},
    {LeftOutReason::ServiceIndistinguishable, "ServiceIndistinguishable"},
}};

}  // namespace

std::string_view decision_name(Decision decision) { return json::name_of(kDecisions, decision); }
std::string_view warning_kind_name(WarningKind kind) { return json::name_of(kWarningKinds, kind); }
std::string_view left_out_reason_name(LeftOutReason reason) {
  return json::name_of(kLeftOutReasons, reason);
}

namespace {

using json::write::boolean;
using json::write::key;
using json::write::list;
using json::write::number;
using json::write::optional_text;
using json::write::text;

// An alternative without data is written as a bare string, one with data as an object whose single
// key names it: "Pending" as against {"Applied":{"at_100ns":5}}.
void append_rules_status(std::string& out, const RulesStatus& rules) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, RulesPending>) {
          out += "\"Pending\"";
        } else if constexpr (std::is_same_v<R, RulesApplied>) {
          out += "{\"Applied\":{\"at_100ns\":";
          number(out, r.at_100ns);
          out += "}}";
        } else {
          // Takes whatever is neither pending nor applied, today only RulesFailed. A further
          // alternative would also land here, and would be labelled Failed if it had the same two
          // fields.
          out += "{\"Failed\":{\"at_100ns\":";
          number(out, r.at_100ns);
          key(out, "message");
          text(out, r.message);
          out += "}}";
        }
      },
      rules);
}

// No phase and a starting phase are different states: an empty optional gives null, while a
// default StatusSnapshot holds EnforcementStarting and gives "Starting".
void append_enforcement(std::string& out, const std::optional<EnforcementPhase>& phase) {
  if (!phase) {
    out += "null";
    return;
  }
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, EnforcementStarting>) {
          out += "\"Starting\"";
        } else if constexpr (std::is_same_v<P, EnforcementUp>) {
          out += "\"Up\"";
        } else {
          out += "{\"Failed\":{\"message\":";
          text(out, p.message);
          out += "}}";
        }
      },
      *phase);
}

void append_left_out_group(std::string& out, const LeftOutGroup& g) {
  out += '{';
  // The true marks the first key of an object, which takes no comma before it. If another field is
  // moved to the front, the flag has to move with it.
  key(out, "group_id", true);
  number(out, g.group_id);
  key(out, "reason");
  text(out, left_out_reason_name(g.reason));
  out += '}';
}

}  // namespace

// A field added to ActivityRecord does not appear in the output until it gets a key and a value
// here. A local_port of 0 is written as the number 0, not as null.
void append_activity_record(std::string& out, const ActivityRecord& r) {
  out += '{';
  key(out, "key", true);
  append_record_key(out, r.key);
  key(out, "local_interface_guid");
  optional_text(out, r.local_interface_guid);
  key(out, "sender_stated_source");
  boolean(out, r.sender_stated_source);
  key(out, "local_port");
  number(out, r.local_port);
  key(out, "warning");
  append_record_warning(out, r.warning);
  key(out, "first_seen");
  number(out, r.first_seen);
  key(out, "last_seen");
  number(out, r.last_seen);
  key(out, "count");
  number(out, r.count);
  out += '}';
}

void append_activity_entry(std::string& out, const ActivityEntry& e) {
  out += '{';
  key(out, "key", true);
  append_record_key(out, e.key);
  key(out, "local_port");
  number(out, e.local_port);
  key(out, "local_interface_guid");
  optional_text(out, e.local_interface_guid);
  key(out, "sender_stated_source");
  boolean(out, e.sender_stated_source);
  key(out, "warning");
  append_record_warning(out, e.warning);
  key(out, "at");
  number(out, e.at);
  out += '}';
}

namespace {

// Documents start at this size and grow as needed.
constexpr std::size_t kInitialBuffer = 128;

}  // namespace

// Writes all eight fields that RecordKey's equality compares, so a reader can match an entry to
// its record by this object alone.
void append_record_key(std::string& out, const RecordKey& k) {
  out += '{';
  key(out, "rule_id", true);
  number(out, k.rule_id);
  key(out, "process");
  text(out, k.process);
  key(out, "service");
  optional_text(out, k.service);
  key(out, "protocol");
  text(out, k.protocol);
  key(out, "remote_ip");
  optional_text(out, k.remote_ip);
  key(out, "remote_port");
  number(out, k.remote_port);
  key(out, "decision");
  text(out, decision_name(k.decision));
  key(out, "via");
  optional_text(out, k.via);
  out += '}';
}

void append_record_warning(std::string& out, const std::optional<RecordWarning>& w) {
  if (!w) {
    out += "null";
    return;
  }
  out += '{';
  key(out, "kind", true);
  text(out, warning_kind_name(w->kind));
  key(out, "status");
  // The field is a signed 32-bit number, so a status of 0xC0000001 is held as -1073741823.
  number(out, w->status);
  out += '}';
}

void append_status_snapshot(std::string& out, const StatusSnapshot& s) {
  // This literal opens two objects. The brace after "running" closes only the driver, and the
  // outer object stays open until the last line.
  out += "{\"driver\":{\"installed\":";
  boolean(out, s.driver.installed);
  key(out, "running");
  boolean(out, s.driver.running);
  out += '}';
  key(out, "rules");
  append_rules_status(out, s.rules);
  key(out, "enforcement");
  append_enforcement(out, s.enforcement);
  key(out, "network");
  // The nested text is spliced in as it stands, without quoting or escaping, so it has to be one
  // complete JSON value.
  out += s.network ? network::network_snapshot_json(*s.network) : "null";
  key(out, "mirror");
  out += s.mirror ? network::resolved_mirror_json(*s.mirror) : "null";
  key(out, "left_out");
  list(out, s.left_out, append_left_out_group);
  out += '}';
}

void append_activity_snapshot(std::string& out, const ActivitySnapshot& s) {
  out += '{';
  key(out, "records", true);
  list(out, s.records, append_activity_record);
  key(out, "entries");
  list(out, s.entries, append_activity_entry);
  out += '}';
}

std::string status_snapshot_json(const StatusSnapshot& snapshot) {
  std::string out;
  out.reserve(kInitialBuffer);
  append_status_snapshot(out, snapshot);
  return out;
}

std::string activity_snapshot_json(const ActivitySnapshot& snapshot) {
  std::string out;
  out.reserve(kInitialBuffer);
  append_activity_snapshot(out, snapshot);
  return out;
}

}  // namespace pivane::records
