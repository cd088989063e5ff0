/*
 * Pins which rules documents the two readers accept and the exact wording of their faults.
 * text_fault goes from text straight to records, while value_fault first parses a JSON tree and
 * converts that. The doc_with helpers build on each other, each wrapping a fragment in a document
 * that is otherwise complete, so a case shows just the piece under test. Separate tests then hold
 * the cases where the readers disagree, the lenient forms, and the limits on numbers and nesting.
 */
#include "common/rules/model.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace pivane::rules {
namespace {

// A document that reads gives the marker "(read)", so a case that wrongly succeeds shows up as a
// plain text mismatch and no absent error is touched.
std::string text_fault(std::string_view document) {
  auto r = parse_rules_document(document);
  return r ? "(read)" : r.error().message();
}

// Faults from the tree parser carry the prefix "(not json) ". A table entry without it therefore
// also states that the document parsed and that the conversion to records refused it.
std::string value_fault(std::string_view document) {
  auto value = parse_json_value(document);
  if (!value) return "(not json) " + value.error().message();
  auto r = rules_config_from_value(*value);
  return r ? "(read)" : r.error().message();
}

// The fault without its position, for cases where only the text matters.
std::string without_position(std::string fault) {
  // Searches from the end because a fault can quote text from the document, and the position is
  // the last part of the message.
  auto at = fault.rfind(" at line ");
  return at == std::string::npos ? fault : fault.substr(0, at);
}

std::string doc_with_groups(std::string_view groups) {
  return fmt::format(R"({{"version": 4, "rule_groups": [{}]}})", groups);
}
// The fragment goes in as raw JSON, so a string has to bring its own quotes.
std::string doc_with_group_match(std::string_view match) {
  return doc_with_groups(fmt::format(
      R"({{"id": 1, "is_deletable": true, "group_match_type": {}, "rules": []}})", match));
}
// The fragment may be any JSON value, which lets cases pass a rule as an object, an array or a
// bare string.
std::string doc_with_rule(std::string_view rule) {
  return doc_with_groups(fmt::format(
      R"({{"id": 1, "is_deletable": true, "group_match_type": "AllOtherApps", "rules": [{}]}})",
      rule));
}
std::string doc_with_action(std::string_view action) {
  return doc_with_rule(fmt::format(
      R"({{"id": 1, "enabled": true, "is_deletable": true, "action_type": {}}})", action));
}
// Fills only the IPv4 target; the IPv6 one may be left out.
std::string doc_with_target(std::string_view target) {
  return doc_with_action(
      fmt::format(R"({{"DivertAction": {{"target_interface_ipv4": {}, "matches": []}}}})", target));
}
// Names no target at all, which works because both targets are optional, so a fault can come only
// from the match.
std::string doc_with_match(std::string_view match) {
  return doc_with_action(fmt::format(R"({{"DivertAction": {{"matches": [{}]}}}})", match));
}

// Lines count from 1, and the column is that of the last character the reader had taken in or was
// looking at. Empty input has no such character and reports column 0.
TEST(RulesReaders, FaultsWithTheirPositions) {
  struct Case {
    std::string document;
    std::string fault;
  };
  // In the first case the closing brace is the 14th character, and only there is it certain that
  // rule_groups is missing. A number is blamed at its last digit, so 4.0, in columns 13 to 15,
  // gives 15. The repeated id is blamed at the closing quote of the second key, column 45, before
  // its value is read. A byte order mark is not skipped: it faults at column 1. In array form
  // fields go by position, so [4] is a version with no groups.
  const Case cases[] = {
      {R"({"version": 4})", "missing field `rule_groups` at line 1 column 14"},
      {"[4]", "invalid length 1, expected struct RulesConfig with 2 elements at line 1 column 3"},
      {R"({"version": 4.0, "rule_groups": []})",
       "invalid type: floating point `4.0`, expected u32 at line 1 column 15"},
      {R"({"version": -1, "rule_groups": []})",
       "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"rule_groups": []} x)", "trailing characters at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\xEF\xBB\xBF{\"rule_groups\": []}", "expected value at line 1 column 1"},
      {"{\n  \"version\": 4,\n  \"rule_groups\": [,]\n}", "expected value at line 3 column 19"},
      {"{\n  \"version\": 4\n  \"rule_groups\": []\n}", "expected `,` or `}` at line 3 column 3"},
      {R"({"version": 4, "rule_groups": [], })", "trailing comma at line 1 column 35"},
      {R"({"version": 4, "rule_groups": [{"id": 1, "id": 2}]})",
       "duplicate field `id` at line 1 column 45"},
      {R"({"version": 4, "rule_groups": "none"})",
       "invalid type: string \"none\", expected a sequence at line 1 column 36"},
      {R"({"version": 4, "rule_groups": [], "x": [1, 2)",
       "EOF while parsing a list at line 1 column 44"},
      {R"({"version": 4, "rule_groups": [], "x": "\q"})", "invalid escape at line 1 column 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(text_fault(c.document), c.fault);
  }
}

// Both readers must word a fault the same way, so a message changed in one has to change in the
// other. The "unit variant" faults arise when a bare string names a variant that carries data;
// such a variant has to be an object with the name as its key.
TEST(RulesReaders, RecordFaultsAreTheSameInBothReaders) {
  struct Case {
    std::string document;
    std::string fault;  // without position
  };
  // A bad value is reported as soon as it is met, so {"id": -1} faults on the id although other
  // fields are missing too. Integers fault by size: 4294967296 is 2^32, an integer too large for
  // u32, while 18446744073709551616 is 2^64, fits no 64-bit integer and is therefore described as
  // a floating point number. Prefix lengths 33 and 129 are one past the longest for IPv4 and IPv6.
  // A prefix with leading zeros, a missing prefix and a trailing space are refused as well.
  const Case cases[] = {
      {R"({"version": 4})", "missing field `rule_groups`"},
      {doc_with_rule(R"({"id": 1, "is_deletable": true})"), "missing field `enabled`"},
      {doc_with_target(R"({"Adapter": {"guid": "g"}})"), "missing field `name`"},
      {doc_with_target(R"({"Adapter": {"guid": null, "name": "n"}})"),
       "invalid type: null, expected a string"},
      {doc_with_target(R"({"InterfaceLuid": 5})"),
       "unknown variant `InterfaceLuid`, expected `Adapter`"},
      {doc_with_rule(R"({"id": 1, "name": null, "enabled": true, "is_deletable": true})"),
       "missing field `action_type`"},
      {doc_with_rule(R"([1, null, true, true])"),
       "invalid length 4, expected struct Rule with 5 elements"},
      {doc_with_rule(R"({"id": -1})"), "invalid value: integer `-1`, expected u32"},
      {doc_with_rule(R"({"id": 4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {doc_with_rule(R"({"id": 18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {doc_with_rule(R"({"id": "1"})"), "invalid type: string \"1\", expected u32"},
      {doc_with_rule(R"({"id": 1, "enabled": 1})"),
       "invalid type: integer `1`, expected a boolean"},
      {doc_with_rule(R"("rule")"), "invalid type: string \"rule\", expected struct Rule"},
      {doc_with_action(R"({"SystemRoutedAction": {"observed_luid": -5, "matches": []}})"),
       "invalid value: integer `-5`, expected u64"},
      {doc_with_action(R"({"Divert": {}})"),
       "unknown variant `Divert`, expected `DivertAction` or `SystemRoutedAction`"},
      {doc_with_action(R"("DivertAction")"),
       "invalid type: unit variant, expected newtype variant"},
      {doc_with_group_match(R"("Service")"), "invalid type: unit variant, expected struct variant"},
      {doc_with_group_match(R"("PackagedApp")"),
       "invalid type: unit variant, expected struct variant"},
      {doc_with_group_match(R"("AppPath")"),
       "invalid type: unit variant, expected newtype variant"},
      {doc_with_group_match(R"("allotherapps")"),
       "unknown variant `allotherapps`, expected one of `AllOtherApps`, `AppPath`, `FolderPath`, "
       "`Service`, `PackagedApp`"},
      {doc_with_group_match(R"({"Service": {"name": "x"}})"), "missing field `display_name`"},
      {doc_with_group_match(R"({"Service": ["x"]})"),
       "invalid length 1, expected struct variant GroupMatchType::Service with 2 elements"},
      {doc_with_group_match(R"({"PackagedApp": 5})"),
       "invalid type: integer `5`, expected struct variant GroupMatchType::PackagedApp"},
      {doc_with_group_match(R"({"AllOtherApps": 5})"), "invalid type: integer `5`, expected unit"},
      {doc_with_match(R"("allothertraffic")"),
       "unknown variant `allothertraffic`, expected one of `RemoteIpv4Address`, "
       "`RemoteIpv4Subnet`, "
       "`RemoteIpv4Range`, `RemoteIpv6Address`, `RemoteIpv6Subnet`, `RemoteIpv6Range`, "
       "`AllOtherTraffic`"},
      {doc_with_match(R"("RemoteIpv4Address")"),
       "invalid type: unit variant, expected newtype variant"},
      {doc_with_match(R"({"RemoteIpv4Address": "010.0.0.1"})"), "invalid IPv4 address syntax"},
      {doc_with_match(R"({"RemoteIpv4Address": 167772161})"),
       "invalid type: integer `167772161`, expected IPv4 address"},
      {doc_with_match(R"({"RemoteIpv4Subnet": "10.0.0.0/33"})"), "invalid IP address syntax"},
      {doc_with_match(R"({"RemoteIpv4Subnet": "10.0.0.0/008"})"), "invalid IP address syntax"},
      {doc_with_match(R"({"RemoteIpv4Subnet": "10.0.0.0"})"), "invalid IP address syntax"},
      {doc_with_match(R"({"RemoteIpv4Subnet": "10.0.0.0/8 "})"), "invalid IP address syntax"},
      {doc_with_match(R"({"RemoteIpv4Subnet": null})"),
       "invalid type: null, expected IPv4 network address"},
      {doc_with_match(R"({"RemoteIpv6Address": "fe80::1%4"})"), "invalid IPv6 address syntax"},
      {doc_with_match(R"({"RemoteIpv6Subnet": "2001:db8::/129"})"), "invalid IP address syntax"},
      {doc_with_match(R"({"RemoteIpv6Subnet": true})"),
       "invalid type: boolean `true`, expected IPv6 network address"},
      {doc_with_match(R"({"RemoteIpv4Range": {"start": "10.0.0.1"}})"), "missing field `end`"},
      {doc_with_match(R"({"RemoteIpv6Range": []})"),
       "invalid length 0, expected struct Ipv6Range with 2 elements"},
      {doc_with_match(R"({"AllOtherTraffic": 0})"), "invalid type: integer `0`, expected unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(without_position(text_fault(c.document)), c.fault);
    // without_position also accepts a fault that has no position, so its presence is checked here.
    // The value reader works on a tree that no longer knows where things stood, and its whole
    // message must equal the bare fault.
    EXPECT_NE(text_fault(c.document).find(" at line 1 column "), std::string::npos);
    EXPECT_EQ(value_fault(c.document), c.fault);
  }
}

// The text reader judges each character as it arrives, while the value reader sees a finished tree
// and can describe the value as a whole. The same mistake can therefore get two messages.
TEST(RulesReaders, WhereTheReadersDiffer) {
  struct Case {
    std::string document;
    std::string text;  // without position
    std::string value;
  };
  // A rule has five fields. Given six elements, the text reader takes five and then finds more
  // where the array should end, while the value reader can say there are 6. With two keys in a
  // match, the text reader takes the first and wants the closing brace, while the value reader
  // sees a map that does not have a single key.
  const Case cases[] = {
      {doc_with_rule(R"([1, null, true, true, {"DivertAction": {"matches": []}}, 6])"),
       "trailing characters", "invalid length 6, expected fewer elements in array"},
      {doc_with_match(R"({"RemoteIpv4Address": "1.2.3.4", "AllOtherTraffic": null})"),
       "expected value", "invalid value: map, expected map with a single key"},
      {doc_with_match("{}"), "expected value",
       "invalid value: map, expected map with a single key"},
      {doc_with_match("5"), "expected value", "invalid type: integer `5`, expected string or map"},
      {doc_with_match("null"), "expected value", "invalid type: null, expected string or map"},
      {doc_with_group_match("[]"), "expected value",
       "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(without_position(text_fault(c.document)), c.text);
    EXPECT_EQ(value_fault(c.document), c.value);
  }
  // A repeated key: the text reader refuses it, the value reader keeps the later one.
  const std::string twice =
      doc_with_rule(R"({"id": 1, "id": 2, "enabled": true, "is_deletable": true,
      "action_type": {"DivertAction": {"matches": []}}})");
  EXPECT_EQ(without_position(text_fault(twice)), "duplicate field `id`");
  // The tree holds one value for each key, so the conversion cannot tell that id was given twice.
  auto value = rules_config_from_value(parse_json_value(twice).value());
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(value->rule_groups[0].rules[0].id, 2u);
}

TEST(RulesReaders, DefaultsAndLenientForms) {
  // No version: 0; unknown keys of any shape skipped; a wrong-case key is unknown.
  auto c = parse_rules_document(R"({"rule_groups": [{"id": 3, "Name": "x", "is_deletable": true,
      "extra": {"a": [1, {"b": null}], "c": "d"}, "group_match_type": {"AllOtherApps": null},
      "rules": [{"id": 5, "enabled": true, "is_deletable": false, "action_type": {"DivertAction": {
        "target_interface_ipv4": {"Adapter": {"name": "Wi-Fi"}}, "target_interface_ipv6": {"Adapter": ["g", "n"]},
        "matches": ["AllOtherTraffic", {"AllOtherTraffic": null}, {"RemoteIpv4Range": ["10.0.0.9", "10.0.0.1"]},
                    {"RemoteIpv6Address": "2001:DB8:0:0:0:0:0:10"}, {"RemoteIpv4Subnet": "010.0.0.0/8"}]}}}]}]}
      )"
                                "\n \r\n\t");
  // The document ends in spaces, tabs and line breaks, which are accepted; other text there would
  // be the "trailing characters" fault.
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->version, 0u);
  const auto& g = c->rule_groups[0];
  // The key was written "Name", so it was skipped as unknown and the name stays absent.
  EXPECT_EQ(g.name, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<AllOtherApps>(g.group_match_type));
  EXPECT_EQ(g.rules[0].name, std::nullopt);
  const auto& d = std::get<DivertAction>(g.rules[0].action_type);
  // Of an adapter's fields, only the name was given here; the others become empty strings.
  EXPECT_EQ(d.target_interface_ipv4->adapter, (AdapterIdentity{"", "Wi-Fi", "", ""}));
  // The array form fills guid and then name. Unlike a rule, an adapter may stop there, and the
  // last two fields are left empty.
  EXPECT_EQ(d.target_interface_ipv6->adapter, (AdapterIdentity{"g", "n", "", ""}));
  // The bare string and the object with a null value are two spellings of the same match.
  EXPECT_TRUE(std::holds_alternative<AllOtherTraffic>(d.matches[0]));
  EXPECT_TRUE(std::holds_alternative<AllOtherTraffic>(d.matches[1]));
  // The start is above the end and stays so: reading does not reorder or refuse a range.
  EXPECT_EQ(to_string(std::get<RemoteIpv4Range>(d.matches[2]).range.start), "10.0.0.9");
  // Written in capitals with its zeros spelled out; the text form is lower case and shortened.
  EXPECT_EQ(to_string(std::get<RemoteIpv6Address>(d.matches[3]).addr), "2001:db8::10");
  // A subnet takes an octet with a leading zero and reads 010 as decimal 10, not octal 8. A plain
  // address written that way is refused in the fault table above.
  EXPECT_EQ(to_string(std::get<RemoteIpv4Subnet>(d.matches[4]).net), "10.0.0.0/8");

  // Escapes decode to UTF-8, surrogate pairs included.
  auto e = parse_rules_document(
      R"({"rule_groups": [{"id": 1, "name": "\u00e9\ud83d\ude00\/", "is_deletable": true,
      "group_match_type": {"AppPath": "C:\\x"}, "rules": []}]})");
  ASSERT_TRUE(e) << e.error().message();
  // The raw literal hands the escapes to the reader undecoded. The pair d83d and de00 makes the
  // single character U+1F600, four bytes in UTF-8, and \/ becomes a plain slash.
  EXPECT_EQ(e->rule_groups[0].name, "é\xF0\x9F\x98\x80/");
}

TEST(RulesReaders, LargeNumbersAndDeepNesting) {
  auto luid = parse_rules_document(doc_with_action(
      R"({"SystemRoutedAction": {"observed_luid": 18446744073709551615, "matches": []}})"));
  ASSERT_TRUE(luid) << luid.error().message();
  // The largest unsigned 64-bit value must arrive exactly, so it cannot pass through a signed
  // integer or a double on the way.
  EXPECT_EQ(std::get<SystemRoutedAction>(luid->rule_groups[0].rules[0].action_type).observed_luid,
            UINT64_MAX);

  // The outer object counts as one level, so depth - 1 brackets bring the total to depth.
  auto nested = [](int depth) {
    return std::string(R"({"rule_groups": [], "x": )") + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // The limit is 128 levels: the object with 127 arrays inside reads, and one more array is
  // refused. The arrays sit under an unknown key, so skipped values count towards the limit too.
  EXPECT_TRUE(parse_rules_document(nested(128)));
  EXPECT_EQ(without_position(text_fault(nested(129))), "recursion limit exceeded");
  // A hostile document does not exhaust the stack.
  EXPECT_EQ(without_position(text_fault(R"({"x": )" + std::string(100000, '['))),
            "recursion limit exceeded");
}

// Unknown keys are skipped whatever their values, numbers beyond a double included; a field
// the readers know keeps its fault.
TEST(RulesReaders, NumbersBeyondADoubleAreSkippedUnderUnknownKeys) {
  // The exponents are far past the largest double, about 1.8e308, and 1E+400 is only a little past
  // it. They stand at the top level, inside a skipped object and list, in a rule and in an action,
  // since each level skips its own unknown keys.
  const std::string skipped[] = {
      R"({"version": 4, "huge": 1e999999, "rule_groups": []})",
      R"({"version": 4, "rule_groups": [], "nested": {"list": [-1e999999, 1E+400, 123456789012345678901234567890e9999]}})",
      doc_with_rule(R"({"id": 1, "enabled": true, "is_deletable": true, "weight": 1e999999,
                       "action_type": {"DivertAction": {"matches": [], "x": 1e999999}}})"),
  };
  for (const auto& document : skipped) {
    SCOPED_TRACE(document);
    EXPECT_EQ(text_fault(document), "(read)");
    EXPECT_EQ(value_fault(document), "(read)");
  }
  // The range fault comes before any complaint about type, even for the adapter name, which wants
  // a string, and for the version, which could not be negative anyway.
  const std::string known[] = {
      doc_with_rule(R"({"id": 1e999999})"),
      R"({"version": -1e999999, "rule_groups": []})",
      doc_with_target(R"({"Adapter": {"name": 1e999999}})"),
  };
  for (const auto& document : known) {
    SCOPED_TRACE(document);
    EXPECT_EQ(without_position(text_fault(document)), "number out of range");
    EXPECT_NE(text_fault(document).find(" at line 1 column "), std::string::npos);
    // The missing "(not json) " prefix shows that the tree parser let the number through and that
    // the conversion refused it. Were the parser to refuse it, the documents with unknown keys
    // above would fail as well.
    EXPECT_EQ(value_fault(document), "number out of range");
  }
}

}  // namespace
}  // namespace pivane::rules
