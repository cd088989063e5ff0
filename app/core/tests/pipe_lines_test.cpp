/*
 * Checks the JSON lines that carry status and activity snapshots over a pipe, in both directions.
 * The first tests build snapshots full of extreme values, write them, read them back and write
 * them again. Hand-written lines then pin down what the readers accept by default, the exact
 * message and position of each error, and how they cope with bad UTF-8, deep nesting and very long
 * lines. The last tests cover the equality functions and the names used for decisions and
 * warnings.
 */
#include "app/core/pipe_lines.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/network/range_algebra.hpp"
#include "common/rules/address.hpp"
#include "common/rules/tests/address_literals.hpp"

namespace pivane::core {
namespace {

using namespace records;
using network::u128;

// The largest value shows whether integers stay integers: read through a double,
// 18446744073709551615 would come back as 18446744073709551616.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Inverting zero sets all 128 bits, which gives 340282366920938463463374607431768211455, the
// largest number an IPv6 range bound can take.
constexpr u128 kU128Max = ~u128{0};

// A text with every character the writer escapes, and some it copies as they are.
const std::string kAwkwardText = "say \"no\" \\ C:\\x\n\r\t\b\f\x01\x1f / é 中 😀";

using rules::testing::v4;
using rules::testing::v6;

// Gives the texts a value and leaves addresses, routes and gateways to the caller. is_virtual
// follows from the type, so the two can't contradict each other in these samples.
network::InterfaceInfo interface_of(std::uint64_t luid, network::AdapterType type) {
  network::InterfaceInfo i;
  i.adapter.luid = luid;
  i.adapter.guid = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
  i.adapter.name = "Wi-Fi";
  i.adapter.description = "Contoso Wireless 7265";
  i.adapter.device_kind = "PCI";
  i.adapter.is_virtual = type == network::AdapterType::Virtual;
  i.adapter.is_enabled = true;
  i.adapter.adapter_type = type;
  return i;
}

network::NetworkSnapshot full_network() {
  auto wifi = interface_of(1689399632478208ULL, network::AdapterType::Wireless);
  wifi.adapter.ipv4_addresses = {v4("192.168.1.20"), v4("169.254.7.1")};
  // The three addresses vary scope and flags separately, with scopes of 7, the 32-bit maximum and
  // 0. The last one is an IPv4-mapped address, which has to survive being written as text and
  // parsed again.
  wifi.adapter.ipv6_addresses = {{v6("fe80::1"), 7, true, false},
                                 {v6("2a02:8108:1240:3c00::1f"), kU32Max, false, true},
                                 {v6("::ffff:10.0.0.1"), 0, true, true}};
  wifi.routes_v4 = {*rules::parse_ipv4_net("0.0.0.0/0"), *rules::parse_ipv4_net("192.168.1.0/24")};
  wifi.routes_v6 = {*rules::parse_ipv6_net("::/0"), *rules::parse_ipv6_net("2a02:8108::/32")};
  wifi.covers_default_v4 = true;
  wifi.covers_default_v6 = true;
  // The opposite of `wifi`: no addresses or routes, empty texts, and a name that needs escaping.
  // Empty texts must come back as empty texts.
  auto bare = interface_of(kU64Max, network::AdapterType::Other);
  bare.adapter.guid = bare.adapter.description = bare.adapter.device_kind = "";
  bare.adapter.name = kAwkwardText;
  bare.adapter.is_enabled = false;
  network::NetworkSnapshot s;
  s.interfaces = {wifi, bare, interface_of(2, network::AdapterType::Ethernet),
                  interface_of(3, network::AdapterType::Virtual),
                  interface_of(4, network::AdapterType::Loopback)};
  s.gateway_v4_luid = wifi.adapter.luid;
  // This is the luid of `bare`, so the IPv6 gateway points to another interface than the IPv4 one.
  s.gateway_v6_luid = kU64Max;
  return s;
}

network::ResolvedMirror extreme_mirror() {
  network::ResolvedMirror m;
  // The first range spans the whole IPv4 space, the second has equal bounds at 16777216, which is
  // 1.0.0.0. The IPv6 ranges below likewise reach both ends of their space.
  m.routes.v4 = {{0, 0xFFFFFFFFu, 1}, {16777216u, 16777216u, kU64Max}};
  m.routes.v6 = {
      {0, 0, 0}, {u128{0x2000} << 112, kU128Max, 1689399632478208ULL}, {kU128Max, kU128Max, 5}};
  m.default_target_v4 = kU64Max;
  // Zero is a value here and must not read back as "no default target", which is an empty
  // optional.
  m.default_target_v6 = 0;
  return m;
}

// Supplies the snapshots for the round trip. Between them they take the rules through pending,
// applied and failed, and the enforcement through starting, up, failed and absent.
std::vector<StatusSnapshot> status_variants() {
  std::vector<StatusSnapshot> out;
  out.push_back(StatusSnapshot{});  // the value before anything changed
  {
    StatusSnapshot s;
    s.driver = {true, true};
    s.rules = RulesApplied{134418658819682176ULL};
    s.enforcement = EnforcementUp{};
    s.network = full_network();
    s.mirror = extreme_mirror();
    // The group ids are deliberately out of order, and the comparison after reading is on the
    // sequence, so a reader that sorted them would fail.
    s.left_out = {{1, LeftOutReason::ProgramMissing},
                  {kU32Max, LeftOutReason::ServiceMissing},
                  {0, LeftOutReason::ServiceProgramMissing},
                  {7, LeftOutReason::ServiceIndistinguishable}};
    out.push_back(s);
  }
  {
    StatusSnapshot s;
    s.driver = {true, false};
    s.rules = RulesFailed{kU64Max, kAwkwardText};
    s.enforcement = EnforcementFailed{"the driver did not start: " + kAwkwardText};
    s.mirror = network::ResolvedMirror{};  // no routes, no default targets
    out.push_back(s);
  }
  {
    StatusSnapshot s;
    s.driver = {false, true};
    s.rules = RulesApplied{0};
    // No enforcement at all differs from the Starting state a new snapshot has, so the writer and
    // the reader must keep the two apart.
    s.enforcement.reset();
    s.network = network::NetworkSnapshot{};  // no interfaces, no gateways
    out.push_back(s);
  }
  {
    StatusSnapshot s;
    // An empty message has to come back as a failure with an empty text, not as a missing field.
    s.rules = RulesFailed{0, ""};
    s.enforcement = EnforcementFailed{""};
    out.push_back(s);
  }
  return out;
}

RecordKey key(Decision decision, bool optional_texts) {
  RecordKey k;
  // Gives each decision its own rule id, 1003 for the decision with value 3, so that mixed-up
  // records can't compare equal.
  k.rule_id = 1000 + static_cast<std::uint32_t>(decision);
  k.process = R"(C:\Program Files\Contoso\Sync\syncsvc.exe)";
  k.protocol = "TCP";
  k.remote_port = 443;
  k.decision = decision;
  // Without the flag, service, remote_ip and via stay absent, which covers the other form of these
  // three fields.
  if (optional_texts) {
    k.service = "Dnscache";
    k.remote_ip = "2a02:8108:1240:3c00::1f";
    k.via = "10.8.0.17";
  }
  return k;
}

// Supplies the snapshots for the activity round trip. The order matters:
// ActivityEqualityComparesEveryFieldAndTheOrder picks the second one by its index.
std::vector<ActivitySnapshot> activity_variants() {
  std::vector<ActivitySnapshot> out;
  out.push_back(ActivitySnapshot{});
  // Every decision, with and without the optional texts, each warning kind and none.
  const std::optional<RecordWarning> warnings[] = {
      std::nullopt,
      RecordWarning{WarningKind::RedirectHeaderConstructFailed,
                    std::numeric_limits<std::int32_t>::min()},
      RecordWarning{WarningKind::RedirectInjectFailed, std::numeric_limits<std::int32_t>::max()},
      RecordWarning{WarningKind::RedirectInjectFailed, -1073741823},
      RecordWarning{WarningKind::RedirectHeaderConstructFailed, 0},
  };
  ActivitySnapshot all;
  // Relies on the decisions being numbered from 0 without gaps and on Reset being the last. A
  // decision added after Reset would not be covered until this bound moves.
  for (int d = 0; d <= static_cast<int>(Decision::Reset); ++d) {
    for (int texts = 0; texts < 2; ++texts) {
      const auto decision = static_cast<Decision>(d);
      // Shifting the index by `texts` lets keys with and without optional texts each meet all five
      // warnings. For example, decision 4 takes warnings[4] without the texts and warnings[0],
      // which is none, with them.
      const auto& warning = warnings[(d + texts) % 5];
      // The two passes put the integers at their ends: port 0 or 65535, a count of 1 or the 32-bit
      // maximum. With texts set, first_seen is 0 and last_seen the 64-bit maximum.
      all.records.push_back(ActivityRecord{
          .key = key(decision, texts == 1),
          .local_interface_guid =
              texts ? std::optional<std::string>("{F0E1D2C3-B4A5-4968-8776-655443322110}")
                    : std::nullopt,
          .sender_stated_source = texts == 1,
          .local_port = static_cast<std::uint16_t>(texts ? 65535 : 0),
          .warning = warning,
          .first_seen = texts ? 0 : 134418658819682176ULL,
          .last_seen = texts ? kU64Max : 134418658819682176ULL,
          .count = texts ? kU32Max : 1});
      // Uses the flag the other way round from the record, so record and entry of one pass differ
      // in which optional texts they carry. The interface guid is either absent or present but
      // empty, two states that must stay distinct on the line.
      all.entries.push_back(ActivityEntry{
          .key = key(decision, texts == 0),
          .local_port = static_cast<std::uint16_t>(texts ? 0 : 65535),
          .local_interface_guid = texts ? std::nullopt : std::optional<std::string>(""),
          .sender_stated_source = texts == 0,
          .warning = warning,
          .at = texts ? kU64Max : 0});
    }
  }
  out.push_back(all);
  {
    ActivitySnapshot awkward;
    RecordKey k = key(Decision::Block, true);
    // Puts the text with the escapes into the fields of the key that hold free text, and leaves
    // protocol empty. The numbers are at their largest, while the members not named below keep
    // their defaults.
    k.process = kAwkwardText;
    k.service = k.via = k.remote_ip = kAwkwardText;
    k.protocol = "";
    k.rule_id = kU32Max;
    k.remote_port = 65535;
    awkward.records.push_back(ActivityRecord{.key = k, .local_interface_guid = kAwkwardText});
    out.push_back(awkward);
  }
  {
    // Entries without any record, so the reader can't take one list as a condition for the other.
    ActivitySnapshot only_entries;
    only_entries.entries.push_back(ActivityEntry{.key = key(Decision::Incoming, false), .at = 1});
    out.push_back(only_entries);
  }
  return out;
}

// Each line the service's writer makes reads back as the value it was made from.
template <class T, class Write, class Read>
void expect_read_back(const std::vector<T>& variants, Write write, Read read_line) {
  // Takes each snapshot through write, read and write. Comparing the values finds a lost field,
  // and comparing the second text with the first also finds a difference that equality of the
  // values wouldn't see.
  for (const auto& snapshot : variants) {
    const std::string line = write(snapshot);
    SCOPED_TRACE(line);
    auto read = read_line(line);
    // A failed ASSERT leaves this helper, so later variants aren't tried; reading on would use a
    // result that holds no value.
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, snapshot);
    EXPECT_EQ(write(*read), line);
  }
}

TEST(PipeLines, EveryStatusTheServiceWritesReadsBackEqual) {
  expect_read_back(status_variants(), status_snapshot_json, deserialize_status_snapshot);
}

TEST(PipeLines, EveryActivityTheServiceWritesReadsBackEqual) {
  expect_read_back(activity_variants(), activity_snapshot_json, deserialize_activity_snapshot);
}

TEST(PipeLines, TheFirstValuesReadAsTheirRecords) {
  // A literal line, not one from the writer. A name misspelled in the same way by writer and
  // reader would pass the round trip but fail here.
  auto status = deserialize_status_snapshot(
      R"({"driver":{"installed":false,"running":false},"rules":"Pending","enforcement":"Starting",)"
      R"("network":null,"mirror":null,"left_out":[]})");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, StatusSnapshot{});
  auto activity = deserialize_activity_snapshot(R"({"records":[],"entries":[]})");
  ASSERT_TRUE(activity);
  EXPECT_EQ(*activity, ActivitySnapshot{});
}

// The column numbers expected in the malformed status lines count on the 43 characters of this
// text. Changing it moves nearly all of them.
constexpr std::string_view kDriver = R"("driver":{"installed":true,"running":false})";

// The opening brace, the driver and a comma take 45 characters, so `members` starts at column 46.
// With `"rules":null`, twelve characters long, the null ends at column 57, and that is where its
// error is reported. The doubled braces are how fmt writes a single one.
std::string status_line(std::string_view members) {
  return fmt::format("{{{},{}}}", kDriver, members);
}

// Puts one IPv6 range into an otherwise empty mirror. The range begins at column 98, so in
// `{"lo":-1` the number ends at column 105. The default targets are left out and read as absent.
std::string mirror_line(std::string_view range) {
  return status_line(
      fmt::format(R"("rules":"Pending","mirror":{{"routes":{{"v4":[],"v6":[{}]}}}})", range));
}

// Wraps the members of one adapter in an interface without routes. They begin at column 101, after
// the 45 characters of status_line and 55 from here. The gateways are left out and read as absent.
std::string adapter_line(std::string_view members) {
  return status_line(fmt::format(
      R"("rules":"Pending","network":{{"interfaces":[{{"adapter":{{{}}},"routes_v4":[],"routes_v6":[],)"
      R"("covers_default_v4":false,"covers_default_v6":false}}]}})",
      members));
}

// Leaves out guid, description and device kind, which read as their defaults. Without `name`,
// which it contains, a line is refused. Its 129 characters count in the expected columns of the
// malformed lines, so an edit here shifts those too.
constexpr std::string_view kAdapterRequired =
    R"("luid":5,"name":"Ethernet","is_virtual":false,"is_enabled":true,"ipv4_addresses":[],)"
    R"("ipv6_addresses":[],"adapter_type":"Ethernet")";

TEST(PipeLines, StatusLinesThatLeaveKeysOutTakeTheirDefaults) {
  StatusSnapshot minimal;
  minimal.driver = {true, false};
  // A new StatusSnapshot begins with the enforcement Starting, but a line without the key reads as
  // no enforcement. The expected value must therefore be cleared by hand, and the same goes for an
  // explicit null.
  minimal.enforcement.reset();
  network::NetworkAdapter bare;
  bare.luid = 5;
  bare.name = "Ethernet";
  bare.is_enabled = true;
  bare.adapter_type = network::AdapterType::Ethernet;
  StatusSnapshot with_adapter = minimal;
  with_adapter.network =
      network::NetworkSnapshot{{network::InterfaceInfo{.adapter = bare}}, {}, {}};
  StatusSnapshot with_range = minimal;
  // No IPv4 ranges, one IPv6 range and no default targets. Each of the three numbers in the range
  // is the largest of its type.
  with_range.mirror = network::ResolvedMirror{{{}, {{kU128Max, kU128Max, kU64Max}}}, {}, {}};
  struct Case {
    std::string line;
    StatusSnapshot expected;
  };
  // Shows how lenient the reader is: optional keys may be missing or null, the order of keys is
  // free, and unknown keys are passed over. A skipped number isn't held to any range, so 1e999
  // does no harm though it exceeds a double.
  const Case cases[] = {
      {status_line(R"("rules":"Pending")"), minimal},
      {status_line(R"("rules":"Pending","enforcement":null,"network":null,"mirror":null)"),
       minimal},
      {R"({"rules":"Pending",)" + std::string(kDriver) + "}", minimal},
      {status_line(R"("rules":"Pending","network":{"interfaces":[],"gateway_v4_luid":null})"),
       [&] {
         auto s = minimal;
         s.network = network::NetworkSnapshot{};
         return s;
       }()},
      {adapter_line(kAdapterRequired), with_adapter},
      {mirror_line(
           R"({"lo":340282366920938463463374607431768211455,"hi":340282366920938463463374607431768211455,)"
           R"("target_luid":18446744073709551615})"),
       with_range},
      // Unknown keys, at every level and of any shape, are passed over.
      {status_line(
           R"("x":{"a":[1,{"b":null}],"c":-1.5e300},"rules":"Pending","y":123456789012345678901234567890)"),
       minimal},
      {adapter_line(std::string(kAdapterRequired) + R"(,"speed":[1e999,"fast",true])"),
       with_adapter},
      // Whitespace between tokens and after the value.
      {" \t{ \"rules\" : \"Pending\" ,\r\n " + std::string(kDriver) + " } \t\r", minimal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = deserialize_status_snapshot(c.line);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(PipeLines, ActivityLinesThatLeaveKeysOutTakeTheirDefaults) {
  // Service, remote address and via stay absent. Both key texts below must read as this one value,
  // whether those fields are left out or given as null.
  RecordKey bare_key;
  bare_key.rule_id = 3;
  bare_key.process = "p";
  bare_key.protocol = "UDP";
  bare_key.remote_port = 53;
  bare_key.decision = Decision::Reset;
  constexpr std::string_view kKey =
      R"("key":{"rule_id":3,"process":"p","protocol":"UDP","remote_port":53,"decision":"reset"})";
  constexpr std::string_view kKeyWithNulls =
      R"("key":{"via":null,"rule_id":3,"service":null,"process":"p","protocol":"UDP","remote_ip":null,)"
      R"("extra":{"a":[1,2]},"remote_port":53,"decision":"reset"})";
  struct Case {
    std::string line;
    ActivitySnapshot expected;
  };
  // The expected records and entries name just what their line gives; the remaining members keep
  // the defaults of their struct. Keys come in unusual order on purpose, such as `at` before `key`
  // and `status` before `kind`, and unknown objects sit at several levels.
  const Case cases[] = {
      {R"({"records":[]})", {}},
      {R"({"entries":[],"records":[]})", {}},
      {fmt::format(R"({{"records":[],"entries":[{{"at":9,{}}}]}})", kKey),
       {{}, {ActivityEntry{.key = bare_key, .at = 9}}}},
      {fmt::format(
           R"({{"records":[],"entries":[{{"at":9,{},"local_interface_guid":null,"warning":null}}]}})",
           kKeyWithNulls),
       {{}, {ActivityEntry{.key = bare_key, .at = 9}}}},
      {fmt::format(
           R"({{"extra":{{"a":[1,2]}},"records":[{{{},"first_seen":1,"last_seen":2,"count":3,)"
           R"("extra":{{"a":[1,2]}}}}]}})",
           kKey),
       {{ActivityRecord{.key = bare_key, .first_seen = 1, .last_seen = 2, .count = 3}}, {}}},
      {fmt::format(
           R"({{"records":[],"entries":[{{{},"at":0,"warning":{{"status":-5,"extra":{{"a":[1,2]}},)"
           R"("kind":"redirect_inject_failed"}}}}]}})",
           kKey),
       {{},
        {ActivityEntry{.key = bare_key,
                       .warning = RecordWarning{WarningKind::RedirectInjectFailed, -5},
                       .at = 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = deserialize_activity_snapshot(c.line);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.expected);
  }
}

// A line that can't be read, with the complete message expected for it, including the line and
// column.
struct Malformed {
  std::string line;
  std::string error;
};

template <class T>
Error error_of(const Result<T>& read) {
  // Turns a successful read into an error with a text of its own. The comparison in expect_errors
  // then fails with a plain message, and error() isn't called on a result that holds a value.
  return read ? Error("the line was read") : read.error();
}

void expect_errors(const std::vector<Malformed>& cases, bool status) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The flag picks the reader: true for status lines, false for activity lines.
    const Error error = status ? error_of(deserialize_status_snapshot(c.line))
                               : error_of(deserialize_activity_snapshot(c.line));
    EXPECT_EQ(error.message(), c.error);
    // Bad JSON in valid UTF-8 isn't a broken stream; that answer is kept for lines that fail the
    // encoding check, as in ALineThatIsNotUtf8BreaksTheStream.
    EXPECT_FALSE(is_broken_stream(error));
  }
}

// An error's column shows how far the reader had got. A wrong string or null is reported at its
// end, so `"Pending"` gives 9, but a wrong array before its bracket, at 0. A missing field shows
// up at the closing brace: `{"rules":"Pending"}` has 19 characters and fails at column 19. After a
// newline, the line number goes up and the column starts again.
TEST(PipeLines, MalformedStatusLinesFailWithWhatAndWhere) {
  // One more than kU128Max and thus the smallest whole number that no longer fits.
  // StatusLinesThatLeaveKeysOutTakeTheirDefaults reads the maximum itself, so the two tests mark
  // the limit from both sides.
  const std::string bound_2_128 = "340282366920938463463374607431768211456";
  // A repeated key is refused as soon as its name is read: the second `"rules"` ends at column 70,
  // before its value is looked at, so not even a null in the first place permits another. Numbers
  // are judged by how they are written, which is why `1e3` counts as floating point and `-0` isn't
  // a u64. A cut line names what was still open: 60 characters end inside the string, 62 right
  // behind it but inside the object.
  expect_errors(
      {
          {"", "EOF while parsing a value at line 1 column 0"},
          {" \t\r", "EOF while parsing a value at line 1 column 3"},
          {R"("Pending")",
           R"(invalid type: string "Pending", expected struct StatusSnapshot at line 1 column 9)"},
          {"null", "invalid type: null, expected struct StatusSnapshot at line 1 column 4"},
          {"[]", "invalid type: sequence, expected struct StatusSnapshot at line 1 column 0"},
          // Required keys, defaults that do not take null.
          {R"({"rules":"Pending"})", "missing field `driver` at line 1 column 19"},
          {"{" + std::string(kDriver) + "}", "missing field `rules` at line 1 column 45"},
          {status_line(R"("rules":"Pending","left_out":null)"),
           "invalid type: null, expected a sequence at line 1 column 78"},
          {status_line(R"("rules":null)"),
           "invalid type: null, expected a string or map at line 1 column 57"},
          {R"({"driver":{"installed":true},"rules":"Pending"})",
           "missing field `running` at line 1 column 28"},
          {R"({"driver":{"installed":1,"running":true},"rules":"Pending"})",
           "invalid type: integer `1`, expected a boolean at line 1 column 24"},
          // A known key given twice, whatever the first value was.
          {status_line(R"("rules":"Pending","rules":"Pending")"),
           "duplicate field `rules` at line 1 column 70"},
          {status_line(R"("rules":"Pending","enforcement":null,"enforcement":"Up")"),
           "duplicate field `enforcement` at line 1 column 95"},
          {R"({"driver":{"installed":true,"running":false,"running":false},"rules":"Pending"})",
           "duplicate field `running` at line 1 column 53"},
          // Variants.
          {status_line(R"("rules":"Applied")"),
           "invalid type: unit variant, expected struct variant at line 1 column 62"},
          {status_line(R"("rules":"pending")"),
           "unknown variant `pending`, expected one of `Pending`, `Applied`, `Failed` at line 1 "
           "column 62"},
          {status_line(
               R"("rules":{"Applied":{"at_100ns":1},"Failed":{"at_100ns":1,"message":""}})"),
           "invalid value: map with a second key `Failed`, expected map with a single key at line "
           "1 column 87"},
          {status_line(R"("rules":{})"),
           "invalid value: empty map, expected map with a single key at line 1 column 54"},
          {status_line(R"("rules":{"Pending":null})"),
           "invalid type: map, expected unit variant at line 1 column 64"},
          {status_line(R"("rules":{"Failed":{"at_100ns":1}})"),
           "missing field `message` at line 1 column 77"},
          {status_line(R"("rules":{"Failed":{"at_100ns":1,"message":null}})"),
           "invalid type: null, expected a string at line 1 column 91"},
          {status_line(R"("rules":"Pending","enforcement":"Failed")"),
           "invalid type: unit variant, expected struct variant at line 1 column 85"},
          {status_line(
               R"("rules":"Pending","left_out":[{"group_id":1,"reason":"programMissing"}])"),
           "unknown variant `programMissing`, expected one of `ProgramMissing`, `ServiceMissing`, "
           "`ServiceProgramMissing`, `ServiceIndistinguishable` at line 1 column 114"},
          // Numbers: exact widths, no sign, no fraction or exponent, never quoted.
          {status_line(R"("rules":{"Applied":{"at_100ns":-0}})"),
           "invalid value: integer `-0`, expected u64 at line 1 column 78"},
          {status_line(R"("rules":{"Applied":{"at_100ns":1.0}})"),
           "invalid type: floating point `1.0`, expected u64 at line 1 column 79"},
          {status_line(R"("rules":{"Applied":{"at_100ns":1e3}})"),
           "invalid type: floating point `1e3`, expected u64 at line 1 column 79"},
          {status_line(R"("rules":{"Applied":{"at_100ns":"1"}})"),
           R"(invalid type: string "1", expected u64 at line 1 column 79)"},
          {status_line(R"("rules":{"Applied":{"at_100ns":18446744073709551616}})"),
           "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 96"},
          {status_line(
               R"("rules":"Pending","left_out":[{"group_id":4294967296,"reason":"ProgramMissing"}])"),
           "invalid value: integer `4294967296`, expected u32 at line 1 column 97"},
          {mirror_line(R"({"lo":)" + bound_2_128 + R"(,"hi":0,"target_luid":0})"),
           "invalid value: integer `" + bound_2_128 + "`, expected u128 at line 1 column 142"},
          {mirror_line(R"({"lo":-1,"hi":0,"target_luid":0})"),
           "invalid value: integer `-1`, expected u128 at line 1 column 105"},
          {mirror_line(R"({"lo":0.5,"hi":0,"target_luid":0})"),
           "invalid type: floating point `0.5`, expected u128 at line 1 column 106"},
          {mirror_line(R"({"lo":"1","hi":0,"target_luid":0})"),
           R"(invalid type: string "1", expected u128 at line 1 column 106)"},
          {mirror_line(R"({"lo":01,"hi":0,"target_luid":0})"),
           "invalid number at line 1 column 105"},
          {mirror_line(R"({"lo":1,"hi":2})"), "missing field `target_luid` at line 1 column 112"},
          // Network records.
          {adapter_line(std::string(kAdapterRequired) + R"(,"guid":null)"),
           "invalid type: null, expected a string at line 1 column 241"},
          {adapter_line(R"("luid":5,"is_virtual":false,"is_enabled":true,"ipv4_addresses":[],)"
                        R"("ipv6_addresses":[],"adapter_type":"Ethernet")"),
           "missing field `name` at line 1 column 212"},
          {adapter_line(
               R"("luid":5,"name":"E","is_virtual":false,"is_enabled":true,"ipv4_addresses":[],)"
               R"("ipv6_addresses":[{"addr":"fe80::1%7","scope_id":7,"preferred":true,"temporary":false}],)"
               R"("adapter_type":"Ethernet")"),
           "invalid IPv6 address syntax at line 1 column 214"},
          {adapter_line(
               R"("luid":5,"name":"E","is_virtual":false,"is_enabled":true,"ipv4_addresses":[],)"
               R"("ipv6_addresses":[{"addr":"::1","scope_id":4294967296,"preferred":true,)"
               R"("temporary":false}],"adapter_type":"Ethernet")"),
           "invalid value: integer `4294967296`, expected u32 at line 1 column 230"},
          {adapter_line(
               R"("luid":5,"name":"E","is_virtual":false,"is_enabled":true,"ipv4_addresses":["10.0.0.01"],)"
               R"("ipv6_addresses":[],"adapter_type":"Ethernet")"),
           "invalid IPv4 address syntax at line 1 column 186"},
          {adapter_line(std::string(kAdapterRequired) + R"(,"adapter_type":"Wifi")"),
           "duplicate field `adapter_type` at line 1 column 244"},
          {status_line(R"("rules":"Pending","network":{"interfaces":[{"adapter":{)" +
                       std::string(kAdapterRequired) +
                       R"(},"routes_v4":["10.0.0.0/33"],"routes_v6":[],"covers_default_v4":false,)"
                       R"("covers_default_v6":false}]})"),
           "invalid IPv4 prefix syntax at line 1 column 257"},
          {status_line(R"("rules":"Pending","network":{"interfaces":[{"adapter":{)" +
                       std::string(kAdapterRequired) +
                       R"(},"routes_v4":["10.0.0.0"],"routes_v6":[],"covers_default_v4":false,)"
                       R"("covers_default_v6":false}]})"),
           "invalid IPv4 prefix syntax at line 1 column 254"},
          {status_line(R"("rules":"Pending","network":{"interfaces":[{"adapter":{)" +
                       std::string(kAdapterRequired) +
                       R"(},"routes_v4":[],"routes_v6":["fe80::/129"],"covers_default_v4":false,)"
                       R"("covers_default_v6":false}]})"),
           "invalid IPv6 prefix syntax at line 1 column 271"},
          // What follows the value, and a value cut short.
          {status_line(R"("rules":"Pending")") + " x", "trailing characters at line 1 column 65"},
          {status_line(R"("rules":"Pending")") + "{}", "trailing characters at line 1 column 64"},
          {status_line(R"("rules":"Pending")") + "\n{}", "trailing characters at line 2 column 1"},
          {status_line(R"("rules":"Pending",)"), "trailing comma at line 1 column 64"},
          {status_line(R"("rules":"Pending")").substr(0, 60),
           "EOF while parsing a string at line 1 column 60"},
          {status_line(R"("rules":"Pending")").substr(0, 62),
           "EOF while parsing an object at line 1 column 62"},
          {R"({"driver":{"installed":tru)", "EOF while parsing a value at line 1 column 26"},
          {R"({"x":[1,2,{"y":[)", "EOF while parsing a list at line 1 column 16"},
          {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
          {R"({"x":"\ud800"})", "unexpected end of hex escape at line 1 column 12"},
          {"{\"x\":\"a\tb\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
          {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
          {R"({"x":nul})", "expected ident at line 1 column 9"},
          {R"({"x":/*c*/1})", "expected value at line 1 column 6"},
      },
      true);
}

TEST(PipeLines, MalformedActivityLinesFailWithWhatAndWhere) {
  // The bare object without its name, unlike the kKey of the test for defaults, so it can go into
  // entries and records alike. It has 80 characters, on which the columns below depend.
  constexpr std::string_view kKey =
      R"({"rule_id":3,"process":"p","protocol":"UDP","remote_port":53,"decision":"reset"})";
  // Appends to an entry that is already complete, so `members` has to begin with a comma. It
  // starts at column 120: the name in `,"at":2` ends at 124, where the duplicate is reported.
  auto entry = [&](std::string_view members) {
    return fmt::format(R"({{"records":[],"entries":[{{"key":{},"at":1{}}}]}})", kKey, members);
  };
  // Appends inside the key object, where protocol and process are already given. That is why a
  // further "process" is a duplicate and why rule id, port and decision have to come from
  // `members`.
  auto record_key = [&](std::string_view members) {
    return fmt::format(
        R"({{"records":[],"entries":[{{"at":1,"key":{{"protocol":"UDP","process":"p"{}}}}}]}})",
        members);
  };
  // The numbers just outside a type are refused, such as 65536 for a port and -2147483649 for a
  // status, while activity_variants holds the limits themselves. Names of decisions are exact, so
  // "Redirect" with a capital isn't "redirect". Even for the signed status, `-0` is no integer,
  // and null isn't accepted for fields that have a default but aren't optional.
  expect_errors(
      {
          {"", "EOF while parsing a value at line 1 column 0"},
          {R"({"entries":[]})", "missing field `records` at line 1 column 14"},
          {R"({"records":null})", "invalid type: null, expected a sequence at line 1 column 15"},
          {R"({"records":[],"entries":null})",
           "invalid type: null, expected a sequence at line 1 column 28"},
          {R"({"records":[],"records":[]})", "duplicate field `records` at line 1 column 23"},
          {R"({"records":[{}]})", "missing field `key` at line 1 column 14"},
          {entry(R"(,"local_port":null)"), "invalid type: null, expected u16 at line 1 column 137"},
          {entry(R"(,"local_port":65536)"),
           "invalid value: integer `65536`, expected u16 at line 1 column 138"},
          {entry(R"(,"sender_stated_source":null)"),
           "invalid type: null, expected a boolean at line 1 column 147"},
          {entry(R"(,"sender_stated_source":0)"),
           "invalid type: integer `0`, expected a boolean at line 1 column 144"},
          {entry(R"(,"at":2)"), "duplicate field `at` at line 1 column 124"},
          {entry(R"(,"warning":{"kind":"redirect_inject_failed"})"),
           "missing field `status` at line 1 column 163"},
          {entry(R"(,"warning":{"kind":"redirect_failed","status":1})"),
           "unknown variant `redirect_failed`, expected `redirect_header_construct_failed` or "
           "`redirect_inject_failed` at line 1 column 155"},
          {entry(R"(,"warning":{"kind":"redirect_inject_failed","status":-0})"),
           "invalid value: integer `-0`, expected i32 at line 1 column 174"},
          {entry(R"(,"warning":{"kind":"redirect_inject_failed","status":2147483648})"),
           "invalid value: integer `2147483648`, expected i32 at line 1 column 182"},
          {entry(R"(,"warning":{"kind":"redirect_inject_failed","status":-2147483649})"),
           "invalid value: integer `-2147483649`, expected i32 at line 1 column 183"},
          {entry(R"(,"warning":{"kind":"redirect_inject_failed","status":-1.0})"),
           "invalid type: floating point `-1.0`, expected i32 at line 1 column 176"},
          {entry(R"(,"warning":"redirect_inject_failed")"),
           R"(invalid type: string "redirect_inject_failed", expected struct RecordWarning at line 1 column 154)"},
          {R"({"records":[{"key":)" + std::string(kKey) +
               R"(,"first_seen":1,"last_seen":2,"count":-1}]})",
           "invalid value: integer `-1`, expected u32 at line 1 column 139"},
          {R"({"records":[{"key":)" + std::string(kKey) +
               R"(,"first_seen":1,"last_seen":2,"count":4294967296}]})",
           "invalid value: integer `4294967296`, expected u32 at line 1 column 147"},
          {R"({"records":[{"key":)" + std::string(kKey) + R"(,"first_seen":1,"last_seen":2}]})",
           "missing field `count` at line 1 column 129"},
          {record_key(R"(,"rule_id":1,"remote_port":65536,"decision":"block")"),
           "invalid value: integer `65536`, expected u16 at line 1 column 102"},
          {record_key(R"(,"rule_id":1,"remote_port":1,"decision":"Redirect")"),
           "unknown variant `Redirect`, expected one of `redirect`, `block`, `explicit_bind`, "
           "`pkt_info`, "
           "`system_routed`, `on_target`, `app_source`, `incoming`, `reset` at line 1 column 120"},
          {record_key(R"(,"rule_id":1,"remote_port":1,"decision":{"redirect":null})"),
           "invalid type: map, expected a string at line 1 column 110"},
          {record_key(R"(,"rule_id":1,"remote_port":1)"),
           "missing field `decision` at line 1 column 99"},
          {record_key(R"(,"rule_id":1,"remote_port":1,"decision":"block","via":5)"),
           "invalid type: integer `5`, expected a string at line 1 column 125"},
          {record_key(R"(,"rule_id":1,"process":"q","remote_port":1,"decision":"block")"),
           "duplicate field `process` at line 1 column 92"},
          {R"({"records":[]} {"records":[]})", "trailing characters at line 1 column 16"},
          {R"({"records":[)", "EOF while parsing a list at line 1 column 12"},
      },
      false);
}

TEST(PipeLines, ALineThatIsNotUtf8BreaksTheStream) {
  // Each bad sequence also after a long ASCII run, where the check goes eight bytes at a time.
  const std::string run(37, 'a');
  // Covers the ways UTF-8 can be wrong: a byte that never occurs, overlong forms, a surrogate, a
  // code point above the Unicode limit, a lone continuation byte and sequences cut short.
  const std::vector<std::string> bad = {
      "\xff",     "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xe4\xb8", "\x80",     "\xf0\x9f\x98",
  };
  for (const auto& b : bad) {
    // Places the bytes in a text, in a text behind the long run, behind a complete value, and
    // alone. In the last two, a parser would have its own complaint about trailing characters or a
    // missing value, but the encoding error has to come first.
    for (const auto& line :
         {R"({"records":[],"x":")" + b + R"("})", R"({"records":[],"x":")" + run + b + R"("})",
          R"({"records":[]})" + b, b}) {
      SCOPED_TRACE(line);
      auto activity = deserialize_activity_snapshot(line);
      ASSERT_FALSE(activity);
      EXPECT_TRUE(is_broken_stream(activity.error()));
      EXPECT_EQ(activity.error().message(), "stream did not contain valid UTF-8 (os error 13)");
      // These lines lack `driver` and `rules`, and still the status reader reports the broken
      // stream. The encoding is therefore checked before a missing field is noticed.
      auto status = deserialize_status_snapshot(line);
      ASSERT_FALSE(status);
      EXPECT_TRUE(is_broken_stream(status.error()));
    }
  }
  // Valid multi-byte text around the same runs is read.
  for (const std::string good : {"é", "中", "😀", "\xef\xbf\xbf"}) {
    // The second run makes the check go on behind the multi-byte character, so one that lost its
    // place there would refuse a good line.
    auto read =
        deserialize_activity_snapshot(R"({"records":[],"x":")" + run + good + run + R"("})");
    EXPECT_TRUE(read) << read.error().message();
  }
}

// Arrays nested this deep under an unknown key would overflow a reader that recursed.
TEST(PipeLines, HostileNestingUnderAnUnknownKeyIsSkipped) {
  // Far more levels than a call stack is likely to hold at one or more frames each, yet the line
  // stays small enough to build quickly.
  constexpr std::size_t kDepth = 100000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  auto activity = deserialize_activity_snapshot(R"({"x":)" + deep + R"(,"records":[]})");
  ASSERT_TRUE(activity) << activity.error().message();
  EXPECT_EQ(*activity, ActivitySnapshot{});
  // Nested objects take another path than arrays, as a key is read at each level, so they get a
  // line of their own. This one goes through the status reader, which puts both readers to the
  // test.
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDepth, '}');
  auto status = deserialize_status_snapshot(status_line(R"("rules":"Pending","x":)" + objects));
  ASSERT_TRUE(status) << status.error().message();
  // std::get throws if the variant holds another state, so this checks that `rules`, standing
  // before the nested value, was kept.
  EXPECT_EQ(std::get<RulesPending>(status->rules), RulesPending{});
  // Cut short, the same nesting is an error, not a crash.
  auto cut = deserialize_activity_snapshot(R"({"records":[],"x":)" + std::string(kDepth, '['));
  ASSERT_FALSE(cut);
  // Eighteen characters come before the brackets, so the column is 100018: the reader went through
  // to the end before it gave up.
  EXPECT_EQ(cut.error().message(),
            "EOF while parsing a list at line 1 column " + std::to_string(18 + kDepth));
  EXPECT_FALSE(is_broken_stream(cut.error()));
}

TEST(PipeLines, AVeryLongLineReadsWhole) {
  ActivitySnapshot big;
  RecordKey k = key(Decision::Redirect, true);
  k.process = std::string(8 << 20, 'p');  // one text of 8 MiB
  big.records.push_back(ActivityRecord{.key = k, .count = 1});
  // Cycles through nine decisions and alternates the optional texts, so the entries differ in
  // content and length. `at` is the index, which makes a lost or swapped entry visible.
  for (std::uint64_t i = 0; i < 20000; ++i)
    big.entries.push_back(
        ActivityEntry{.key = key(static_cast<Decision>(i % 9), i % 2 == 0), .at = i});
  const std::string line = activity_snapshot_json(big);
  // Makes sure that the line is as long as the test claims. The 8 MiB text falls short of this
  // bound alone, so the 20000 entries have to add over 2 MiB.
  ASSERT_GT(line.size(), 10u << 20);
  auto read = deserialize_activity_snapshot(line);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(activity_records_equal(read->records, big.records));
  EXPECT_TRUE(activity_entries_equal(read->entries, big.entries));
  // Cut anywhere, it fails as cut short.
  auto cut = deserialize_activity_snapshot(std::string_view(line).substr(0, line.size() - 3));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "EOF while parsing an object at line 1 column " + std::to_string(line.size() - 3));
}

TEST(PipeLines, ActivityEqualityComparesEveryFieldAndTheOrder) {
  // The second variant is the one with every decision, so the list has many differing records and
  // entries to change.
  const ActivitySnapshot all = activity_variants()[1];
  EXPECT_TRUE(activity_records_equal(all.records, all.records));
  EXPECT_TRUE(activity_entries_equal(all.entries, all.entries));
  auto records = all.records;
  // Differs from the original in letter case alone. Keys compare exactly, although Windows would
  // take both paths for the same file.
  records.front().key.process = R"(c:\program files\contoso\sync\syncsvc.exe)";
  EXPECT_FALSE(activity_records_equal(records, all.records));
  EXPECT_FALSE(record_keys_equal(records.front().key, all.records.front().key));
  records = all.records;
  // The same records in another order aren't equal, so a caller that wants to compare content
  // alone has to sort first.
  std::swap(records[0], records[1]);
  EXPECT_FALSE(activity_records_equal(records, all.records));
  records.pop_back();
  EXPECT_FALSE(activity_records_equal(records, all.records));
  auto entries = all.entries;
  // The last entry does carry a warning, since decision 8 with texts set takes warnings[4], so the
  // reset is a real change. If the variants are rearranged, this must stay so or the check fails.
  entries.back().warning.reset();
  EXPECT_FALSE(activity_entries_equal(entries, all.entries));
  entries = all.entries;
  entries.front().key.via = std::nullopt;
  EXPECT_FALSE(activity_entries_equal(entries, all.entries));
  entries.front().key.via = "";
  EXPECT_FALSE(activity_entries_equal(entries, all.entries));
}

TEST(PipeLines, DecisionsAndWarningsAsNamesAndValues) {
  // A decision has two spellings: `debug` is the one fmt_decision_debug gives, and `wire` is what
  // goes into the JSON and what the reader accepts. Mixing them up breaks reading, as the refused
  // "Redirect" among the malformed lines shows.
  struct Case {
    Decision decision;
    std::string_view debug;
    std::string_view wire;
  };
  const Case cases[] = {
      {Decision::Redirect, "Redirect", "redirect"},
      {Decision::Block, "Block", "block"},
      {Decision::ExplicitBind, "ExplicitBind", "explicit_bind"},
      {Decision::PktInfo, "PktInfo", "pkt_info"},
      {Decision::SystemRouted, "SystemRouted", "system_routed"},
      {Decision::OnTarget, "OnTarget", "on_target"},
      {Decision::AppSource, "AppSource", "app_source"},
      {Decision::Incoming, "Incoming", "incoming"},
      {Decision::Reset, "Reset", "reset"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_decision_debug(c.decision), c.debug);
    EXPECT_EQ(decision_to_value(c.decision), json::Json(std::string(c.wire)));
  }
  // Compares the dumped text, so the order of the two keys and the plain, unquoted number are
  // checked along with the values.
  EXPECT_EQ(record_warning_to_value({WarningKind::RedirectInjectFailed, -5}).dump(),
            R"({"kind":"redirect_inject_failed","status":-5})");
  EXPECT_EQ(
      record_warning_to_value({WarningKind::RedirectHeaderConstructFailed, 2147483647}).dump(),
      R"({"kind":"redirect_header_construct_failed","status":2147483647})");
}

}  // namespace
}  // namespace pivane::core
