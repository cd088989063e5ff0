/*
 * Checks the decoders that turn JSON values into page enums, u32 numbers and shell selections, the
 * section key parser, and the exact wording of refusals. In the table tests a row's JSON text goes
 * through parse, then through the function under test, and the result is compared with the row's
 * value or message. Messages are compared whole, so a change of wording, or of the order in which
 * a decoder judges its input, fails here. The tests share no mutable state and can run in any
 * order.
 */
#include "app/command/page_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pivane::command {
namespace {

using Json = nlohmann::json;
using core::Channel;
using core::MatchTypeWire;
using core::ShellView;
using core::ThemeWire;
using rules::DestinationCategory;

// Json::parse throws on malformed text, so a mistyped row ends its test with an exception instead
// of passing as a refusal by the decoder.
Json parse(std::string_view text) { return Json::parse(text); }

// Gives each enum type the same plain signature, so one table can hold enum_failure<ThemeWire> and
// enum_failure<HelpLink> as function pointers. A value that decodes yields "decoded", which equals
// no expected message, so a wrongly accepted row fails the comparison and error() is not called on
// a success.
template <PageEnum E>
std::string enum_failure(std::string_view text) {
  auto decoded = decode_enum<E>(parse(text));
  return decoded ? "decoded" : decoded.error().message();
}

// The phrases pinned here come back inside the longer refusals below: "-1" is described as an
// integer with its digits, and decode_u32 puts that between "invalid value: " and ", expected
// u32".
TEST(DescribeValue, NamesEachKindOfValueAsTheFailureTextsDo) {
  // The kind follows how the number was written, not whether it is whole: 0 is an integer, 600.0
  // and 5e0 are floating point. Floating point values are spelled without an exponent and keep at
  // least one decimal, so 1e20 becomes 1 with twenty zeros and ".0". In strings, quotes,
  // backslashes and control characters are escaped, while "é" and "/" stay as they are.
  const struct {
    std::string_view json;
    std::string_view found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"0", "integer `0`"},
      {"-1", "integer `-1`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"600.0", "floating point `600.0`"},
      {"5e0", "floating point `5.0`"},
      {"0.1", "floating point `0.1`"},
      {"-2.5", "floating point `-2.5`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {"123456.789e3", "floating point `123456789.0`"},
      // Beyond 64 bits the parse holds a double, the nearest to the digits.
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {R"("")", R"(string "")"},
      {R"("plain é")", R"(string "plain é")"},
      {R"("a\"b\\c/d")", R"(string "a\"b\\c/d")"},
      {R"("\n\t\r\b\f\u0001\u001f")", R"(string "\n\t\r\b\f\u0001\u001f")"},
      {"[]", "sequence"},
      {"[1, 2]", "sequence"},
      {"{}", "map"},
      {R"({"a": 1})", "map"},
  };
  // All rows share one assertion, so the JSON text is streamed into the failure to tell which row
  // broke.
  for (const auto& c : cases)
    EXPECT_EQ(json::describe(parse(c.json), json::FoundStyle::Page), c.found) << c.json;
}

// Accepted values run from 0 to 4294967295, which is 2^32 - 1; the first row of the refusals below
// is one above that.
TEST(DecodeU32, TakesWholeNumbersUpToTheTopOf32Bits) {
  EXPECT_EQ(decode_u32(parse("0")).value(), 0u);
  // The minus sign makes the parser hold this as a signed integer equal to 0, so the decoder has
  // to judge the number and not its signed kind.
  EXPECT_EQ(decode_u32(parse("-0")).value(), 0u);
  EXPECT_EQ(decode_u32(parse("4294967295")).value(), 4294967295u);
  // Built in code from a signed int, as a test or a later writer may.
  EXPECT_EQ(decode_u32(Json(7)).value(), 7u);
  // A negative number is the right type with a wrong value, hence "invalid value" and not "invalid
  // type".
  EXPECT_EQ(decode_u32(Json(std::int64_t{-7})).error().message(),
            "invalid value: integer `-7`, expected u32");

  // Two wordings are kept apart. An integer outside the range is an "invalid value"; anything that
  // is not an integer is an "invalid type", even when it is numerically whole, as 5.0 and 5e2 are,
  // or holds digits in a string.
  const struct {
    std::string_view json;
    std::string_view error;
  } bad[] = {
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"5.0", "invalid type: floating point `5.0`, expected u32"},
      {"5e2", "invalid type: floating point `500.0`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {R"("5")", R"(invalid type: string "5", expected u32)"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"[5]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(decode_u32(parse(c.json)).error().message(), c.error) << c.json;
}

// A variant may arrive as the bare string "dark" or as the object {"dark": null}, and both must
// give the same enumerator.
TEST(DecodeEnum, ReadsEveryWireNameAsAStringAndAsAOneKeyObject) {
  // The nested braces make the library build an object with one member whose value is null,
  // because the inner list is a pair that starts with a string.
  auto both_forms = [](std::string_view name) {
    return std::pair{Json(std::string(name)), Json{{std::string(name), nullptr}}};
  };
  // The second parameter only lets the compiler deduce E; its value is not used. The position in
  // the list is cast to the enum, so names must stand in enumerator order starting from 0:
  // "system" at index 2 of kTheme has to decode to the enumerator with value 2. A name put in the
  // wrong place fails here.
  auto check = [&]<PageEnum E>(std::span<const std::string_view> names, E) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto [bare, tagged] = both_forms(names[i]);
      EXPECT_EQ(decode_enum<E>(bare).value(), static_cast<E>(i)) << names[i];
      EXPECT_EQ(decode_enum<E>(tagged).value(), static_cast<E>(i)) << names[i];
    }
  };
  constexpr std::string_view kMatch[] = {"appPath", "folderPath", "service", "packagedApp"};
  constexpr std::string_view kTheme[] = {"light", "dark", "system"};
  constexpr std::string_view kChannel[] = {"beta", "stable"};
  check(kMatch, MatchTypeWire{});
  check(kTheme, ThemeWire{});
  check(kChannel, Channel{});
  // These four lists come from the code under test instead of being spelled out here, so the loop
  // ties their order to the enumerators but does not fix their spelling.
  check(kServiceActionNames, ServiceAction{});
  check(kHelpLinkNames, HelpLink{});
  check(kFeedbackTopicNames, FeedbackTopic{});
  check(kPartKindNames, PartKind{});

  // Literal names against named enumerators, which pins spelling without going through a list or a
  // cast. It matters for the names whose style differs: "not_working" has an underscore,
  // "multipleInterfaces" is camel case.
  EXPECT_EQ(decode_enum<ThemeWire>(parse("\"dark\"")).value(), ThemeWire::Dark);
  EXPECT_EQ(decode_enum<FeedbackTopic>(parse("\"not_working\"")).value(),
            FeedbackTopic::NotWorking);
  EXPECT_EQ(decode_enum<HelpLink>(parse(R"({"multipleInterfaces": null})")).value(),
            HelpLink::MultipleInterfaces);
}

// Pins the order of judgement: the JSON kind first, then the member count, then the name, then the
// content. {"Dark": 5} is wrong in both name and content and reports the name.
TEST(DecodeEnum, RefusesOtherNamesShapesAndContentWithTheirTexts) {
  using Failure = std::string (*)(std::string_view);
  // Names match exactly, so a capital letter or a leading space makes an unknown variant. The list
  // of accepted names reads "`a` or `b`" for an enum with two variants and "one of" for longer
  // ones. The content of the object form must be null here; even an empty map is refused.
  const struct {
    Failure failure;
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {enum_failure<ThemeWire>, R"({"dark": {}})", "invalid type: map, expected unit"},
      {enum_failure<ThemeWire>, R"({"dark": true})", "invalid type: boolean `true`, expected unit"},
      {enum_failure<ThemeWire>, R"({"dark": null, "light": null})",
       "invalid value: map, expected map with a single key"},
      {enum_failure<ThemeWire>, "{}", "invalid value: map, expected map with a single key"},
      // The member count is judged before the names.
      {enum_failure<ThemeWire>, R"({"Dark": null, "x": 1})",
       "invalid value: map, expected map with a single key"},
      {enum_failure<ThemeWire>, R"({"Dark": null})",
       "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {enum_failure<ThemeWire>, R"({"Dark": 5})",
       "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {enum_failure<ThemeWire>, R"("Dark")",
       "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {enum_failure<ThemeWire>, R"(" dark")",
       "unknown variant ` dark`, expected one of `light`, `dark`, `system`"},
      {enum_failure<ThemeWire>, "1", "invalid type: integer `1`, expected string or map"},
      {enum_failure<ThemeWire>, "null", "invalid type: null, expected string or map"},
      {enum_failure<ThemeWire>, R"(["dark"])", "invalid type: sequence, expected string or map"},
      {enum_failure<HelpLink>, R"("faq")",
       "unknown variant `faq`, expected `docs` or `multipleInterfaces`"},
      {enum_failure<Channel>, R"("nightly")",
       "unknown variant `nightly`, expected `beta` or `stable`"},
      {enum_failure<FeedbackTopic>, R"("notWorking")",
       "unknown variant `notWorking`, expected one of `not_working`, `setup`, `idea`, "
       "`question`, `other`"},
      {enum_failure<PartKind>, R"("app_state")",
       "unknown variant `app_state`, expected one of `rules`, `activity`, `settings`, "
       "`appState`, `interfaces`, `serviceLog`, `crashLog`"},
      {enum_failure<ServiceAction>, R"("Start")",
       "unknown variant `Start`, expected one of `start`, `stop`, `restart`"},
      {enum_failure<MatchTypeWire>, R"("AppPath")",
       "unknown variant `AppPath`, expected one of `appPath`, `folderPath`, `service`, "
       "`packagedApp`"},
      {enum_failure<MatchTypeWire>, "2.5",
       "invalid type: floating point `2.5`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure(c.json), c.error) << c.json;
}

// A selection is an object tagged by "kind", or an array with the tag first and its payload
// second, as in ["app", 7].
TEST(DecodeShellSelection, ReadsBothVariantsInEveryForm) {
  // Members that the chosen variant does not need are passed over undecoded: "id": "junk" does no
  // harm to a view. Member order is free. Unlike the plain enums above, the view's object form
  // takes {} as well as null for its content.
  const struct {
    std::string_view json;
    core::ShellSelection expected;
  } cases[] = {
      {R"({"kind": "view", "view": "activity"})", core::ViewSelection{ShellView::Activity}},
      {R"({"kind": "view", "view": "settings"})", core::ViewSelection{ShellView::Settings}},
      {R"({"kind": "view", "view": "feedback"})", core::ViewSelection{ShellView::Feedback}},
      {R"({"kind": "view", "view": {"help": null}})", core::ViewSelection{ShellView::Help}},
      {R"({"kind": "view", "view": {"help": {}}})", core::ViewSelection{ShellView::Help}},
      {R"({"view": "help", "kind": "view", "id": "junk"})", core::ViewSelection{ShellView::Help}},
      {R"({"kind": "app", "id": 3})", core::AppSelection{3}},
      {R"({"kind": "app", "id": 7, "view": "help"})", core::AppSelection{7}},
      {R"({"kind": "app", "id": 4294967295})", core::AppSelection{4294967295u}},
      {R"(["app", 7])", core::AppSelection{7}},
      {R"(["view", "help"])", core::ViewSelection{ShellView::Help}},
      {R"(["view", {"settings": {}}])", core::ViewSelection{ShellView::Settings}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_shell_selection(parse(c.json));
    // ASSERT stops the test before the dereference below, which needs a decoded value; rows after
    // a failing one are then not run.
    ASSERT_TRUE(decoded) << c.json << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected) << c.json;
  }
}

// The tag is settled before the payload, and a payload field that is absent is told apart from one
// that is null: {"kind": "app"} misses "id", while "id": null has an invalid type.
TEST(DecodeShellSelection, RefusesWithTheTextOfTheFirstFault) {
  // An array is read by position. [] lacks the tag, ["app"] lacks the id, [7, "app"] has 7 where
  // the tag belongs, and a third element is refused by length. The tag itself must be a string, so
  // the one-key object form that works for "view" is refused for "kind". An empty list or a map
  // with members is no content for a view either.
  const struct {
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {"null", "invalid type: null, expected internally tagged enum ShellSelection"},
      {R"("view")",
       R"(invalid type: string "view", expected internally tagged enum ShellSelection)"},
      {"3", "invalid type: integer `3`, expected internally tagged enum ShellSelection"},
      {R"({"id": 7})", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind": "App", "id": 7})", "unknown variant `App`, expected `view` or `app`"},
      {R"({"kind": 1, "id": 7})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind": null})", "invalid type: null, expected variant identifier"},
      {R"({"kind": {"app": null}, "id": 7})", "invalid type: map, expected variant identifier"},
      {R"({"kind": "app"})", "missing field `id`"},
      {R"({"kind": "app", "view": "help"})", "missing field `id`"},
      {R"({"kind": "app", "id": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind": "app", "id": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind": "app", "id": 7.0})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"kind": "app", "id": "7"})", R"(invalid type: string "7", expected u32)"},
      {R"({"kind": "app", "id": null})", "invalid type: null, expected u32"},
      {R"({"kind": "view"})", "missing field `view`"},
      {R"({"kind": "view", "id": 2})", "missing field `view`"},
      {R"({"kind": "view", "view": "Help"})",
       "unknown variant `Help`, expected one of `activity`, `settings`, `help`, `feedback`"},
      {R"({"kind": "view", "view": {"about": null}})",
       "unknown variant `about`, expected one of `activity`, `settings`, `help`, `feedback`"},
      {R"({"kind": "view", "view": {"help": null, "settings": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind": "view", "view": {}})", "invalid value: map, expected map with a single key"},
      {R"({"kind": "view", "view": {"help": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"kind": "view", "view": {"help": {"x": null}}})", "invalid type: map, expected unit"},
      {R"({"kind": "view", "view": {"help": []}})", "invalid type: sequence, expected unit"},
      {R"({"kind": "view", "view": null})", "invalid type: null, expected string or map"},
      {R"({"kind": "view", "view": 3})", "invalid type: integer `3`, expected string or map"},
      {R"(["app"])", "missing field `id`"},
      {R"(["view"])", "missing field `view`"},
      {R"([7, "app"])", "invalid type: integer `7`, expected variant identifier"},
      {R"(["app", -3])", "invalid value: integer `-3`, expected u32"},
      {R"(["app", 7, 8])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_shell_selection(parse(c.json));
    // error() below is meaningful only for a refusal, so a row that decodes ends the test here.
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error().message(), c.error) << c.json;
  }
}

// After "category:" comes a fixed text that need not match the enumerator's name: LocalNetwork is
// "Local network" and System is "System traffic".
TEST(ParseSectionKey, KnowsExactlyTheFiveKeys) {
  EXPECT_EQ(parse_section_key("catchall"), core::RulesSection::catchall());
  EXPECT_EQ(parse_section_key("category:Internet"),
            core::RulesSection::of(DestinationCategory::Internet));
  EXPECT_EQ(parse_section_key("category:CGNAT"),
            core::RulesSection::of(DestinationCategory::Cgnat));
  EXPECT_EQ(parse_section_key("category:Local network"),
            core::RulesSection::of(DestinationCategory::LocalNetwork));
  EXPECT_EQ(parse_section_key("category:System traffic"),
            core::RulesSection::of(DestinationCategory::System));

  // Near misses: no case folding, no trimming, no enumerator or wire-style names, and no bare
  // label without its prefix. "category:System" fails because the key says "System traffic".
  for (std::string_view key :
       {"Catchall", "catchall ", "", "category:", "category:internet", "category: Internet",
        "category:Internet ", "category:cgnat", "category:Local Network", "category:local_network",
        "category:System", "Category:Internet", "internet", "category:catchall"})
    EXPECT_EQ(parse_section_key(key), std::nullopt) << '"' << key << '"';
  // The explicit length of 9 keeps the trailing NUL in the view. Without it the view would end at
  // the NUL and be the valid key "catchall". The parser must compare by length and not stop at a
  // NUL.
  EXPECT_EQ(parse_section_key(std::string_view("catchall\0", 9)), std::nullopt);
}

// One row for each topic; a topic added to the enum needs a row here, since nothing in this test
// walks the enum itself.
TEST(FeedbackTopicToValue, IsTheWireNameAsAJsonString) {
  const struct {
    FeedbackTopic topic;
    std::string_view text;
  } cases[] = {{FeedbackTopic::NotWorking, R"("not_working")"},
               {FeedbackTopic::Setup, R"("setup")"},
               {FeedbackTopic::Idea, R"("idea")"},
               {FeedbackTopic::Question, R"("question")"},
               {FeedbackTopic::Other, R"("other")"}};
  for (const auto& c : cases) {
    const Json value = feedback_topic_to_value(c.topic);
    EXPECT_TRUE(value.is_string());
    // dump() gives JSON text, so the expected strings carry their own quotes.
    EXPECT_EQ(value.dump(), c.text);
    // What is written reads back as the same topic.
    EXPECT_EQ(decode_enum<FeedbackTopic>(value).value(), c.topic);
  }
}

}  // namespace
}  // namespace pivane::command
