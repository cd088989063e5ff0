// What the driver reported about recent connections, held in memory for the activity pipe:
// the latest individual sightings (entries) and one aggregate per key under each rule id
// (records). Each element keeps its JSON text once made, so a snapshot costs what changed
// since the last one, not the size of the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/network/snapshot.hpp"
#include "common/rules/model.hpp"
#include "common/time.hpp"
#include "service/activity/key.hpp"
#include "service/ipc/pipe_records.hpp"
#include "service/tcp_table.hpp"

namespace pivane::service::activity {

inline constexpr std::size_t kMaxRecordsPerRule = 200;
inline constexpr std::uint64_t kDefaultMaxEntries = 5000;
inline constexpr std::uint64_t kDefaultRetentionSecs = 600;
inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;

// A text shared by every element that holds it; null is no text.
using SharedText = std::shared_ptr<const std::string>;
using MonotonicTime = std::chrono::steady_clock::time_point;

// A TCP flow that waits for its local address, with the values it will be recorded with.
struct PendingFlow {
  ActivityKey key;  // via none
  SharedText local_interface_guid;
  bool sender_stated_source = false;
  FileTime at = 0;
  std::uint16_t local_port = 0;
  tcp_table::IpAddress remote_address;
  std::uint8_t tries = 0;
  std::uint64_t parked = 0;  // rises with every flow parked, so a pass knows which it saw
};

struct RecentConnect {
  tcp_table::IpAddress local_address;
  MonotonicTime arrived;
};

// The correlation state of TCP flows without a local address; under the store lock, so one
// lock covers it and the records it completes.
struct TcpCorrelation {
  std::vector<PendingFlow> pending;
  std::map<tcp_table::EndpointKey, RecentConnect> recent;
  std::uint64_t parked = 0;
};

// The store value. Every operation expects the caller to hold the store lock.
class ActivityStore {
 public:
  void set_activity_limits(std::uint64_t retention_secs, std::uint64_t max_entries);
  // True when anything was removed.
  bool prune_expired(FileTime now);
  void record_activity(ActivityKey key, SharedText local_interface_guid, bool sender_stated_source,
                       std::uint16_t local_port, FileTime at);
  void record_activity(const RecordKey& key, SharedText local_interface_guid,
                       bool sender_stated_source, std::uint16_t local_port, FileTime at);
  void record_activity(const RecordKey& key, const std::optional<std::string>& local_interface_guid,
                       bool sender_stated_source, std::uint16_t local_port, FileTime at);
  // True when a "redirect" sighting became a "block" one.
  bool attach_activity_warning(std::uint32_t rule_id, const KeyProtocol& protocol,
                               const KeyAddress& remote_ip, std::uint16_t remote_port,
                               std::int32_t status, WarningKind kind);
  bool attach_activity_warning(std::uint32_t rule_id, std::string_view protocol,
                               const std::optional<std::string>& remote_ip,
                               std::uint16_t remote_port, std::int32_t status, WarningKind kind);
  ActivitySnapshot snapshot_activity() const;

  // The rule ids whose flows are recorded; none (absent or empty) records no flow. Replacing
  // the set forgets the activity of every rule id it lacks; true when that removed anything.
  bool replace_rule_ids(std::optional<std::vector<std::uint32_t>> ids);
  bool knows_rule(std::uint32_t rule_id) const;

  std::uint64_t max_entries() const { return max_entries_; }
  std::uint64_t retention_ticks() const { return retention_ticks_; }
  std::size_t entry_count() const { return entries_.size(); }
  std::size_t record_count() const;

  TcpCorrelation& correlation() { return correlation_; }

  // A snapshot in three steps, so that the store lock covers only the copying: draft_view
  // under the lock, write_texts without it, keep_texts under it again.
  struct Draft;
  void draft_view(Draft& into) const;
  void keep_texts(const Draft& draft);

  bool changed = false;

 private:
  // One key shared by a record and its entries.
  using KeyRef = std::shared_ptr<const ActivityKey>;
  static constexpr std::uint32_t kNoSlot = 0xFFFF'FFFF;

  struct StoredRecord {
    std::uint64_t id = 0;     // rises with creation; 0 in a free slot
    std::uint64_t stamp = 0;  // new at every change; a text made for an older stamp is stale
    std::size_t hash = 0;     // of the key, so a lookup compares keys only on a likely match
    KeyRef key;
    SharedText guid;
    FileTime first_seen = 0;
    FileTime last_seen = 0;
    std::uint32_t count = 0;
    std::uint16_t local_port = 0;
    bool sender_stated_source = false;
    std::optional<RecordWarning> warning;
    SharedText text;
    // Neighbours in the rule's order by (last_seen, id); a free slot links the next free one
    // as its newer.
    std::uint32_t older = kNoSlot;
    std::uint32_t newer = kNoSlot;
  };

  // The records of one rule. Each keeps its slot while it lives; a list through the slots
  // runs by (last_seen, id), so its oldest end is the record to evict, and an open-addressed
  // table of slots finds a record by its key.
  class RuleRecords {
   public:
    std::uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    StoredRecord& operator[](std::uint32_t slot) { return slots_[slot]; }
    const StoredRecord& operator[](std::uint32_t slot) const { return slots_[slot]; }
    std::uint32_t slot_count() const { return static_cast<std::uint32_t>(slots_.size()); }
    std::uint32_t oldest() const { return oldest_; }
    std::uint32_t newest() const { return newest_; }

    std::uint32_t find(const ActivityKey& key, std::size_t hash) const;
    // Puts the record at its place in the order; its id must be above every other's.
    std::uint32_t add(StoredRecord record);
    void remove(std::uint32_t slot);
    // Moves the record to its place after its last_seen rose.
    void reorder(std::uint32_t slot);

   private:
    void link(std::uint32_t slot);
    void unlink(std::uint32_t slot);
    void index(std::uint32_t slot);
    void unindex(std::uint32_t slot);
    void grow_index();

    // A cell holds bits of its record's hash, so a probe reads the record only on a likely
    // match and a move needs no record at all.
    struct Cell {
      std::uint32_t slot = 0;  // + 1; 0 is empty
      std::uint32_t bits = 0;
    };

    std::vector<StoredRecord> slots_;
    std::vector<Cell> cells_;  // a power of two in size
    std::uint32_t size_ = 0;
    std::uint32_t oldest_ = kNoSlot;
    std::uint32_t newest_ = kNoSlot;
    std::uint32_t free_ = kNoSlot;
  };

  struct StoredEntry {
    std::uint64_t id = 0;  // rises with arrival, so the queue is sorted by it
    std::uint64_t stamp = 0;
    KeyRef key;
    SharedText guid;
    FileTime at = 0;
    std::uint16_t local_port = 0;
    bool sender_stated_source = false;
    std::optional<RecordWarning> warning;
    SharedText text;
  };

 public:
  // Each element of a snapshot as the time that orders it and its text; an element whose
  // text is stale also has its values copied, to be serialised without the lock.
  struct DraftItem {
    FileTime time = 0;
    SharedText text;
  };
  // A record also by what orders it among equal times.
  struct DraftRecord {
    FileTime time = 0;
    std::uint32_t rule = 0;
    std::uint64_t id = 0;
    SharedText text;
  };
  struct StaleRecord {
    std::size_t slot = 0;
    std::uint32_t place = 0;  // the record's slot in its rule
    StoredRecord values;
  };
  struct StaleEntry {
    std::size_t slot = 0;
    StoredEntry values;
  };
  struct Draft {
    std::vector<DraftRecord> records;  // rule by rule; view_of_draft sorts them
    std::vector<DraftItem> entries;    // newest arrival first
    std::vector<StaleRecord> stale_records;
    std::vector<StaleEntry> stale_entries;
  };
  static void write_texts(Draft& draft);
  // The texts in snapshot order: newest last_seen first, newest at first.
  static ActivityView view_of_draft(Draft& draft);

 private:
  static void fill_record(ActivityRecord& out, const StoredRecord& r);
  static void fill_entry(ActivityEntry& out, const StoredEntry& e);
  void trim_entries();
  void touch(StoredRecord& r) { r.stamp = ++stamps_, r.text.reset(); }
  void touch(StoredEntry& e) { e.stamp = ++stamps_, e.text.reset(); }
  // A record of one sighting at `at`, with new id and stamp.
  StoredRecord first_sighting(KeyRef key, std::size_t hash, FileTime at, std::uint16_t local_port);
  void append_record(RuleRecords& list, StoredRecord record);

  std::deque<StoredEntry> entries_;
  std::map<std::uint32_t, RuleRecords> records_;
  std::uint64_t max_entries_ = kDefaultMaxEntries;
  std::uint64_t retention_ticks_ = kDefaultRetentionSecs * kTicksPerSecond;
  std::optional<std::vector<std::uint32_t>> rule_ids_;  // sorted
  TcpCorrelation correlation_;
  std::uint64_t stamps_ = 0;
  std::uint64_t next_id_ = 0;
};

// The clocks the activity reads: the wall clock of its time stamps and the monotonic clock
// that ages the connect events.
struct ActivityClocks {
  std::function<FileTime()> wall = [] { return to_file_time(std::chrono::system_clock::now()); };
  std::function<MonotonicTime()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// The service's activity: the store (with the known rule ids, so a flow's rule check and its
// recording are one step) behind its mutex, and the interface table behind its reader-writer
// lock; the two are never nested. A store holder that fails halfway leaves the store broken:
// every later operation on it does nothing, and capture stops.
class Activity {
 public:
  explicit Activity(ActivityClocks clocks = {}) : clocks_(std::move(clocks)) {}
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  void apply_activity_limits(std::uint64_t retention_secs, std::uint64_t max_entries);
  bool prune_activity();
  // Nothing when the store did not change since the last one.
  std::optional<ActivityView> take_activity_snapshot();
  void record_connection_reset(std::uint32_t rule_id, const std::string& process,
                               const tcp_table::IpAddress& remote_ip, std::uint16_t remote_port);
  // No groups: the rules were withdrawn, and no flow is recorded until the next apply.
  void update_activity_rule_groups(const std::optional<std::vector<rules::RuleGroup>>& groups);
  void publish_interfaces_to_activity(const network::NetworkSnapshot& snapshot);

  // The interface's GUID text, or none.
  SharedText interface_guid(std::uint64_t luid) const;

  // Runs f(store) under the store lock, unless the store is broken; an exception out of f
  // breaks it. False when f did not run to its end.
  template <class F>
  bool with_store(F&& f) {
    std::lock_guard lock(store_mutex_);
    if (store_broken_) return false;
    try {
      std::forward<F>(f)(store_);
      return true;
    } catch (...) {
      store_broken_ = true;
      return false;
    }
  }

  const ActivityClocks& clocks() const { return clocks_; }

 private:
  ActivityClocks clocks_;
  std::mutex snapshot_mutex_;  // taken before the store lock, never inside it
  ActivityStore::Draft draft_;
  std::mutex store_mutex_;
  ActivityStore store_;
  bool store_broken_ = false;
  mutable std::shared_mutex interfaces_mutex_;
  std::map<std::uint64_t, SharedText> interface_index_;
};

}  // namespace pivane::service::activity
