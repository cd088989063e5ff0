/*
 * Checks the JSON envelopes exchanged with a page, in both directions. Incoming text goes through
 * parse_incoming, which gives either an error or an envelope whose payload is a second result of
 * its own; decode_incoming_payload turns that payload into a record, and read_incoming adds a
 * logged warning for text that does not parse. Outgoing text comes from the reply builders, which
 * carry the id of a request, and from build_push_text, which carries a channel name instead.
 * Replies and error texts are compared whole, so member order, spacing and reported positions are
 * held fixed too. Tests that look at the log share the Logged fixture.
 */
#include "app/command/page_envelopes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/update_check.hpp"
#include "common/log.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "common/text.hpp"

namespace pivane::command {
namespace {

using Json = nlohmann::json;

// 2^64-1, the largest id the envelope takes. A double cannot hold it and would round it to
// 18446744073709551616, so it shows whether an id passes through as an integer.
constexpr std::uint64_t kMaxId = 18446744073709551615ULL;

// Routes the log into a capture for the length of one test. GoogleTest builds a new fixture object
// for each test, so the capture starts out empty and no lines carry over.
class Logged : public ::testing::Test {
 protected:
  // The filter is set to trace, the lowest level, so that a check for an empty log or for an exact
  // number of lines also notices low-level messages.
  void SetUp() override { log::install(capture_, log::Filter::parse("trace")); }
  // Runs even when an ASSERT has ended the test body early, so the capture does not stay installed
  // for the tests that follow.
  void TearDown() override { log::uninstall(); }
  // Returned by value: each call is a snapshot, and lines logged later appear only in the next
  // call.
  std::vector<std::string> logs() { return capture_->lines(); }

 private:
  // Made together with the fixture, before SetUp hands it to the log. The pointer is shared, so
  // the fixture can still read the lines after installing it.
  std::shared_ptr<rules::testing::LogCapture> capture_ =
      std::make_shared<rules::testing::LogCapture>();
};

// Gives the error text of a refused envelope, or "read" when it parsed, so that a text accepted by
// mistake shows up as a plain mismatch and error() is not called on a success. A bad payload
// inside a good envelope also gives "read", since that failure sits in the payload member.
std::string read_failure(std::string_view text) {
  auto read = parse_incoming(text);
  return read ? "read" : read.error().message();
}

// ---- Reading.

TEST(ParseIncoming, ReadsCommandsAndRequestsInEitherForm) {
  const struct {
    std::string_view text;
    // Empty for a command, which expects no reply; a missing id and an id of null both end up
    // here. An id of 0 is a real id and must not be taken for a missing one.
    std::optional<std::uint64_t> id;
    std::string_view type;
    // Compared with what dump() writes, so it shows how the value was stored rather than how it
    // was spelled: 1E2 comes back as 100.0, -0 as -0.0, and 18446744073709551616, one too large
    // for 64 bits, as 1.8446744073709552e+19.
    std::string_view payload;  // compact JSON
  } cases[] = {
      {R"({"type":"ready"})", std::nullopt, "ready", "null"},
      {R"({"type":"ready","payload":{}})", std::nullopt, "ready", "{}"},
      {R"({"id":null,"type":"getTerms"})", std::nullopt, "getTerms", "null"},
      {R"({"id":5,"type":"ready","extra":[1,2]})", 5, "ready", "null"},
      {R"({"payload":{"groupId":3},"type":"deleteGroup","id":0})", 0, "deleteGroup",
       R"({"groupId":3})"},
      {R"({"id":18446744073709551615,"type":"getTerms"})", kMaxId, "getTerms", "null"},
      {R"({"id":7,"type":"getTerms","payload":null})", 7, "getTerms", "null"},
      {" \t\r\n{ \"type\" : \"ready\" }\r\n ", std::nullopt, "ready", "null"},
      {R"({"type":"re\u0061dy\n"})", std::nullopt, "ready\n", "null"},
      {R"({"type":""})", std::nullopt, "", "null"},
      {R"({"t\u0079pe":"quit"})", std::nullopt, "quit", "null"},
      // Unknown members are skipped whatever they hold, repeated or not.
      {R"({"x":1,"x":{"y":[true,1e400,-0]},"type":"ready"})", std::nullopt, "ready", "null"},
      // The array form, by position.
      {R"([null,"ready"])", std::nullopt, "ready", "null"},
      {R"([4,"getTerms"])", 4, "getTerms", "null"},
      {R"([4,"setTheme",{"preference":"dark"}])", 4, "setTheme", R"({"preference":"dark"})"},
      {R"([18446744073709551615,"getTerms",[]])", kMaxId, "getTerms", "[]"},
      // The payload as sent: text and numbers of every kind.
      {R"({"type":"renameGroup","payload":{"groupId":1,"name":"B\u00fcro \"VPN\" ☕\ud83d\ude00"}})",
       std::nullopt, "renameGroup", R"({"groupId":1,"name":"Büro \"VPN\" ☕😀"})"},
      {R"({"type":"x","payload":[0,-5,1.5,600.0,18446744073709551615,18446744073709551616,-0,1E2]})",
       std::nullopt, "x",
       "[0,-5,1.5,600.0,18446744073709551615,1.8446744073709552e+19,-0.0,100.0]"},
      {R"({"type":"x","payload":"\/\b\f\t\r\u0001"})", std::nullopt, "x", R"("/\b\f\t\r\u0001")"},
  };
  for (const auto& c : cases) {
    auto read = parse_incoming(c.text);
    // Has to be an ASSERT, since the checks below read through the result. The streamed message is
    // evaluated only on failure, so error() is not called on a good read.
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(read->id, c.id) << c.text;
    EXPECT_EQ(read->type, c.type) << c.text;
    // The envelope can be good while its payload is not, so the payload needs its own check before
    // it is dereferenced.
    ASSERT_TRUE(read->payload) << c.text << ": " << read->payload.error().message();
    EXPECT_EQ(read->payload->dump(), c.payload) << c.text;
  }
}

// Checks the stored kind directly, because a dump writes 7 the same way whether it is held as
// signed or unsigned, and a decoder may depend on the difference.
TEST(ParseIncoming, ReadsNumbersOfThePayloadWithTheirKinds) {
  auto read = parse_incoming(R"({"type":"x","payload":[7,-7,7.0,18446744073709551616]})");
  ASSERT_TRUE(read && read->payload);
  // A reference into read, which therefore has to stay alive for the checks below.
  const Json& p = *read->payload;
  EXPECT_TRUE(p[0].is_number_unsigned());
  // is_number_integer() is also true for unsigned values, so the second half is what shows that -7
  // is held as signed.
  EXPECT_TRUE(p[1].is_number_integer() && !p[1].is_number_unsigned());
  EXPECT_TRUE(p[2].is_number_float());
  // 2^64 fits neither 64-bit integer kind, so it falls back to a float instead of failing. As an
  // id the same number is refused.
  EXPECT_TRUE(p[3].is_number_float());
}

// Positions count lines from 1 and columns in bytes, with a line feed moving to column 0 of the
// next line. For a repeated member the reading stops at the closing quote of the second key,
// before its value: in {"type":"ready","type":"quit"} that quote is byte 22. For a byte that is
// not UTF-8 the column is that of the byte itself: in {"type":"r\xffy"} ten bytes come before it,
// so column 11.
TEST(ParseIncoming, RefusesMalformedTextsWithWhereReadingStopped) {
  // The text before the brackets is 22 bytes long, so the expected column 150 is the 128th
  // bracket. The brackets are never closed: a reader without a depth limit would report the end of
  // the text instead. Declared before the table because the table only holds a view of it.
  const std::string deep = R"({"type":"x","payload":)" + std::string(200, '[');
  const struct {
    std::string_view text;
    // The full message including the position. Both [] and [null] report length 1: the type, at
    // index 1, is the first element that cannot be left out, while a missing third element is
    // accepted as a null payload.
    std::string_view error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {R"({"type":"ready"}x)", "trailing characters at line 1 column 17"},
      {R"({"type":"ready"} {})", "trailing characters at line 1 column 18"},
      {R"({"type":"ready","type":"quit"})", "duplicate field `type` at line 1 column 22"},
      {R"({"id":1,"type":"ready","id":2})", "duplicate field `id` at line 1 column 27"},
      {R"({"type":"ready","payload":1,"payload":2})",
       "duplicate field `payload` at line 1 column 37"},
      {R"({"id":3})", "missing field `type` at line 1 column 8"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"{\n\"id\":3\n}", "missing field `type` at line 3 column 1"},
      // The id.
      {R"({"id":-1,"type":"getTerms"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":-0,"type":"getTerms"})",
       "invalid value: integer `-0`, expected u64 at line 1 column 8"},
      {R"({"id":1.5,"type":"getTerms"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":2.0,"type":"getTerms"})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 9"},
      {R"({"id":1e2,"type":"getTerms"})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
      {R"({"id":18446744073709551616,"type":"getTerms"})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 26"},
      {R"({"id":99999999999999999999999,"type":"getTerms"})",
       "invalid value: integer `99999999999999999999999`, expected u64 at line 1 column 29"},
      {R"({"id":"7","type":"getTerms"})",
       R"(invalid type: string "7", expected u64 at line 1 column 9)"},
      {R"({"id":true,"type":"getTerms"})",
       "invalid type: boolean `true`, expected u64 at line 1 column 10"},
      {R"({"id":[1],"type":"getTerms"})",
       "invalid type: sequence, expected u64 at line 1 column 6"},
      {R"({"id":{},"type":"getTerms"})", "invalid type: map, expected u64 at line 1 column 6"},
      {R"({"id":1e999,"type":"getTerms"})", "number out of range at line 1 column 11"},
      // The type.
      {R"({"type":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":["ready"]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"type":"a\"b\\"  ,"type":1})", "duplicate field `type` at line 1 column 25"},
      // The array form.
      {"[]", "invalid length 1, expected struct Incoming with 3 elements at line 1 column 2"},
      {"[null]", "invalid length 1, expected struct Incoming with 3 elements at line 1 column 6"},
      {R"([1,"ready",null,4])", "trailing characters at line 1 column 17"},
      {R"([1,"ready",null,])", "trailing comma at line 1 column 17"},
      {R"(["ready"])", R"(invalid type: string "ready", expected u64 at line 1 column 8)"},
      {R"([-1,"ready"])", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      // Neither an object nor an array.
      {"null", "invalid type: null, expected struct Incoming at line 1 column 4"},
      {"42", "invalid type: integer `42`, expected struct Incoming at line 1 column 2"},
      {"-4.25",
       "invalid type: floating point `-4.25`, expected struct Incoming at line 1 column 5"},
      {R"("ready")",
       R"(invalid type: string "ready", expected struct Incoming at line 1 column 7)"},
      {R"("a\"\n")",
       R"(invalid type: string "a\"\n", expected struct Incoming at line 1 column 7)"},
      {"false", "invalid type: boolean `false`, expected struct Incoming at line 1 column 5"},
      // JSON that does not read.
      {R"({"type":"ready")", "EOF while parsing an object at line 1 column 15"},
      {R"({"type":"ready",})", "trailing comma at line 1 column 17"},
      {R"({"type" "ready"})", "expected `:` at line 1 column 9"},
      {R"({type:"ready"})", "key must be a string at line 1 column 2"},
      {R"({"type":"ready" "id":1})", "expected `,` or `}` at line 1 column 17"},
      {R"({"type":"rea)", "EOF while parsing a string at line 1 column 12"},
      {"{\"type\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 2 column 0"},
      {R"({"type":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"type":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"type":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"type":"ready","payload":tru})", "expected ident at line 1 column 30"},
      {R"({"type":"ready","payload":01})", "invalid number at line 1 column 28"},
      {R"({"type":"ready","payload":1e400})", "number out of range at line 1 column 31"},
      {R"({"type":"ready","payload":[1,]})", "trailing comma at line 1 column 30"},
      {R"({"type":"ready","x":[1 2]})", "expected `,` or `]` at line 1 column 24"},
      {deep, "recursion limit exceeded at line 1 column 150"},
      // Bytes that are not UTF-8, wherever they stand.
      {"{\"type\":\"r\xffy\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"type\":\"ready\",\n\"x\":\"\xed\xa0\x80\"}",
       "invalid unicode code point at line 2 column 6"},
      {"{\"type\":\"ready\",\"\xc0\xaf\":1}", "invalid unicode code point at line 1 column 18"},
      {"{\"type\":\"ready\"}\xe2\x82", "invalid unicode code point at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure(c.text), c.error) << c.text;
}

TEST(ParseIncoming, RefusesAKeyGivenTwiceInsideThePayloadAsThePayloadsFailure) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"id":6,"type":"deleteGroup","payload":{"groupId":1,"groupId":2}})",
       "duplicate field `groupId`"},
      {R"({"id":6,"type":"setActivityColumns","payload":{"columns":{"app":true,"app":false}}})",
       "duplicate field `app`"},
      {R"({"id":6,"type":"x","payload":[{"a":1},{"b":1,"\u0062":2}]})", "duplicate field `b`"},
      // The first one found is told.
      {R"({"id":6,"type":"x","payload":{"a":{"b":1,"b":2},"a":3}})", "duplicate field `b`"},
  };
  for (const auto& c : cases) {
    auto read = parse_incoming(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    // The id survives the bad payload, which is what makes an error reply possible.
    EXPECT_EQ(read->id, 6u);
    ASSERT_FALSE(read->payload) << c.text;
    // The description carries no line or column, unlike the errors of the envelope.
    EXPECT_EQ(describe_payload_error(read->payload.error()), c.error) << c.text;
    // The decoder passes the stored failure on before looking at the record's own fields: the
    // columns payload has no groupId at all, yet the answer is still the duplicate key.
    EXPECT_EQ(describe_payload_error(decode_incoming_payload<GroupOnly>(*read).error()), c.error);
  }
  // The rest of the text must still read: a broken text is malformed as a whole.
  EXPECT_EQ(read_failure(R"({"id":6,"type":"x","payload":{"a":1,"a":2}}x)"),
            "trailing characters at line 1 column 44");
}

// Covers the step from a parsed envelope to a typed record, for a payload that fits and for one
// that is absent.
TEST(DecodeIncomingPayload, HandsThePayloadToTheRecordsDecoder) {
  // The payload leaves out name, gives editRuleId as null and adds an unknown member, so a single
  // read covers a default, an empty optional and a skipped field.
  auto save =
      parse_incoming(R"({"id":2,"type":"saveRule","payload":{"groupId":3,"editRuleId":null,)"
                     R"("addresses":"10.0.0.0/8","luid":"+42","enabled":true,"extra":{"a":[1]}}})");
  ASSERT_TRUE(save);
  auto rule = decode_incoming_payload<SaveRulePayload>(*save);
  ASSERT_TRUE(rule) << rule.error().message();
  // Compares the whole record. The missing name becomes an empty string, and luid stays the text
  // "+42", plus sign included: turning it into a number is not part of decoding.
  EXPECT_EQ(*rule, (SaveRulePayload{.group_id = 3,
                                    .edit_rule_id = std::nullopt,
                                    .addresses = "10.0.0.0/8",
                                    .name = "",
                                    .luid = "+42",
                                    .enabled = true}));

  // No payload is null, which a record refuses with the text the request is answered with.
  auto bare = parse_incoming(R"({"id":2,"type":"saveRule"})");
  // The missing payload is no error at this stage; only the record refuses it.
  ASSERT_TRUE(bare);
  auto refused = decode_incoming_payload<SaveRulePayload>(*bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe_payload_error(refused.error()),
            "invalid type: null, expected struct SaveRulePayload");
}

using ReadIncoming = Logged;

// read_incoming reduces a failed parse to an empty optional, so its caller learns nothing about
// the cause. The warning is the only place where the reason is told.
TEST_F(ReadIncoming, DropsAMalformedTextWithAWarning) {
  const struct {
    std::string_view text;
    // Only the part after the fixed prefix, the same wording parse_incoming gives.
    std::string_view warning;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":-1,"type":"getTerms"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"type":"ready","type":"quit"})", "duplicate field `type` at line 1 column 22"},
      {"{\"id\":9,\"type\":\"\xff\"}", "invalid unicode code point at line 1 column 17"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_incoming(c.text), std::nullopt) << c.text;
    // back() on an empty vector is undefined, so a missing warning has to end the test here.
    ASSERT_FALSE(logs().empty());
    EXPECT_EQ(
        logs().back(),
        fmt::format("WARN pivane::core::command: Ignoring malformed page message: {}", c.warning));
    // Matters for the last text, which holds the byte \xff: the warning gives its position without
    // copying the raw byte into the log.
    EXPECT_TRUE(text::is_valid_utf8(logs().back()));
  }
  // The log is not cleared between the texts, so the total shows that each gave exactly one line.
  EXPECT_EQ(logs().size(), std::size(cases));
}

// Marks the border between the two kinds of failure: a broken envelope is warned about and
// dropped, while a bad payload is returned silently for whoever answers the request.
TEST_F(ReadIncoming, LogsNothingForAGoodTextOrABadPayload) {
  auto ready = read_incoming(R"({"id":4,"type":"ready"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->id, 4u);
  EXPECT_EQ(ready->type, "ready");
  auto doubled = read_incoming(R"({"id":4,"type":"deleteGroup","payload":{"a":1,"a":1}})");
  ASSERT_TRUE(doubled);
  // The optional holds an envelope, and the failure waits inside its payload.
  EXPECT_FALSE(doubled->payload);
  EXPECT_TRUE(logs().empty());
}

// ---- Replies.

TEST(BuildReplyText, WritesEachMemberInItsOrderCompactly) {
  // The six numbers all differ, so two of these members written in each other's place would change
  // the text.
  core::SettingsView settings{.activity_retention_secs = 600,
                              .activity_max_records = 5000,
                              .retention_min_secs = 60,
                              .retention_max_secs = 86400,
                              .records_min = 100,
                              .records_max = 200000,
                              .close_to_tray = true,
                              .hide_system_rules = false,
                              .start_with_windows = true};
  const struct {
    // Owns its text, because the builders return strings by value and a view of them would dangle
    // once the table is built.
    std::string text;
    std::string_view expected;
  } cases[] = {
      {build_reply_text(7, ReplyOutcome<void>{}), R"({"id":7,"ok":true,"result":null})"},
      {build_reply_text(0, ReplyOutcome<std::uint32_t>{0}), R"({"id":0,"ok":true,"result":0})"},
      {build_reply_text(kMaxId, ReplyOutcome<std::uint32_t>{4294967295u}),
       R"({"id":18446744073709551615,"ok":true,"result":4294967295})"},
      {build_reply_text(12, ReplyOutcome<core::SettingsView>{settings}),
       R"({"id":12,"ok":true,"result":{"activityRetentionSecs":600,"activityMaxRecords":5000,)"
       R"("retentionMinSecs":60,"retentionMaxSecs":86400,"recordsMin":100,"recordsMax":200000,)"
       R"("closeToTray":true,"hideSystemRules":false,"startWithWindows":true}})"},
      {build_error_reply_text(8, "invalid interface"),
       R"({"id":8,"ok":false,"error":"invalid interface"})"},
      {build_reply_text(8, ReplyOutcome<void>(std::unexpected("invalid interface"))),
       R"({"id":8,"ok":false,"error":"invalid interface"})"},
      {build_reply_text(kMaxId, ReplyOutcome<std::uint32_t>(std::unexpected("No group."))),
       R"({"id":18446744073709551615,"ok":false,"error":"No group."})"},
      {build_reply_text(3, ReplyOutcome<core::SettingsView>(std::unexpected("could not save"))),
       R"({"id":3,"ok":false,"error":"could not save"})"},
      {build_record_reply_text(2, core::OfferView{.show = true}, core::append_offer_view),
       R"({"id":2,"ok":true,"result":{"show":true}})"},
      {build_result_reply_text(5, [](std::string& out) { out += "false"; }),
       R"({"id":5,"ok":true,"result":false})"},
      {build_value_reply_text(6, Json::parse(R"({"b":1,"a":[1,"x",null],"B":2.5})")),
       R"({"id":6,"ok":true,"result":{"B":2.5,"a":[1,"x",null],"b":1}})"},
      // Texts: quotes, reverse solidus and control characters escaped; the solidus and
      // non-ASCII as they are; the text stays one line.
      {build_error_reply_text(1, "say \"hi\"\r\nto C:\\Temp/x\t\b\f\x01\x1f é ☕"),
       R"({"id":1,"ok":false,"error":"say \"hi\"\r\nto C:\\Temp/x\t\b\f\u0001\u001f é ☕"})"},
      {build_value_reply_text(4, Json("a\nb\x7f")),
       "{\"id\":4,\"ok\":true,\"result\":\"a\\nb\x7f\"}"},
  };
  // Members of a record keep the order their writer gives them, while a JSON value is written with
  // its keys sorted by byte. That is why {"b","a","B"} comes out as B, a, b: capitals sort before
  // small letters.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(BuildReplyText, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
  // From a file or a program's name, say: a JSON value would throw on them when dumped.
  EXPECT_EQ(build_value_reply_text(3, Json::object({{"name",
                                                     "a\xff\xfe"
                                                     "b"}})),
            "{\"id\":3,\"ok\":true,\"result\":{\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\"}}");
  // \xc3 opens a two-byte sequence that never gets its second byte; the lone lead byte becomes one
  // replacement character.
  EXPECT_EQ(build_error_reply_text(3, "bad \xc3"),
            "{\"id\":3,\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
  // Here the writer appends the raw bytes itself, quotes included, and they are still replaced, so
  // a writer need not check its own output. The three bytes would encode a surrogate, which UTF-8
  // forbids, and each becomes its own replacement character.
  EXPECT_EQ(build_result_reply_text(3, [](std::string& out) { out += "\"\xed\xa0\x80\""; }),
            "{\"id\":3,\"ok\":true,\"result\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

using FailedReplies = Logged;

// An exception thrown while a result is being written does not reach the caller. It becomes an
// error reply with the same id, and its message goes to the log only.
TEST_F(FailedReplies, AnswerTheRequestWithAnInternalError) {
  // The request still settles: an empty text would leave the page waiting for ever.
  const std::string text = build_result_reply_text(9, [](std::string& out) {
    // Written before the throw so that there is half a result to discard; none of it may show in
    // the reply.
    out += "{\"partial\":";
    throw std::runtime_error("the record cannot be written");
  });
  EXPECT_EQ(text, R"({"id":9,"ok":false,"error":"internal error"})");
  // Compares the whole log, so exactly one line is expected. It names the request and the
  // exception's text, the detail that the page's "internal error" leaves out.
  EXPECT_EQ(logs(), std::vector<std::string>{"ERROR pivane::core::command: Could not write the "
                                             "reply to request 9: the record cannot be written"});

  struct Record {};
  // The unary plus turns the captureless lambda into a plain function pointer. The exception is of
  // another type than above, and the id is the largest one, so the error reply is also checked for
  // keeping it exact.
  auto throwing = +[](std::string&, const Record&) { throw std::logic_error("no writer"); };
  EXPECT_EQ(build_record_reply_text(kMaxId, Record{}, throwing),
            R"({"id":18446744073709551615,"ok":false,"error":"internal error"})");
}

// ---- Pushes.

TEST(BuildPushText, WritesTheChannelThenItsWholePayload) {
  // Only two members are set, so the expected text also pins the defaults of the rest, such as
  // "stable" and restartsService being true. The payload has a channel member of its own,
  // unrelated to the channel of the envelope around it.
  updates::UpdateStatus update;
  update.current_version = "1.3.0";
  update.summary = "Fixes \"quotes\"";
  core::RulesPageView rules;
  rules.hide_system_rules = true;
  const struct {
    // Unlike a reply, a push has neither id nor ok: the channel name alone tells the page what the
    // payload is.
    std::string text;
    std::string_view expected;
  } cases[] = {
      {build_push_text(kModeChannel,
                       core::ModeView{.mode = "error", .message = "Start \"failed\"\n"}),
       R"({"channel":"mode","payload":{"mode":"error","message":"Start \"failed\"\n"}})"},
      {build_push_text(kModeChannel, core::ModeView{.mode = "ready"}),
       R"({"channel":"mode","payload":{"mode":"ready","message":null}})"},
      {build_push_text(kStartWithWindowsOfferChannel, core::OfferView{.show = false}),
       R"({"channel":"startWithWindowsOffer","payload":{"show":false}})"},
      {build_push_text(kThemeChannel, core::ThemeView{.preference = core::ThemeWire::Dark}),
       R"({"channel":"theme","payload":{"preference":"dark"}})"},
      {build_push_text(kSelectionChannel, core::ShellSelection{core::ViewSelection{}}),
       R"({"channel":"selection","payload":{"kind":"view","view":"activity"}})"},
      {build_push_text(kSelectionChannel, core::ShellSelection{core::AppSelection{4294967295u}}),
       R"({"channel":"selection","payload":{"kind":"app","id":4294967295}})"},
      {build_push_text(kActivityColumnsChannel, core::ActivityColumns{}),
       R"({"channel":"activityColumns","payload":{}})"},
      {build_push_text(kActivityColumnsChannel, core::ActivityColumns{{"seen", false},
                                                                      {"destinationPort", true},
                                                                      {"appLabel", true},
                                                                      {"destination", false},
                                                                      {"action", true}}),
       R"({"channel":"activityColumns","payload":{"action":true,"appLabel":true,)"
       R"("destination":false,"destinationPort":true,"seen":false}})"},
      {build_push_text(kStatusChannel, core::StatusView{}),
       R"({"channel":"status","payload":{"alert":null}})"},
      {build_push_text(kStatusChannel,
                       core::StatusView{core::StatusAlert{"Off", "Start it.", {{"Driver", true}}}}),
       R"({"channel":"status","payload":{"alert":{"heading":"Off","body":"Start it.",)"
       R"("checks":[{"label":"Driver","ok":true}]}}})"},
      {build_push_text(kUpdateChannel, update),
       R"({"channel":"update","payload":{"channel":"stable","currentVersion":"1.3.0",)"
       R"("available":false,"offeredVersion":null,"direction":null,"published":null,)"
       R"("summary":"Fixes \"quotes\"","changes":[],"size":null,"download":{"phase":"idle",)"
       R"("percent":null,"progress":null,"error":null},"restartsService":true,)"
       R"("installedSummary":"","error":null}})"},
      {build_push_text(kRulesChannel, rules),
       R"({"channel":"rules","payload":{"contention":null,"groups":[],"hideSystemRules":true}})"},
      {build_push_text(kActivityChannel, core::ActivityPageView{}),
       R"({"channel":"activity","payload":{"collapsed":[],"raw":[]}})"},
      // The name is the caller's, written unchanged.
      {build_push_text("someChannel", core::OfferView{}),
       R"({"channel":"someChannel","payload":{"show":false}})"},
  };
  // The column ids are given out of order and expected sorted, with destination before
  // destinationPort because a prefix sorts first. An absent message or alert is written as null,
  // not left out.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Covers invalid bytes both in a value and in a key, since either one would spoil the whole
// message.
TEST(BuildPushText, NeverPostsBytesThatAreNotUtf8) {
  // The update notes come from the download host; the column ids from app-state.json.
  updates::UpdateStatus update;
  // \xe9 opens a three-byte sequence, but the text ends right after it, so it becomes a single
  // replacement character.
  update.changes = {"caf\xe9"};
  const std::string text = build_push_text(kUpdateChannel, update);
  // Looks only for the part that matters here; the full text of an update push is compared in the
  // test above.
  EXPECT_NE(text.find("\"changes\":[\"caf\xEF\xBF\xBD\"]"), std::string::npos) << text;
  // \x80 can only continue a sequence, never start one. Here it stands in a member name, which is
  // repaired just like a value.
  EXPECT_EQ(build_push_text(kActivityColumnsChannel, core::ActivityColumns{{"a\x80", true}}),
            "{\"channel\":\"activityColumns\",\"payload\":{\"a\xEF\xBF\xBD\":true}}");
}

// Compares the lists as sequences, so moving a channel fails as surely as adding or dropping one.
TEST(PageChannels, AreTheNineInTheOrderOfAFullRefresh) {
  EXPECT_EQ(
      std::vector<std::string_view>(kPageChannels.begin(), kPageChannels.end()),
      (std::vector<std::string_view>{"mode", "startWithWindowsOffer", "theme", "selection",
                                     "activityColumns", "status", "update", "rules", "activity"}));
  // The shorter list holds the last two of the nine, in the same order.
  EXPECT_EQ(std::vector<std::string_view>(kRulesChannels.begin(), kRulesChannels.end()),
            (std::vector<std::string_view>{"rules", "activity"}));
}

// ---- The read and the reply together.

TEST(Envelopes, EchoTheRequestIdUnchanged) {
  // 4294967296 is 2^32, the first number a 32-bit id would lose, and the last one is beyond what a
  // double holds exactly. The ids are kept as text so that the same digits go into the request and
  // the expected reply.
  for (std::string_view id : {"0", "1", "4294967296", "18446744073709551615"}) {
    // The doubled braces are how fmt writes a literal brace.
    auto read = parse_incoming(fmt::format(R"({{"id":{},"type":"getTerms"}})", id));
    // Tests that the optional holds an id, not that the id is nonzero, so "0" passes.
    ASSERT_TRUE(read && read->id) << id;
    EXPECT_EQ(build_reply_text(*read->id, ReplyOutcome<void>{}),
              fmt::format(R"({{"id":{},"ok":true,"result":null}})", id));
  }
}

}  // namespace
}  // namespace pivane::command
