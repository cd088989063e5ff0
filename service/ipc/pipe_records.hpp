// The service's side of the activity pipe's records: each record's text made once and
// shared by every view that shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// The activity hub holds its view shared and never changed once published, so that taking it
// is a pointer copy however large the view.
using SharedActivityView = std::shared_ptr<const ActivityView>;

// Whether two published views show the same, as their contents compare; no view is none.
bool same_view(const SharedActivityView& a, const SharedActivityView& b);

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

// How an activity line is cut into batches for gathered writes.
struct LineBatching {
  // The most bytes one batch copies.
  std::size_t staging = 256 * 1024;
  // Texts shorter than this are copied; a longer one is a buffer of its own. One buffer more in
  // a gathered write costs the system about what a copy of several hundred bytes does.
  std::size_t copy_below = 1024;
  // The most buffers in one batch: as many as one vectored send takes on the sim's system.
  std::size_t max_buffers = 1024;
};

// The line of a view (append_activity_view's document, then the line feed) one batch of
// buffers at a time, never assembled whole: the framing, the separators and the runs of short
// texts are copied into the batch's staging area, and each longer text is a buffer pointing into
// the view. Batches take turns between two staging areas, so that one can be made while the one
// before is still being written. The view must outlive the batches.
class ActivityLineBatches {
 public:
  explicit ActivityLineBatches(const ActivityView& view, LineBatching batching = {});
  // The next batch, empty once the line is done. Each buffer holds a byte at least; they stay
  // valid until the second call after this one, and the caller may trim them as it writes.
  std::span<std::span<const char>> next();

 private:
  enum class Step { Open, Records, Middle, Entries, Close, Done };
  const ActivityView& view_;
  LineBatching batching_;
  std::unique_ptr<char[]> staging_[2];
  std::vector<std::span<const char>> buffers_[2];
  int turn_ = 0;  // the staging area and buffers of the next batch
  Step step_ = Step::Open;
  // The next text of the list being written, and whether its separator went in an earlier
  // batch.
  std::size_t index_ = 0;
  bool separated_ = false;
};

}  // namespace pivane::service::ipc
