/*
 * Compares the JSON written for status snapshots, activity snapshots, record keys and warnings
 * byte for byte with text spelled out here, then checks that ActivityLineBatches cuts an activity
 * line into buffers that join back to the same line. The golden cases pair a snapshot with its
 * text and run through expect_golden_lines, so a change of key order, spacing or escaping fails
 * them. The batch test takes its expected line from append_activity_view instead, and so shows
 * that the two ways of producing a line agree.
 */
#include "service/ipc/pipe_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/network/range_algebra.hpp"

namespace pivane::service::ipc {
namespace {

using network::u128;

// Twenty digits in decimal, 18446744073709551615. A writer that went through a signed 64-bit value
// or a double would print something else, which is why the cases use it for times and LUIDs.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Each case's text byte for byte; every line must also stay one line and be JSON a reader
// accepts.
template <class Case, class Write>
void expect_golden_lines(const std::vector<Case>& cases, Write write) {
  for (const auto& c : cases) {
    // Names the case in each failure below, since all cases share these few lines.
    SCOPED_TRACE(c.what);
    const std::string line = write(c.snapshot);
    EXPECT_EQ(line, c.json);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // The false argument makes parse answer a discarded value for bad JSON instead of throwing, so
    // one bad case fails by itself and the later ones still run.
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
  }
}

// Has to agree with kOneAdapterNetworkJson field by field. What is not set here, such as the
// description, device_kind and the IPv6 routes, appears there as an empty string, false or an
// empty list: no key is left out for being empty.
network::NetworkSnapshot one_adapter_network() {
  network::InterfaceInfo i;
  i.adapter.luid = 1689399632478208ULL;
  i.adapter.guid = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
  i.adapter.name = "Wi-Fi";
  i.adapter.is_enabled = true;
  i.adapter.ipv4_addresses.push_back(*rules::parse_ipv4("192.168.1.20"));
  // The values are positional: address, scope id 7, preferred true, temporary false. The scope id
  // is written as a number of its own and is not appended to the address text.
  i.adapter.ipv6_addresses.push_back({*rules::parse_ipv6("fe80::1"), 7, true, false});
  i.adapter.adapter_type = network::AdapterType::Wireless;
  i.routes_v4.push_back(*rules::parse_ipv4_net("0.0.0.0/0"));
  i.covers_default_v4 = true;
  network::NetworkSnapshot s;
  s.interfaces.push_back(i);
  // Only the IPv4 gateway is set, so the same line shows a present gateway as a number and an
  // absent one as null.
  s.gateway_v4_luid = i.adapter.luid;
  return s;
}

constexpr const char* kOneAdapterNetworkJson =
    R"({"interfaces":[{"adapter":{"luid":1689399632478208,"guid":"{4D36E972-E325-11CE-BFC1-08002BE10318}",)"
    R"("name":"Wi-Fi","description":"","device_kind":"","is_virtual":false,"is_enabled":true,)"
    R"("ipv4_addresses":["192.168.1.20"],"ipv6_addresses":[{"addr":"fe80::1","scope_id":7,"preferred":true,)"
    R"("temporary":false}],"adapter_type":"Wireless"},"routes_v4":["0.0.0.0/0"],"routes_v6":[],)"
    R"("covers_default_v4":true,"covers_default_v6":false}],"gateway_v4_luid":1689399632478208,)"
    R"("gateway_v6_luid":null})";

network::ResolvedMirror extreme_mirror() {
  network::ResolvedMirror m;
  m.routes.v4 = {{0, 0xFFFFFFFFu, 1}, {16777216u, 16777216u, kU64Max}};
  // 0x2000 << 112 is 2 to the power 125, printed as 42535295865117307932921825928971026432, and ~0
  // is the largest 128-bit value. Both need more than 64 bits, so they show that the writer prints
  // a u128 in full.
  m.routes.v6 = {{0, 0, 0}, {u128{0x2000} << 112, ~u128{0}, 1689399632478208ULL}};
  m.default_target_v4 = kU64Max;
  // Zero is a value here and must be written as 0; null is kept for a target that is absent.
  m.default_target_v6 = 0;
  return m;
}

TEST(StatusSnapshotJson, GoldenLines) {
  struct Case {
    const char* what;
    StatusSnapshot snapshot;
    std::string json;
  };
  const std::string extreme_mirror_json =
      R"({"routes":{"v4":[{"lo":0,"hi":4294967295,"target_luid":1},)"
      R"({"lo":16777216,"hi":16777216,"target_luid":18446744073709551615}],)"
      R"("v6":[{"lo":0,"hi":0,"target_luid":0},{"lo":42535295865117307932921825928971026432,)"
      R"("hi":340282366920938463463374607431768211455,"target_luid":1689399632478208}]},)"
      R"("default_target_v4":18446744073709551615,"default_target_v6":0})";
  // Fields a case leaves out take their defaults, which the first case spells out. The string with
  // an embedded NUL is given its length, 7, because a plain C string would end after "nul". One
  // expected text uses the raw string delimiter j, since its message contains a parenthesis
  // followed by a quote, which would close an ordinary raw string. The byte 0x7f stands in a
  // normal literal because raw strings know no escapes; unlike 0x1f, it is copied unescaped.
  const std::vector<Case> cases = {
      {"the value before anything changed", StatusSnapshot{},
       R"({"driver":{"installed":false,"running":false},"rules":"Pending","enforcement":"Starting",)"
       R"("network":null,"mirror":null,"left_out":[]})"},
      {"applied and up, every left-out reason in the order given",
       StatusSnapshot{.driver = {true, true},
                      .rules = RulesApplied{133000000000000ULL},
                      .enforcement = EnforcementUp{},
                      .left_out = {{7, LeftOutReason::ServiceIndistinguishable},
                                   {0, LeftOutReason::ProgramMissing},
                                   {4294967295u, LeftOutReason::ServiceMissing},
                                   {3, LeftOutReason::ServiceProgramMissing}}},
       R"({"driver":{"installed":true,"running":true},"rules":{"Applied":{"at_100ns":133000000000000}},)"
       R"("enforcement":"Up","network":null,"mirror":null,"left_out":[{"group_id":7,"reason":)"
       R"("ServiceIndistinguishable"},{"group_id":0,"reason":"ProgramMissing"},{"group_id":4294967295,)"
       R"("reason":"ServiceMissing"},{"group_id":3,"reason":"ServiceProgramMissing"}]})"},
      {"failed apply writes its time before its message; a failed driver its message alone",
       StatusSnapshot{
           .driver = {true, false},
           .rules = RulesFailed{kU64Max, "rules.json: expected `,` at line 3 column 7"},
           .enforcement = EnforcementFailed{"The driver did not start (WIN32_ERROR(1275))"}},
       R"({"driver":{"installed":true,"running":false},"rules":{"Failed":{"at_100ns":18446744073709551615,)"
       R"("message":"rules.json: expected `,` at line 3 column 7"}},"enforcement":{"Failed":{"message":)"
       R"j("The driver did not start (WIN32_ERROR(1275))"}},"network":null,"mirror":null,"left_out":[]})j"},
      {"messages are escaped and stay on one line; non-ASCII is copied",
       StatusSnapshot{
           .rules = RulesFailed{0, "say \"no\"\\ C:\\Temp\n\r\t\b\f\x01\x1f\x7f/ é 日本 🚀"},
           .enforcement = EnforcementFailed{std::string("nul\0end", 7)}},
       R"({"driver":{"installed":false,"running":false},"rules":{"Failed":{"at_100ns":0,"message":)"
       R"("say \"no\"\\ C:\\Temp\n\r\t\b\f\u0001\u001f)"
       "\x7f"
       R"(/ é 日本 🚀"}},"enforcement":{"Failed":{"message":"nul\u0000end"}},"network":null,)"
       R"("mirror":null,"left_out":[]})"},
      {"an absent phase and network are null and the keys after them keep their order",
       StatusSnapshot{.enforcement = std::nullopt, .mirror = network::ResolvedMirror{}},
       R"({"driver":{"installed":false,"running":false},"rules":"Pending","enforcement":null,)"
       R"("network":null,"mirror":{"routes":{"v4":[],"v6":[]},"default_target_v4":null,)"
       R"("default_target_v6":null},"left_out":[]})"},
      {"network and mirror present, range ends and targets at their extremes",
       StatusSnapshot{.driver = {true, true},
                      .rules = RulesApplied{1},
                      .enforcement = EnforcementStarting{},
                      .network = one_adapter_network(),
                      .mirror = extreme_mirror(),
                      .left_out = {{2, LeftOutReason::ProgramMissing}}},
       std::string(
           R"({"driver":{"installed":true,"running":true},"rules":{"Applied":{"at_100ns":1}},)"
           R"("enforcement":"Starting","network":)") +
           kOneAdapterNetworkJson + R"(,"mirror":)" + extreme_mirror_json +
           R"(,"left_out":[{"group_id":2,"reason":"ProgramMissing"}]})"},
  };
  expect_golden_lines(cases, status_snapshot_json);
}

TEST(StatusSnapshotJson, AppendsAfterWhatTheBufferHolds) {
  // The leading x would vanish if the writer cleared or overwrote its buffer. Appending is what
  // lets a caller build a longer text in one string.
  std::string out = "x";
  append_status_snapshot(out, StatusSnapshot{});
  EXPECT_EQ(out, "x" + status_snapshot_json(StatusSnapshot{}));
}

// Everything but the decision is fixed, so the expected texts of the callers can repeat these
// values. The process path has backslashes, so each key also passes through escaping.
RecordKey key_of(Decision decision) {
  return RecordKey{.rule_id = 1000,
                   .process = R"(C:\Program Files\Steam\steam.exe)",
                   .service = std::nullopt,
                   .protocol = "TCP",
                   .remote_ip = "203.0.113.9",
                   .remote_port = 443,
                   .decision = decision,
                   .via = "192.168.1.20"};
}

TEST(RecordKeyJson, EveryDecisionByItsWireText) {
  // The in-memory values 0 to 8 in their wire order.
  const std::vector<std::string> names = {"redirect",   "block",         "explicit_bind",
                                          "pkt_info",   "system_routed", "on_target",
                                          "app_source", "incoming",      "reset"};
  // The index is cast straight to a Decision, so the position in the list is part of the check:
  // value 1 has to give "block" and value 8 "reset". Reordering the enum would change which text a
  // stored number gets.
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::string out;
    append_record_key(out, key_of(static_cast<Decision>(i)));
    EXPECT_EQ(out,
              R"({"rule_id":1000,"process":"C:\\Program Files\\Steam\\steam.exe","service":null,)"
              R"("protocol":"TCP","remote_ip":"203.0.113.9","remote_port":443,"decision":")" +
                  names[i] + R"(","via":"192.168.1.20"})");
  }
  // Ties the list's length to the enum: a value inserted before Reset would move it past 8 and
  // fail here, even if the nine texts were still right.
  EXPECT_EQ(static_cast<std::size_t>(Decision::Reset), names.size() - 1);
}

TEST(RecordWarningJson, KindsAndStatuses) {
  struct Case {
    std::optional<RecordWarning> warning;
    const char* json;
  };
  // The status is written as a signed 32-bit number: the bits of -1073741823 read as unsigned
  // would print 3221225473. A status of 0 still gives an object, because null comes from the
  // missing optional and not from the number.
  const std::vector<Case> cases = {
      {std::nullopt, "null"},
      {RecordWarning{WarningKind::RedirectHeaderConstructFailed, -1073741823},
       R"({"kind":"redirect_header_construct_failed","status":-1073741823})"},
      {RecordWarning{WarningKind::RedirectInjectFailed, std::numeric_limits<std::int32_t>::min()},
       R"({"kind":"redirect_inject_failed","status":-2147483648})"},
      {RecordWarning{WarningKind::RedirectInjectFailed, std::numeric_limits<std::int32_t>::max()},
       R"({"kind":"redirect_inject_failed","status":2147483647})"},
      {RecordWarning{WarningKind::RedirectHeaderConstructFailed, 0},
       R"({"kind":"redirect_header_construct_failed","status":0})"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_record_warning(out, c.warning);
    EXPECT_EQ(out, c.json);
  }
  // The JSON carries the kinds as text, so the cases above would not notice a change of their
  // numbers. These two lines fix them.
  EXPECT_EQ(static_cast<int>(WarningKind::RedirectHeaderConstructFailed), 1);
  EXPECT_EQ(static_cast<int>(WarningKind::RedirectInjectFailed), 2);
}

TEST(ActivitySnapshotJson, GoldenLines) {
  // One flow seen as a record and as an entry: their middle fields come in their two orders.
  const RecordKey redirect = key_of(Decision::Redirect);
  // In a record's text the interface GUID and sender_stated_source come before local_port; in an
  // entry's, local_port comes first. Both objects share one key, so a difference between their
  // texts lies in the fields after it.
  const ActivityRecord record{.key = redirect,
                              .local_interface_guid = "{4D36E972-E325-11CE-BFC1-08002BE10318}",
                              .sender_stated_source = true,
                              .local_port = 50123,
                              .warning = std::nullopt,
                              .first_seen = 134100000000000000ULL,
                              .last_seen = 134100000010000000ULL,
                              .count = 3};
  // An entry has the single time at where a record has first_seen, last_seen and count. Here at
  // equals the record's last_seen.
  const ActivityEntry entry{.key = redirect,
                            .local_port = 50123,
                            .local_interface_guid = "{4D36E972-E325-11CE-BFC1-08002BE10318}",
                            .sender_stated_source = true,
                            .warning = std::nullopt,
                            .at = 134100000010000000ULL};
  // The key is written the same way inside a record and an entry, so the cases below splice in
  // this one text for both.
  const std::string key_json =
      R"({"rule_id":1000,"process":"C:\\Program Files\\Steam\\steam.exe","service":null,"protocol":"TCP",)"
      R"("remote_ip":"203.0.113.9","remote_port":443,"decision":"redirect","via":"192.168.1.20"})";

  // A blocked flow with a warning, every optional text absent and the widths at their limits.
  const RecordKey blocked{.rule_id = 4294967295u,
                          .process = "",
                          .service = std::nullopt,
                          .protocol = "UDP",
                          .remote_ip = std::nullopt,
                          .remote_port = 65535,
                          .decision = Decision::Block,
                          .via = std::nullopt};
  // An empty process is written as "" while the absent service, address and via are null; a reader
  // can tell the two apart.
  const std::string blocked_json =
      R"({"rule_id":4294967295,"process":"","service":null,"protocol":"UDP","remote_ip":null,)"
      R"("remote_port":65535,"decision":"block","via":null})";
  const RecordWarning warning{WarningKind::RedirectInjectFailed, -1073741436};
  const std::string warning_json = R"({"kind":"redirect_inject_failed","status":-1073741436})";

  // Texts that need escaping in every text field of a key.
  const RecordKey odd{.rule_id = 0,
                      .process = "C:\\Users\\Zoë\\\"quoted\"\\a\tb\nc.exe",
                      .service = std::string("svc\x02\x1b"),
                      .protocol = "ICMPv6",
                      .remote_ip = "fe80::1%12",
                      .remote_port = 0,
                      .decision = Decision::Reset,
                      .via = std::string("10.0.0.1\r\x0b")};
  const std::string odd_json =
      R"({"rule_id":0,"process":"C:\\Users\\Zoë\\\"quoted\"\\a\tb\nc.exe","service":"svc\u0002\u001b",)"
      R"("protocol":"ICMPv6","remote_ip":"fe80::1%12","remote_port":0,"decision":"reset",)"
      R"("via":"10.0.0.1\r\u000b"})";

  struct Case {
    const char* what;
    ActivitySnapshot snapshot;
    std::string json;
  };
  // Fields left unset show their defaults in the text: the GUID null, sender_stated_source false,
  // the port 0 and the warning null. The third case sets the record's port but not the entry's, so
  // one line has both 65535 and 0.
  const std::vector<Case> cases = {
      {"the value before anything changed", ActivitySnapshot{}, R"({"records":[],"entries":[]})"},
      {"a record and an entry of one flow", ActivitySnapshot{{record}, {entry}},
       R"({"records":[{"key":)" + key_json +
           R"(,"local_interface_guid":"{4D36E972-E325-11CE-BFC1-08002BE10318}","sender_stated_source":true,)"
           R"("local_port":50123,"warning":null,"first_seen":134100000000000000,"last_seen":134100000010000000,)"
           R"("count":3}],"entries":[{"key":)" +
           key_json +
           R"(,"local_port":50123,"local_interface_guid":"{4D36E972-E325-11CE-BFC1-08002BE10318}",)"
           R"("sender_stated_source":true,"warning":null,"at":134100000010000000}]})"},
      {"a warning, absent texts and every width at its limit",
       ActivitySnapshot{{ActivityRecord{.key = blocked,
                                        .local_port = 65535,
                                        .warning = warning,
                                        .first_seen = 0,
                                        .last_seen = kU64Max,
                                        .count = 4294967295u}},
                        {ActivityEntry{.key = blocked, .warning = warning, .at = kU64Max}}},
       R"({"records":[{"key":)" + blocked_json +
           R"(,"local_interface_guid":null,"sender_stated_source":false,"local_port":65535,"warning":)" +
           warning_json +
           R"(,"first_seen":0,"last_seen":18446744073709551615,"count":4294967295}],"entries":[{"key":)" +
           blocked_json +
           R"(,"local_port":0,"local_interface_guid":null,"sender_stated_source":false,"warning":)" +
           warning_json + R"(,"at":18446744073709551615}]})"},
      {"lists keep the order they are given in",
       ActivitySnapshot{
           {}, {ActivityEntry{.key = odd, .at = 1}, ActivityEntry{.key = blocked, .at = 2}}},
       R"({"records":[],"entries":[{"key":)" + odd_json +
           R"(,"local_port":0,"local_interface_guid":null,"sender_stated_source":false,"warning":null,"at":1},)"
           R"({"key":)" +
           blocked_json +
           R"(,"local_port":0,"local_interface_guid":null,"sender_stated_source":false,"warning":null,"at":2}]})"},
  };
  expect_golden_lines(cases, activity_snapshot_json);
}

// The golden cases compare the escaped bytes; this one parses the line and compares the values
// after unescaping. Malformed output would make parse throw here and fail the test.
TEST(ActivitySnapshotJson, ReadsBackAsTheSameFields) {
  // A reader of the line sees each value where the record holds it, escaped texts included.
  ActivitySnapshot s;
  s.records.push_back(ActivityRecord{.key = key_of(Decision::Incoming), .count = 9});
  s.records[0].key.process = "C:\\x\"\n\x01é";
  s.records[0].key.service = "Dnscache";
  const auto j = nlohmann::json::parse(activity_snapshot_json(s));
  const auto& key = j["records"][0]["key"];
  EXPECT_EQ(key["process"], "C:\\x\"\n\x01é");
  EXPECT_EQ(key["service"], "Dnscache");
  EXPECT_EQ(key["decision"], "incoming");
  EXPECT_EQ(j["records"][0]["count"], 9);
}

// Builds texts of given lengths that need not be JSON, since the batching only joins them. Each
// text is one character repeated and the character moves on from text to text, so sizes {1, 2} and
// {3} give "a", "bb" and "ccc". Pieces that are swapped or cut short then show in the joined line.
ActivityView view_of_sizes(const std::vector<std::size_t>& records,
                           const std::vector<std::size_t>& entries) {
  ActivityView view;
  char c = 'a';
  for (auto* list : {&records, &entries})
    for (std::size_t size : *list)
      (list == &records ? view.records : view.entries)
          .push_back(std::make_shared<const std::string>(size, c++));
  return view;
}

// Copies the bytes out, so the result stays comparable after the buffers it was read from are used
// again.
std::string text_of(std::span<const std::span<const char>> buffers) {
  std::string out;
  for (const auto& buffer : buffers) out.append(buffer.data(), buffer.size());
  return out;
}

TEST(ActivityLineBatches, JoinedTheyAreTheAssembledLineHoweverTheLineIsCut) {
  ActivitySnapshot rich;
  for (auto d : {Decision::Redirect, Decision::Block, Decision::Incoming})
    rich.records.push_back(ActivityRecord{.key = key_of(d), .count = 2});
  for (auto d : {Decision::Block, Decision::Redirect, Decision::Redirect, Decision::Incoming})
    rich.entries.push_back(ActivityEntry{.key = key_of(d), .at = 7});
  // Sizes just below, at and above 64, and just below and at 1024, the two thresholds in the cuts
  // below where a text stops being copied. The zeros stand at the front and further in, because an
  // empty text must still get its separators.
  const std::vector<std::size_t> edges = {0, 1, 63, 64, 65, 1023, 1024, 5000, 0, 2};
  struct View {
    const char* what;
    ActivityView view;
  };
  // The last view has 3000 texts of 100 bytes, 300000 in all. That exceeds the 262144 bytes of the
  // default staging area, so even the pipe's own cut needs more than one batch.
  const std::vector<View> views = {
      {"nothing", {}},
      {"one record",
       view_of(ActivitySnapshot{{ActivityRecord{.key = key_of(Decision::Block)}}, {}})},
      {"one entry", view_of(ActivitySnapshot{{}, {ActivityEntry{.key = key_of(Decision::Block)}}})},
      {"records and entries", view_of(rich)},
      {"texts of every size around the limits", view_of_sizes(edges, edges)},
      {"only empty texts", view_of_sizes({0, 0}, {0})},
      {"more than a batch", view_of_sizes(std::vector<std::size_t>(3000, 100), {2000, 3000})},
  };
  // The batching is what the test asks for; the three numbers after it are what must come out,
  // which differs where a request is too small to work.
  struct Cut {
    const char* what;
    LineBatching batching;
    std::size_t referenced_from;  // texts this long or longer are buffers of their own
    std::size_t staging;          // bytes copied per batch at most
    std::size_t buffers;          // buffers per batch at most
  };
  // A text is copied only if it can fit the staging area, so staging 64 with copy_below 1024
  // lowers the threshold to 64: 63 bytes are copied, 64 are referenced. Zeros are raised to 1, 64
  // and 3, so that every batch can make progress. In the last cut the longest text, 5000 bytes, is
  // far below the staging size of 1048576, so none is referenced.
  const Cut cuts[] = {
      {"as the pipe cuts it", {}, 1024, 256 * 1024, 1024},
      {"a staging area too small for the limit", {.staging = 64, .copy_below = 1024}, 64, 64, 1024},
      {"every text its own buffer, three a batch",
       {.staging = 100, .copy_below = 1, .max_buffers = 3},
       1,
       100,
       3},
      {"nothing allowed is the least that works",
       {.staging = 0, .copy_below = 0, .max_buffers = 0},
       1,
       64,
       3},
      {"every text copied", {.staging = 1 << 20, .copy_below = SIZE_MAX}, SIZE_MAX, 1 << 20, 1024},
  };
  for (const auto& v : views) {
    std::string expected;
    append_activity_view(expected, v.view);
    // The batches include the newline that ends the line on the pipe, while append_activity_view
    // does not write it.
    expected += '\n';
    for (const auto& cut : cuts) {
      SCOPED_TRACE(fmt::format("{}, {}", v.what, cut.what));
      // A referenced text is recognised by its address: a buffer that starts at a text's own data
      // was not copied. This works because the view holds its texts through shared pointers, which
      // keep them in place while the line is cut.
      std::set<const char*> texts;
      for (const auto* list : {&v.view.records, &v.view.entries})
        for (const auto& t : *list) texts.insert(t->data());
      std::set<const char*> referenced;
      std::string joined;
      ActivityLineBatches line(v.view, cut.batching);
      // A batch is written while the next one is made: it stays as it was.
      std::span<std::span<const char>> before;
      std::string before_text;
      // An empty batch is the end mark, so a batch with content must never be empty, and next() is
      // called once more after the last one.
      for (auto batch = line.next(); !batch.empty(); batch = line.next()) {
        // By now next() has made the following batch, so this reads the earlier one after the
        // point where its storage could have been reused. Nothing is asked of batches older than
        // that. In the first round both sides are empty.
        EXPECT_EQ(text_of(before), before_text);
        before = batch;
        before_text = text_of(batch);
        EXPECT_LE(batch.size(), cut.buffers);
        std::size_t copied = 0;
        for (const auto& buffer : batch) {
          // An empty text adds no buffer, so it cannot use up a place under the limit or look like
          // the end of the data.
          EXPECT_FALSE(buffer.empty());
          joined.append(buffer.data(), buffer.size());
          // Whatever does not start at a text's address counts as copied, which takes in the
          // brackets, commas and key names between the texts as well as the short texts. All of it
          // shares the staging limit of one batch.
          if (texts.contains(buffer.data()))
            referenced.insert(buffer.data());
          else
            copied += buffer.size();
        }
        EXPECT_LE(copied, cut.staging);
        // Joined text may reach the expected length but not pass it. The assertion leaves the
        // loop, so batches that kept repeating would end in a failure instead of a hang.
        ASSERT_LT(joined.size(), expected.size() + 1) << "no end";
      }
      // The final next() answered an empty batch, and the last real one has to survive that call
      // too, since it may still be being written.
      EXPECT_EQ(text_of(before), before_text);
      EXPECT_EQ(joined, expected);
      // Checks both directions: a text at or over the threshold must have been referenced, and a
      // shorter one must not. With the pipe's cut, 1024 bytes are referenced and 1023 copied.
      for (const auto* list : {&v.view.records, &v.view.entries})
        for (const auto& t : *list)
          EXPECT_EQ(referenced.contains(t->data()), t->size() >= cut.referenced_from) << t->size();
    }
  }
}

}  // namespace
}  // namespace pivane::service::ipc
