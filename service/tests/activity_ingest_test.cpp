/*
 * Checks how the bytes of flow and warning payloads become activity entries and records. The first
 * tests cover the parts by themselves: device paths turned into drive letters, the cache of
 * program paths, and protocol names. A table of flows then gives, for each, the entry it must
 * leave or none if it is dropped, and runs each in an activity of its own. The last tests send
 * several payloads to the fixture's shared activity, where flows merge into one record, rule
 * changes remove or stop activity, and a warning turns an earlier redirect into a block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_files.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/activity/ingest.hpp"
#include "service/tests/activity_payloads.hpp"

namespace pivane::service::activity {
namespace {

using platform::sim::testing::TempRoot;
using testing::FlowFields;
using testing::v4;
using testing::v6;
using testing::WarningFields;

// The one interface the tests publish: a flow with this LUID gets kGuid in its entry, while kLuid
// + 1 stands for an interface nobody published.
constexpr std::uint64_t kLuid = 77;
constexpr const char* kGuid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";

// One group holding a bare rule per id; the tests here depend only on which ids are applied.
std::vector<rules::RuleGroup> rules_with_ids(std::vector<std::uint32_t> ids) {
  rules::RuleGroup g;
  for (auto id : ids) g.rules.push_back(rules::Rule{.id = id});
  return {g};
}

// A PC with C: on HarddiskVolume3 and D: on HarddiskVolume30, the rules 1 and 2 applied and
// one interface known.
class Ingest : public ::testing::Test {
 protected:
  Ingest() {
    // The members, sink_ included, are built before this body runs, so these volumes are in place
    // only from the first flow on. HarddiskVolume3 is also the beginning of HarddiskVolume30,
    // which makes a careless prefix match visible as a wrong drive.
    platform::sim::testing::edit_machine(sim_.root(), [](json::Json& m) {
      m["volumes"] = {{"C", R"(\Device\HarddiskVolume3)"}, {"D", R"(\Device\HarddiskVolume30)"}};
    });
    activity_.update_activity_rule_groups(rules_with_ids({1, 2}));
    network::NetworkSnapshot net;
    net.interfaces.emplace_back().adapter = {.luid = kLuid, .guid = kGuid};
    activity_.publish_interfaces_to_activity(net);
  }

  void flow(const FlowFields& f) {
    const auto bytes = testing::flow_payload(f);
    sink_.flow(FlowPayload(bytes));
  }
  void warning(const WarningFields& f) {
    const auto bytes = testing::warning_payload(f);
    sink_.warning(WarningPayload(bytes));
  }
  // Copies the store's state out while with_store gives access to it. Unlike
  // take_activity_snapshot, this does not use up the pending change, so a test may look first and
  // take afterwards.
  ActivitySnapshot snapshot() {
    ActivitySnapshot s;
    activity_.with_store([&](ActivityStore& store) { s = store.snapshot_activity(); });
    return s;
  }

  TempRoot sim_;
  platform::sim::SimFiles files_{sim_.root()};
  Activity activity_;
  ActivityEventSink sink_{activity_, files_};
};

TEST(DosDevices, APrefixMatchesUpToABackslashInAnyCase) {
  // The device names are in lower case, as read_dos_device_map makes them. The path may have any
  // case, and what follows the device name keeps its own.
  const DosDeviceMap map{{R"(\device\harddiskvolume3)", "C:"},
                         {R"(\device\harddiskvolume30)", "D:"}};
  // Without D: in the map, a path on HarddiskVolume30 has only the shorter name to match wrongly;
  // with both present, trying the longer name first could hide the mistake.
  const DosDeviceMap only_c{map[0]};
  struct Case {
    const DosDeviceMap* map;
    std::string path;
    std::string expected;
  };
  // After a matching name the path must end or go on with a backslash: "\Device\HarddiskVolume3"
  // alone gives "C:", but in "HarddiskVolume3x" the next character is "x", so the path stays as it
  // is. So does one with no matching device, such as the Mup path.
  const std::vector<Case> cases{
      {&map, R"(\Device\HarddiskVolume3\Tools\App.exe)", R"(C:\Tools\App.exe)"},
      {&map, R"(\Device\HarddiskVolume3)", "C:"},
      {&map, R"(\Device\HarddiskVolume30\x)", R"(D:\x)"},
      {&only_c, R"(\Device\HarddiskVolume30\x)", R"(\Device\HarddiskVolume30\x)"},
      {&map, R"(\DEVICE\harddiskVOLUME3\Tools\App.EXE)", R"(C:\Tools\App.EXE)"},
      {&map, R"(\Device\HarddiskVolume3x\App.exe)", R"(\Device\HarddiskVolume3x\App.exe)"},
      {&map, R"(\Device\Mup\server\share\a.exe)", R"(\Device\Mup\server\share\a.exe)"},
      {&map, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(with_drive_letter(*c.map, c.path), c.expected) << c.path;
}

TEST(DosDevices, TheMapListsEachDefinedDriveByItsFirstTargetLowered) {
  TempRoot sim;
  platform::sim::testing::edit_machine(sim.root(), [](json::Json& m) {
    m["volumes"] = {{"E", R"(\Device\CdRom0)"}, {"C", R"(\Device\HarddiskVolume3)"}};
  });
  platform::sim::SimFiles files(sim.root());
  // The result goes by drive letter although E was defined first, and the targets are lowered,
  // ready for matching in any case.
  EXPECT_EQ(read_dos_device_map(files),
            (DosDeviceMap{{R"(\device\harddiskvolume3)", "C:"}, {R"(\device\cdrom0)", "E:"}}));
  // Read once: a drive that appears later is not seen.
  DosDevices devices(files);
  const auto first = devices.map();
  platform::sim::testing::edit_machine(sim.root(),
                                       [](json::Json& m) { m["volumes"]["F"] = R"(\Device\X)"; });
  EXPECT_EQ(devices.map(), first);
}

// Each path is decoded and mapped once for its bytes; other bytes of the same text, or a
// text made again after the cache filled up, are still the same text.
TEST(DosDevices, AProgramPathIsMadeOnceForItsBytes) {
  TempRoot sim;
  platform::sim::testing::edit_machine(sim.root(), [](json::Json& m) {
    m["volumes"] = {{"C", R"(\Device\HarddiskVolume3)"}};
  });
  platform::sim::SimFiles files(sim.root());
  DosDevices devices(files);
  // The first two differ in their bytes but give one text. The lone byte E9 is not valid UTF-8 and
  // becomes U+FFFD, and HarddiskVolume30 has no drive here, so its path is left alone.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(\Device\HarddiskVolume3\Apps\App.exe)", R"(C:\Apps\App.exe)"},
      {R"(\DEVICE\HARDDISKVOLUME3\Apps\App.exe)", R"(C:\Apps\App.exe)"},
      {"\\Device\\HarddiskVolume3\\Caf\xE9.exe", "C:\\Caf\xEF\xBF\xBD.exe"},
      {R"(\Device\HarddiskVolume30\x)", R"(\Device\HarddiskVolume30\x)"},
      {"", ""},
  };
  std::vector<KeyText> first;
  for (const auto& [raw, text] : cases) {
    first.push_back(devices.program_path(raw));
    EXPECT_EQ(first.back()->text, text) << raw;
    // KeyText handles are equal only when they refer to the same object, so this shows that the
    // second call reused the first result and did not just build an equal text.
    EXPECT_EQ(devices.program_path(raw), first.back()) << raw;
  }
  // One more new path than the cache can hold, so it is emptied at least once, whatever it held
  // before.
  for (std::size_t i = 0; i <= KeyTextCache::kLimit; ++i)
    devices.program_path(R"(\Device\HarddiskVolume3\)" + std::to_string(i));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const KeyText again = devices.program_path(cases[i].first);
    EXPECT_EQ(again->text, cases[i].second);
    // The text may be a new object by now, so the contents are compared and not the handles.
    EXPECT_TRUE(same_text(again, first[i]));
  }
}

// A number without a name of its own becomes "proto" and the number, as 0 and 253 do here, so a
// flow of an unknown protocol still gets a distinct text.
TEST(IngestTexts, ProtocolNames) {
  const std::vector<std::pair<std::uint8_t, const char*>> names{
      {1, "ICMP"},   {2, "IGMP"},    {6, "TCP"},        {17, "UDP"},    {41, "IPv6"},
      {47, "GRE"},   {50, "ESP"},    {51, "AH"},        {58, "ICMPv6"}, {89, "OSPF"},
      {132, "SCTP"}, {0, "proto 0"}, {253, "proto 253"}};
  for (auto [number, text] : names) EXPECT_EQ(protocol_name(number), text);
}

struct FlowCase {
  // Printed with a failure, to tell which row of the table it came from.
  const char* what;
  FlowFields fields;
  std::optional<ActivityEntry> entry;  // none: dropped
};

// The defaults are what a flow from base() leaves: no local port, no interface and no stated
// source. The time must stay the 1234 that base() sets, or every expected entry differs.
ActivityEntry entry_with(RecordKey key, std::uint16_t local_port = 0,
                         std::optional<std::string> guid = std::nullopt, bool sender = false) {
  return {.key = std::move(key),
          .local_port = local_port,
          .local_interface_guid = std::move(guid),
          .sender_stated_source = sender,
          .at = 1234};
}

// The key expected of base(): only time and remote port are set there, so the rule, program and
// protocol here follow the defaults of FlowFields and must change with them.
RecordKey app_key(Decision decision, std::optional<std::string> via = std::nullopt,
                  std::optional<std::string> remote_ip = std::nullopt,
                  std::string protocol = "UDP") {
  return {.rule_id = 1,
          .process = R"(C:\Apps\App.exe)",
          .protocol = std::move(protocol),
          .remote_ip = std::move(remote_ip),
          .remote_port = 53,
          .decision = decision,
          .via = std::move(via)};
}

// Without interface or local address, but UDP, so it is recorded at once; a TCP flow like it could
// be held back until its local address is known.
FlowFields base() { return FlowFields{.at = 1234, .remote_port = 53}; }

std::vector<FlowCase> flow_cases() {
  std::vector<FlowCase> cases;
  // Edits a fresh copy of base(), so no case can carry a change into the next.
  const auto with = [](auto edit) {
    FlowFields f = base();
    edit(f);
    return f;
  };
  // 0 and 9 lie just outside the accepted decisions; 1 and 8, the ends of the range, are used in
  // cases below.
  cases.push_back({"decision 0 is dropped", with([](FlowFields& f) { f.decision = 0; }), {}});
  cases.push_back({"decision 9 is dropped", with([](FlowFields& f) { f.decision = 9; }), {}});
  cases.push_back({"rule id 0 is dropped", with([](FlowFields& f) { f.rule_id = 0; }), {}});
  cases.push_back(
      {"a rule not applied is dropped", with([](FlowFields& f) { f.rule_id = 3; }), {}});
  cases.push_back({"a redirect always has a via", with([](FlowFields& f) { f.decision = 1; }),
                   entry_with(app_key(Decision::Redirect, "0.0.0.0"))});
  cases.push_back({"an IPv6 redirect", with([](FlowFields& f) {
                     f.decision = 1;
                     f.family = 23;
                   }),
                   entry_with(app_key(Decision::Redirect, "::"))});
  // The local address is filled in so that the case proves it is ignored and not merely absent.
  cases.push_back({"a block never has a via", with([](FlowFields& f) {
                     f.decision = 2;
                     f.local_addr = v4("192.168.1.20");
                   }),
                   entry_with(app_key(Decision::Block))});
  cases.push_back({"another decision takes the local address", with([](FlowFields& f) {
                     f.decision = 8;
                     f.local_addr = v4("192.168.1.20");
                   }),
                   entry_with(app_key(Decision::Incoming, "192.168.1.20"))});
  // The address fields hold 16 bytes in both families. The filler AB in the last 12 would show up
  // in the texts if an IPv4 flow read beyond its first 4.
  cases.push_back({"IPv4 ignores bytes 4 to 15", with([](FlowFields& f) {
                     f.remote_addr = v4("203.0.113.7");
                     f.local_addr = v4("192.168.1.20");
                     for (int i = 4; i < 16; ++i) f.remote_addr[i] = f.local_addr[i] = 0xAB;
                   }),
                   entry_with(app_key(Decision::ExplicitBind, "192.168.1.20", "203.0.113.7"))});
  // Leading zeros go and the run of zero groups shrinks to "::", giving "2001:db8::7". The mapped
  // local address stays mapped in the entry, although matching a flow to its connection folds such
  // addresses.
  cases.push_back(
      {"IPv6 texts are canonical, mapped ones not folded", with([](FlowFields& f) {
         f.family = 23;
         f.remote_addr = v6("2001:0db8:0000:0000:0000:0000:0000:0007");
         f.local_addr = v6("::ffff:192.168.1.20");
       }),
       entry_with(app_key(Decision::ExplicitBind, "::ffff:192.168.1.20", "2001:db8::7"))});
  cases.push_back({"the interface, ports and sender", with([](FlowFields& f) {
                     f.interface_luid = kLuid;
                     f.local_port = 50123;
                     // Any value but 0 should count as stated, so the case uses 2 and not 1.
                     f.sender_stated_source = 2;
                   }),
                   entry_with(app_key(Decision::ExplicitBind), 50123, kGuid, true)});
  // The flow is still recorded; only the GUID is left out.
  cases.push_back({"an interface not known has no GUID",
                   with([](FlowFields& f) { f.interface_luid = kLuid + 1; }),
                   entry_with(app_key(Decision::ExplicitBind))});
  {
    // Unknown protocol, a service, and a UDP flow without anything recorded at once.
    auto key = app_key(Decision::ExplicitBind, std::nullopt, "203.0.113.7", "proto 253");
    key.service = "Dnscache";
    cases.push_back({"protocol 253 and a service", with([](FlowFields& f) {
                       f.protocol = 253;
                       f.remote_addr = v4("203.0.113.7");
                       f.service_name = "Dnscache";
                     }),
                     entry_with(key)});
  }
  cases.push_back({"a UDP flow without interface or via is recorded at once",
                   with([](FlowFields& f) { f.remote_addr = v4("203.0.113.7"); }),
                   entry_with(app_key(Decision::ExplicitBind, std::nullopt, "203.0.113.7"))});
  // The length decides and not the bytes: the name is in its field, but with length 0 it is not
  // read.
  cases.push_back({"service length 0 is no service", with([](FlowFields& f) {
                     f.service_name = "Dnscache";
                     f.service_name_len = 0;
                   }),
                   entry_with(app_key(Decision::ExplicitBind))});
  {
    auto key = app_key(Decision::ExplicitBind);
    // The path field holds 260 bytes. "\Device\HarddiskVolume3\" takes 24 of them, so 236 of the
    // 300 x's fit, and the device part then becomes "C:\". The service name is cut at 64 in the
    // same way.
    key.process = R"(C:\)" + std::string(260 - 24, 'x');
    key.service = std::string(64, 's');
    cases.push_back({"lengths beyond the fields are cut to them", with([](FlowFields& f) {
                       f.image_path = R"(\Device\HarddiskVolume3\)" + std::string(300, 'x');
                       f.image_path_len = 300;
                       f.service_name = std::string(100, 's');
                       f.service_name_len = 100;
                     }),
                     entry_with(key)});
  }
  {
    auto key = app_key(Decision::ExplicitBind);
    key.process = "D:\\Caf\xEF\xBF\xBD.exe";
    cases.push_back(
        {"bad UTF-8 becomes U+FFFD; the longer volume maps to its own drive",
         with([](FlowFields& f) { f.image_path = "\\Device\\HarddiskVolume30\\Caf\xE9.exe"; }),
         entry_with(key)});
  }
  return cases;
}

TEST_F(Ingest, FlowsBecomeEntriesAndRecordsOrAreDropped) {
  for (const auto& c : flow_cases()) {
    SCOPED_TRACE(c.what);
    Activity activity;
    activity.update_activity_rule_groups(rules_with_ids({1, 2}));
    network::NetworkSnapshot net;
    net.interfaces.emplace_back().adapter = {.luid = kLuid, .guid = kGuid};
    activity.publish_interfaces_to_activity(net);
    // Uses up the change made by the setup, so the take below has a value only if the flow itself
    // was recorded.
    activity.take_activity_snapshot();
    ActivityEventSink sink(activity, files_);
    const auto bytes = testing::flow_payload(c.fields);
    sink.flow(FlowPayload(bytes));

    ActivitySnapshot s;
    activity.with_store([&](ActivityStore& store) { s = store.snapshot_activity(); });
    EXPECT_EQ(activity.take_activity_snapshot().has_value(), c.entry.has_value());
    if (!c.entry) {
      // A dropped flow must leave no trace at all, neither an entry nor a record.
      EXPECT_EQ(s, ActivitySnapshot{});
      continue;
    }
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries[0], *c.entry);
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0].key, c.entry->key);
    // The GUID is kept beside the key and not in it, so comparing the keys does not cover it.
    EXPECT_EQ(s.records[0].local_interface_guid, c.entry->local_interface_guid);
  }
}

// Paths spelt differently that name one program, and a service name, are one record.
TEST_F(Ingest, FlowsOfOneProgramAreOneRecordWhateverTheirPathBytes) {
  auto f = base();
  f.service_name = "Dnscache";
  flow(f);
  // Only the device part changes its case, and it is replaced by "C:" both times, so the keys are
  // equal. A different case in "App.exe" would make a second record, as keys compare texts
  // exactly.
  f.image_path = R"(\DEVICE\harddiskvolume3\Apps\App.exe)";
  f.at = 1235;
  flow(f);
  const auto s = snapshot();
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].count, 2u);
  EXPECT_EQ(s.records[0].key.process, R"(C:\Apps\App.exe)");
  EXPECT_EQ(s.records[0].key.service, "Dnscache");
  EXPECT_EQ(s.entries.size(), 2u);
}

TEST_F(Ingest, NoFlowIsRecordedBeforeTheFirstApplyOrAfterTheRulesWereWithdrawn) {
  Activity fresh;
  ActivityEventSink sink(fresh, files_);
  const auto bytes = testing::flow_payload(base());
  sink.flow(FlowPayload(bytes));
  EXPECT_FALSE(fresh.take_activity_snapshot());

  flow(base());
  EXPECT_EQ(snapshot().entries.size(), 1u);
  // A rule the latest apply dropped: its activity is gone and its flows stay out.
  activity_.update_activity_rule_groups(rules_with_ids({2}));
  EXPECT_EQ(snapshot(), ActivitySnapshot{});
  flow(base());
  EXPECT_EQ(snapshot(), ActivitySnapshot{});
  auto other = base();
  other.rule_id = 2;
  flow(other);
  EXPECT_EQ(snapshot().entries.size(), 1u);
  // Withdrawing all rules stops recording but keeps what is there, so the entry of rule 2 stays.
  // Applying a list without a rule, as above, removes that rule's activity.
  activity_.update_activity_rule_groups(std::nullopt);
  flow(other);
  EXPECT_EQ(snapshot().entries.size(), 1u);
}

TEST_F(Ingest, WarningsBlockTheLatestRedirectWhateverTheRules) {
  auto redirect = base();
  redirect.decision = 1;
  redirect.protocol = 6;
  redirect.remote_port = 443;
  // This redirect is entries[1] in the snapshots below, which list the newest first, and the one
  // with an address is entries[0].
  flow(redirect);  // no remote address
  redirect.remote_addr = v4("203.0.113.7");
  flow(redirect);
  // From here on no rule is applied, so each warning that takes effect shows that warnings, unlike
  // flows, do not depend on the rules.
  activity_.update_activity_rule_groups(std::nullopt);
  activity_.take_activity_snapshot();

  // Two warnings that must change nothing: kind 3 is not accepted although the rest fits the
  // second redirect, and rule 2 has no redirect to block.
  warning({.remote_addr = v4("203.0.113.7"), .remote_port = 443, .kind = 3});
  EXPECT_FALSE(activity_.take_activity_snapshot());
  warning({.rule_id = 2, .remote_addr = v4("203.0.113.7"), .remote_port = 443});
  EXPECT_FALSE(activity_.take_activity_snapshot());

  // All zero matches only the sighting without a remote address.
  warning({.remote_port = 443, .kind = 2, .status = -1073741670});
  EXPECT_TRUE(activity_.take_activity_snapshot());
  auto s = snapshot();
  // Still two entries: the warning rewrites the redirect it matches, with its kind and status, and
  // adds none.
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[1].key.decision, Decision::Block);
  EXPECT_EQ(s.entries[1].key.remote_ip, std::nullopt);
  EXPECT_EQ(s.entries[1].warning, (RecordWarning{WarningKind::RedirectInjectFailed, -1073741670}));
  EXPECT_EQ(s.entries[0].key.decision, Decision::Redirect);

  // The IPv4 remote address, its bytes 4 to 15 not read.
  auto remote = v4("203.0.113.7");
  remote[9] = 1;
  warning({.remote_addr = remote, .remote_port = 443, .kind = 1, .status = 5});
  s = snapshot();
  EXPECT_EQ(s.entries[0].key.decision, Decision::Block);
  EXPECT_EQ(s.entries[0].warning, (RecordWarning{WarningKind::RedirectHeaderConstructFailed, 5}));
}

}  // namespace
}  // namespace pivane::service::activity
