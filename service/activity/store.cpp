#include "service/activity/store.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "common/rules/address.hpp"

namespace pivane::service::activity {
namespace {

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t count_up(std::uint32_t count) { return count == kMaxCount ? count : count + 1; }

void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hash_of(const RecordKey& k) {
  const std::hash<std::string_view> text;
  std::size_t h = k.rule_id;
  mix(h, text(k.process));
  mix(h, k.service ? text(*k.service) : 1);
  mix(h, text(k.protocol));
  mix(h, k.remote_ip ? text(*k.remote_ip) : 1);
  mix(h, (std::size_t{k.remote_port} << 8) | static_cast<std::size_t>(k.decision));
  mix(h, k.via ? text(*k.via) : 1);
  return h;
}

std::optional<std::string> text_of(const SharedText& text) {
  if (!text) return std::nullopt;
  return *text;
}

// Newest first. Both sorts are stable over the same starting order, so the snapshot and the
// view of one store list equal times alike. Elements mostly arrive in time order already.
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
    std::erase_if(it->second, [&](const StoredRecord& r) { return r.last_seen < cutoff; });
    it = it->second.empty() ? records_.erase(it) : std::next(it);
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

void ActivityStore::append_record(std::vector<StoredRecord>& list, StoredRecord record) {
  list.push_back(std::move(record));
  if (list.size() <= kMaxRecordsPerRule) return;
  // The record seen least recently goes, the earliest of equals; it may be the new one.
  auto oldest = list.begin();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->last_seen < oldest->last_seen) oldest = it;
  list.erase(oldest);
}

void ActivityStore::record_activity(RecordKey key,
                                    const std::optional<std::string>& local_interface_guid,
                                    bool sender_stated_source, std::uint16_t local_port,
                                    FileTime at) {
  record_activity(std::move(key),
                  local_interface_guid ? std::make_shared<const std::string>(*local_interface_guid)
                                       : SharedText{},
                  sender_stated_source, local_port, at);
}

void ActivityStore::record_activity(RecordKey key, SharedText guid, bool sender_stated_source,
                                    std::uint16_t local_port, FileTime at) {
  const std::size_t hash = hash_of(key);
  auto& list = records_[key.rule_id];
  const auto same = std::find_if(list.begin(), list.end(), [&](const StoredRecord& r) {
    return r.hash == hash && *r.key == key;
  });
  KeyRef shared_key;
  if (same != list.end()) {
    StoredRecord& r = *same;
    r.count = count_up(r.count);
    // A late sighting (a flow completed by correlation) never moves the times inwards.
    r.last_seen = std::max(r.last_seen, at);
    r.first_seen = std::min(r.first_seen, at);
    if (guid) r.guid = guid;
    if (local_port != 0) r.local_port = local_port;
    touch(r);
    shared_key = r.key;
  } else {
    shared_key = std::make_shared<const RecordKey>(std::move(key));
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
  const auto candidate = [&](const RecordKey& k) {
    return k.decision == Decision::Redirect && k.rule_id == rule_id && k.protocol == protocol &&
           k.remote_port == remote_port && k.remote_ip == remote_ip;
  };
  const RecordWarning warning{kind, status};
  const auto blocked = [](RecordKey k) {
    k.decision = Decision::Block;
    k.via.reset();
    return k;
  };

  // 1. The latest redirect record, the later in the list on a tie.
  bool found_record = false;
  KeyRef blocked_key;
  if (auto list_it = records_.find(rule_id); list_it != records_.end()) {
    auto& list = list_it->second;
    auto m = list.end();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (candidate(*it->key) && (m == list.end() || it->last_seen >= m->last_seen)) m = it;
    if (m != list.end()) {
      found_record = true;
      blocked_key = std::make_shared<const RecordKey>(blocked(*m->key));
      const std::size_t blocked_hash = hash_of(*blocked_key);
      const FileTime m_last_seen = m->last_seen;
      const std::uint16_t m_local_port = m->local_port;
      if (m->count > 1) {
        --m->count;
        touch(*m);
      } else {
        list.erase(m);
      }
      const auto same = std::find_if(list.begin(), list.end(), [&](const StoredRecord& r) {
        return r.hash == blocked_hash && *r.key == *blocked_key;
      });
      if (same != list.end()) {
        same->count = count_up(same->count);
        same->last_seen = std::max(same->last_seen, m_last_seen);
        if (m_local_port != 0) same->local_port = m_local_port;
        same->warning = warning;
        touch(*same);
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
    RecordKey k = blocked(*e->key);
    e->key = blocked_key && *blocked_key == k ? blocked_key
                                              : std::make_shared<const RecordKey>(std::move(k));
    e->guid.reset();
    e->sender_stated_source = false;
    e->warning = warning;
    touch(*e);
  }
  return found_record || e != entries_.end();
}

ActivityRecord ActivityStore::record_of(const StoredRecord& r) {
  return ActivityRecord{.key = *r.key,
                        .local_interface_guid = text_of(r.guid),
                        .sender_stated_source = r.sender_stated_source,
                        .local_port = r.local_port,
                        .warning = r.warning,
                        .first_seen = r.first_seen,
                        .last_seen = r.last_seen,
                        .count = r.count};
}

ActivityEntry ActivityStore::entry_of(const StoredEntry& e) {
  return ActivityEntry{.key = *e.key,
                       .local_port = e.local_port,
                       .local_interface_guid = text_of(e.guid),
                       .sender_stated_source = e.sender_stated_source,
                       .warning = e.warning,
                       .at = e.at};
}

ActivitySnapshot ActivityStore::snapshot_activity() const {
  ActivitySnapshot s;
  s.records.reserve(record_count());
  for (const auto& [rule, list] : records_)
    for (const auto& r : list) s.records.push_back(record_of(r));
  s.entries.reserve(entries_.size());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) s.entries.push_back(entry_of(*it));
  newest_first(s.records, [](const ActivityRecord& r) { return r.last_seen; });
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
  for (const auto& [rule, list] : records_) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i + kPrefetchAhead < list.size()) prefetch(list[i + kPrefetchAhead].text);
      const auto& r = list[i];
      if (!r.text) d.stale_records.push_back({d.records.size(), r});
      d.records.push_back({r.last_seen, r.text});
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
  std::string scratch;
  for (const auto& stale : d.stale_records) {
    scratch.clear();
    ipc::append_activity_record(scratch, record_of(stale.values));
    d.records[stale.slot].text = shared_text(scratch);
  }
  for (const auto& stale : d.stale_entries) {
    scratch.clear();
    ipc::append_activity_entry(scratch, entry_of(stale.values));
    d.entries[stale.slot].text = shared_text(scratch);
  }
}

void ActivityStore::keep_texts(const Draft& d) {
  // Each text goes back only to the element it was made from, and only when that element has
  // not changed again since the draft (same stamp).
  for (const auto& stale : d.stale_records) {
    const auto list = records_.find(stale.values.key->rule_id);
    if (list == records_.end()) continue;
    const auto it =
        std::lower_bound(list->second.begin(), list->second.end(), stale.values.id,
                         [](const StoredRecord& r, std::uint64_t id) { return r.id < id; });
    if (it != list->second.end() && it->id == stale.values.id && it->stamp == stale.values.stamp)
      it->text = d.records[stale.slot].text;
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
  newest_first(d.records, [](const DraftItem& i) { return i.time; });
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
  RecordKey key{.rule_id = rule_id,
                .process = process,
                .protocol = "TCP",
                .remote_ip = tcp_table::address_text(remote_ip),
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
