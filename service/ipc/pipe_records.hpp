// The records of the status and activity pipes and their JSON text. Each document is one
// line of compact JSON: keys in field order, every key written (absent values as null), no
// whitespace, so a reader can split the stream at line feeds. The app only reads what these
// writers produce, so the bytes here are the whole contract between the two programs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "service/status_hub.hpp"

namespace pivane::service {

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

// The activity hub's value: each record's and entry's JSON text, in snapshot order. A text is
// made once, when its record last changed, and shared by every view that shows it, so a new
// view costs what changed, not the size of the store. Two views are equal when their texts
// are, which is when every field of every element is.
struct ActivityView {
  std::vector<std::shared_ptr<const std::string>> records;
  std::vector<std::shared_ptr<const std::string>> entries;
  bool operator==(const ActivityView& other) const;
};

std::string_view decision_name(Decision decision);            // "redirect", "block", ...
std::string_view warning_kind_name(WarningKind kind);         // "redirect_inject_failed", ...
std::string_view left_out_reason_name(LeftOutReason reason);  // "ProgramMissing", ...

}  // namespace pivane::service

namespace pivane::service::ipc {

// The writers append to the caller's buffer. They cannot fail: every nested record, the
// network snapshot included, has a text for every value it can hold.
void append_status_snapshot(std::string& out, const StatusSnapshot& snapshot);
void append_activity_snapshot(std::string& out, const ActivitySnapshot& snapshot);
void append_record_key(std::string& out, const RecordKey& key);
void append_record_warning(std::string& out, const std::optional<RecordWarning>& warning);
void append_activity_record(std::string& out, const ActivityRecord& record);
void append_activity_entry(std::string& out, const ActivityEntry& entry);
// The same document as append_activity_snapshot gives for the records the view shows.
void append_activity_view(std::string& out, const ActivityView& view);
// The view of a snapshot, each element serialised afresh.
ActivityView view_of(const ActivitySnapshot& snapshot);

// A whole document without its line feed, which the pipe writer adds.
std::string status_snapshot_json(const StatusSnapshot& snapshot);
std::string activity_snapshot_json(const ActivitySnapshot& snapshot);

}  // namespace pivane::service::ipc
