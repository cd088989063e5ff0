/*
 * Checks the activity store, which keeps a merged record per key and a separate entry per
 * sighting, and Activity, which wraps the store with clocks, limits, rule groups and an interface
 * table. The first tests fix single rules with small hand-made times: retention, the 200 records a
 * rule may hold, the entry cap, and how a warning turns a redirect into a block. Later ones check
 * that a view assembled from kept texts equals the document written from a fresh snapshot. A
 * deliberately simple ModelStore then runs the same random operations as the real store, and the
 * last tests pin down the order of eviction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "service/activity/store.hpp"
#include "service/ipc/pipe_records.hpp"

namespace pivane::service::activity {
namespace {

// FileTime counts in steps of 100 nanoseconds.
constexpr FileTime kSecond = 10'000'000;

// Keys from this helper share protocol and remote address, so two of them differ only by the
// arguments. `via` is set unless the caller passes nullopt, which a block record's key needs in
// order to match.
RecordKey key_of(std::uint32_t rule, std::string process, std::uint16_t remote_port = 443,
                 Decision decision = Decision::Redirect,
                 std::optional<std::string> via = "10.8.0.2") {
  return RecordKey{.rule_id = rule,
                   .process = std::move(process),
                   .protocol = "TCP",
                   .remote_ip = "203.0.113.7",
                   .remote_port = remote_port,
                   .decision = decision,
                   .via = std::move(via)};
}

// A local port of 0 and an absent GUID mean "not known": on a record that already exists they
// leave the earlier values in place.
void record(ActivityStore& s, RecordKey key, FileTime at, std::uint16_t local_port = 0,
            std::optional<std::string> guid = std::nullopt) {
  s.record_activity(std::move(key), guid, false, local_port, at);
}

std::vector<FileTime> last_seen(const ActivitySnapshot& s) {
  std::vector<FileTime> out;
  for (const auto& r : s.records) out.push_back(r.last_seen);
  return out;
}
std::vector<FileTime> entry_times(const ActivitySnapshot& s) {
  std::vector<FileTime> out;
  for (const auto& e : s.entries) out.push_back(e.at);
  return out;
}

// Copies the snapshot out of the callback. If with_store does not run it, because the store was
// left halfway, the result is an empty snapshot.
ActivitySnapshot snapshot(Activity& a) {
  ActivitySnapshot s;
  a.with_store([&](ActivityStore& store) { s = store.snapshot_activity(); });
  return s;
}

std::vector<rules::RuleGroup> groups_with_rules(std::vector<std::uint32_t> ids) {
  rules::RuleGroup g;
  g.id = 1;
  for (auto id : ids) {
    rules::Rule r;
    r.id = id;
    r.enabled = id % 2 == 0;  // enabled or not, every rule counts
    g.rules.push_back(r);
  }
  return {g};
}

TEST(ActivityStore, PruneKeepsWhatIsAtTheCutoffAndNothingWithoutRetention) {
  ActivityStore s;
  // A retention of 0 switches expiry off, so even a prune far in the future removes nothing.
  s.set_activity_limits(0, 100);
  record(s, key_of(1, "a"), 1);
  EXPECT_FALSE(s.prune_expired(1'000'000 * kSecond));
  EXPECT_EQ(s.entry_count(), 1u);

  s.set_activity_limits(60, 100);
  const FileTime now = 1000 * kSecond, cutoff = now - 60 * kSecond;
  // The same key as the record at time 1, so that record is now as new as the cutoff and stays.
  // The entry of the sighting at time 1 is separate and still expires, which leaves two entries
  // below.
  record(s, key_of(1, "a"), cutoff);      // last_seen moves up to the cutoff
  record(s, key_of(2, "b"), cutoff - 1);  // goes, and its rule with it
  record(s, key_of(1, "c"), cutoff + 1);
  EXPECT_TRUE(s.prune_expired(now));
  const auto after = s.snapshot_activity();
  EXPECT_EQ(last_seen(after), (std::vector<FileTime>{cutoff + 1, cutoff}));
  EXPECT_EQ(entry_times(after), (std::vector<FileTime>{cutoff + 1, cutoff}));
  // The same prune again finds nothing to remove, and the result says whether anything was
  // removed.
  EXPECT_FALSE(s.prune_expired(now));
  // A clock before the retention period cuts at 0.
  EXPECT_FALSE(s.prune_expired(kSecond));
}

TEST(ActivityStore, The201stKeyEvictsTheRecordSeenLeastRecently) {
  struct Case {
    const char* what;
    FileTime new_at;
    FileTime evicted;  // last_seen of the record that goes
  };
  const std::vector<Case> cases{
      {"newer than all", 1000, 100},
      {"older than all: the new record itself goes", 50, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ActivityStore s;
    s.set_activity_limits(600, 1000);
    // p0 to p199 are seen at 100 to 299, which fills the rule to its limit with p0 as the oldest.
    for (int i = 0; i < 200; ++i) record(s, key_of(7, "p" + std::to_string(i)), 100 + i);
    record(s, key_of(7, "new"), c.new_at);
    const auto snap = s.snapshot_activity();
    ASSERT_EQ(snap.records.size(), 200u);
    for (const auto& r : snap.records) EXPECT_NE(r.last_seen, c.evicted);
    // The sighting stays in the entries either way.
    EXPECT_EQ(snap.entries.size(), 201u);
    const auto times = entry_times(snap);
    EXPECT_EQ(std::count(times.begin(), times.end(), c.new_at), 1);
  }
}

TEST(ActivityStore, ALateSightingNeverMovesTheTimesInwards) {
  ActivityStore s;
  record(s, key_of(1, "a"), 500, 0, "{GUID-1}");
  // Lowers first_seen to 300 but leaves last_seen at 500. It also brings the port that the first
  // sighting lacked, without touching the GUID.
  record(s, key_of(1, "a"), 300, 49152);  // completed late, from before the first
  record(s, key_of(1, "a"), 400);
  auto snap = s.snapshot_activity();
  ASSERT_EQ(snap.records.size(), 1u);
  const auto& r = snap.records[0];
  EXPECT_EQ(r.first_seen, 300u);
  EXPECT_EQ(r.last_seen, 500u);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.local_port, 49152);                 // a later 0 keeps the port
  EXPECT_EQ(r.local_interface_guid, "{GUID-1}");  // a later none keeps the GUID
  EXPECT_EQ(entry_times(snap), (std::vector<FileTime>{500, 400, 300}));

  // A warning never lowers last_seen of the block record it lands on.
  record(s, key_of(1, "a", 443, Decision::Block, std::nullopt), 900);
  EXPECT_TRUE(s.attach_activity_warning(1, "TCP", "203.0.113.7", 443, -5,
                                        WarningKind::RedirectInjectFailed));
  snap = s.snapshot_activity();
  ASSERT_EQ(snap.records.size(), 2u);
  EXPECT_EQ(snap.records[0].key.decision, Decision::Block);
  EXPECT_EQ(snap.records[0].last_seen, 900u);
  EXPECT_EQ(snap.records[0].count, 2u);
}

TEST(ActivityStore, TheEntryCapDropsTheOldestAndNeverReachesZero) {
  ActivityStore s;
  for (FileTime t = 1; t <= 5; ++t) record(s, key_of(1, "a"), t);
  // A lower cap applies at once, not with the next sighting. It trims the entries alone: the
  // record still counts all five.
  s.set_activity_limits(600, 2);
  auto snap = s.snapshot_activity();
  EXPECT_EQ(entry_times(snap), (std::vector<FileTime>{5, 4}));
  EXPECT_EQ(snap.records.size(), 1u);
  EXPECT_EQ(snap.records[0].count, 5u);
  // A cap of 0 is taken as 1, so the latest entry always remains.
  s.set_activity_limits(600, 0);
  EXPECT_EQ(s.max_entries(), 1u);
  EXPECT_EQ(entry_times(s.snapshot_activity()), (std::vector<FileTime>{5}));
  record(s, key_of(1, "a"), 6);
  EXPECT_EQ(entry_times(s.snapshot_activity()), (std::vector<FileTime>{6}));
  // Retention saturates.
  s.set_activity_limits(std::numeric_limits<std::uint64_t>::max(), 1);
  // That many seconds times 10,000,000 overflows 64 bits. Wrapping would give some arbitrary,
  // possibly short period, so the result stays at the maximum.
  EXPECT_EQ(s.retention_ticks(), std::numeric_limits<std::uint64_t>::max());
}

TEST(ActivityStore, AWarningTurnsTheLatestRedirectIntoABlock) {
  struct Case {
    const char* what;
    int redirect_sightings;
    std::vector<std::pair<Decision, std::uint32_t>> records;  // in the order of the list
  };
  const std::vector<Case> cases{
      {"count 3 keeps the redirect at 2", 3, {{Decision::Redirect, 2}, {Decision::Block, 1}}},
      {"count 1 removes the redirect", 1, {{Decision::Block, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ActivityStore s;
    // Seen at 10, 11, 12 and so on, so the latest time is 9 plus the number of sightings. GUID and
    // sender flag are set here so that the checks below can show the block does not inherit them.
    for (int i = 0; i < c.redirect_sightings; ++i)
      s.record_activity(key_of(4, "a"), std::optional<std::string>("{G}"), true, 50000, 10 + i);
    ASSERT_TRUE(s.attach_activity_warning(4, "TCP", "203.0.113.7", 443, -1073741823,
                                          WarningKind::RedirectHeaderConstructFailed));
    // Both records share the latest time; the snapshot keeps the list's order among equals.
    const auto snap = s.snapshot_activity();
    ASSERT_EQ(snap.records.size(), c.records.size());
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(snap.records[i].key.decision, c.records[i].first);
      EXPECT_EQ(snap.records[i].count, c.records[i].second);
    }
    // The block was added after the redirect, so with equal times it comes last; when the redirect
    // is gone it is the single record.
    const auto& blocked = snap.records.back();
    EXPECT_EQ(blocked.key.via, std::nullopt);
    EXPECT_EQ(blocked.local_interface_guid, std::nullopt);
    EXPECT_FALSE(blocked.sender_stated_source);
    EXPECT_EQ(blocked.local_port, 50000);
    // The block starts its life at the redirect's latest sighting, 12 in the first case, not at
    // the first one.
    EXPECT_EQ(blocked.first_seen, FileTime(9 + c.redirect_sightings));
    EXPECT_EQ(blocked.warning,
              (RecordWarning{WarningKind::RedirectHeaderConstructFailed, -1073741823}));
    // Only the latest entry changes, in place.
    const auto& latest = snap.entries[0];
    EXPECT_EQ(latest.key, blocked.key);
    EXPECT_EQ(latest.at, FileTime(9 + c.redirect_sightings));
    EXPECT_EQ(latest.local_port, 50000);
    EXPECT_EQ(latest.local_interface_guid, std::nullopt);
    EXPECT_EQ(latest.warning, blocked.warning);
    for (std::size_t i = 1; i < snap.entries.size(); ++i)
      EXPECT_EQ(snap.entries[i].key.decision, Decision::Redirect);
  }
}

TEST(ActivityStore, AWarningWithoutARedirectToMatchChangesNothing) {
  ActivityStore s;
  // Matches the warnings below in everything but the decision, and is not a redirect, so no
  // warning may touch it.
  record(s, key_of(4, "a", 443, Decision::ExplicitBind), 10);
  record(s, key_of(4, "a", 443), 11);
  auto without_remote = key_of(4, "b", 53);
  without_remote.remote_ip.reset();
  record(s, without_remote, 12);
  const auto before = s.snapshot_activity();
  // Each of these four calls differs from the stored redirect in one point: the rule, the
  // protocol, the port, and the missing remote address.
  EXPECT_FALSE(s.attach_activity_warning(5, "TCP", "203.0.113.7", 443, 1,
                                         WarningKind::RedirectInjectFailed));
  EXPECT_FALSE(s.attach_activity_warning(4, "UDP", "203.0.113.7", 443, 1,
                                         WarningKind::RedirectInjectFailed));
  EXPECT_FALSE(
      s.attach_activity_warning(4, "TCP", "203.0.113.7", 80, 1, WarningKind::RedirectInjectFailed));
  EXPECT_FALSE(
      s.attach_activity_warning(4, "TCP", std::nullopt, 443, 1, WarningKind::RedirectInjectFailed));
  EXPECT_EQ(s.snapshot_activity(), before);
  // An absent remote address matches only an absent one.
  EXPECT_TRUE(
      s.attach_activity_warning(4, "TCP", std::nullopt, 53, 1, WarningKind::RedirectInjectFailed));
  // The block takes over the time 12 of the redirect it replaces, so it is the newest record and
  // comes first.
  EXPECT_EQ(s.snapshot_activity().records[0].key.process, "b");
}

TEST(Activity, RuleGroupsForgetOtherRulesAndNoGroupsStopTheFlows) {
  Activity a;
  a.update_activity_rule_groups(groups_with_rules({1, 2}));
  a.with_store([](ActivityStore& s) {
    record(s, key_of(1, "a"), 10);
    record(s, key_of(2, "b"), 11);
    // Cleared by hand, so that the snapshots taken below depend on what the rule groups change and
    // not on these two sightings.
    s.changed = false;
  });
  EXPECT_FALSE(a.take_activity_snapshot());

  // No groups: the store stays as it is, but no rule is known any more.
  a.update_activity_rule_groups(std::nullopt);
  // Losing the groups leaves the contents alone and so does not count as a change.
  EXPECT_FALSE(a.take_activity_snapshot());
  EXPECT_EQ(snapshot(a).records.size(), 2u);
  a.with_store([](ActivityStore& s) { EXPECT_FALSE(s.knows_rule(1)); });

  // Rule 2 is in both lists and keeps its record and entry, rule 1 is forgotten, and rule 3
  // becomes known without having any activity.
  a.update_activity_rule_groups(groups_with_rules({2, 3}));
  ASSERT_TRUE(a.take_activity_snapshot());
  const auto kept = snapshot(a);
  ASSERT_EQ(kept.records.size(), 1u);
  EXPECT_EQ(kept.records[0].key.rule_id, 2u);
  EXPECT_EQ(entry_times(kept), (std::vector<FileTime>{11}));
  a.with_store([](ActivityStore& s) {
    EXPECT_TRUE(s.knows_rule(2));
    EXPECT_TRUE(s.knows_rule(3));
    EXPECT_FALSE(s.knows_rule(1));
  });

  // An empty list forgets everything and knows no rule.
  a.update_activity_rule_groups(std::vector<rules::RuleGroup>{});
  ASSERT_TRUE(a.take_activity_snapshot());
  EXPECT_EQ(snapshot(a), ActivitySnapshot{});
  a.with_store([](ActivityStore& s) { EXPECT_FALSE(s.knows_rule(2)); });
}

TEST(Activity, SnapshotsComeOnlyAfterAChangeAndAlwaysAfterTheLimits) {
  FileTime now = 1000 * kSecond;
  // The clock reads `now` by reference, so assigning to it moves the time that Activity sees.
  Activity a(ActivityClocks{.wall = [&] { return now; }});
  EXPECT_FALSE(a.take_activity_snapshot());
  a.apply_activity_limits(600, 5000);
  // Setting limits always asks for a new snapshot, even on an empty store. Taking it clears the
  // request, so the next call returns nothing.
  EXPECT_EQ(a.take_activity_snapshot(), ActivityView{});
  EXPECT_FALSE(a.take_activity_snapshot());
  EXPECT_FALSE(a.prune_activity());
  EXPECT_FALSE(a.take_activity_snapshot());

  // A reset with no program path is a record like any other, at the wall clock's time.
  a.record_connection_reset(9, "", *rules::parse_ipv6("2001:db8:0:0:0:0:0:7"), 443);
  const auto reset = snapshot(a);
  ASSERT_EQ(reset.records.size(), 1u);
  // The remote address is stored in its short text form whatever form it was parsed from, so one
  // address can't end up under two keys.
  EXPECT_EQ(reset.records[0].key, (RecordKey{.rule_id = 9,
                                             .process = "",
                                             .protocol = "TCP",
                                             .remote_ip = "2001:db8::7",
                                             .remote_port = 443,
                                             .decision = Decision::Reset}));
  EXPECT_EQ(reset.records[0].last_seen, now);
  EXPECT_TRUE(a.take_activity_snapshot());

  // Time is now 1601 s and the retention 600 s, so the cutoff is 1001 s and the reset recorded at
  // 1000 s has just expired.
  now += 601 * kSecond;
  EXPECT_TRUE(a.prune_activity());
  EXPECT_EQ(a.take_activity_snapshot(), ActivityView{});
}

TEST(Activity, AStoreLeftHalfwayDoesNothingMore) {
  Activity a;
  a.update_activity_rule_groups(groups_with_rules({1}));
  // The exception does not leave with_store: the call returns false and the store counts as broken
  // from then on, since a change may have stopped in the middle.
  EXPECT_FALSE(a.with_store([](ActivityStore&) { throw std::bad_alloc(); }));
  EXPECT_FALSE(a.with_store([](ActivityStore&) { ADD_FAILURE() << "ran on a broken store"; }));
  // None of these calls may throw or reach the broken store; with nothing changed, there is no
  // snapshot to take either.
  a.apply_activity_limits(600, 10);
  a.record_connection_reset(1, "x", rules::Ipv4Addr{1}, 1);
  EXPECT_FALSE(a.prune_activity());
  EXPECT_FALSE(a.take_activity_snapshot());
  // The interface table is a table of its own.
  network::NetworkSnapshot net;
  net.interfaces.push_back({});
  net.interfaces[0].adapter.luid = 5;
  net.interfaces[0].adapter.guid = "{G}";
  a.publish_interfaces_to_activity(net);
  ASSERT_TRUE(a.interface_guid(5));
  EXPECT_EQ(*a.interface_guid(5), "{G}");
}

TEST(Activity, InterfacesAreReplacedWholeAndEmptyGuidsLeftOut) {
  Activity a;
  network::NetworkSnapshot net;
  for (auto [luid, guid] : std::vector<std::pair<std::uint64_t, std::string>>{
           {1, "{A}"}, {2, ""}, {1, "{B}"}, {3, "{C}"}}) {
    network::InterfaceInfo i;
    i.adapter.luid = luid;
    i.adapter.guid = guid;
    net.interfaces.push_back(i);
  }
  a.publish_interfaces_to_activity(net);
  EXPECT_EQ(*a.interface_guid(1), "{B}");  // the later one wins
  EXPECT_FALSE(a.interface_guid(2));
  // Leaves just the first interface, LUID 1 with "{A}". Publishing replaces the table, so "{B}"
  // and LUID 3 must not survive from the earlier call.
  net.interfaces.resize(1);
  a.publish_interfaces_to_activity(net);
  EXPECT_EQ(*a.interface_guid(1), "{A}");
  EXPECT_FALSE(a.interface_guid(3));
}

// The view of a snapshot must be the document the snapshot itself writes, whatever changed
// since the texts were made.
std::string view_text(const ActivityView& v) {
  std::string out;
  ipc::append_activity_view(out, v);
  return out;
}

TEST(Activity, TheViewIsTheSnapshotsDocumentAcrossChanges) {
  FileTime now = 1000 * kSecond;
  Activity a(ActivityClocks{.wall = [&] { return now; }});
  a.update_activity_rule_groups(groups_with_rules({1, 2, 3}));
  // Calls the store directly, so it sets the change flag itself to make the next snapshot
  // available. The steps that go through Activity's own methods get no such help and must set it
  // on their own.
  const auto with = [&](auto f) {
    a.with_store([&](ActivityStore& s) {
      f(s);
      s.changed = true;
    });
  };
  // The steps run in this order on one Activity, each on what the last one left, so texts kept
  // from earlier views are reused in later ones. A text that was not renewed after a change would
  // show up as a difference.
  const std::vector<std::pair<const char*, std::function<void()>>> steps{
      {"first sightings",
       [&] {
         with([&](ActivityStore& s) {
           // Five keys over three rules: p0 and p3 under rule 1, p1 and p4 under rule 2, p2 under
           // rule 3.
           for (int i = 0; i < 5; ++i)
             record(s, key_of(1 + i % 3, "p" + std::to_string(i)), now + i);
         });
       }},
      {"a record seen again",
       [&] { with([&](ActivityStore& s) { record(s, key_of(1, "p0"), now + 10, 5000, "{G}"); }); }},
      {"equal times",
       [&] {
         with([&](ActivityStore& s) {
           // Both sightings share the time of p0's second one, so the view has to order equal
           // times just as the snapshot does.
           record(s, key_of(2, "p1"), now + 10);
           record(s, key_of(3, "p9"), now + 10);
         });
       }},
      {"a late sighting",
       [&] { with([&](ActivityStore& s) { record(s, key_of(3, "p2"), now - 5); }); }},
      {"a warning",
       [&] {
         with([&](ActivityStore& s) {
           s.attach_activity_warning(1, "TCP", "203.0.113.7", 443, 7,
                                     WarningKind::RedirectInjectFailed);
         });
       }},
      {"a reset",
       [&] { a.record_connection_reset(2, "C:\\R.exe", rules::Ipv4Addr{0x0A000001}, 80); }},
      {"a lower cap", [&] { a.apply_activity_limits(600, 4); }},
      {"a rule removed",
       [&] {
         a.update_activity_rule_groups(groups_with_rules({1, 3}));
       }},
      {"a prune",
       [&] {
         // Puts the cutoff 3 ticks after the original time: p2, last seen at +2, expires, while p3
         // at exactly +3 stays.
         now += 600 * kSecond + 3;
         a.prune_activity();
       }},
      {"new sightings after all",
       [&] { with([&](ActivityStore& s) { record(s, key_of(1, "p0"), now); }); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    const auto view = a.take_activity_snapshot();
    ASSERT_TRUE(view);
    EXPECT_EQ(view_text(*view), ipc::activity_snapshot_json(snapshot(a)));
  }
}

TEST(ActivityStore, ATextMadeForAnElementThatChangedAgainIsNotKept) {
  ActivityStore s;
  record(s, key_of(1, "a"), 10);
  record(s, key_of(1, "b", 80), 11);
  ActivityStore::Draft draft;
  // The draft lists the records and entries that have no current text. Making the texts works on
  // the draft alone, so the store can change before keep_texts brings them back.
  s.draft_view(draft);
  EXPECT_EQ(draft.stale_records.size(), 2u);
  EXPECT_EQ(draft.stale_entries.size(), 2u);
  ActivityStore::write_texts(draft);
  // Meanwhile: "a" seen again, the entry of "b" blocked by a warning.
  record(s, key_of(1, "a"), 12);
  // Replaces the redirect record of "b" by a block, and rewrites its entry in place rather than
  // adding one.
  s.attach_activity_warning(1, "TCP", "203.0.113.7", 80, 1, WarningKind::RedirectInjectFailed);
  // Must drop the texts whose element changed since the draft was made; keeping them would freeze
  // the old values in later views.
  s.keep_texts(draft);

  ActivityStore::Draft next;
  s.draft_view(next);
  // Kept: no record, as both changed; of the entries only the first of "a".
  EXPECT_EQ(next.stale_records.size(), s.record_count());
  EXPECT_EQ(next.stale_entries.size(), 2u);
  ActivityStore::write_texts(next);
  s.keep_texts(next);
  const std::string expected = ipc::activity_snapshot_json(s.snapshot_activity());
  EXPECT_EQ(view_text(ActivityStore::view_of_draft(next)), expected);

  // With every text kept and nothing changed since, there is nothing left to write, and the view
  // comes from kept texts alone.
  ActivityStore::Draft settled;
  s.draft_view(settled);
  EXPECT_TRUE(settled.stale_records.empty());
  EXPECT_TRUE(settled.stale_entries.empty());
  EXPECT_EQ(view_text(ActivityStore::view_of_draft(settled)), expected);
}

// The store's rules in their plainest form, over text keys and vectors searched from end to
// end: what the store must agree with, operation by operation.
class ModelStore {
 public:
  // The retention is in ticks here, while the store's set_activity_limits takes seconds; whoever
  // builds both has to convert.
  explicit ModelStore(std::uint64_t retention, std::size_t max_entries)
      : retention_(retention), max_entries_(max_entries) {}

  // Merges the sighting into the record with an equal key or appends a new one. The sender flag is
  // not touched in a merge, so a record keeps that of its first sighting.
  void record(const RecordKey& key, const std::optional<std::string>& guid, bool sender,
              std::uint16_t port, FileTime at) {
    auto& list = records_[key.rule_id];
    const auto same = std::find_if(list.begin(), list.end(), [&](auto& r) { return r.key == key; });
    if (same != list.end()) {
      same->count = up(same->count);
      same->last_seen = std::max(same->last_seen, at);
      same->first_seen = std::min(same->first_seen, at);
      if (guid) same->guid = guid;
      if (port != 0) same->local_port = port;
    } else {
      append(list, Record{.key = key,
                          .guid = guid,
                          .sender = sender,
                          .local_port = port,
                          .first_seen = at,
                          .last_seen = at,
                          .count = 1});
    }
    // Entered even if the record itself was evicted at once. Past the cap the entry that arrived
    // first goes, which is not always the one with the lowest time.
    entries_.push_back({.key = key, .guid = guid, .sender = sender, .local_port = port, .at = at});
    while (entries_.size() > max_entries_) entries_.pop_front();
  }

  // Turns the latest matching redirect into a block, among the records and among the entries
  // separately, since either may have been dropped while the other is still held. The result is
  // true if one of the two matched.
  bool warn(std::uint32_t rule, const std::string& protocol,
            const std::optional<std::string>& remote, std::uint16_t port, RecordWarning warning) {
    const auto candidate = [&](const RecordKey& k) {
      return k.decision == Decision::Redirect && k.rule_id == rule && k.protocol == protocol &&
             k.remote_port == port && k.remote_ip == remote;
    };
    const auto blocked = [](RecordKey k) {
      k.decision = Decision::Block;
      k.via.reset();
      return k;
    };
    bool found = false;
    if (auto it = records_.find(rule); it != records_.end()) {
      auto& list = it->second;
      auto m = list.end();
      // With >= the last of equal times wins, which is the record created last.
      for (auto r = list.begin(); r != list.end(); ++r)
        if (candidate(r->key) && (m == list.end() || r->last_seen >= m->last_seen)) m = r;
      if (m != list.end()) {
        found = true;
        // Copied before the record is decremented or erased: erasing invalidates `m`, and the
        // block below needs these values.
        const RecordKey key = blocked(m->key);
        const FileTime last = m->last_seen;
        const std::uint16_t local_port = m->local_port;
        if (m->count > 1)
          --m->count;
        else
          list.erase(m);
        const auto same =
            std::find_if(list.begin(), list.end(), [&](auto& r) { return r.key == key; });
        if (same != list.end()) {
          // An existing block gains one count and possibly a later last_seen. Its first_seen
          // stays, even if the redirect was seen earlier.
          same->count = up(same->count);
          same->last_seen = std::max(same->last_seen, last);
          if (local_port != 0) same->local_port = local_port;
          same->warning = warning;
        } else {
          // The new block gets neither GUID nor sender flag. It is appended like any new record,
          // so it can push out another or be evicted itself.
          append(list, Record{.key = key,
                              .local_port = local_port,
                              .warning = warning,
                              .first_seen = last,
                              .last_seen = last,
                              .count = 1});
        }
      }
    }
    auto e = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (candidate(it->key) && (e == entries_.end() || it->at >= e->at)) e = it;
    if (e != entries_.end()) {
      // The entry keeps its place, time and local port; what described the redirected route is
      // cleared.
      e->key = blocked(e->key);
      e->guid.reset();
      e->sender = false;
      e->warning = warning;
    }
    return found || e != entries_.end();
  }

  bool prune(FileTime now) {
    // The times are unsigned, so a clock below the retention period would wrap to a huge cutoff
    // and expire everything.
    const FileTime cutoff = now > retention_ ? now - retention_ : 0;
    bool removed = false;
    for (auto it = records_.begin(); it != records_.end();) {
      removed |= std::erase_if(it->second, [&](auto& r) { return r.last_seen < cutoff; }) != 0;
      // A rule without records is removed, so that the map's size tells keep_rules whether
      // something really went.
      it = it->second.empty() ? records_.erase(it) : std::next(it);
    }
    removed |= std::erase_if(entries_, [&](auto& e) { return e.at < cutoff; }) != 0;
    return removed;
  }

  bool keep_rules(const std::vector<std::uint32_t>& ids) {
    const auto known = [&](std::uint32_t id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    // Counts rules rather than records, which is enough because a forgotten rule loses its whole
    // list.
    const std::size_t before = records_.size() + entries_.size();
    std::erase_if(records_, [&](auto& item) { return !known(item.first); });
    std::erase_if(entries_, [&](auto& e) { return !known(e.key.rule_id); });
    return records_.size() + entries_.size() != before;
  }

  ActivitySnapshot snapshot() const {
    ActivitySnapshot s;
    for (const auto& [rule, list] : records_)
      for (const auto& r : list)
        s.records.push_back({.key = r.key,
                             .local_interface_guid = r.guid,
                             .sender_stated_source = r.sender,
                             .local_port = r.local_port,
                             .warning = r.warning,
                             .first_seen = r.first_seen,
                             .last_seen = r.last_seen,
                             .count = r.count});
    // Walked from the back so that the later arrival comes first. The stable sort below keeps that
    // order among equal times, while records of equal time stay in order of rule id and creation.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      s.entries.push_back({.key = it->key,
                           .local_port = it->local_port,
                           .local_interface_guid = it->guid,
                           .sender_stated_source = it->sender,
                           .warning = it->warning,
                           .at = it->at});
    std::stable_sort(s.records.begin(), s.records.end(),
                     [](auto& a, auto& b) { return a.last_seen > b.last_seen; });
    std::stable_sort(s.entries.begin(), s.entries.end(),
                     [](auto& a, auto& b) { return a.at > b.at; });
    return s;
  }

 private:
  struct Record {
    RecordKey key;
    std::optional<std::string> guid;
    bool sender = false;
    std::uint16_t local_port = 0;
    std::optional<RecordWarning> warning;
    FileTime first_seen = 0;
    FileTime last_seen = 0;
    std::uint32_t count = 0;
  };
  struct Entry {
    RecordKey key;
    std::optional<std::string> guid;
    bool sender = false;
    std::uint16_t local_port = 0;
    std::optional<RecordWarning> warning;
    FileTime at = 0;
  };
  // The count stops at its maximum instead of starting again at 0.
  static std::uint32_t up(std::uint32_t n) { return n == 0xFFFFFFFF ? n : n + 1; }
  // Appended in creation order; past the limit the least recently seen goes, the earliest of
  // equals, which may be the new one.
  static void append(std::vector<Record>& list, Record r) {
    list.push_back(std::move(r));
    if (list.size() <= kMaxRecordsPerRule) return;
    auto oldest = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it)
      if (it->last_seen < oldest->last_seen) oldest = it;
    list.erase(oldest);
  }

  std::uint64_t retention_;
  std::size_t max_entries_;
  // Ordered by rule id, and snapshot relies on that for the order of records with equal times.
  std::map<std::uint32_t, std::vector<Record>> records_;
  std::deque<Entry> entries_;
};

// Random sightings of more keys than a rule keeps, at times that tie often and come late now
// and then, with warnings, prunes and rule changes among them. After each step the snapshot,
// and the view made in three steps, must be the model's.
TEST(ActivityStore, AgreesWithThePlainModelStepByStep) {
  struct Case {
    const char* what;
    int keys_per_rule;
    int time_spread;  // how far a sighting's time may fall behind the clock
    int tick_every;   // steps per tick of the clock, on average
    std::uint64_t seed;
  };
  // A rule holds at most 200 records, so 40 keys never reach the limit and the other three cases
  // do. With a tick about every 400 steps and no spread, nearly all sightings in a stretch share
  // one time, which leaves eviction to creation order.
  const std::vector<Case> cases{
      {"few keys, no eviction", 40, 3, 1, 1},
      {"eviction, many ties", 260, 2, 1, 2},
      {"eviction, most times equal", 240, 1, 400, 4},
      {"eviction, late sightings", 320, 400, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr std::uint64_t kRetentionSecs = 60;
    constexpr std::size_t kMaxEntries = 3000;
    ActivityStore store;
    store.set_activity_limits(kRetentionSecs, kMaxEntries);
    ModelStore model(kRetentionSecs * kSecond, kMaxEntries);
    // The generator below would stay at 0 for ever if it started there. Fixed seeds make each run
    // the same, so a failing step number can be reproduced.
    std::uint64_t seed = c.seed * 0x9e3779b97f4a7c15ULL;
    const auto pick = [&](std::uint64_t n) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      return static_cast<int>(seed % n);
    };
    const std::vector<std::string> remotes{"203.0.113.7", "2001:db8::7", "::ffff:10.0.0.5",
                                           "198.51.100.1"};
    const std::vector<Decision> decisions{Decision::Redirect, Decision::Redirect, Decision::Block,
                                          Decision::ExplicitBind};
    // Key k of a rule has every field from k alone, so a rule has keys_per_rule keys and
    // a block for each redirect that met a warning.
    const auto random_key = [&] {
      const int k = pick(c.keys_per_rule);
      RecordKey key{.rule_id = static_cast<std::uint32_t>(1 + pick(3)),
                    .process = "C:\\App" + std::to_string(k % 7) + ".exe",
                    .protocol = k % 5 == 0 ? "UDP" : "TCP",
                    .remote_ip = remotes[k % remotes.size()],
                    .remote_port = static_cast<std::uint16_t>(k / 3),
                    .decision = decisions[k % decisions.size()]};
      if (key.decision != Decision::Block) key.via = k % 2 ? "10.8.0.2" : "fd00::2";
      if (k % 11 == 0) key.remote_ip.reset();
      return key;
    };
    FileTime clock = 1000 * kSecond;
    std::string failed_step;
    std::size_t fullest = 0;  // the most records one rule held
    for (int step = 0; step < 12000 && failed_step.empty(); ++step) {
      // Out of 1000 steps about 900 are sightings, 80 warnings, 3 prunes and 1 a change of rules;
      // the remaining 16 do nothing but let the clock tick.
      const int op = pick(1000);
      if (pick(c.tick_every) == 0) clock += 1 + pick(2);
      if (op < 900) {
        const RecordKey key = random_key();
        // Falls behind the clock by 0 to time_spread - 1 ticks, so a spread of 1 means exactly the
        // clock's time.
        const FileTime at = clock - pick(c.time_spread);
        const std::optional<std::string> guid =
            pick(3) == 0 ? std::optional<std::string>("{G" + std::to_string(pick(2)) + "}")
                         : std::nullopt;
        const bool sender = pick(2) == 0;
        const auto port = static_cast<std::uint16_t>(pick(3) == 0 ? 0 : 49152 + pick(10));
        store.record_activity(key, guid, sender, port, at);
        model.record(key, guid, sender, port, at);
      } else if (op < 980) {
        // The key may be no redirect or may not be held at all; then both sides must agree that
        // nothing matched.
        const RecordKey key = random_key();
        const RecordWarning w{pick(2) ? WarningKind::RedirectInjectFailed
                                      : WarningKind::RedirectHeaderConstructFailed,
                              pick(100)};
        ASSERT_EQ(store.attach_activity_warning(key.rule_id, key.protocol, key.remote_ip,
                                                key.remote_port, w.status, w.kind),
                  model.warn(key.rule_id, key.protocol, key.remote_ip, key.remote_port, w));
      } else if (op < 983) {
        // Moves on by 0 to 19 seconds against a retention of 60, so one prune alone does not empty
        // the store.
        clock += pick(20) * kSecond;
        ASSERT_EQ(store.prune_expired(clock), model.prune(clock));
      } else if (op < 984) {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id = 1; id <= 3; ++id)
          if (pick(4) != 0) ids.push_back(id);
        ASSERT_EQ(store.replace_rule_ids(ids), model.keep_rules(ids));
      }
      // The results of the operations are compared each time, the full contents at steps 0, 97,
      // 194 and so on.
      if (step % 97 != 0) continue;
      const ActivitySnapshot expected = model.snapshot();
      std::map<std::uint32_t, std::size_t> per_rule;
      for (const auto& r : expected.records) fullest = std::max(fullest, ++per_rule[r.key.rule_id]);
      // Noted instead of asserted, so the loop ends by itself and the step number appears in the
      // failure below.
      if (store.snapshot_activity() != expected) failed_step = std::to_string(step);
      ActivityStore::Draft draft;
      // The texts are kept in the store from one round to the next, so each view mixes old texts
      // with new ones.
      store.draft_view(draft);
      ActivityStore::write_texts(draft);
      store.keep_texts(draft);
      if (view_text(ActivityStore::view_of_draft(draft)) != ipc::activity_snapshot_json(expected))
        failed_step = std::to_string(step) + " (view)";
    }
    EXPECT_EQ(failed_step, "");
    // The last comparison in the loop is at step 11931, so this one covers the 68 steps after it.
    EXPECT_EQ(store.snapshot_activity(), model.snapshot());
    // Guards the test itself: the cases meant to evict must have filled a rule to its limit, and
    // the case with 40 keys must not have.
    EXPECT_EQ(fullest == kMaxRecordsPerRule, c.keys_per_rule > 200) << fullest;
  }
}

// A text made for a record that was evicted must not reach the record that took its slot.
TEST(ActivityStore, ATextGoesBackOnlyToItsOwnRecordAfterEviction) {
  ActivityStore s;
  s.set_activity_limits(600, 10'000);
  for (int i = 0; i < 200; ++i) record(s, key_of(1, "p" + std::to_string(i)), 100 + i);
  ActivityStore::Draft draft;
  s.draft_view(draft);
  ActivityStore::write_texts(draft);
  // p0 (seen least recently) goes and "new" takes its place.
  record(s, key_of(1, "new"), 1000);
  s.keep_texts(draft);
  ActivityStore::Draft next;
  s.draft_view(next);
  // The other 199 records got their texts back. The text of p0 belongs to a record that no longer
  // exists and was dropped, so "new" still needs its own.
  ASSERT_EQ(next.stale_records.size(), 1u);
  EXPECT_EQ(next.stale_records[0].values.last_seen, 1000u);
  ActivityStore::write_texts(next);
  s.keep_texts(next);
  EXPECT_EQ(view_text(ActivityStore::view_of_draft(next)),
            ipc::activity_snapshot_json(s.snapshot_activity()));
}

TEST(ActivityStore, ANewKeyAsOldAsTheOldestRecordEvictsThatRecord) {
  struct Case {
    FileTime new_at;
    const char* gone;
  };
  // A new record at 100 ties with p0 and p1, and p0 goes as the earliest created. At 99 the new
  // one is itself the oldest and goes. At 150 p0 is the oldest again.
  for (const auto& c : std::vector<Case>{{100, "p0"}, {99, "new"}, {150, "p0"}}) {
    SCOPED_TRACE(c.new_at);
    ActivityStore s;
    s.set_activity_limits(600, 1000);
    // Two records share each time: p0 and p1 at 100, p2 and p3 at 101, up to p198 and p199 at 199.
    for (int i = 0; i < 200; ++i) record(s, key_of(7, "p" + std::to_string(i)), 100 + i / 2);
    record(s, key_of(7, "new"), c.new_at);
    std::vector<std::string> held;
    for (const auto& r : s.snapshot_activity().records) held.push_back(r.key.process);
    EXPECT_EQ(held.size(), 200u);
    EXPECT_EQ(std::count(held.begin(), held.end(), c.gone), 0);
    EXPECT_EQ(std::count(held.begin(), held.end(), "p1"), 1);
  }
}

// The order a rule's records are evicted in: least recently seen first, the earliest created
// of equal times; a record seen again goes to its place by that order, however far from the
// newest end.
TEST(ActivityStore, EvictionFollowsLastSeenThenCreation) {
  ActivityStore s;
  s.set_activity_limits(600, 10'000);
  // 200 records at three times, in creation order p0 to p199, p{i} at 100 + i % 3.
  for (int i = 0; i < 200; ++i) record(s, key_of(1, "p" + std::to_string(i)), 100 + i % 3);
  // p3, at 100, seen again at 101: it now goes after p1 and before p4.
  record(s, key_of(1, "p3"), 101);
  std::vector<std::string> expected;
  // The 66 records left at time 100 go first, in creation order. Then come four of those at 101,
  // where p3 stands between p1 and p4 because it was created between them.
  for (int i = 0; i < 200; i += 3)
    if (i != 3) expected.push_back("p" + std::to_string(i));
  for (const char* p : {"p1", "p3", "p4", "p7"}) expected.push_back(p);

  std::vector<std::string> evicted;
  std::vector<std::string> held;
  for (const auto& r : s.snapshot_activity().records) held.push_back(r.key.process);
  for (std::size_t n = 0; n < expected.size(); ++n) {
    // Newer than all records held, so the new one is never the one to go, and each round evicts
    // exactly one of the old records.
    record(s, key_of(1, "n" + std::to_string(n)), 500 + n);
    std::vector<std::string> now;
    for (const auto& r : s.snapshot_activity().records) now.push_back(r.key.process);
    // What was held before and is missing now was evicted in this round, so `evicted` lists them
    // in the order they went.
    for (const auto& p : held)
      if (std::find(now.begin(), now.end(), p) == now.end()) evicted.push_back(p);
    held = std::move(now);
  }
  EXPECT_EQ(evicted, expected);
}

}  // namespace
}  // namespace pivane::service::activity
