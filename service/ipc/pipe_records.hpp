// The service's side of the activity pipe's records: each record's text made once and
// shared by every view that shows it.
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

using records::ActivityEntry;
using records::ActivityRecord;
using records::ActivitySnapshot;
using records::Decision;
using records::decision_name;
using records::left_out_reason_name;
using records::RecordKey;
using records::RecordWarning;
using records::warning_kind_name;
using records::WarningKind;

// The activity hub's value: each record's and entry's JSON text, in snapshot order. A text is
// made once, when its record last changed, and shared by every view that shows it, so a new
// view costs what changed, not the size of the store. Two views are equal when their texts
// are, which is when every field of every element is.
struct ActivityView {
  std::vector<std::shared_ptr<const std::string>> records;
  std::vector<std::shared_ptr<const std::string>> entries;
  bool operator==(const ActivityView& other) const;
};

}  // namespace pivane::service

namespace pivane::service::ipc {

using records::activity_snapshot_json;
using records::append_activity_entry;
using records::append_activity_record;
using records::append_activity_snapshot;
using records::append_record_key;
using records::append_record_warning;
using records::append_status_snapshot;
using records::status_snapshot_json;

// The same document as append_activity_snapshot gives for the records the view shows.
void append_activity_view(std::string& out, const ActivityView& view);
// The view of a snapshot, each element serialised afresh.
ActivityView view_of(const ActivitySnapshot& snapshot);

}  // namespace pivane::service::ipc
