// The records of the status and activity pipes and their JSON text. Each document is one
// line of compact JSON: keys in field order, every key written (absent values as null), no
// whitespace, so a reader can split the stream at line feeds. The app only reads what these
// writers produce, so the bytes here are the whole contract between the two programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/network/mirror.hpp"
#include "common/network/snapshot.hpp"
#include "common/time.hpp"

namespace pivane::records {

struct DriverStatus {
  bool installed = false;
  bool running = false;
  bool operator==(const DriverStatus&) const = default;
};

struct RulesPending {
  bool operator==(const RulesPending&) const = default;
};
struct RulesApplied {
  FileTime at_100ns = 0;
  bool operator==(const RulesApplied&) const = default;
};
struct RulesFailed {
  FileTime at_100ns = 0;
  std::string message;
  bool operator==(const RulesFailed&) const = default;
};
using RulesStatus = std::variant<RulesPending, RulesApplied, RulesFailed>;

struct EnforcementStarting {
  bool operator==(const EnforcementStarting&) const = default;
};
struct EnforcementUp {
  bool operator==(const EnforcementUp&) const = default;
};
struct EnforcementFailed {
  std::string message;
  bool operator==(const EnforcementFailed&) const = default;
};
using EnforcementPhase = std::variant<EnforcementStarting, EnforcementUp, EnforcementFailed>;

// In this order.
enum class LeftOutReason {
  ProgramMissing,
  ServiceMissing,
  ServiceProgramMissing,
  ServiceIndistinguishable
};

struct LeftOutGroup {
  std::uint32_t group_id = 0;
  LeftOutReason reason = LeftOutReason::ProgramMissing;
  bool operator==(const LeftOutGroup&) const = default;
};

struct StatusSnapshot {
  DriverStatus driver;
  RulesStatus rules = RulesPending{};
  std::optional<EnforcementPhase> enforcement = EnforcementPhase{EnforcementStarting{}};
  std::optional<network::NetworkSnapshot> network;
  std::optional<network::ResolvedMirror> mirror;
  std::vector<LeftOutGroup> left_out;
  bool operator==(const StatusSnapshot&) const = default;
};

// What steering did with a flow. The driver reports Redirect to Incoming; Reset is made only
// by the service's own connection teardown.
enum class Decision : std::uint8_t {
  Redirect,
  Block,
  ExplicitBind,
  PktInfo,
  SystemRouted,
  OnTarget,
  AppSource,
  Incoming,
  Reset,
};

// Numbered as the driver numbers them; 0 is no warning where one is held inline.
enum class WarningKind : std::uint16_t {
  RedirectHeaderConstructFailed = 1,
  RedirectInjectFailed = 2,
};

struct RecordWarning {
  WarningKind kind = WarningKind::RedirectHeaderConstructFailed;
  std::int32_t status = 0;  // the driver's status code
  bool operator==(const RecordWarning&) const = default;
};

// What the flows of one record have in common; equal in all eight fields (texts byte for
// byte) is the same record.
struct RecordKey {
  std::uint32_t rule_id = 0;
  std::string process;  // image path with a drive letter
  std::optional<std::string> service;
  std::string protocol;
  std::optional<std::string> remote_ip;
  std::uint16_t remote_port = 0;
  Decision decision = Decision::Redirect;
  std::optional<std::string> via;  // the source address the flow went out with
  bool operator==(const RecordKey&) const = default;
};

// The aggregate of every sighting of one key.
struct ActivityRecord {
  RecordKey key;
  std::optional<std::string> local_interface_guid;
  bool sender_stated_source = false;
  std::uint16_t local_port = 0;  // 0 = none
  std::optional<RecordWarning> warning;
  FileTime first_seen = 0;
  FileTime last_seen = 0;
  std::uint32_t count = 0;  // saturates
  bool operator==(const ActivityRecord&) const = default;
};

// One sighting. The middle fields come in another order than the record's, on the wire too.
struct ActivityEntry {
  RecordKey key;
  std::uint16_t local_port = 0;
  std::optional<std::string> local_interface_guid;
  bool sender_stated_source = false;
  std::optional<RecordWarning> warning;
  FileTime at = 0;
  bool operator==(const ActivityEntry&) const = default;
};

// Records newest `last_seen` first, entries newest `at` first; the writer keeps the order.
struct ActivitySnapshot {
  std::vector<ActivityRecord> records;
  std::vector<ActivityEntry> entries;
  bool operator==(const ActivitySnapshot&) const = default;
};

std::string_view decision_name(Decision decision);            // "redirect", "block", ...
std::string_view warning_kind_name(WarningKind kind);         // "redirect_inject_failed", ...
std::string_view left_out_reason_name(LeftOutReason reason);  // "ProgramMissing", ...

// The writers append to the caller's buffer. They cannot fail: every nested record, the
// network snapshot included, has a text for every value it can hold.
void append_status_snapshot(std::string& out, const StatusSnapshot& snapshot);
void append_activity_snapshot(std::string& out, const ActivitySnapshot& snapshot);
void append_record_key(std::string& out, const RecordKey& key);
void append_record_warning(std::string& out, const std::optional<RecordWarning>& warning);
void append_activity_record(std::string& out, const ActivityRecord& record);
void append_activity_entry(std::string& out, const ActivityEntry& entry);

// A whole document without its line feed, which the pipe writer adds.
std::string status_snapshot_json(const StatusSnapshot& snapshot);
std::string activity_snapshot_json(const ActivitySnapshot& snapshot);

}  // namespace pivane::records
