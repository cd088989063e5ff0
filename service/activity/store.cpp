#include "service/activity/store.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "common/rules/address.hpp"

namespace pivane::service::activity {
namespace {

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t count_up(std::uint32_t count) { return count == kMaxCount ? count : count + 1; }

constexpr std::uint8_t kResetProtocolTcp = 6;

// Into the text already there, so that a scratch record keeps its capacity.
void fill_text(std::optional<std::string>& out, const SharedText& text) {
  if (!text)
    out.reset();
  else if (out)
    out->assign(*text);
  else
    out.emplace(*text);
}

// The snapshot's order of records: newest last_seen first, then by rule id, then by creation.
template <class T>
bool listed_before(const T& a, const T& b) {
  if (a.time != b.time) return a.time > b.time;
  if (a.rule != b.rule) return a.rule < b.rule;
  return a.id < b.id;
}

// Entries newest first. The snapshot and the view sort the same starting order (newest
// arrival first) stably, so they list equal times alike. Entries mostly arrive in time order.
template <class T, class Time>
void newest_first(std::vector<T>& items, Time time) {
  const auto newer = [&](const T& a, const T& b) { return time(a) > time(b); };
  if (!std::is_sorted(items.begin(), items.end(), newer))
    std::stable_sort(items.begin(), items.end(), newer);
}

// A text with no spare capacity: the store keeps hundreds of thousands of them.
SharedText shared_text(const std::string& scratch) {
  return std::make_shared<const std::string>(scratch);
}

}  // namespace

void ActivityStore::set_activity_limits(std::uint64_t retention_secs, std::uint64_t max_entries) {
  // 1. Saturating.
  retention_ticks_ = retention_secs > std::numeric_limits<std::uint64_t>::max() / kTicksPerSecond
                         ? std::numeric_limits<std::uint64_t>::max()
                         : retention_secs * kTicksPerSecond;
  // 2. Never 0.
  max_entries_ = max_entries == 0 ? 1 : max_entries;
  // 3. Records are not touched.
  trim_entries();
}

void ActivityStore::trim_entries() {
  while (entries_.size() > max_entries_) entries_.pop_front();
}

bool ActivityStore::prune_expired(FileTime now) {
  if (retention_ticks_ == 0) return false;
  const FileTime cutoff = now > retention_ticks_ ? now - retention_ticks_ : 0;
  const std::size_t records_before = record_count();
  for (auto it = records_.begin(); it != records_.end();) {
    RuleRecords& list = it->second;
    while (!list.empty() && list[list.oldest()].last_seen < cutoff) list.remove(list.oldest());
    it = list.empty() ? records_.erase(it) : std::next(it);
  }
  const std::size_t entries_before = entries_.size();
  std::erase_if(entries_, [&](const StoredEntry& e) { return e.at < cutoff; });
  return record_count() != records_before || entries_.size() != entries_before;
}

std::size_t ActivityStore::record_count() const {
  std::size_t n = 0;
  for (const auto& [rule, list] : records_) n += list.size();
  return n;
}

namespace {

// Later in a rule's order: by last_seen, then by creation.
template <class R>
bool later(const R& a, const R& b) {
  return a.last_seen != b.last_seen ? a.last_seen > b.last_seen : a.id > b.id;
}

// The low bits pick the cell, so they must depend on every bit of the key's hash.
std::uint32_t cell_bits(std::size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

}  // namespace

std::uint32_t ActivityStore::RuleRecords::find(const ActivityKey& key, std::size_t hash) const {
  if (cells_.empty()) return kNoSlot;
  const std::size_t mask = cells_.size() - 1;
  const std::uint32_t bits = cell_bits(hash);
  // The table is at most half full, so every run ends in an empty cell.
  for (std::size_t i = bits & mask;; i = (i + 1) & mask) {
    const Cell cell = cells_[i];
    if (cell.slot == 0) return kNoSlot;
    if (cell.bits != bits) continue;
    const StoredRecord& r = slots_[cell.slot - 1];
    if (r.hash == hash && *r.key == key) return cell.slot - 1;
  }
}

std::uint32_t ActivityStore::RuleRecords::add(StoredRecord record) {
  std::uint32_t slot = free_;
  if (slot != kNoSlot) {
    free_ = slots_[slot].newer;
    slots_[slot] = std::move(record);
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(std::move(record));
  }
  ++size_;
  link(slot);
  if (std::size_t{size_} * 2 > cells_.size())
    grow_index();
  else
    index(slot);
  return slot;
}

void ActivityStore::RuleRecords::remove(std::uint32_t slot) {
  unindex(slot);
  unlink(slot);
  slots_[slot] = StoredRecord{};
  slots_[slot].newer = free_;
  free_ = slot;
  --size_;
}

void ActivityStore::RuleRecords::reorder(std::uint32_t slot) {
  const StoredRecord& r = slots_[slot];
  if (r.newer == kNoSlot || later(slots_[r.newer], r)) return;
  unlink(slot);
  link(slot);
}

void ActivityStore::RuleRecords::link(std::uint32_t slot) {
  StoredRecord& r = slots_[slot];
  // From the newest end: a new or updated record nearly always goes there.
  std::uint32_t before = newest_;
  while (before != kNoSlot && later(slots_[before], r)) before = slots_[before].older;
  r.older = before;
  r.newer = before == kNoSlot ? oldest_ : slots_[before].newer;
  (r.older == kNoSlot ? oldest_ : slots_[r.older].newer) = slot;
  (r.newer == kNoSlot ? newest_ : slots_[r.newer].older) = slot;
}

void ActivityStore::RuleRecords::unlink(std::uint32_t slot) {
  const StoredRecord& r = slots_[slot];
  (r.older == kNoSlot ? oldest_ : slots_[r.older].newer) = r.newer;
  (r.newer == kNoSlot ? newest_ : slots_[r.newer].older) = r.older;
}

void ActivityStore::RuleRecords::index(std::uint32_t slot) {
  const std::size_t mask = cells_.size() - 1;
  const std::uint32_t bits = cell_bits(slots_[slot].hash);
  std::size_t i = bits & mask;
  while (cells_[i].slot != 0) i = (i + 1) & mask;
  cells_[i] = {slot + 1, bits};
}

void ActivityStore::RuleRecords::unindex(std::uint32_t slot) {
  const std::size_t mask = cells_.size() - 1;
  std::size_t gap = cell_bits(slots_[slot].hash) & mask;
  while (cells_[gap].slot != slot + 1) gap = (gap + 1) & mask;
  // Each later cell of the run moves back into the gap unless that would put it before its
  // home cell, so that no lookup meets an empty cell before its key.
  for (std::size_t j = (gap + 1) & mask; cells_[j].slot != 0; j = (j + 1) & mask) {
    const std::size_t home = cells_[j].bits & mask;
    if (((j - home) & mask) >= ((j - gap) & mask)) {
      cells_[gap] = cells_[j];
      gap = j;
    }
  }
  cells_[gap] = {};
}

void ActivityStore::RuleRecords::grow_index() {
  cells_.assign(std::max<std::size_t>(16, cells_.size() * 2), Cell{});
  for (std::uint32_t slot = oldest_; slot != kNoSlot; slot = slots_[slot].newer) index(slot);
}

ActivityStore::StoredRecord ActivityStore::first_sighting(KeyRef key, std::size_t hash, FileTime at,
                                                          std::uint16_t local_port) {
  return StoredRecord{.id = ++next_id_,
                      .stamp = ++stamps_,
                      .hash = hash,
                      .key = std::move(key),
                      .first_seen = at,
                      .last_seen = at,
                      .count = 1,
                      .local_port = local_port};
}

void ActivityStore::append_record(RuleRecords& list, StoredRecord record) {
  if (list.size() >= kMaxRecordsPerRule) {
    // The record seen least recently goes, the earliest of equals; it may be the new one,
    // whose id is above every other's.
    if (record.last_seen < list[list.oldest()].last_seen) return;
    list.remove(list.oldest());
  }
  list.add(std::move(record));
}

void ActivityStore::record_activity(const RecordKey& key,
                                    const std::optional<std::string>& local_interface_guid,
                                    bool sender_stated_source, std::uint16_t local_port,
                                    FileTime at) {
  record_activity(activity_key(key),
                  local_interface_guid ? std::make_shared<const std::string>(*local_interface_guid)
                                       : SharedText{},
                  sender_stated_source, local_port, at);
}

void ActivityStore::record_activity(const RecordKey& key, SharedText guid,
                                    bool sender_stated_source, std::uint16_t local_port,
                                    FileTime at) {
  record_activity(activity_key(key), std::move(guid), sender_stated_source, local_port, at);
}

void ActivityStore::record_activity(ActivityKey key, SharedText guid, bool sender_stated_source,
                                    std::uint16_t local_port, FileTime at) {
  const std::size_t hash = hash_of(key);
  RuleRecords& list = records_[key.rule_id];
  KeyRef shared_key;
  if (const std::uint32_t same = list.find(key, hash); same != kNoSlot) {
    StoredRecord& r = list[same];
    r.count = count_up(r.count);
    // A late sighting (a flow completed by correlation) never moves the times inwards.
    r.first_seen = std::min(r.first_seen, at);
    if (guid) r.guid = guid;
    if (local_port != 0) r.local_port = local_port;
    touch(r);
    shared_key = r.key;
    if (at > r.last_seen) {
      r.last_seen = at;
      list.reorder(same);
    }
  } else {
    shared_key = std::make_shared<const ActivityKey>(std::move(key));
    StoredRecord r = first_sighting(shared_key, hash, at, local_port);
    r.guid = guid;
    r.sender_stated_source = sender_stated_source;
    append_record(list, std::move(r));
  }
  entries_.push_back(StoredEntry{.id = ++next_id_,
                                 .stamp = ++stamps_,
                                 .key = std::move(shared_key),
                                 .guid = std::move(guid),
                                 .at = at,
                                 .local_port = local_port,
                                 .sender_stated_source = sender_stated_source});
  trim_entries();
}

bool ActivityStore::attach_activity_warning(std::uint32_t rule_id, std::string_view protocol,
                                            const std::optional<std::string>& remote_ip,
                                            std::uint16_t remote_port, std::int32_t status,
                                            WarningKind kind) {
  return attach_activity_warning(rule_id, key_protocol(protocol), key_address(remote_ip),
                                 remote_port, status, kind);
}

bool ActivityStore::attach_activity_warning(std::uint32_t rule_id, const KeyProtocol& protocol,
                                            const KeyAddress& remote_ip, std::uint16_t remote_port,
                                            std::int32_t status, WarningKind kind) {
  const auto candidate = [&](const ActivityKey& k) {
    return k.decision == Decision::Redirect && k.rule_id == rule_id &&
           k.remote_port == remote_port && k.remote_ip == remote_ip && k.protocol == protocol;
  };
  const RecordWarning warning{kind, status};
  const auto blocked = [](ActivityKey k) {
    k.decision = Decision::Block;
    k.via = {};
    return k;
  };

  // 1. The latest redirect record, the later created on a tie: the first from the newest end.
  bool found_record = false;
  KeyRef blocked_key;
  if (auto list_it = records_.find(rule_id); list_it != records_.end()) {
    RuleRecords& list = list_it->second;
    std::uint32_t m = list.newest();
    while (m != kNoSlot && !candidate(*list[m].key)) m = list[m].older;
    if (m != kNoSlot) {
      found_record = true;
      blocked_key = std::make_shared<const ActivityKey>(blocked(*list[m].key));
      const std::size_t blocked_hash = hash_of(*blocked_key);
      const FileTime m_last_seen = list[m].last_seen;
      const std::uint16_t m_local_port = list[m].local_port;
      if (list[m].count > 1) {
        --list[m].count;
        touch(list[m]);
      } else {
        list.remove(m);
      }
      if (const std::uint32_t same = list.find(*blocked_key, blocked_hash); same != kNoSlot) {
        StoredRecord& r = list[same];
        r.count = count_up(r.count);
        if (m_local_port != 0) r.local_port = m_local_port;
        r.warning = warning;
        touch(r);
        if (m_last_seen > r.last_seen) {
          r.last_seen = m_last_seen;
          list.reorder(same);
        }
      } else {
        StoredRecord r = first_sighting(blocked_key, blocked_hash, m_last_seen, m_local_port);
        r.warning = warning;
        append_record(list, std::move(r));
      }
    }
  }

  // 2. The latest redirect entry, the one nearer the back on a tie.
  auto e = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (candidate(*it->key) && (e == entries_.end() || it->at >= e->at)) e = it;
  if (e != entries_.end()) {
    ActivityKey k = blocked(*e->key);
    e->key = blocked_key && *blocked_key == k ? blocked_key
                                              : std::make_shared<const ActivityKey>(std::move(k));
    e->guid.reset();
    e->sender_stated_source = false;
    e->warning = warning;
    touch(*e);
  }
  return found_record || e != entries_.end();
}

void ActivityStore::fill_record(ActivityRecord& out, const StoredRecord& r) {
  fill_record_key(out.key, *r.key);
  fill_text(out.local_interface_guid, r.guid);
  out.sender_stated_source = r.sender_stated_source;
  out.local_port = r.local_port;
  out.warning = r.warning;
  out.first_seen = r.first_seen;
  out.last_seen = r.last_seen;
  out.count = r.count;
}

void ActivityStore::fill_entry(ActivityEntry& out, const StoredEntry& e) {
  fill_record_key(out.key, *e.key);
  out.local_port = e.local_port;
  fill_text(out.local_interface_guid, e.guid);
  out.sender_stated_source = e.sender_stated_source;
  out.warning = e.warning;
  out.at = e.at;
}

ActivitySnapshot ActivityStore::snapshot_activity() const {
  struct Listed {
    FileTime time;
    std::uint32_t rule;
    std::uint64_t id;
    const StoredRecord* record;
  };
  std::vector<Listed> listed;
  listed.reserve(record_count());
  for (const auto& [rule, list] : records_)
    for (std::uint32_t slot = list.newest(); slot != kNoSlot; slot = list[slot].older)
      listed.push_back({list[slot].last_seen, rule, list[slot].id, &list[slot]});
  std::sort(listed.begin(), listed.end(), listed_before<Listed>);
  ActivitySnapshot s;
  s.records.resize(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) fill_record(s.records[i], *listed[i].record);
  s.entries.resize(entries_.size());
  std::size_t i = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) fill_entry(s.entries[i++], *it);
  newest_first(s.entries, [](const ActivityEntry& e) { return e.at; });
  return s;
}

bool ActivityStore::replace_rule_ids(std::optional<std::vector<std::uint32_t>> ids) {
  if (ids) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  rule_ids_ = std::move(ids);
  // Without groups the store keeps what it has; it only stops taking flows.
  if (!rule_ids_) return false;
  const std::size_t rules_before = records_.size();
  const std::size_t entries_before = entries_.size();
  std::erase_if(records_, [&](const auto& item) { return !knows_rule(item.first); });
  std::erase_if(entries_, [&](const StoredEntry& e) { return !knows_rule(e.key->rule_id); });
  return records_.size() != rules_before || entries_.size() != entries_before;
}

bool ActivityStore::knows_rule(std::uint32_t rule_id) const {
  return rule_ids_ && std::binary_search(rule_ids_->begin(), rule_ids_->end(), rule_id);
}

namespace {

// Sharing a text writes its count, which sits just before the text in the same allocation;
// asking for it a few elements ahead keeps the copy under the lock from waiting on memory.
constexpr std::size_t kPrefetchAhead = 8;

void prefetch(const SharedText& text) {
  if (text) __builtin_prefetch(text.get(), 1);
}

}  // namespace

void ActivityStore::draft_view(Draft& d) const {
  // The draft's vectors keep their capacity from the last snapshot, so nothing here allocates
  // but the stale copies.
  d.records.clear();
  d.entries.clear();
  d.stale_records.clear();
  d.stale_entries.clear();
  // In slot order, not the rule's order: the sort comes after the lock.
  for (const auto& [rule, list] : records_) {
    const std::uint32_t slots = list.slot_count();
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      if (slot + kPrefetchAhead < slots) prefetch(list[slot + kPrefetchAhead].text);
      const auto& r = list[slot];
      if (r.id == 0) continue;
      if (!r.text) d.stale_records.push_back({d.records.size(), slot, r});
      d.records.push_back({r.last_seen, rule, r.id, r.text});
    }
  }
  auto ahead = entries_.rbegin();
  for (std::size_t i = 0; i < kPrefetchAhead && ahead != entries_.rend(); ++i) ++ahead;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (ahead != entries_.rend()) prefetch((ahead++)->text);
    if (!it->text) d.stale_entries.push_back({d.entries.size(), *it});
    d.entries.push_back({it->at, it->text});
  }
}

void ActivityStore::write_texts(Draft& d) {
  // One record and one entry filled again for each, so their texts keep their capacity.
  std::string scratch;
  ActivityRecord record;
  for (const auto& stale : d.stale_records) {
    scratch.clear();
    fill_record(record, stale.values);
    ipc::append_activity_record(scratch, record);
    d.records[stale.slot].text = shared_text(scratch);
  }
  ActivityEntry entry;
  for (const auto& stale : d.stale_entries) {
    scratch.clear();
    fill_entry(entry, stale.values);
    ipc::append_activity_entry(scratch, entry);
    d.entries[stale.slot].text = shared_text(scratch);
  }
}

void ActivityStore::keep_texts(const Draft& d) {
  // Each text goes back only to the element it was made from, and only when that element has
  // not changed again since the draft (same stamp).
  for (const auto& stale : d.stale_records) {
    const auto list = records_.find(stale.values.key->rule_id);
    if (list == records_.end() || stale.place >= list->second.slot_count()) continue;
    StoredRecord& r = list->second[stale.place];
    if (r.id == stale.values.id && r.stamp == stale.values.stamp)
      r.text = d.records[stale.slot].text;
  }
  for (const auto& stale : d.stale_entries) {
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), stale.values.id,
                         [](const StoredEntry& e, std::uint64_t id) { return e.id < id; });
    if (it != entries_.end() && it->id == stale.values.id && it->stamp == stale.values.stamp)
      it->text = d.entries[stale.slot].text;
  }
}

ActivityView ActivityStore::view_of_draft(Draft& d) {
  std::sort(d.records.begin(), d.records.end(), listed_before<DraftRecord>);
  newest_first(d.entries, [](const DraftItem& i) { return i.time; });
  ActivityView view;
  view.records.reserve(d.records.size());
  for (auto& item : d.records) view.records.push_back(std::move(item.text));
  view.entries.reserve(d.entries.size());
  for (auto& item : d.entries) view.entries.push_back(std::move(item.text));
  // The order vectors keep their capacity for the next snapshot; the copies of a cold one
  // would hold as much again as the store, so they go.
  d.stale_records = {};
  d.stale_entries = {};
  return view;
}

void Activity::apply_activity_limits(std::uint64_t retention_secs, std::uint64_t max_entries) {
  with_store([&](ActivityStore& s) {
    s.set_activity_limits(retention_secs, max_entries);
    s.changed = true;
  });
}

bool Activity::prune_activity() {
  const FileTime now = clocks_.wall();
  bool removed = false;
  with_store([&](ActivityStore& s) {
    removed = s.prune_expired(now);
    if (removed) s.changed = true;
  });
  return removed;
}

std::optional<ActivityView> Activity::take_activity_snapshot() {
  // One snapshot at a time, so that the draft's buffers can be kept.
  std::lock_guard taking(snapshot_mutex_);
  bool drafted = false;
  with_store([&](ActivityStore& s) {
    if (!s.changed) return;
    s.draft_view(draft_);
    s.changed = false;
    drafted = true;
  });
  if (!drafted) return std::nullopt;
  try {
    ActivityStore::write_texts(draft_);
  } catch (...) {
    // Out of memory while serialising: this snapshot is lost, the next tick tries again.
    with_store([](ActivityStore& s) { s.changed = true; });
    return std::nullopt;
  }
  with_store([&](ActivityStore& s) { s.keep_texts(draft_); });
  return ActivityStore::view_of_draft(draft_);
}

void Activity::record_connection_reset(std::uint32_t rule_id, const std::string& process,
                                       const tcp_table::IpAddress& remote_ip,
                                       std::uint16_t remote_port) {
  ActivityKey key{.rule_id = rule_id,
                  .process = make_key_text(process),
                  .protocol = {.number = kResetProtocolTcp},
                  .remote_ip = key_address(remote_ip),
                  .remote_port = remote_port,
                  .decision = Decision::Reset};
  const FileTime now = clocks_.wall();
  with_store([&](ActivityStore& s) {
    s.record_activity(std::move(key), SharedText{}, false, 0, now);
    s.changed = true;
  });
}

void Activity::update_activity_rule_groups(
    const std::optional<std::vector<rules::RuleGroup>>& groups) {
  std::optional<std::vector<std::uint32_t>> ids;
  if (groups) {
    ids.emplace();
    for (const auto& group : *groups)
      for (const auto& rule : group.rules) ids->push_back(rule.id);
  }
  // The set is replaced and the store pruned under one lock, so no flow of a removed rule can
  // slip in between the two.
  with_store([&](ActivityStore& s) {
    if (s.replace_rule_ids(std::move(ids))) s.changed = true;
  });
}

void Activity::publish_interfaces_to_activity(const network::NetworkSnapshot& snapshot) {
  std::map<std::uint64_t, SharedText> index;
  for (const auto& i : snapshot.interfaces)
    if (!i.adapter.guid.empty())
      index.insert_or_assign(i.adapter.luid, std::make_shared<const std::string>(i.adapter.guid));
  // Nothing under this lock can fail halfway: the table is built before it and swapped in.
  std::unique_lock lock(interfaces_mutex_);
  interface_index_.swap(index);
}

SharedText Activity::interface_guid(std::uint64_t luid) const {
  std::shared_lock lock(interfaces_mutex_);
  const auto it = interface_index_.find(luid);
  return it == interface_index_.end() ? nullptr : it->second;
}

}  // namespace pivane::service::activity
