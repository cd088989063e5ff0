/*
 * Pins how rule records are written, read back, described and trimmed. Records built by hand or
 * loaded from a golden document go through the text writer or the value converters, and whole
 * documents or whole configurations are then compared. example_config and example.json state one
 * configuration twice, as records and as text, so a change to either needs the same change in the
 * other. The later tests cover the short text forms, the cut of long names, the search for
 * catch-all matches and string escaping.
 */
#include "common/rules/model.hpp"

#include <gtest/gtest.h>

#include "common/rules/tests/address_literals.hpp"
#include "common/rules/tests/golden.hpp"

namespace pivane::rules {
namespace {

using testing::golden;

using testing::v4;
using testing::v6;

// The fields are given by position: guid, name, description, device kind. The same four values are
// spelled out again in the JSON expected by IsTheSameTreeWithSortedKeys, so they have to change
// together.
AdapterIdentity tunnel() {
  return {"{2F6C1A40-8D3E-4B7A-9E15-0C4D6B8A2E71}", "Ethernet 2", "Example Tunnel Adapter", "ROOT"};
}

// Leaves some optional parts unset on purpose: the second group has no name and the divert action
// has no IPv6 target. That makes the writers show their null form as well as the filled one.
RulesConfig example_config() {
  RulesConfig c;
  c.rule_groups.push_back({.id = 0,
                           .name = "All Other Apps",
                           .is_deletable = false,
                           .group_match_type = AllOtherApps{}});
  c.rule_groups.push_back(
      {.id = 1,
       .name = std::nullopt,
       .is_deletable = true,
       .group_match_type = AppPath{R"(C:\Tools\app.exe)"},
       .rules = {Rule{.id = 1,
                      .name = "Office",
                      .enabled = true,
                      .is_deletable = true,
                      .action_type = DivertAction{
                          .target_interface_ipv4 = TargetInterface{tunnel()},
                          .matches = {RemoteIpv4Subnet{parse_ipv4_net("10.20.0.0/16").value()},
                                      RemoteIpv4Range{{v4("192.0.2.10"), v4("192.0.2.20")}}}}}}});
  return c;
}

// Compares the full text, indentation and line ends included, because golden() reads in binary
// mode. A golden file that cannot be opened reads as an empty string, so it fails here as a
// mismatch and not as a file error.
TEST(RulesDocumentText, WritesTheFileFormExactly) {
  RulesConfig fresh;
  fresh.rule_groups.push_back({.id = 0,
                               .name = "All Other Apps",
                               .is_deletable = false,
                               .group_match_type = AllOtherApps{}});
  EXPECT_EQ(rules_document_text(fresh), golden("fresh.json"));
  EXPECT_EQ(rules_document_text(example_config()), golden("example.json"));
}

TEST(RulesDocumentText, GoldenDocumentsReadBackAndWriteByteForByte) {
  for (const char* name : {"fresh.json", "example.json", "every-match.json"}) {
    SCOPED_TRACE(name);
    const std::string text = golden(name);
    auto config = parse_rules_document(text);
    // Stops the test before the result is dereferenced below, and prints the reader's fault.
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(rules_document_text(*config), text);
    // The value reader takes the same document to the same records.
    auto value = rules_config_from_value(parse_json_value(text).value());
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, *config);
  }
  // A reader and a writer that swapped the same two fields would still pass the round trip above.
  // Comparing with records built by hand catches that.
  EXPECT_EQ(parse_rules_document(golden("example.json")).value(), example_config());
}

TEST(RulesDocumentText, LayoutMatchesAGeneralPrettyPrinter) {
  // An independent printer of the same tree, with keys in written order, must agree.
  const std::string text = golden("every-match.json");
  auto config = parse_rules_document(text).value();
  EXPECT_EQ(rules_document_text(config), json::OrderedJson::parse(text).dump(2, ' ', false));
}

// Checks single fields by hand, since a round trip alone does not show that a value landed in the
// right record. The picks are values a reader might be tempted to tidy: host bits in a subnet, a
// range whose start is not the lower end, an IPv4-mapped IPv6 address.
TEST(RulesDocumentText, EveryMatchDocumentHoldsWhatItShould) {
  auto c = parse_rules_document(golden("every-match.json")).value();
  ASSERT_EQ(c.rule_groups.size(), 5u);
  const auto& routed = std::get<SystemRoutedAction>(c.rule_groups[0].rules[0].action_type);
  // This is 2^64 - 1, which fits neither a signed 64-bit integer nor a double exactly, so a detour
  // through either would change it.
  EXPECT_EQ(routed.observed_luid, 18446744073709551615ULL);
  const auto& divert = std::get<DivertAction>(c.rule_groups[1].rules[0].action_type);
  ASSERT_EQ(divert.matches.size(), 7u);
  EXPECT_EQ(std::get<RemoteIpv4Subnet>(divert.matches[1]).net.addr,
            v4("10.1.2.3"));  // host bits kept
  EXPECT_EQ(std::get<RemoteIpv4Range>(divert.matches[2]).range.start,
            v4("10.0.0.9"));  // backwards, as read
  EXPECT_TRUE(std::get<RemoteIpv6Address>(divert.matches[4]).addr.is_ipv4_mapped());
  EXPECT_EQ(std::get<FolderPath>(c.rule_groups[2].group_match_type).path,
            "D:\\Tools\\Café/ünï\x01");
  EXPECT_EQ(c.rule_groups[2].name, "Tools \"and\" tabs\there");
  // The largest 32-bit id, 2^32 - 1, has to be accepted.
  EXPECT_EQ(c.rule_groups[4].id, 4294967295u);
  // An empty name is a name: it must not turn into an absent one.
  EXPECT_EQ(c.rule_groups[4].name, "");
}

TEST(RulesConfigToValue, IsTheSameTreeWithSortedKeys) {
  auto value = rules_config_to_value(example_config());
  const auto& rule = value["rule_groups"][1]["rules"][0];
  // Sorted order for a rule is action_type, enabled, id, is_deletable, name, so checking both ends
  // tells it apart from the file form, which starts with id.
  EXPECT_EQ(rule.begin().key(), "action_type");
  EXPECT_EQ((--rule.end()).key(), "name");
  EXPECT_EQ(
      rule.dump(),
      R"({"action_type":{"DivertAction":{"matches":[{"RemoteIpv4Subnet":"10.20.0.0/16"},)"
      R"({"RemoteIpv4Range":{"end":"192.0.2.20","start":"192.0.2.10"}}],"target_interface_ipv4":)"
      R"({"Adapter":{"description":"Example Tunnel Adapter","device_kind":"ROOT","guid":)"
      R"("{2F6C1A40-8D3E-4B7A-9E15-0C4D6B8A2E71}","name":"Ethernet 2"}},"target_interface_ipv6":null}},)"
      R"("enabled":true,"id":1,"is_deletable":true,"name":"Office"})");
  EXPECT_TRUE(value["rule_groups"][1]["name"].is_null());
  EXPECT_EQ(rules_config_from_value(value).value(), example_config());
  EXPECT_EQ(
      adapter_identity_to_value(tunnel()).dump(),
      R"({"description":"Example Tunnel Adapter","device_kind":"ROOT","guid":"{2F6C1A40-8D3E-4B7A-9E15-0C4D6B8A2E71}","name":"Ethernet 2"})");
}

// The compact form keeps the written key order, so name comes before display_name, unlike the
// sorted tree above. AllOtherApps has 12 letters and its quotes bring the text to 14.
TEST(RulesTexts, CompactRangeAndDiagnosticForms) {
  EXPECT_EQ(group_match_type_compact_text(AllOtherApps{}), "\"AllOtherApps\"");
  EXPECT_EQ(group_match_type_compact_text(AllOtherApps{}).size(), 14u);
  EXPECT_EQ(group_match_type_compact_text(AppPath{R"(C:\Tools\app.exe)"}),
            R"({"AppPath":"C:\\Tools\\app.exe"})");
  EXPECT_EQ(group_match_type_compact_text(Service{"Dnscache", "DNS Client"}),
            R"({"Service":{"name":"Dnscache","display_name":"DNS Client"}})");
  EXPECT_EQ(group_match_type_compact_text(PackagedApp{"A_b", "A"}),
            R"({"PackagedApp":{"family_name":"A_b","display_name":"A"}})");

  EXPECT_EQ(display_ipv4_range({v4("10.0.0.1"), v4("10.0.0.9")}), "10.0.0.1-10.0.0.9");
  EXPECT_EQ(display_ipv6_range({v6("2001:db8::1"), v6("2001:db8::ff")}),
            "2001:db8::1-2001:db8::ff");

  struct Case {
    RuleMatchType match;
    const char* text;
  };
  // A match with data prints as its type name with the data in parentheses; a range also names its
  // inner struct, and AllOtherTraffic stands bare.
  const Case cases[] = {
      {RemoteIpv4Address{v4("192.0.2.7")}, "RemoteIpv4Address(192.0.2.7)"},
      {RemoteIpv4Subnet{parse_ipv4_net("10.20.0.0/16").value()}, "RemoteIpv4Subnet(10.20.0.0/16)"},
      {RemoteIpv4Range{{v4("10.0.0.1"), v4("10.0.0.9")}},
       "RemoteIpv4Range(Ipv4Range { start: 10.0.0.1, end: 10.0.0.9 })"},
      {RemoteIpv6Address{v6("2001:db8::10")}, "RemoteIpv6Address(2001:db8::10)"},
      {RemoteIpv6Subnet{parse_ipv6_net("2001:db8::/32").value()},
       "RemoteIpv6Subnet(2001:db8::/32)"},
      {RemoteIpv6Range{{v6("2001:db8::1"), v6("2001:db8::ff")}},
       "RemoteIpv6Range(Ipv6Range { start: 2001:db8::1, end: 2001:db8::ff })"},
      {AllOtherTraffic{}, "AllOtherTraffic"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic_text(c.match), c.text);
}

// Names read from a file are cut to the bound in characters, never inside one.
TEST(CutLongNames, CutsGroupAndRuleNamesPastTheBound) {
  // Each é takes two bytes in UTF-8, giving 300 characters in 600 bytes. Cutting to 256 characters
  // must leave 512 bytes; a cut at 256 bytes would leave only 128 characters.
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\u00e9";
  struct Case {
    std::string name;
    std::optional<std::string> group_name;
    std::optional<std::string> rule_name;
    std::optional<std::string> group_after;
    std::optional<std::string> rule_after;
    // Counts names, not characters: a group name and a rule name that are both too long make 2.
    std::size_t cut;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
      {"at the bound", std::string(256, 'g'), std::string(256, 'r'), std::string(256, 'g'),
       std::string(256, 'r'), 0},
      {"past it", std::string(10 << 20, 'g'), std::string(257, 'r'), std::string(256, 'g'),
       std::string(256, 'r'), 2},
      {"two-byte characters", two_byte, "short", two_byte.substr(0, 512), "short", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RulesConfig config;
    config.rule_groups.push_back(
        {.id = 1, .name = c.group_name, .rules = {{.id = 1, .name = c.rule_name}}});
    // Changes the configuration in place, so the checks below see the shortened names.
    EXPECT_EQ(cut_long_names(config), c.cut);
    EXPECT_EQ(config.rule_groups[0].name, c.group_after);
    EXPECT_EQ(config.rule_groups[0].rules[0].name, c.rule_after);
  }
}

TEST(RulesTexts, CatchAllRulesAreFoundInEitherAction) {
  // The catch-all sits second, so a search that looked only at the first match would miss it.
  Rule divert{.action_type =
                  DivertAction{.matches = {RemoteIpv4Address{v4("1.2.3.4")}, AllOtherTraffic{}}}};
  Rule routed{.action_type =
                  SystemRoutedAction{.observed_luid = 1, .matches = {AllOtherTraffic{}}}};
  Rule none{.action_type = DivertAction{}};
  EXPECT_TRUE(has_all_other_traffic_match(divert));
  EXPECT_TRUE(has_all_other_traffic_match(routed));
  EXPECT_FALSE(has_all_other_traffic_match(none));
}

TEST(RulesDocumentText, EscapesOnlyWhatJsonRequires) {
  RulesConfig c;
  // Mixes characters that need an escape (quote, backslash, controls below 0x20) with ones that
  // must pass unchanged: the slash, 0x7f and é.
  c.rule_groups.push_back({.id = 7,
                           .name = std::string("q\" b\\ /\b\f\n\r\t\x1f\x7f é"),
                           .group_match_type = AllOtherApps{}});
  std::string text = rules_document_text(c);
  // The literal is split because \x7f inside a raw string would be four characters, not the one
  // byte expected here.
  EXPECT_NE(text.find(R"("name": "q\" b\\ /\b\f\n\r\t\u001f)"
                      "\x7f"
                      R"( é",)"),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_rules_document(text).value(), c);
}

}  // namespace
}  // namespace pivane::rules
