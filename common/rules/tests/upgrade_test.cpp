/*
 * Tests how a version 3 rules document is carried to the current form, driving
 * upgrade_rules_document through a fixture that supplies the files, the network capture and the
 * log. Each test plants an interfaces.json or picks a document, runs the upgrade, then compares
 * the adapter identity, the error text, the log or the capture count. The helpers build a one-rule
 * document around a LUID and pull the resulting identity back out.
 */
#include "common/rules/upgrade.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/rules/tests/golden.hpp"
#include "common/rules/tests/store_fixture.hpp"

namespace pivane::rules {
namespace {

using testing::golden;
using testing::RulesStoreTest;

constexpr const char* kUpgrade = "pivane_common::rules::upgrade";

// Doubled braces are fmt escapes for literal ones, so the single {} after InterfaceLuid is the one
// place filled in.
std::string schema3_with_target(std::uint64_t luid) {
  return fmt::format(
      R"({{"version": 3, "rule_groups": [{{"id": 1, "is_deletable": true, "group_match_type": "AllOtherApps",
      "rules": [{{"id": 1, "enabled": true, "is_deletable": true, "action_type": {{"DivertAction": {{
      "target_interface_ipv4": {{"InterfaceLuid": {}}}, "matches": ["AllOtherTraffic"]}}}}}}]}}]}})",
      luid);
}

// Needs a result that holds a configuration whose first rule is a divert rule with an IPv4 target,
// so callers assert on the result first.
AdapterIdentity carried_target(const Result<std::optional<RulesConfig>>& r) {
  const auto& d = std::get<DivertAction>((**r).rule_groups[0].rules[0].action_type);
  return d.target_interface_ipv4->adapter;
}

TEST_F(RulesStoreTest, TargetsComeFromTheLiveNetworkThenTheOldNames) {
  put("interfaces.json",
      R"({"version": 1, "interfaces": {"99": {"observed_name": "Old VPN"}, "7": {"other": 1}}})");
  // In order: an adapter the capture finds, which fills all four fields; a LUID known by its old
  // name alone; a record without observed_name; and a LUID found nowhere. The last two still
  // upgrade, with an empty identity.
  struct Case {
    std::uint64_t luid;
    AdapterIdentity identity;
  };
  const Case cases[] = {
      {1688849877041152ULL,
       {"{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}", "Ethernet",
        "Intel(R) Ethernet Connection (17) I219-V", "PCI"}},
      {99, {"", "Old VPN", "", ""}},
      {7, {"", "", "", ""}},
      {12345, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.luid);
    auto r = upgrade_rules_document(schema3_with_target(c.luid), where());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((**r).version, 4u);
    EXPECT_EQ(carried_target(r), c.identity);
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(RulesStoreTest, AFailedNetworkCaptureIsLoggedOnceAndNamesStillHelp) {
  network_fails = true;
  put("interfaces.json",
      R"({"version": 1, "interfaces": {"1688849877041152": {"observed_name": "Ethernet"}}})");
  auto r = upgrade_rules_document(golden("schema3.json"), where());
  ASSERT_TRUE(r) << r.error().message();
  // The golden document has several rules, yet one capture serves the whole upgrade, so one
  // warning is logged.
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(logs(),
            std::vector<std::string>{fmt::format("WARN {}: Could not read the network to carry "
                                                 "rules.json forward: Failed to detect network "
                                                 "adapters: the device is not ready",
                                                 kUpgrade)});
  const auto& d = std::get<DivertAction>((**r).rule_groups[0].rules[0].action_type);
  EXPECT_EQ(d.target_interface_ipv4->adapter, (AdapterIdentity{"", "Ethernet", "", ""}));
  // A system-routed rule keeps its LUID.
  EXPECT_EQ(std::get<SystemRoutedAction>((**r).rule_groups[0].rules[1].action_type).observed_luid,
            1688849877041152ULL);
}

// The entry for 99 would match, but version 2 disqualifies the file, so the identity stays empty.
TEST_F(RulesStoreTest, OnlySchemaOneInterfacesGiveNames) {
  put("interfaces.json", R"({"version": 2, "interfaces": {"99": {"observed_name": "Old VPN"}}})");
  auto r = upgrade_rules_document(schema3_with_target(99), where());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(carried_target(r), (AdapterIdentity{}));
}

TEST_F(RulesStoreTest, WhatIsNotSchemaThree) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: not schema 3, nothing returned
  };
  // A string "3" and the float 3.0 are not integers, so they count as another schema rather than
  // as errors. Truncated text fails while parsing, before the version is looked at.
  const Case cases[] = {
      {golden("every-match.json"), std::nullopt},
      {R"({"version": "3", "rule_groups": []})", std::nullopt},
      {R"({"version": 3.0, "rule_groups": []})", std::nullopt},
      {R"([3])", std::nullopt},
      {R"({"rule_groups": []})", std::nullopt},
      {R"({"version": 3})", "missing field `rule_groups`"},
      {"{\"version\": 3,", "EOF while parsing a value at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = upgrade_rules_document(c.text, where());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(*r);
    }
  }
  EXPECT_EQ(captures, 1);  // only the document that was schema 3 looked at the network
  // The string "3" is then refused by the schema-4 reader.
  put("rules.json", R"({"version": "3", "rule_groups": []})");
  // Column 15 is the closing quote of "3" in the text above.
  EXPECT_EQ(read_rules_config(where()).error().message(),
            "invalid type: string \"3\", expected u32 at line 1 column 15");
}

}  // namespace
}  // namespace pivane::rules
