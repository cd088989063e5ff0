/*
 * Tests how the feedback attachment is measured, shortened, redacted and previewed. The first
 * tests pass hand-made rules, records and file texts to the builder with a fixed time, so limits
 * can be hit to the byte. The later ones fill a simulated PC and let the collector find everything
 * itself, including the names to redact. An attachment holds two parallel lists, the entries to
 * send and the parts to preview, and many tests check one against the other.
 */
#include "app/feedback/attachment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/tests/controller_machine.hpp"
#include "common/text.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/testing/pass_through_files.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::feedback {
namespace {

namespace fs = std::filesystem;
using json::Json;

// 2026-12-15 19:36:45 UTC.
const FileTime kNow = from_civil(CivilTime{2026, 12, 15, 19, 36, 45});
// Held as a JSON string so that it compares directly with an entry's content.
const Json kLeftOutValue = std::string(kLeftOut);

// Missing parent folders are made first, and an existing file is replaced. Binary mode keeps line
// feeds and undecodable bytes exactly as the test wrote them.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Taken from the entries, not from the preview parts, so it shows the order in which things are
// sent.
std::vector<PartKind> kinds_of(const FeedbackAttachment& a) {
  std::vector<PartKind> kinds;
  for (const auto& e : a.entries) kinds.push_back(e.kind);
  return kinds;
}

// The reference points into the attachment, so the attachment has to stay alive and unchanged
// while the result is in use. A missing part throws, which ends the test with a failure.
const AttachmentPart& part_of(const FeedbackAttachment& a, PartKind kind) {
  for (const auto& p : a.parts)
    if (p.kind == kind) return p;
  throw std::runtime_error("no such part");
}
// Looks in the entries where part_of looks in the parts, which lets a test compare what is sent
// with what is shown.
const Json& content_of(const FeedbackAttachment& a, PartKind kind) {
  for (const auto& e : a.entries)
    if (e.kind == kind) return e.entry.at("content");
  throw std::runtime_error("no such entry");
}

// Rules made here differ in nothing but their id, so the id's digits are the only thing that
// changes a rule's length as JSON.
rules::Rule rule(std::uint32_t id) {
  return rules::Rule{
      .id = id,
      .name = std::nullopt,
      .action_type = rules::DivertAction{std::nullopt, std::nullopt, {rules::AllOtherTraffic{}}}};
}

rules::RulesConfig config_with(std::vector<std::size_t> rules_per_group,
                               std::string group_name = "g") {
  rules::RulesConfig config;
  // Counts on across the groups, so no two rules share an id: {2, 3} gives rules 1 and 2 to group
  // 1 and rules 3 to 5 to group 2.
  std::uint32_t next_rule = 1;
  for (std::size_t g = 0; g < rules_per_group.size(); ++g) {
    rules::RuleGroup group{.id = static_cast<std::uint32_t>(g + 1),
                           .name = group_name,
                           .group_match_type = rules::AppPath{R"(C:\Program Files\App\app.exe)"}};
    for (std::size_t r = 0; r < rules_per_group[g]; ++r) group.rules.push_back(rule(next_rule++));
    config.rule_groups.push_back(std::move(group));
  }
  return config;
}

// The rule id doubles as the record's mark: tests read "ruleId" to see which rows were kept and in
// what order. The remainder keeps the last part of the address between 0 and 249, so record 250
// has the same address as record 0.
records::ActivityRecord activity(std::uint32_t i, FileTime last_seen) {
  records::ActivityRecord r;
  r.key = {.rule_id = i,
           .process = R"(C:\Program Files\App\app.exe)",
           .service = std::nullopt,
           .protocol = "tcp",
           .remote_ip = "203.0.113." + std::to_string(i % 250),
           .remote_port = 443,
           .decision = records::Decision::Redirect,
           .via = "192.168.1.20"};
  r.local_interface_guid = "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}";
  r.local_port = 50000;
  // Times count in units of 100 ns, so this is one second earlier.
  r.first_seen = last_seen - 10'000'000;
  r.last_seen = last_seen;
  r.count = 2;
  return r;
}

// compact_json_length ------------------------------------------------------------------------

TEST(CompactJsonLength, IsWhatDumpWrites) {
  // The values cover the cases where the written length is not obvious: the ends of the integer
  // ranges, fractions and exponents, NaN (written as null), and text with escapes. In the control
  // character string, two take six bytes each, five have two-byte escapes and 0x7F stays one byte,
  // which with the quotes makes 25.
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -5,
      std::uint64_t{18446744073709551615u},
      std::int64_t{-9223372036854775807 - 1},
      1.5,
      0.1,
      1e300,
      -2.5e-8,
      std::numeric_limits<double>::quiet_NaN(),
      "",
      "a\"b\\c/d",
      "\x01\x1f\b\f\n\r\t\x7f",
      "\xC3\xA9\xF0\x9F\x98\x80",
      Json::array(),
      Json::object(),
      Json::parse(R"({"b":[1,2.25,{"c":null}],"a":"x\ny","\u00e9":{}})"),
  };
  // The size of the real output is the measure, so a length that drifts from the writer by a
  // single byte shows up here.
  for (const auto& v : values) EXPECT_EQ(compact_json_length(v), v.dump().size()) << v.dump();
}

TEST(CompactJsonLength, NoneForTextThatCannotBeWritten) {
  // With its default error handling dump throws on such text, so there is no length to report. The
  // broken bytes are tried in a plain string, inside an array and in a key, since each of them has
  // to be noticed.
  EXPECT_EQ(compact_json_length(Json("ab\xFF")), std::nullopt);
  EXPECT_EQ(compact_json_length(Json::array({1, "\xC3"})), std::nullopt);
  Json object = Json::object();
  object["bad\xFF"] = 1;
  EXPECT_EQ(compact_json_length(object), std::nullopt);
}

// read_file_tail -----------------------------------------------------------------------------

class FileTail : public ::testing::Test {
 protected:
  platform::sim::testing::TempRoot sim;
  platform::sim::SimFiles files{sim.root()};
  // Each call overwrites the same file, so one case leaves nothing behind for the next. The file
  // is written by its place under the simulated root and read back by its Windows path.
  std::optional<std::string> tail(std::string_view bytes, std::uint64_t limit) {
    write_file(sim.c("logs/x.log"), bytes);
    return read_file_tail(files, R"(C:\logs\x.log)", limit);
  }
};

TEST_F(FileTail, CutsToWholeLines) {
  struct Case {
    std::string bytes;
    std::uint64_t limit;
    std::optional<std::string> expected;
  };
  // In the third case the file has 17 bytes, so the last 16 begin at the "1" of the first line;
  // that partial line goes and "abcde\n" is left. In the case with limit 9 the file has 10 bytes
  // and the read begins at the second byte of the first character.
  const Case cases[] = {
      {"first\nsecond\n", 16, "first\nsecond\n"},                  // shorter: whole, first line too
      {"0123456789\nabcd\n", 16, "0123456789\nabcd\n"},            // exactly the limit
      {"0123456789\nabcde\n", 16, "abcde\n"},                      // one more: after the first LF
      {"line one\nline two\nline three\n", 16, "line three\n"},    // the read starts inside "two"
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 16, "xxxxxxxxxxxxxxxx"},  // no line feed: stays whole
      {"", 16, ""},
      // Undecodable bytes become U+FFFD; a character cut by the start goes with its line.
      {"\xC3\xA9t\xC3\xA9\nab\xFF\n", 9, "ab\xEF\xBF\xBD\n"},
      {"ok \xFF\xFE\n", 64, "ok \xEF\xBF\xBD\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail(c.bytes, c.limit), c.expected) << c.bytes;
}

TEST_F(FileTail, NoneWhenTheFileCannotBeRead) {
  // None is kept apart from the empty text that an empty file gives in the cases above.
  EXPECT_EQ(read_file_tail(files, R"(C:\logs\missing.log)", 16), std::nullopt);
  // A folder with the log's name exists but has no content to read, so it counts as unreadable
  // too.
  fs::create_directories(sim.c("logs/folder.log"));
  EXPECT_EQ(read_file_tail(files, R"(C:\logs\folder.log)", 16), std::nullopt);
}

TEST_F(FileTail, SharesTheFileWithItsWriter) {
  // A writer holding the file open for writing, as the service holds its log.
  write_file(sim.c("logs/x.log"), "a\nb\n");
  // This handle stays open until the test ends, so the read below happens while the file is still
  // being written.
  auto writer = files.create(R"(C:\logs\y.log)");
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write("one\ntwo\n"));
  EXPECT_EQ(read_file_tail(files, R"(C:\logs\y.log)", 65536), "one\ntwo\n");
  // And a reader never holds a writer off.
  auto reader = files.open_shared_read(R"(C:\logs\x.log)");
  ASSERT_TRUE(reader);
  // The reader is still open at this point. On Windows, replacing or deleting the file would fail
  // if the reader had not agreed to share it for writing and deletion.
  EXPECT_TRUE(files.write(R"(C:\logs\x.log)", "new\n"));
  EXPECT_TRUE(files.remove(R"(C:\logs\x.log)"));
}

// The parts ----------------------------------------------------------------------------------

TEST(RulesPart, CountsTheRulesOfAllGroups) {
  struct Case {
    std::vector<std::size_t> rules;
    std::string detail;
  };
  // Groups without rules count as no rules at all, one rule takes the singular, and 2 + 3 shows
  // that the groups are added up.
  const Case cases[] = {{{}, "No rules yet"},
                        {{0, 0}, "No rules yet"},
                        {{0, 1}, "Your 1 rule"},
                        {{2, 3}, "Your 5 rules"}};
  for (const auto& c : cases) {
    const auto a = build_feedback_attachment(config_with(c.rules), {}, {}, {}, kNow);
    const auto& part = part_of(a, PartKind::Rules);
    EXPECT_EQ(part.detail, c.detail);
    EXPECT_EQ(part.label, "Rules");
    EXPECT_EQ(a.entries[0].entry.at("name"), "Rules (rules.json)");
    EXPECT_EQ(content_of(a, PartKind::Rules), rules::rules_config_to_value(config_with(c.rules)));
  }
}

TEST(RulesPart, KeepsExactlyTheLimit) {
  // The content grows by one byte per character of the group name.
  const auto base = compact_json_length(rules::rules_config_to_value(config_with({1}, ""))).value();
  // The name is plain ASCII without escapes, so each character adds one byte, and base plus the
  // filler comes to exactly the limit.
  const std::string fits(kRulesLimit - base, 'n');
  auto a = build_feedback_attachment(config_with({1}, fits), {}, {}, {}, kNow);
  EXPECT_EQ(compact_json_length(content_of(a, PartKind::Rules)), kRulesLimit);
  EXPECT_EQ(part_of(a, PartKind::Rules).detail, "Your 1 rule");

  // One byte over the limit replaces the whole content with the fixed note. The rules are not
  // shortened, and the detail still tells how many there are.
  a = build_feedback_attachment(config_with({1}, fits + "n"), {}, {}, {}, kNow);
  EXPECT_EQ(content_of(a, PartKind::Rules), kLeftOutValue);
  EXPECT_EQ(part_of(a, PartKind::Rules).detail, "Your 1 rule, too many to send");
  EXPECT_EQ(part_of(a, PartKind::Rules).text, kLeftOut);
}

TEST(RulesPart, TextThatCannotBeWrittenIsLeftOut) {
  // Not measurable is not small: the entry must still make a body.
  const auto a = build_feedback_attachment(config_with({1}, "bad\xFF"), {}, {}, {}, kNow);
  EXPECT_EQ(content_of(a, PartKind::Rules), kLeftOutValue);
  EXPECT_EQ(part_of(a, PartKind::Rules).detail, "Your 1 rule, too many to send");
  // The name's undecodable byte would make this throw if it were still anywhere in the entry.
  EXPECT_NO_THROW((void)a.entries[0].entry.dump());
}

TEST(ActivityRow, CarriesThirteenMembersInKeyOrder) {
  // 25,000,000 units are 2.5 seconds and appear as 2 in the row; the 1,234,567,890 units set for
  // the first sighting are 123.4 seconds and appear as 123. Fractions are cut off, not rounded.
  auto r = activity(7, kNow - 25'000'000);
  r.key.service = "Dnscache";
  r.key.decision = records::Decision::SystemRouted;
  r.warning = records::RecordWarning{records::WarningKind::RedirectInjectFailed, -1073741823};
  r.first_seen = kNow - 1'234'567'890;
  auto row = attachment_activity_row(r, kNow);
  ASSERT_TRUE(row);
  EXPECT_EQ(
      row->dump(),
      R"({"count":2,"decision":"system_routed","firstSeenSecondsAgo":123,"interface":"{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}",)"
      R"("lastSeenSecondsAgo":2,"process":"C:\\Program Files\\App\\app.exe","protocol":"tcp",)"
      R"("remoteAddress":"203.0.113.7","remotePort":443,"ruleId":7,"service":"Dnscache",)"
      R"("warning":{"kind":"redirect_inject_failed","status":-1073741823},"wentOutBy":"192.168.1.20"})");

  // Values that are missing have to appear as null, so that the row keeps its members whatever the
  // record lacks.
  r.key.remote_ip.reset();
  r.key.via.reset();
  r.local_interface_guid.reset();
  r.warning.reset();
  r.last_seen = kNow + 1;  // in the future: 0 seconds ago
  row = attachment_activity_row(r, kNow);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("remoteAddress"), nullptr);
  EXPECT_EQ(row->at("wentOutBy"), nullptr);
  EXPECT_EQ(row->at("interface"), nullptr);
  EXPECT_EQ(row->at("warning"), nullptr);
  EXPECT_EQ(row->at("lastSeenSecondsAgo"), 0);

  // A row that could not be written as JSON is refused as a whole instead of being passed on with
  // broken text.
  r.key.process = "C:\\bad\xFF.exe";
  EXPECT_FALSE(attachment_activity_row(r, kNow));
}

TEST(ActivityPart, KeepsTheLastFifteenMinutes) {
  const std::vector<records::ActivityRecord> records{
      activity(1, kNow + 50'000'000),       // in the future
      activity(2, kNow - kActivityWindow),  // exactly 15 minutes
      activity(3, kNow - kActivityWindow - 1),
  };
  const auto a = build_feedback_attachment({}, records, {}, {}, kNow);
  const auto& rows = content_of(a, PartKind::Activity);
  // The window includes its far end: the record exactly 15 minutes old stays, with an age of 900
  // seconds, and the one a single unit older goes. A time in the future is kept and shown as 0
  // seconds ago.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("ruleId"), 1);
  EXPECT_EQ(rows[0].at("lastSeenSecondsAgo"), 0);
  EXPECT_EQ(rows[1].at("ruleId"), 2);
  EXPECT_EQ(rows[1].at("lastSeenSecondsAgo"), 900);
  // The number counts the rows that were kept, not the three records passed in.
  EXPECT_EQ(part_of(a, PartKind::Activity).detail, "2 connections from the last 15 minutes");
  EXPECT_EQ(a.entries[1].entry.at("name"), "Recent activity");
}

TEST(ActivityPart, DetailsForNoneAndOne) {
  auto a = build_feedback_attachment({}, {}, {}, {}, kNow);
  EXPECT_EQ(content_of(a, PartKind::Activity), Json::array());
  EXPECT_EQ(part_of(a, PartKind::Activity).detail, "No connections in the last 15 minutes");
  // The part is there even without any connection, with an empty array as both its content and its
  // preview.
  EXPECT_EQ(part_of(a, PartKind::Activity).text, "[]");
  const std::vector<records::ActivityRecord> one{activity(1, kNow)};
  a = build_feedback_attachment({}, one, {}, {}, kNow);
  EXPECT_EQ(part_of(a, PartKind::Activity).detail, "1 connection from the last 15 minutes");
}

TEST(ActivityPart, SkipsRecordsWhoseRowCannotBeBuilt) {
  std::vector<records::ActivityRecord> records{activity(1, kNow), activity(2, kNow),
                                               activity(3, kNow)};
  // A lead byte without its continuation makes only this record unwritable. Its neighbours keep
  // their order, and the detail counts two.
  records[1].key.service = "bad\xC3";
  const auto a = build_feedback_attachment({}, records, {}, {}, kNow);
  const auto& rows = content_of(a, PartKind::Activity);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("ruleId"), 1);
  EXPECT_EQ(rows[1].at("ruleId"), 3);
  EXPECT_EQ(part_of(a, PartKind::Activity).detail, "2 connections from the last 15 minutes");
}

// The drop passes as the rule states them, measuring the whole array anew on every pass.
std::vector<Json> reference_rows(std::span<const records::ActivityRecord> records,
                                 const RedactionNames& names, bool& dropped) {
  std::vector<Json> rows;
  for (const auto& r : records) {
    if (r.last_seen < kNow - kActivityWindow) continue;
    auto row = attachment_activity_row(r, kNow);
    if (!row) continue;
    // Redaction comes before the measuring loop because placeholders change the length of a row,
    // and with it the number of rows that fit.
    redact_json_value(names, *row);
    rows.push_back(std::move(*row));
  }
  dropped = false;
  while (Json(rows).dump().size() > kActivityLimit) {
    // Rows leave from the end, where the oldest are, because the records come newest first. Ten
    // rows become 8, then 6. Below four rows the quarter rounds down to 0, and without the minimum
    // of one the loop would never end.
    rows.resize(rows.size() - std::max<std::size_t>(1, rows.size() / 4));
    dropped = true;
  }
  return rows;
}

TEST(ActivityPart, DropsTheOldestRowsAQuarterAtATime) {
  // The user name comes first and the computer name second, in the order of the struct's fields.
  const RedactionNames names{"alex", "DESKTOP-7Q2K9LM"};
  for (std::size_t count : {200u, 250u, 1000u, 4321u}) {
    std::vector<records::ActivityRecord> records;
    for (std::uint32_t i = 0; i < count; ++i) {
      // The records lie 0.1 ms apart, newest first. Even 4321 of them span less than half a
      // second, so rows go missing because of the size limit and not because of their age.
      records.push_back(activity(i, kNow - i * 1000));
      // Redaction shortens some rows and lengthens others before they are measured.
      if (i % 3 == 0) records.back().key.process = R"(C:\Users\alex\AppData\Local\app.exe)";
      // As JSON, the profile folder with its doubled backslashes takes 15 bytes and its
      // placeholder 13, while "alex" grows from 4 bytes to 6 as "<user>". Every fifteenth record
      // has both changes.
      if (i % 5 == 0) records.back().key.service = "svc-alex";
    }
    records.push_back(activity(99999, kNow - kActivityWindow - 1));  // too old, at the end
    bool dropped = false;
    const auto expected = reference_rows(records, names, dropped);
    const auto a = build_feedback_attachment({}, records, {}, names, kNow);
    const auto& rows = content_of(a, PartKind::Activity);
    // The rows must match the slow reference exactly, not merely fit the limit, so both the number
    // of passes and the amount dropped in each are checked.
    EXPECT_EQ(rows, Json(expected)) << count;
    EXPECT_LE(rows.dump().size(), kActivityLimit);
    // Makes sure that each count really goes over the limit; otherwise the comparison would say
    // nothing about dropping.
    EXPECT_TRUE(dropped) << count;
    EXPECT_EQ(part_of(a, PartKind::Activity).detail,
              std::to_string(expected.size()) +
                  " connections from the last 15 minutes, the oldest left out to keep it small");
  }
}

TEST(ActivityPart, FewLargeRowsGoOneAPass) {
  // Three rows of about 20 KB each: 3 rows do not fit, 2 do.
  std::vector<records::ActivityRecord> records;
  // A quarter of three rounds down to none, so the minimum of one row per pass is what brings the
  // array under the limit. One pass is enough, and two rows remain.
  for (std::uint32_t i = 0; i < 3; ++i) {
    records.push_back(activity(i, kNow));
    records.back().key.process = std::string(20000, 'p');
  }
  const auto a = build_feedback_attachment({}, records, {}, {}, kNow);
  EXPECT_EQ(content_of(a, PartKind::Activity).size(), 2u);
  EXPECT_EQ(part_of(a, PartKind::Activity).detail,
            "2 connections from the last 15 minutes, the oldest left out to keep it small");
}

TEST(FileParts, ParsedSortedOrRawAndInOrder) {
  AttachmentSources sources;
  sources.settings = R"({"theme":"dark","close_behavior":"minimize_to_tray"})";
  // Text that does not parse is still sent, as a JSON string with the raw characters, so a damaged
  // file can be looked at as it was.
  sources.app_state = R"({"window": {"x": 1)";  // cut off in the middle
  sources.interfaces =
      R"({"version":2,"interfaces":{"9":{"observed_name":"Wi-Fi","custom_name":null,"last_seen_100ns":5}},"a":[]})";
  const auto a = build_feedback_attachment({}, {}, sources, {}, kNow);
  // The sources without text, here both logs, add no part, while the rules and the activity come
  // first even though they are empty.
  EXPECT_EQ(kinds_of(a),
            (std::vector<PartKind>{PartKind::Rules, PartKind::Activity, PartKind::Settings,
                                   PartKind::AppState, PartKind::Interfaces}));
  EXPECT_EQ(part_of(a, PartKind::Settings).detail, "settings.json, as it is on this PC");
  // The preview shows parsed JSON with its keys sorted and an indent of two spaces, whatever the
  // layout of the file.
  EXPECT_EQ(part_of(a, PartKind::Settings).text,
            "{\n  \"close_behavior\": \"minimize_to_tray\",\n  \"theme\": \"dark\"\n}");
  EXPECT_EQ(content_of(a, PartKind::AppState), R"({"window": {"x": 1)");
  EXPECT_EQ(part_of(a, PartKind::AppState).text, R"({"window": {"x": 1)");
  EXPECT_EQ(part_of(a, PartKind::AppState).detail, "app-state.json, as it is on this PC");
  EXPECT_EQ(part_of(a, PartKind::AppState).label, "Window and view state");
  EXPECT_EQ(part_of(a, PartKind::Interfaces).text,
            "{\n  \"a\": [],\n  \"interfaces\": {\n    \"9\": {\n      \"custom_name\": null,\n"
            "      \"last_seen_100ns\": 5,\n      \"observed_name\": \"Wi-Fi\"\n    }\n  },\n"
            "  \"version\": 2\n}");
  EXPECT_EQ(a.entries[4].entry.at("name"), "Network adapters (interfaces.json)");
  // Content before name, as the body writes it.
  EXPECT_TRUE(a.entries[2].entry.dump().starts_with(R"({"content":{"close_behavior")"));

  AttachmentSources only_interfaces;
  only_interfaces.interfaces = "{}";
  EXPECT_EQ(kinds_of(build_feedback_attachment({}, {}, only_interfaces, {}, kNow)),
            (std::vector<PartKind>{PartKind::Rules, PartKind::Activity, PartKind::Interfaces}));
}

TEST(FileParts, KeepExactlyTheLimit) {
  // A JSON string of n characters takes n + 2 bytes.
  AttachmentSources sources;
  // The two quotes bring this to exactly the limit, and the next source is one byte longer.
  sources.settings = "\"" + std::string(kStateFileLimit - 2, 's') + "\"";
  sources.app_state = "\"" + std::string(kStateFileLimit - 1, 's') + "\"";
  // The missing quote and brace keep this from parsing, so it is measured as a raw string. Its
  // seven opening characters and the escapes for its quotes come on top of a filler that already
  // has the size of the limit.
  sources.interfaces = "{\"x\": \"" + std::string(kStateFileLimit, 's');  // raw, then too large
  const auto a = build_feedback_attachment({}, {}, sources, {}, kNow);
  EXPECT_EQ(content_of(a, PartKind::Settings).get<std::string>().size(), kStateFileLimit - 2);
  EXPECT_EQ(part_of(a, PartKind::AppState).detail, "app-state.json, too large to send");
  EXPECT_EQ(content_of(a, PartKind::AppState), kLeftOutValue);
  EXPECT_EQ(part_of(a, PartKind::Interfaces).detail, "interfaces.json, too large to send");
  EXPECT_EQ(part_of(a, PartKind::Interfaces).text, kLeftOut);
}

TEST(FileParts, KilobytesCountTheWholeEntry) {
  AttachmentSources sources;
  sources.settings = "1";
  const auto a = build_feedback_attachment({}, {}, sources, {}, kNow);
  // Sizes are rounded up, so an entry of a few dozen bytes shows as 1 KB and not as 0.
  EXPECT_EQ(part_of(a, PartKind::Settings).kilobytes, 1u);
  EXPECT_EQ(part_of(a, PartKind::Settings).text, "1");
}

TEST(LogParts, ShortenFromTheStart) {
  struct Case {
    const char* what;
    std::string tail;
    std::string expected;
  };
  const std::string line(99, 'x');  // 100 bytes with its line feed
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += line + "\n";  // 20000 bytes
  // Every control character written as \u00XX takes six bytes.
  const std::string escapes(3000, '\x01');
  // In "escapes count" the 6005 raw bytes take about 36,000 as JSON. The first cut starts at byte
  // 1501 and moves on to the line feed at 3000; the 3004 bytes left still take 18,007, so a second
  // cut leaves "end". In the case without a line feed, the quarter ends among the "z" characters
  // and nothing after it can be kept. In the multi-byte case, byte 5000 is the second half of the
  // accented letter.
  const Case cases[] = {
      {"fits", "a\nb", "a\nb"},
      // With its escapes 20202 bytes: the first quarter goes with the rest of line 51, once.
      {"one cut", lines, lines.substr(5100)},
      {"no line feed after the quarter", std::string(5000, 'y') + "\n" + std::string(20000, 'z'),
       ""},
      {"escapes count", escapes + "\n" + escapes + "\nend", "end"},
      // A character straddling the quarter does not matter: the cut follows the next LF.
      {"multi-byte at the quarter",
       std::string(4999, 'a') + "\xC3\xA9" + std::string(14994, 'b') + "\nrest", "rest"},
  };
  for (const auto& c : cases) {
    AttachmentSources sources;
    sources.crash_log = c.tail;
    const auto a = build_feedback_attachment({}, {}, sources, {}, kNow);
    // The crash log has to be the last entry, also when no other file was found.
    ASSERT_EQ(kinds_of(a).back(), PartKind::CrashLog) << c.what;
    EXPECT_EQ(content_of(a, PartKind::CrashLog), c.expected) << c.what;
    EXPECT_EQ(part_of(a, PartKind::CrashLog).text, c.expected) << c.what;
    // Measured as JSON with quotes and escapes, because that is the form in which the limit
    // applies.
    EXPECT_LE(content_of(a, PartKind::CrashLog).dump().size(), kCrashLogLimit) << c.what;
    // The detail rounds up the bytes of the kept text alone, without the entry around it: 14,900
    // bytes read as 15 KB, and an empty text as 0 KB.
    EXPECT_EQ(
        part_of(a, PartKind::CrashLog).detail,
        "The last " + std::to_string((c.expected.size() + 1023) / 1024) + " KB of app-panic.log")
        << c.what;
  }
}

TEST(LogParts, RedactedBeforeMeasured) {
  // 16384 bytes of text and quotes only once the long names are replaced.
  const std::string name = "averyveryverylongname";
  // The loop below stops at 791 lines of 22 bytes, 17,402 in all, which is over the limit. With
  // the name replaced, each line has 7 bytes and the whole text only 5537.
  std::string tail;
  while (tail.size() < kCrashLogLimit + 1000) tail += name + "\n";
  AttachmentSources sources;
  sources.crash_log = tail;
  sources.service_log = "C:\\Users\\" + name + "\\x\n";
  const auto a = build_feedback_attachment({}, {}, sources, {name, std::nullopt}, kNow);
  const auto text = content_of(a, PartKind::CrashLog).get<std::string>();
  EXPECT_TRUE(text.starts_with("<user>\n<user>\n"));
  // Every line is still there, so nothing was cut. Measuring before redacting would have lost the
  // first quarter.
  EXPECT_EQ(text.size(), tail.size() / (name.size() + 1) * 7);
  EXPECT_EQ(content_of(a, PartKind::ServiceLog), "%USERPROFILE%\\x\n");
  EXPECT_EQ(part_of(a, PartKind::ServiceLog).detail, "The last 1 KB of pivane-service.log");
  EXPECT_EQ(a.entries[2].entry.at("name"), "Service log (pivane-service.log)");
}

TEST(Preview, WritesThePartsInMemberOrder) {
  AttachmentPreview preview{
      {AttachmentPart{PartKind::AppState, "Window and view state", "d", 3, "a\"b"}}};
  // The preview is appended to whatever the string already holds; here it starts empty so that the
  // result can be compared whole.
  std::string out;
  append_attachment_preview(out, preview);
  EXPECT_EQ(
      out,
      R"({"parts":[{"kind":"appState","label":"Window and view state","detail":"d","kilobytes":3,"text":"a\"b"}]})");
}

// On the sample PC ---------------------------------------------------------------------------

// The sample PC's user and computer, as the program would find them in its environment.
class AttachmentOnMachine : public core::testing::ControllerMachine {
 protected:
  // The variables belong to the whole process, so TearDown removes them again; tests running later
  // in the same process would otherwise see these names.
  void SetUp() override {
    ControllerMachine::SetUp();
    ::setenv("USERNAME", "alex", 1);
    ::setenv("COMPUTERNAME", "DESKTOP-7Q2K9LM", 1);
  }
  void TearDown() override {
    ::unsetenv("USERNAME");
    ::unsetenv("COMPUTERNAME");
    ControllerMachine::TearDown();
  }
  fs::path data(const std::string& name) { return sim.c("ProgramData/Pivane/" + name); }

  void fill_machine() {
    // A reference into the configuration that the controller itself uses, so the groups added here
    // are what the collector finds.
    auto& rules = app.rules_config->config;
    rules.rule_groups.push_back(rules::RuleGroup{
        .id = 1,
        .name = "alex's browser",
        .group_match_type = rules::AppPath{R"(C:\Users\alex\AppData\Local\Browser\browser.exe)"},
        .rules = {rule(1), rule(2)}});
    // Forward slashes and a capital in the user name: the same profile folder has to be recognized
    // in this form too.
    rules.rule_groups.push_back(
        rules::RuleGroup{.id = 2,
                         .name = "Tools",
                         .group_match_type = rules::FolderPath{"C:/Users/Alex/Tools"},
                         .rules = {rule(3)}});

    // In the file the backslashes are doubled as JSON requires; once parsed, the path has single
    // ones, and that is the form the test looks for later.
    write_file(
        data("settings.json"),
        R"({"theme":"dark","activity_retention_secs":600,"last_export":"C:\\Users\\alex\\Documents\\rules.json"})");
    write_file(data("app-state.json"), R"({"onboarding_complete":true,"note":"DESKTOP-7Q2K9LM"})");
    write_file(
        data("interfaces.json"),
        R"({"version":2,"interfaces":{"1688849877041152":{"observed_name":"Ethernet","custom_name":"alex's VPN","last_seen_100ns":1}}})");

    // A service log longer than its tail, with the names in every form a log holds them.
    std::string log =
        "\xEF\xBB\xBF"
        "2026-12-15 19:14:08.123 INFO  [0] start on DESKTOP-7Q2K9LM\n";
    // Writing on until the log has three times its limit puts the start of the tail far inside the
    // file, so the byte order mark and the first line are not part of it.
    for (int i = 0; log.size() < 3 * kServiceLogLimit; ++i) {
      log += fmt::format(
          "2026-12-15 19:14:08.123 INFO  [{}] opened "
          "C:\\Users\\alex\\AppData\\Local\\Temp\\t{}.tmp\n",
          i, i);
      log += fmt::format(
          "2026-12-15 19:14:08.124 DEBUG [{}] setup C:/Users/alex/Downloads/setup{}.exe for ALEX\n",
          i, i);
      // The doubled braces are how fmt writes a single one. The path in this line keeps two
      // backslashes at each step, as a log of JSON text would show it.
      log += fmt::format(
          "2026-12-15 19:14:08.125 TRACE [{}] {{\"path\":\"C:\\\\Users\\\\alex\\\\x{}\"}} from "
          "desktop-7q2k9lm\n",
          i, i);
      log += fmt::format("2026-12-15 19:14:08.126 INFO  [{}] profile at C:\\Users\\alex\n", i);
    }
    write_file(data("pivane-service.log"), log);
    write_file(data("app-panic.log"),
               "thread 'main' panicked at C:\\Users\\alex\\src\\main.rs:10:5\nuser alex\n");

    records::ActivitySnapshot snapshot;
    // The collector is not given a time by the test, so the records are dated by the machine's own
    // clock; with the fixed time used above they could fall outside the window.
    const FileTime now = platform().clock->now();
    for (std::uint32_t i = 0; i < 5000; ++i) {
      // One millisecond apart, so all 5000 lie within five seconds and only the size limit can
      // remove any.
      auto r = activity(i, now - i * 10'000);
      r.key.process = fmt::format(R"(C:\Users\alex\AppData\Local\App{}\app.exe)", i % 7);
      if (i % 2) r.key.service = "alex-sync";
      snapshot.records.push_back(std::move(r));
    }
    app.activity_feed->set_latest(std::move(snapshot));
    (void)app.activity_feed->take_changed_activity();
  }
};

TEST_F(AttachmentOnMachine, EveryPartRedactedWithinItsLimitAndPreviewedAsSent) {
  fill_machine();
  const auto a = collect_feedback_attachment(app);

  const std::vector<PartKind> all{PartKind::Rules,    PartKind::Activity,   PartKind::Settings,
                                  PartKind::AppState, PartKind::Interfaces, PartKind::ServiceLog,
                                  PartKind::CrashLog};
  // Both lists are checked for length before the loop, which reads them by index.
  ASSERT_EQ(kinds_of(a), all);
  ASSERT_EQ(a.parts.size(), all.size());
  // In the same order as the kinds above, since the loop uses one index for both.
  const std::size_t limits[] = {kRulesLimit,     kActivityLimit,   kStateFileLimit, kStateFileLimit,
                                kStateFileLimit, kServiceLogLimit, kCrashLogLimit};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& entry = a.entries[i].entry;
    const auto& part = a.parts[i];
    EXPECT_EQ(part.kind, all[i]);
    const std::string body = entry.dump();  // as the report's body writes it
    // Lowered so that "Alex" and "ALEX" are found as well; the search covers the entry's name and
    // content together.
    const std::string lowered = text::to_ascii_lower(body);
    EXPECT_EQ(lowered.find("alex"), std::string::npos) << part.label;
    EXPECT_EQ(lowered.find("desktop-7q2k9lm"), std::string::npos) << part.label;
    EXPECT_EQ(text::to_ascii_lower(part.text).find("alex"), std::string::npos) << part.label;
    const auto& content = entry.at("content");
    EXPECT_LE(content.dump().size(), limits[i]) << part.label;
    // The fixed note would pass the checks on names and size without any effort, so it is ruled
    // out here.
    EXPECT_NE(content, kLeftOutValue) << part.label;
    // A string is previewed as its plain text and anything else as indented JSON, in both cases
    // taken from the content that is sent.
    EXPECT_EQ(part.text, content.is_string() ? content.get<std::string>() : content.dump(2))
        << part.label;
    EXPECT_EQ(part.kilobytes, (body.size() + 1023) / 1024) << part.label;
  }

  EXPECT_EQ(part_of(a, PartKind::Rules).detail, "Your 3 rules");
  // An apostrophe is not a letter or digit, so the name before it counts as a whole word.
  EXPECT_EQ(content_of(a, PartKind::Rules)["rule_groups"][0]["name"], "<user>'s browser");
  EXPECT_EQ(content_of(a, PartKind::Rules)["rule_groups"][0]["group_match_type"]["AppPath"],
            R"(%USERPROFILE%\AppData\Local\Browser\browser.exe)");
  EXPECT_EQ(content_of(a, PartKind::Rules)["rule_groups"][1]["group_match_type"]["FolderPath"],
            "%USERPROFILE%/Tools");

  const auto& rows = content_of(a, PartKind::Activity);
  ASSERT_GT(rows.size(), 0u);
  EXPECT_LT(rows.size(), 5000u);
  EXPECT_EQ(rows[0].at("ruleId"), 0);  // the most recent kept
  // Record 1 has remainder 1 and so the folder App1, and being odd it also has a service name to
  // redact.
  EXPECT_EQ(rows[1].at("process"), R"(%USERPROFILE%\AppData\Local\App1\app.exe)");
  EXPECT_EQ(rows[1].at("service"), "<user>-sync");
  EXPECT_TRUE(
      part_of(a, PartKind::Activity)
          .detail.ends_with(
              " connections from the last 15 minutes, the oldest left out to keep it small"));

  EXPECT_EQ(content_of(a, PartKind::Settings)["last_export"],
            R"(%USERPROFILE%\Documents\rules.json)");
  EXPECT_EQ(content_of(a, PartKind::AppState)["note"], "<PC name>");
  EXPECT_EQ(content_of(a, PartKind::Interfaces)["interfaces"]["1688849877041152"]["custom_name"],
            "<user>'s VPN");

  const auto service_log = content_of(a, PartKind::ServiceLog).get<std::string>();
  EXPECT_FALSE(service_log.starts_with("\xEF\xBB\xBF"));  // the tail began inside the file
  EXPECT_NE(service_log.find(R"(opened %USERPROFILE%\AppData\Local\Temp\t)"), std::string::npos);
  EXPECT_NE(service_log.find("setup %USERPROFILE%/Downloads/setup"), std::string::npos);
  // The folder name ends at the first of the two backslashes, so both are still there after the
  // placeholder.
  EXPECT_NE(service_log.find(R"({"path":"%USERPROFILE%\\x)"), std::string::npos);
  EXPECT_NE(service_log.find(" for <user>\n"), std::string::npos);
  EXPECT_NE(service_log.find(" from <PC name>\n"), std::string::npos);
  // A profile path at the end of a line leaves the next line whole.
  EXPECT_NE(service_log.find("profile at %USERPROFILE%\n2026-12-15 19:14:08.123 INFO"),
            std::string::npos);
  // The path is handled by the pass for profile folders and the name on the second line by the
  // pass for the user name. The word "user" before it is left alone.
  EXPECT_EQ(content_of(a, PartKind::CrashLog),
            "thread 'main' panicked at %USERPROFILE%\\src\\main.rs:10:5\nuser <user>\n");
  EXPECT_EQ(part_of(a, PartKind::CrashLog).detail, "The last 1 KB of app-panic.log");

  // The report's attachment: the entries as they are, which read back the same.
  const Json report =
      Json::parse(Json(std::vector<Json>{a.entries[0].entry, a.entries[6].entry}).dump());
  // Entry 6 is the crash log, whose line feeds and backslashes need escapes; they have to survive
  // the way through text and back.
  EXPECT_EQ(report[1], a.entries[6].entry);
}

TEST_F(AttachmentOnMachine, MissingFilesOmitTheirParts) {
  const auto a = collect_feedback_attachment(app);
  // Only these two parts are built from memory, so they remain on a machine where no file was
  // written.
  EXPECT_EQ(kinds_of(a), (std::vector<PartKind>{PartKind::Rules, PartKind::Activity}));
  EXPECT_EQ(part_of(a, PartKind::Activity).detail, "No connections in the last 15 minutes");
}

TEST_F(AttachmentOnMachine, NotUtf8StateFileIsOmitted) {
  // One undecodable byte drops the whole part, with no note in its place, and the readable file
  // after it is still sent.
  write_file(data("settings.json"), "{\"theme\":\"d\xFF\"}");
  write_file(data("interfaces.json"), "{}");
  const auto a = collect_feedback_attachment(app);
  EXPECT_EQ(kinds_of(a),
            (std::vector<PartKind>{PartKind::Rules, PartKind::Activity, PartKind::Interfaces}));
}

// A file port that looks, from another thread, whether the rules lock is held at each read.
class LockWatchingFiles final : public platform::sim::testing::PassThroughFiles {
 public:
  LockWatchingFiles(platform::Files& real, std::mutex& rules)
      : PassThroughFiles(real), rules_(rules) {}
  Result<std::string> read(std::string_view p, std::uint64_t max) override {
    note();
    return real_.read(p, max);
  }
  Result<std::unique_ptr<platform::SharedReadFile>> open_shared_read(std::string_view p) override {
    note();
    return real_.open_shared_read(p);
  }
  int reads = 0;
  int unlocked = 0;

 private:
  // The lock is tried on another thread because trying a std::mutex on the thread that already
  // holds it is undefined. Joining before the read goes on keeps the counters free of races and
  // gives the answer for exactly this moment.
  void note() {
    ++reads;
    std::thread([this] {
      // Success means that nobody held the lock at this read, which is what the test counts
      // against the collector.
      if (rules_.try_lock()) {
        ++unlocked;
        rules_.unlock();
      }
    }).join();
  }
  std::mutex& rules_;
};

TEST_F(AttachmentOnMachine, ReadsTheFilesUnderTheRulesLock) {
  fill_machine();
  auto& p = platform();
  // Wraps the machine's own files, so the collector reads the same content and only the counting
  // is added.
  LockWatchingFiles probe(*p.files, app.rules_config->mutex);
  core::AppController watched(
      core::AppPorts{probe, *p.environment, *p.clock, *p.steady_clock, *p.registry, *p.ip_helper,
                     *p.services, *p.shell, *p.security, *p.pipes, *p.processes, *p.threads,
                     p.program_path},
      {packages, exe_facts, folders, icons});
  // Both controllers now use the same rules and the same mutex. With a configuration of its own,
  // the second one would lock a mutex that the probe does not watch.
  watched.rules_config = app.rules_config;
  watched.activity_feed = app.activity_feed;
  const auto a = collect_feedback_attachment(watched);
  EXPECT_EQ(a.entries.size(), 7u);
  // One read for each of the five files; the other two of the seven entries come from memory. The
  // count also shows that the probe was really used, without which zero unlocked reads would mean
  // nothing.
  EXPECT_EQ(probe.reads, 5);
  EXPECT_EQ(probe.unlocked, 0);
  // And it is released afterwards.
  EXPECT_TRUE(app.rules_config->mutex.try_lock());
  // The successful try above took the lock, so it is given back before the machine is torn down.
  app.rules_config->mutex.unlock();
}

}  // namespace
}  // namespace pivane::feedback
