/*
 * Runs the JSON layer in both directions: text is parsed, read through typed accessors that return
 * a Result, and written back as tagged values. Case tables run under SCOPED_TRACE, so a failure
 * names its input, and parsed supplies values while turning an unexpected parse fault into a test
 * failure. The variant tests share kKindNames, which write_action and read_action use in opposite
 * directions for a round trip. Many faults are compared as exact text, so rewording a message
 * breaks these tests.
 */
#include "common/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::json {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A text that does not parse records a failure and yields a null Json, so the calling test runs
// on. The streamed message is evaluated just on failure, when r.error() is valid.
Json parsed(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r) << text << ": " << r.error().chain();
  return r ? *r : Json();
}

// Gives a success its own text, so comparing it with an expected fault fails readably.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().chain();
}

TEST(JsonParse, ReadsAWholeDocument) {
  Json j = parsed(R"( {"id": 7, "name": "x", "list": [1, 2.5, null, true]} )");
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["name"], "x");
  EXPECT_EQ(j["list"].size(), 4u);
}

// Positions count from 1: in `[1, 2,]` the closing bracket is character 7. Input that ends too
// early is reported one past its end, so the 19 characters of the unterminated document give
// column 20. Explicit lengths keep the NUL bytes in the string_views.
TEST(JsonParse, FaultsEndWithLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view suffix;
  };
  const std::vector<Case> cases = {
      {"x", " at line 1 column 1"},
      {"[1, 2,]", " at line 1 column 7"},
      {"{} x", " at line 1 column 4"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", " at line 3 column 7"},
      {"[\n\n  tru\n]", " at line 3 column 6"},
      {"{\"a\": \"unterminated", " at line 1 column 20"},
      // The library would stop at the NUL and read the document before it.
      {std::string_view("{}\n\0{\"a\": 1}", 12), " at line 2 column 1"},
      {std::string_view("[1]\0", 4), " at line 1 column 4"},
      {std::string_view("\0", 1), " at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r);
    const std::string& text = r.error().message();
    EXPECT_THAT(text, EndsWith(c.suffix));
    // The library's own position and exception tag are not repeated.
    EXPECT_THAT(text, Not(HasSubstr("json.exception")));
    EXPECT_THAT(text, Not(HasSubstr(", column")));
  }
}

TEST(JsonParse, PositionOf) {
  struct Case {
    std::size_t offset;
    std::size_t line, column;
  };
  const std::string_view text = "ab\ncd\n\nef";
  const std::vector<Case> cases = {
      {0, 1, 1}, {1, 1, 2}, {2, 1, 3}, {3, 2, 1}, {4, 2, 2}, {6, 3, 1}, {7, 4, 1}, {8, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto p = position_of(text, c.offset);
    EXPECT_EQ(p.line, c.line);
    EXPECT_EQ(p.column, c.column);
  }
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The limit is inclusive: kMaxDepth levels parse and one more is refused at the bracket that opens
// it. Column 129 ties this text to a kMaxDepth of 128.
TEST(JsonParse, RecursionLimit) {
  EXPECT_TRUE(parse(nested_arrays(kMaxDepth)));

  auto deep = parse(nested_arrays(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");

  // Objects count as levels too, and the position follows line breaks.
  std::string objects = "\n";
  // Each opening `{"a":` takes five characters and the loop runs kMaxDepth + 1 times, so the brace
  // one level too deep stands at column 128 * 5 + 1 = 641.
  for (int i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1";
  objects += std::string(kMaxDepth + 1, '}');
  auto deep_objects = parse(objects);
  ASSERT_FALSE(deep_objects);
  EXPECT_EQ(deep_objects.error().message(),
            "recursion limit exceeded at line 2 column " + std::to_string(kMaxDepth * 5 + 1));
}

TEST(JsonParse, BracketsInsideStringsAreNotNesting) {
  std::string brackets(300, '[');
  Json j = parsed("[\"" + brackets + "\"]");
  EXPECT_EQ(j[0], brackets);
  // An escaped quote does not end the string.
  Json k = parsed(R"(["a\")" + brackets + "\"]");
  EXPECT_EQ(k[0], "a\"" + brackets);
  // An escaped backslash does not escape the closing quote, so the nesting after it counts.
  auto after = parse(R"(["\\", )" + nested_arrays(kMaxDepth) + "]");
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().message(), StartsWith("recursion limit exceeded"));
}

// Scalars other than null are quoted with their value, maps and sequences just named. A number
// keeps the kind it was written with, so `4.0` stays floating point. The largest unsigned 64-bit
// value must print without loss.
TEST(JsonDescribe, NamesEachKindOfValue) {
  struct Case {
    Json value;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {parsed("5"), "integer `5`"},
      {parsed("-3"), "integer `-3`"},
      {Json(std::uint64_t{18446744073709551615ULL}), "integer `18446744073709551615`"},
      {parsed("4.0"), "floating point `4.0`"},
      {parsed("-0.5"), "floating point `-0.5`"},
      {parsed("1e3"), "floating point `1000.0`"},
      {Json("x"), "string \"x\""},
      {Json::object(), "map"},
      {parsed("[1]"), "sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(c.value), c.text);
  }
  EXPECT_EQ(invalid_type(Json(nullptr), "u32"), "invalid type: null, expected u32");
}

TEST(JsonExpectedNames, OneTwoOrMany) {
  const std::array<std::string_view, 3> abc = {"A", "B", "C"};
  EXPECT_EQ(expected_names(std::span(abc).first(1)), "`A`");
  EXPECT_EQ(expected_names(std::span(abc).first(2)), "`A` or `B`");
  EXPECT_EQ(expected_names(abc), "one of `A`, `B`, `C`");
}

enum class Kind { Allow, Block, Steer };
constexpr std::array<EnumName<Kind>, 3> kKindNames = {{
    {Kind::Allow, "Allow"},
    {Kind::Block, "Block"},
    {Kind::Steer, "Steer"},
}};

TEST(JsonEnumName, TableLookups) {
  EXPECT_EQ(name_of(kKindNames, Kind::Block), "Block");
  EXPECT_EQ(value_of(kKindNames, "Steer"), Kind::Steer);
  EXPECT_EQ(value_of(kKindNames, "steer"), std::nullopt);  // names are exact
  // A value outside the table yields an empty name, not a fault.
  EXPECT_EQ(name_of(kKindNames, static_cast<Kind>(42)), "");
  auto names = names_of(kKindNames);
  EXPECT_EQ(names, (std::array<std::string_view, 3>{"Allow", "Block", "Steer"}));
  EXPECT_EQ(expected_names(names), "one of `Allow`, `Block`, `Steer`");
}

// A bare string is a unit variant, a map with exactly one key a variant with content. Unknown
// names, wrong key counts and wrong JSON types have separate faults.
TEST(JsonReadTagged, UnitAndContentVariantsAndFaults) {
  struct Case {
    std::string_view text;
    std::string_view name;     // empty when a fault is expected
    std::string_view content;  // dump of the content; empty for none
    std::string_view fault;
  };
  const std::vector<Case> cases = {
      {R"("Allow")", "Allow", "", ""},
      {R"({"Steer":{"via":"vpn"}})", "Steer", R"({"via":"vpn"})", ""},
      {R"({"Block":null})", "Block", "null", ""},
      {R"("Nope")", "", "", "unknown variant `Nope`, expected one of `Allow`, `Block`, `Steer`"},
      {R"({"Nope":1})", "", "",
       "unknown variant `Nope`, expected one of `Allow`, `Block`, `Steer`"},
      {R"("allow")", "", "", "unknown variant `allow`, expected one of `Allow`, `Block`, `Steer`"},
      {R"({})", "", "", "invalid value: map, expected map with a single key"},
      {R"({"Allow":null,"Block":null})", "", "",
       "invalid value: map, expected map with a single key"},
      {"5", "", "", "invalid type: integer `5`, expected string or map"},
      {"null", "", "", "invalid type: null, expected string or map"},
      {R"(["Allow"])", "", "", "invalid type: sequence, expected string or map"},
  };
  const auto names = names_of(kKindNames);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json value = parsed(c.text);
    auto r = read_tagged(value, names);
    if (c.name.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.fault);
      continue;
    }
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->name, c.name);
    // A bare string leaves content as a null pointer, whereas `{"Block":null}` gives a pointer to
    // a JSON null, which the table lists as the text `null`.
    if (c.content.empty()) {
      EXPECT_EQ(r->content, nullptr);
    } else {
      ASSERT_NE(r->content, nullptr);
      EXPECT_EQ(r->content->dump(), c.content);
    }
  }
}

// A small externally tagged enumeration: two unit variants and one with content.
struct Action {
  Kind kind = Kind::Allow;
  std::string via;  // only for Steer
  bool operator==(const Action&) const = default;
};

// J is the JSON type to build. Allow and Block become a bare name and their via is dropped; Steer
// carries it in a map.
template <class J>
J write_action(const Action& a) {
  if (a.kind != Kind::Steer) return unit_variant<J>(name_of(kKindNames, a.kind));
  J content = J::object();
  content["via"] = a.via;
  return tagged<J>("Steer", std::move(content));
}

// Reverses write_action. The first failing step decides the fault, which is moved on unchanged.
// Content given with Allow or Block is not looked at.
Result<Action> read_action(const Json& value) {
  auto t = read_tagged(value, names_of(kKindNames));
  if (!t) return fail(std::move(t.error()));
  // Dereferencing works because read_tagged accepted the name from the same table that value_of
  // searches.
  Action a{.kind = *value_of(kKindNames, t->name)};
  if (a.kind == Kind::Steer) {
    // A bare `"Steer"` passes read_tagged as a unit variant, so its null content has to be caught
    // before the dereference below.
    if (!t->content) return fail("Steer needs content");
    auto via = require(*t->content, "via");
    if (!via) return fail(std::move(via.error()));
    auto text = as_string(**via);
    if (!text) return fail(std::move(text.error()));
    a.via = *text;
  }
  return a;
}

TEST(JsonTagged, RoundTripOfUnitAndContentVariants) {
  struct Case {
    Action action;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {{Kind::Allow, ""}, R"("Allow")"},
      {{Kind::Block, ""}, R"("Block")"},
      {{Kind::Steer, "Wi-Fi"}, R"({"Steer":{"via":"Wi-Fi"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_action<Json>(c.action).dump(), c.text);
    EXPECT_EQ(write_action<OrderedJson>(c.action).dump(), c.text);
    auto back = read_action(parsed(write_action<Json>(c.action).dump()));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, c.action);
  }
  auto missing = read_action(parsed(R"({"Steer":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `via`");
}

// find returns a null pointer for an absent key and for a value that is not an object. require
// wraps the same pointer in a Result and turns absence into a fault. Keys are case sensitive.
TEST(JsonFields, FindAndRequire) {
  Json obj = parsed(R"({"id": 1, "gone": null})");
  ASSERT_NE(find(obj, "id"), nullptr);
  EXPECT_EQ(*find(obj, "id"), 1);
  // Present as null is still present.
  ASSERT_NE(find(obj, "gone"), nullptr);
  EXPECT_TRUE(find(obj, "gone")->is_null());
  EXPECT_EQ(find(obj, "ID"), nullptr);
  EXPECT_EQ(find(parsed("[1]"), "id"), nullptr);
  EXPECT_EQ(find(parsed(R"("id")"), "id"), nullptr);

  auto found = require(obj, "id");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, find(obj, "id"));
  auto missing = require(obj, "name");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `name`");
  EXPECT_EQ(error_of(require(parsed("{}"), "id")), "missing field `id`");
}

struct NumberCase {
  std::string_view text;
  std::uint64_t value;  // checked when fault is empty
  std::string_view fault;
};

// An integer out of range is an invalid value, another kind of JSON an invalid type. 4294967295 is
// accepted and one more is refused, not wrapped to 0. `4.0` is refused although whole, because it
// is stored as floating point.
TEST(JsonFields, AsU32) {
  const std::vector<NumberCase> cases = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", 0, "invalid value: integer `4294967296`, expected u32"},
      {"-1", 0, "invalid value: integer `-1`, expected u32"},
      {"4.0", 0, "invalid type: floating point `4.0`, expected u32"},
      {"1e2", 0, "invalid type: floating point `100.0`, expected u32"},
      {"null", 0, "invalid type: null, expected u32"},
      {R"("7")", 0, "invalid type: string \"7\", expected u32"},
      {"true", 0, "invalid type: boolean `true`, expected u32"},
      {"[7]", 0, "invalid type: sequence, expected u32"},
      {"{}", 0, "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = as_u32(parsed(c.text));
    if (c.fault.empty()) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(error_of(r), c.fault);
    }
  }
}

TEST(JsonFields, AsU64) {
  const std::vector<NumberCase> cases = {
      {"0", 0, ""},
      {"4294967296", 4294967296ULL, ""},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
      {"-1", 0, "invalid value: integer `-1`, expected u64"},
      {"-9223372036854775808", 0, "invalid value: integer `-9223372036854775808`, expected u64"},
      {"1.5", 0, "invalid type: floating point `1.5`, expected u64"},
      {"null", 0, "invalid type: null, expected u64"},
      {"false", 0, "invalid type: boolean `false`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = as_u64(parsed(c.text));
    if (c.fault.empty()) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(error_of(r), c.fault);
    }
  }
}

// The parser stores 7 as unsigned, so a reader that accepted just that kind would refuse a
// document assembled in C++.
TEST(JsonFields, NumbersBuiltInCodeAreReadLikeParsedOnes) {
  // nlohmann stores a C++ int as a signed integer even when it is not negative.
  EXPECT_EQ(as_u32(Json(7)).value_or(0), 7u);
  EXPECT_EQ(as_u64(Json(7)).value_or(0), 7u);
  Json doc = {{"pid", 4}, {"port", 443}};
  EXPECT_EQ(as_u32(*find(doc, "pid")).value_or(0), 4u);
  EXPECT_EQ(as_u64(doc["port"]).value_or(0), 443u);
  EXPECT_EQ(error_of(as_u32(Json(-1))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(as_u64(Json(-1))), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(as_u32(Json(std::int64_t{1} << 32))),
            "invalid value: integer `4294967296`, expected u32");
}

TEST(JsonFields, AsStringAndAsBool) {
  EXPECT_EQ(as_string(parsed(R"("a\"b\u00e9")")).value_or(""), "a\"b\xc3\xa9");
  EXPECT_EQ(as_string(parsed(R"("")")).value_or("x"), "");
  EXPECT_EQ(error_of(as_string(parsed("5"))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(as_string(parsed("null"))), "invalid type: null, expected a string");

  EXPECT_EQ(as_bool(parsed("true")).value_or(false), true);
  EXPECT_EQ(as_bool(parsed("false")).value_or(true), false);
  EXPECT_EQ(error_of(as_bool(parsed(R"("true")"))),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(error_of(as_bool(parsed("1"))), "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace pivane::json

namespace pivane::json {
namespace {

// The library reports overflow with a different exception from a syntax error, and parse has to
// turn that one into a fault too.
TEST(JsonParseOverflow, ANumberTooLargeForADoubleIsAFaultNotAnException) {
  auto r = parse(R"({"n": 13e100000000000000})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("number overflow"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace pivane::json
