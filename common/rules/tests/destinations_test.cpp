/*
 * Checks how typed destination text becomes matches, how matches overlap or cover an address
 * family, and which category an address span falls in. Most tests are tables: a loop walks the
 * cases, names each with SCOPED_TRACE and compares one library call with the stored answer. Small
 * helpers turn short address texts into matches, rules and a group, so a case reads as plain text.
 * The group search is also run on random lists and compared with a plain nested loop over the same
 * input. Tests share just helpers and one constant, so they can run in any order.
 */
#include "common/rules/destinations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::rules {

// Readable failure output.
void PrintTo(const RuleMatchType& m, std::ostream* os) { *os << diagnostic_text(m); }
// GoogleTest finds PrintTo through argument-dependent lookup, which does not look inside an
// anonymous namespace nested in the type's namespace. These overloads therefore have to stay above
// the one opened below; moved into it, they would be ignored and failures would fall back to
// GoogleTest's default output.
void PrintTo(const AddressEntry& e, std::ostream* os) {
  *os << "{\"" << e.text << "\", " << diagnostic_text(e.match) << "}";
}
void PrintTo(DestinationCategory c, std::ostream* os) { *os << category_name(c); }

namespace {

using network::u128;
using Cat = DestinationCategory;

// Bad text records a non-fatal failure and yields a default address, so the test goes on and may
// report further mismatches caused by that default. Read the "bad IPv4 text" message first. ASSERT
// macros would not compile here, since they need a function returning void.
Ipv4Addr a4(std::string_view t) {
  auto a = parse_ipv4(t);
  if (!a) ADD_FAILURE() << "bad IPv4 text in test: " << t;
  return a.value_or(Ipv4Addr{});
}
Ipv6Addr a6(std::string_view t) {
  auto a = parse_ipv6(t);
  if (!a) ADD_FAILURE() << "bad IPv6 text in test: " << t;
  return a.value_or(Ipv6Addr{});
}

// Builds a match straight from its fields, so a range may be stored backwards and
// expectations do not go through the code under test.
RuleMatchType match(std::string_view t) {
  const bool v6 = t.find(':') != std::string_view::npos;
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    auto lo = t.substr(0, dash), hi = t.substr(dash + 1);
    if (v6) return RemoteIpv6Range{{a6(lo), a6(hi)}};
    return RemoteIpv4Range{{a4(lo), a4(hi)}};
  }
  if (auto slash = t.find('/'); slash != std::string_view::npos) {
    // std::stoi throws if no digits follow the slash, and the cast to eight bits has no range
    // check, so 256 would become 0. Case texts must carry a prefix that is valid for their family.
    // The address keeps its host bits.
    auto prefix = static_cast<std::uint8_t>(std::stoi(std::string(t.substr(slash + 1))));
    if (v6) return RemoteIpv6Subnet{{a6(t.substr(0, slash)), prefix}};
    return RemoteIpv4Subnet{{a4(t.substr(0, slash)), prefix}};
  }
  if (v6) return RemoteIpv6Address{a6(t)};
  return RemoteIpv4Address{a4(t)};
}
// No text given to match() produces this kind, so cases that need it name the constant directly.
const RuleMatchType kAll = AllOtherTraffic{};

// Pairs the text with the match built from it. Cases that need a text unrelated to its match, such
// as "x", build the AddressEntry by hand instead.
AddressEntry entry(std::string_view t) { return AddressEntry{std::string(t), match(t)}; }
std::vector<AddressEntry> entries(std::initializer_list<std::string_view> texts) {
  std::vector<AddressEntry> out;
  for (auto t : texts) out.push_back(entry(t));
  return out;
}

// Only the matches, the id and the enabled flag vary; both optional fields of the action stay
// empty. The flag exists for the case that shows a disabled rule is still searched.
Rule bare_divert(std::uint32_t id, std::vector<RuleMatchType> matches, bool enabled = true) {
  Rule r;
  r.id = id;
  r.enabled = enabled;
  r.action_type = DivertAction{std::nullopt, std::nullopt, std::move(matches)};
  return r;
}
// Holds its matches in the other action type, so tests that use it show that the search reaches
// matches whichever of the two actions a rule has.
Rule system_rule(std::uint32_t id, std::vector<RuleMatchType> matches) {
  Rule r;
  r.id = id;
  r.action_type = SystemRoutedAction{42, std::move(matches)};
  return r;
}
// The group's id and app path are the same in every test, so differences between search cases come
// from the rules alone.
RuleGroup group_of(std::vector<Rule> rules) {
  RuleGroup g;
  g.id = 7;
  g.group_match_type = AppPath{"C:\\app.exe"};
  g.rules = std::move(rules);
  return g;
}

// ---------------------------------------------------------------------------------------------

TEST(ParseAddressEntry, ReadsEachFormAndKeepsTheText) {
  struct Case {
    std::string piece;
    RuleMatchType expected;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", RemoteIpv4Address{a4("10.0.0.1")}},
      {"0.0.0.0", RemoteIpv4Address{a4("0.0.0.0")}},
      {"10.0.0.0/8", RemoteIpv4Subnet{{a4("10.0.0.0"), 8}}},
      {"10.1.2.3/8", RemoteIpv4Subnet{{a4("10.1.2.3"), 8}}},  // host bits stay
      {"010.0.0.0/8",
       RemoteIpv4Subnet{{a4("10.0.0.0"), 8}}},  // network grammar allows leading zeros
      {"0.0.0.0/0", RemoteIpv4Subnet{{a4("0.0.0.0"), 0}}},
      {"1.2.3.4/32", RemoteIpv4Subnet{{a4("1.2.3.4"), 32}}},
      {"10.0.0.1-10.0.0.9", RemoteIpv4Range{{a4("10.0.0.1"), a4("10.0.0.9")}}},
      {"10.0.0.5-10.0.0.5", RemoteIpv4Range{{a4("10.0.0.5"), a4("10.0.0.5")}}},
      {"0.0.0.0-255.255.255.255", RemoteIpv4Range{{a4("0.0.0.0"), a4("255.255.255.255")}}},
      {"10.0.0.1\t-\t10.0.0.9", RemoteIpv4Range{{a4("10.0.0.1"), a4("10.0.0.9")}}},
      {"10.0.0.1 - 10.0.0.9", RemoteIpv4Range{{a4("10.0.0.1"), a4("10.0.0.9")}}},
      {"2001:db8::1", RemoteIpv6Address{a6("2001:db8::1")}},
      {"2001:DB8::1", RemoteIpv6Address{a6("2001:db8::1")}},
      {"::", RemoteIpv6Address{a6("::")}},
      {"::ffff:10.0.0.1", RemoteIpv6Address{a6("::ffff:10.0.0.1")}},
      {"2001:db8::/32", RemoteIpv6Subnet{{a6("2001:db8::"), 32}}},
      {"2001:db8::1/64", RemoteIpv6Subnet{{a6("2001:db8::1"), 64}}},
      {"::/0", RemoteIpv6Subnet{{a6("::"), 0}}},
      {"::1/128", RemoteIpv6Subnet{{a6("::1"), 128}}},
      {"2001:db8::1-2001:db8::9", RemoteIpv6Range{{a6("2001:db8::1"), a6("2001:db8::9")}}},
      {"fd00::\t-  fd00::ff", RemoteIpv6Range{{a6("fd00::"), a6("fd00::ff")}}},
      {"::ffff:10.0.0.1-::ffff:10.0.0.9",
       RemoteIpv6Range{{a6("::ffff:10.0.0.1"), a6("::ffff:10.0.0.9")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    auto e = parse_address_entry(c.piece);
    // Has to be fatal, because the next lines dereference the optional. A piece that fails to
    // parse therefore ends the whole test and the cases after it do not run.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text, c.piece);
    EXPECT_EQ(e->match, c.expected);
  }
}

TEST(ParseAddressEntry, GivesNothingForUnreadablePieces) {
  const std::vector<std::string> cases = {
      "",
      "-",
      "10.0.0.9-10.0.0.1",  // backwards, and not read as anything else
      "2001:db8::9-2001:db8::1",
      "10.0.0.1-::1",  // one side of each family
      "::1-10.0.0.1",
      "10.0.0.1-",
      "-10.0.0.1",
      "10.0.0.1-10.0.0.9-10.0.0.20",  // the text after the first dash is no address
      "10.0.0.0/8-10.0.0.9",
      "1.2.3.4/33",
      "2001:db8::/129",
      "1.2.3.4/",
      "010.0.0.1",
      "10.0.0.256",
      "fe80::1%12",
      "fe80::1%12/64",
      "[::1]",
      "example.com",
      "10.0.0.1:80",
  };
  for (const auto& piece : cases) {
    SCOPED_TRACE(piece);
    EXPECT_FALSE(parse_address_entry(piece).has_value());
  }
}

TEST(ParseAddressList, SplitsTrimsAndFlagsBadPieces) {
  // The two flags are independent. all_valid turns false once some piece cannot be read, while the
  // readable pieces are still returned. is_empty is true just for text made of whitespace, so ",,"
  // has no entries and no bad piece, yet is not empty.
  struct Case {
    std::string text;
    std::vector<std::string> texts;
    bool all_valid;
    bool is_empty;
  };
  const std::vector<Case> cases = {
      {"", {}, true, true},
      {"   \n  \n ", {}, true, true},
      {"\t \r\n", {}, true, true},
      {",,", {}, true, false},
      {" , \n ,\n", {}, true, false},
      {"10.0.0.1, 10.0.0.0/8\n2001:db8::1", {"10.0.0.1", "10.0.0.0/8", "2001:db8::1"}, true, false},
      {"10.0.0.9-10.0.0.1", {}, false, false},
      {"10.0.0.1-10.0.0.9", {"10.0.0.1-10.0.0.9"}, true, false},
      {"10.0.0.1 - 10.0.0.9", {"10.0.0.1", "10.0.0.9"}, false, false},  // the lone dash is bad
      {"10.0.0.1\t-\t10.0.0.9", {"10.0.0.1\t-\t10.0.0.9"}, true, false},
      {"   10.0.0.1   ", {"10.0.0.1"}, true, false},
      {"10.0.0.1\r\n10.0.0.2\r\n", {"10.0.0.1", "10.0.0.2"}, true, false},
      {"\t10.0.0.1-10.0.0.9\t,fd00::/8", {"10.0.0.1-10.0.0.9", "fd00::/8"}, true, false},
      {"10.0.0.1\t10.0.0.2", {}, false, false},  // a tab inside a piece does not split
      {"10.0.0.1\r10.0.0.2", {}, false, false},
      {"10.0.0.1;10.0.0.2", {}, false, false},
      {"bogus, 10.0.0.1,,  ,1.2.3.4/33, ::1", {"10.0.0.1", "::1"}, false, false},
      {"10.0.0.1,10.0.0.1", {"10.0.0.1", "10.0.0.1"}, true, false},
      {"fe80::1%12", {}, false, false},
  };
  // Only the texts and flags are compared here; the matches attached to list entries are checked
  // by the next test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = parse_address_list(c.text);
    std::vector<std::string> texts;
    for (const auto& e : list.entries) texts.push_back(e.text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(list.all_valid, c.all_valid);
    EXPECT_EQ(list.is_empty, c.is_empty);
  }
}

TEST(ParseAddressList, EntriesCarryTheirMatchesInInputOrder) {
  auto list = parse_address_list(
      "10.0.0.1, 10.0.0.0/8\n2001:db8::1 , 10.0.0.1 - 10.0.0.9,2001:db8::1-2001:db8::9");
  const std::vector<AddressEntry> expected = {
      {"10.0.0.1", RemoteIpv4Address{a4("10.0.0.1")}},
      {"10.0.0.0/8", RemoteIpv4Subnet{{a4("10.0.0.0"), 8}}},
      {"2001:db8::1", RemoteIpv6Address{a6("2001:db8::1")}},
      {"10.0.0.1", RemoteIpv4Address{a4("10.0.0.1")}},
      {"10.0.0.9", RemoteIpv4Address{a4("10.0.0.9")}},
      {"2001:db8::1-2001:db8::9", RemoteIpv6Range{{a6("2001:db8::1"), a6("2001:db8::9")}}},
  };
  EXPECT_EQ(list.entries, expected);
  EXPECT_FALSE(list.all_valid);
  EXPECT_FALSE(list.is_empty);
}

// ---------------------------------------------------------------------------------------------

TEST(MatchCoversWholeFamily, OnlyFullOrUnspecifiedFromZero) {
  struct Case {
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true},
      {"::", true},
      {"0.0.0.0/0", true},
      {"::/0", true},
      {"1.2.3.4/0", true},  // host bits ignored
      {"0.0.0.0/32", true},
      {"::/128", true},
      {"0.0.0.0-255.255.255.255", true},
      {"0.0.0.0-0.0.0.0", true},
      {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"255.255.255.255-0.0.0.0", true},  // stored backwards
      {"0.0.0.0/1", false},
      {"0.0.0.1", false},
      {"::1", false},
      {"::/1", false},
      {"0.0.0.0-255.255.255.254", false},
      {"0.0.0.1-255.255.255.255", false},
      {"::-::ffff:ffff", false},  // the IPv4 top is not the IPv6 top
      {"::ffff:0.0.0.0/96", false},
      {"255.255.255.255", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(match_covers_whole_family(entry(c.text)), c.expected);
  }
  // All other traffic has no address span, so it does not count as covering a family.
  EXPECT_FALSE(match_covers_whole_family(AddressEntry{"", kAll}));
}

// ---------------------------------------------------------------------------------------------

TEST(MatchesOverlap, SameFamilySharingAnAddress) {
  struct Case {
    std::string a;
    std::string b;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.1", "::ffff:10.0.0.1", false},  // different families
      {"0.0.0.0/0", "::1", false},
      {"::/0", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.1.2.3/8", "10.200.0.0", true},  // host bits ignored
      {"10.1.2.3/24", "10.1.2.0", true},
      {"10.1.2.3/24", "10.1.3.0", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.5-10.0.0.9", "10.0.0.9", true},
      {"10.0.0.5-10.0.0.9", "10.0.0.10", false},
      {"10.0.0.5-10.0.0.9", "10.0.0.4", false},
      {"10.0.0.1-10.0.0.5", "10.0.0.5-10.0.0.9", true},   // one shared address
      {"10.0.0.1-10.0.0.5", "10.0.0.6-10.0.0.9", false},  // touching only
      {"10.0.0.0-10.0.0.255", "10.0.0.128/25", true},
      {"10.0.0.0/24", "10.0.0.0/16", true},     // nested
      {"10.0.0.9-10.0.0.1", "10.0.0.5", true},  // stored backwards: taken as [1, 9]
      {"10.0.0.9-10.0.0.1", "10.0.0.1", true},
      {"10.0.0.9-10.0.0.1", "10.0.0.10", false},
      {"10.0.0.9-10.0.0.1", "10.0.0.0", false},
      {"10.0.0.9-10.0.0.5", "10.0.0.4-10.0.0.1", false},
      {"10.0.0.9-10.0.0.5", "10.0.0.5-10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::1:0/32", "2001:db8::", true},
      {"2001:db8::9-2001:db8::1", "2001:db8::3", true},
      {"2001:db8::1-2001:db8::9", "2001:db8::a-2001:db8::ff", false},
      {"fe80::/10", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe80::/10", "fec0::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(matches_overlap(match(c.a), match(c.b)), c.expected);
    // Overlap must not depend on argument order, so each pair is also tried swapped.
    EXPECT_EQ(matches_overlap(match(c.b), match(c.a)), c.expected);
  }
}

// All other traffic does not overlap even full-family spans or itself. A search that relied on
// overlap alone would therefore find nothing through such a match, but it would still find the
// plain matches beside it, which is why the group search treats the whole rule as a catch-all.
TEST(MatchesOverlap, AllOtherTrafficOverlapsNothing) {
  for (const auto* other : {"0.0.0.0/0", "::/0", "10.0.0.1", "0.0.0.0-255.255.255.255"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(matches_overlap(kAll, match(other)));
    EXPECT_FALSE(matches_overlap(match(other), kAll));
  }
  EXPECT_FALSE(matches_overlap(kAll, kAll));
}

// ---------------------------------------------------------------------------------------------

TEST(FindEntriesCoveredByGroup, ReturnsTouchingTextsOnceInFirstFoundOrder) {
  // editing is the id of a rule to leave out of the search; an empty value leaves none out.
  // expected is compared as a sequence, so both the texts and their order count.
  struct Case {
    std::string name;
    std::vector<AddressEntry> entries;
    RuleGroup group;
    std::optional<std::uint32_t> editing;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one touching rule",
       entries({"10.1.0.0/16"}),
       group_of({bare_divert(1, {match("10.0.0.0/8")})}),
       std::nullopt,
       {"10.1.0.0/16"}},
      {"two touching rules give the text once",
       entries({"10.1.0.0/16"}),
       group_of({bare_divert(1, {match("10.0.0.0/8")}), bare_divert(2, {match("10.1.2.0/24")})}),
       std::nullopt,
       {"10.1.0.0/16"}},
      {"two touching matches of one rule give the text once",
       entries({"10.1.0.0/16"}),
       group_of({bare_divert(1, {match("10.1.0.1"), match("10.1.0.2")})}),
       std::nullopt,
       {"10.1.0.0/16"}},
      {"only the catch-all",
       entries({"10.1.0.0/16", "::1"}),
       group_of({bare_divert(1, {kAll})}),
       std::nullopt,
       {}},
      {"a rule holding all other traffic beside a subnet is a catch-all",
       entries({"10.1.0.0/16"}),
       group_of({bare_divert(1, {match("10.0.0.0/8"), kAll})}),
       std::nullopt,
       {}},
      {"only touching rule is the edited one",
       entries({"10.1.0.0/16"}),
       group_of({bare_divert(1, {kAll}), bare_divert(5, {match("10.0.0.0/8")})}),
       5u,
       {}},
      {"edited id skips only that rule",
       entries({"10.1.0.0/16"}),
       group_of({bare_divert(5, {match("10.0.0.0/8")}), bare_divert(6, {match("10.1.0.0/24")})}),
       5u,
       {"10.1.0.0/16"}},
      {"edited id absent from the group",
       entries({"10.1.0.0/16"}),
       group_of({bare_divert(1, {match("10.0.0.0/8")})}),
       9u,
       {"10.1.0.0/16"}},
      {"no edited id and a rule of id 0",
       entries({"10.1.0.0/16"}),
       group_of({bare_divert(0, {match("10.0.0.0/8")})}),
       std::nullopt,
       {"10.1.0.0/16"}},
      {"disabled rule counts",
       entries({"10.1.0.0/16"}),
       group_of({bare_divert(1, {match("10.0.0.0/8")}, /*enabled=*/false)}),
       std::nullopt,
       {"10.1.0.0/16"}},
      {"system-routed rule counts",
       entries({"fd00::1"}),
       group_of({system_rule(1, {match("fc00::/7")})}),
       std::nullopt,
       {"fd00::1"}},
      {"order follows rules, not entries",
       entries({"192.168.1.0/24", "10.1.0.0/16"}),
       group_of({bare_divert(1, {match("10.0.0.0/8")}), bare_divert(2, {match("192.168.0.0/16")})}),
       std::nullopt,
       {"10.1.0.0/16", "192.168.1.0/24"}},
      {"order follows matches within a rule",
       entries({"10.1.0.0/16", "192.168.1.0/24"}),
       group_of({bare_divert(1, {match("192.168.0.0/16"), match("10.0.0.0/8")})}),
       std::nullopt,
       {"192.168.1.0/24", "10.1.0.0/16"}},
      {"entries in list order within one match",
       entries({"10.2.0.0/16", "8.8.8.8", "10.1.0.0/16"}),
       group_of({bare_divert(1, {match("10.0.0.0/8")})}),
       std::nullopt,
       {"10.2.0.0/16", "10.1.0.0/16"}},
      {"same text twice is reported once",
       {entry("10.0.0.1"), entry("10.0.0.1"), AddressEntry{"10.0.0.1", match("10.0.0.2")}},
       group_of({bare_divert(1, {match("10.0.0.2")}), bare_divert(2, {match("10.0.0.1")})}),
       std::nullopt,
       {"10.0.0.1"}},
      {"other family does not touch",
       entries({"::ffff:10.0.0.1", "10.0.0.1"}),
       group_of({bare_divert(1, {match("::ffff:10.0.0.0/104")})}),
       std::nullopt,
       {"::ffff:10.0.0.1"}},
      {"backwards stored rule range",
       entries({"10.0.0.5", "10.0.0.10"}),
       group_of({bare_divert(1, {match("10.0.0.9-10.0.0.1")})}),
       std::nullopt,
       {"10.0.0.5"}},
      {"a later entry meeting an earlier match comes first",
       entries({"10.9.0.1", "10.0.0.1-10.0.0.3", "10.9.0.0/24"}),
       group_of({bare_divert(1, {match("10.0.0.2"), match("10.9.0.0/16")}),
                 bare_divert(2, {match("10.0.0.0/8")})}),
       std::nullopt,
       {"10.0.0.1-10.0.0.3", "10.9.0.1", "10.9.0.0/24"}},
      {"a stored range spanning a typed one and one inside it",
       entries({"10.0.0.0/8", "10.5.5.5"}),
       group_of({bare_divert(1, {match("10.5.0.0-10.5.255.255")}),
                 bare_divert(2, {match("10.0.0.0-10.255.255.255")})}),
       std::nullopt,
       {"10.0.0.0/8", "10.5.5.5"}},
      {"a typed range reaching a stored one only at its last address",
       entries({"10.0.0.0-10.0.0.255", "10.0.1.1"}),
       group_of({bare_divert(1, {match("10.0.0.255-10.0.1.0")})}),
       std::nullopt,
       {"10.0.0.0-10.0.0.255"}},
      {"mixed families keep their own stored order",
       entries({"fd00::1", "10.0.0.1", "fd00::/16", "10.0.0.0/8"}),
       group_of({bare_divert(1, {match("fd00::/8")}), bare_divert(2, {match("10.0.0.1")})}),
       std::nullopt,
       {"fd00::1", "fd00::/16", "10.0.0.1", "10.0.0.0/8"}},
      {"a repeated text is placed by its earliest meeting",
       {AddressEntry{"x", match("10.0.0.9")}, entry("10.0.0.1"),
        AddressEntry{"x", match("10.0.0.1")}},
       group_of({bare_divert(1, {match("10.0.0.1")}), bare_divert(2, {match("10.0.0.9")})}),
       std::nullopt,
       {"10.0.0.1", "x"}},
      {"no entries", {}, group_of({bare_divert(1, {match("10.0.0.0/8")})}), std::nullopt, {}},
      {"no rules", entries({"10.0.0.1"}), group_of({}), std::nullopt, {}},
      {"nothing touches",
       entries({"8.8.8.8", "2001:db8::1"}),
       group_of({bare_divert(1, {match("10.0.0.0/8"), match("fd00::/8")})}),
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_entries_covered_by_group(c.entries, c.group, c.editing), c.expected);
  }
}

// The search as it first was, every stored match against every entry: the answers a sweep
// must keep, text for text and in the same order.
std::vector<std::string> covered_by_every_pair(const std::vector<AddressEntry>& entries,
                                               const RuleGroup& group,
                                               std::optional<std::uint32_t> editing_rule_id) {
  std::vector<std::string> out;
  for (const auto& rule : group.rules) {
    // An empty optional compares unequal to every id, including 0, so without an edited rule
    // nothing is skipped by id. A rule with one all-other-traffic match is skipped entirely, its
    // other matches included.
    if (has_all_other_traffic_match(rule) || rule.id == editing_rule_id) continue;
    // This nesting defines the expected order: rules outside, matches next, entries inside.
    // Swapping the two inner loops would sort a rule's results by entry instead. The linear look
    // through the output keeps the first place of each text.
    for (const auto& m : matches_of(rule.action_type))
      for (const auto& e : entries)
        if (matches_overlap(e.match, m) && std::find(out.begin(), out.end(), e.text) == out.end())
          out.push_back(e.text);
  }
  return out;
}

// Addresses drawn from a small window, so ranges overlap, nest and touch often.
RuleMatchType random_match(std::mt19937& rng, bool allow_all) {
  // Gives 0 to n - 1 straight from the engine, whose sequence the C++ standard fixes for a given
  // seed. A standard distribution could yield different values on another library. The braced
  // lists below are evaluated left to right, so the order of draws is fixed as well.
  const auto draw = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const auto near = [&] { return 0x0A000000u + draw(600); };
  const auto near6 = [&] {
    Ipv6Addr a = a6("fd00::");
    a.bytes[15] = static_cast<std::uint8_t>(draw(200));
    return a;
  };
  // With allow_all the draw is 0 to 8 and 8 falls to the default, about one match in nine. Without
  // it the draw stops at 7 and the default is not reached. A new case needs both bounds raised.
  switch (draw(allow_all ? 9 : 8)) {
    case 0:
      return RemoteIpv4Address{{near()}};
    case 1:
      // Prefixes run from 22 to 32, that is from 1024 addresses down to one. The base address is
      // not masked, so host bits are usually set and the code under test has to ignore them.
      return RemoteIpv4Subnet{{{near()}, static_cast<std::uint8_t>(22 + draw(11))}};
    case 2: {
      const auto lo = near();
      // The length added is 0 to 79, so a range may hold a single address but does not run
      // backwards.
      return RemoteIpv4Range{{{lo}, {lo + draw(80)}}};
    }
    case 3: {
      // Stored backwards.
      const auto hi = near();
      // The first end is 1 to 30 above the second, so the range is backwards in every draw and
      // never a single address.
      return RemoteIpv4Range{{{hi + 1 + draw(30)}, {hi}}};
    }
    case 4:
      return RemoteIpv6Address{near6()};
    case 5:
      // Prefixes run from 122 to 128, so a subnet holds between 64 addresses and one.
      return RemoteIpv6Subnet{{near6(), static_cast<std::uint8_t>(122 + draw(7))}};
    case 6: {
      auto lo = near6(), hi = lo;
      // The cap keeps the sum from wrapping in eight bits and turning the range round. With the
      // present bounds the largest sum is 199 + 39 = 238, so it matters only if the window or the
      // length is widened.
      hi.bytes[15] = static_cast<std::uint8_t>(std::min(255u, lo.bytes[15] + draw(40)));
      return RemoteIpv6Range{{lo, hi}};
    }
    case 7:
      return RemoteIpv4Address{{0x0A000000u + 255 + draw(3)}};
    default:
      return kAll;
  }
}

TEST(FindEntriesCoveredByGroup, AnswersAsTheSearchOfEveryPairOnMixedLists) {
  struct Case {
    std::string name;
    unsigned seed;
    int entries;
    int rules;
    int matches_per_rule;
    int repeats_in_twenty;  // how many typed entries in twenty repeat an earlier text
  };
  // The cases vary which side is longer, how many matches a rule holds and how often a text
  // repeats. Changing a seed or a count changes all the lists that case draws.
  const std::vector<Case> cases = {
      {"few entries, few rules", 1, 6, 3, 2, 2},
      {"many entries, one big rule", 2, 300, 1, 200, 3},
      {"many rules of one match", 3, 200, 150, 1, 1},
      {"dense overlaps and repeats", 4, 400, 40, 10, 8},
      {"more stored than typed", 5, 40, 60, 12, 0},
      {"every typed entry a repeat", 6, 100, 10, 4, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded once per case, not per round, so the twenty rounds differ. A failure in round 7
    // depends on the draws of rounds 0 to 6, so replay the case from its start.
    std::mt19937 rng(c.seed);
    for (int round = 0; round < 20; ++round) {
      std::vector<AddressEntry> typed;
      for (int i = 0; i < c.entries; ++i) {
        // The empty check comes first so that the index below is not taken modulo zero. The first
        // entry is therefore always freshly drawn. With 19 repeats in twenty, about 95 percent of
        // the later entries are copies.
        if (!typed.empty() && static_cast<int>(rng() % 20) < c.repeats_in_twenty) {
          typed.push_back(typed[rng() % typed.size()]);
          continue;
        }
        const auto m = random_match(rng, false);
        // The match's own text serves as the entry text, which is the key the search uses to drop
        // repeats. Typed entries are drawn without all other traffic; stored matches may include
        // it.
        typed.push_back({diagnostic_text(m), m});
      }
      std::vector<Rule> rules;
      for (int r = 0; r < c.rules; ++r) {
        std::vector<RuleMatchType> ms;
        for (int k = 0; k < c.matches_per_rule; ++k) ms.push_back(random_match(rng, true));
        // Every third rule is system-routed. Ids run from 0 to 6 and start again, so with more
        // than seven rules one edited id can remove several of them.
        rules.push_back(r % 3 == 2 ? system_rule(r % 7, ms) : bare_divert(r % 7, ms));
      }
      const auto group = group_of(std::move(rules));
      // Even rounds search with no edited rule. Odd rounds pick an id from 0 to 6, which a group
      // of fewer than seven rules may not contain.
      const std::optional<std::uint32_t> editing =
          round % 2 ? std::optional<std::uint32_t>(rng() % 7) : std::nullopt;
      SCOPED_TRACE(round);
      EXPECT_EQ(find_entries_covered_by_group(typed, group, editing),
                covered_by_every_pair(typed, group, editing));
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(MatchesCoverFamilies, OneFamilyMustBeCoveredByItself) {
  struct Case {
    std::vector<std::string> texts;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"0.0.0.0/1", "128.0.0.0/1"}, true},
      {{"0.0.0.0/1"}, false},
      {{}, false},
      {{"0.0.0.0/0"}, true},
      {{"::/0"}, true},
      {{"::/1", "8000::/1"}, true},
      {{"0.0.0.0-127.255.255.255", "128.0.0.0/1"}, true},
      {{"0.0.0.0-200.0.0.0", "100.0.0.0-255.255.255.255"}, true},  // overlapping parts
      {{"128.1.2.3/1", "0.0.0.0/1"}, true},                        // host bits ignored
      {{"255.255.255.255-0.0.0.0"}, true},                         // stored backwards
      {{"0.0.0.0/1", "128.0.0.1-255.255.255.255"}, false},         // one address missing
      {{"0.0.0.0/1", "8000::/1"}, false},                          // halves of different families
      {{"0.0.0.0/1", "::/1", "8000::/1"}, true},
      {{"0.0.0.0", "::"}, false},  // whole-family singles are not a cover
      {{"::ffff:0.0.0.0/96"}, false},
      {{"::-7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "8000::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
       false},
  };
  for (const auto& c : cases) {
    std::string name;
    std::vector<AddressEntry> list;
    // Joins the texts into the trace name, since these cases have none of their own. The case
    // without texts shows up with an empty name.
    for (const auto& t : c.texts) {
      name += t + " ";
      list.push_back(entry(t));
    }
    SCOPED_TRACE(name);
    EXPECT_EQ(matches_cover_families(list), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(SpecialRanges, TablesHoldTheFixedRows) {
  struct Row {
    std::string first;
    std::string last;
    Cat category;
  };
  const std::vector<Row> v4 = {
      {"127.0.0.0", "127.255.255.255", Cat::System},
      {"169.254.0.0", "169.254.255.255", Cat::System},
      {"224.0.0.0", "239.255.255.255", Cat::System},
      {"255.255.255.255", "255.255.255.255", Cat::System},
      {"10.0.0.0", "10.255.255.255", Cat::LocalNetwork},
      {"172.16.0.0", "172.31.255.255", Cat::LocalNetwork},
      {"192.168.0.0", "192.168.255.255", Cat::LocalNetwork},
      {"100.64.0.0", "100.127.255.255", Cat::Cgnat},
  };
  const std::vector<Row> v6 = {
      {"::1", "::1", Cat::System},
      {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Cat::System},
      {"ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Cat::System},
      {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Cat::LocalNetwork},
  };
  // The rows, in whatever order the tables keep them.
  auto find_row = [](const std::vector<SpecialRange>& table,
                     network::u128 first) -> const SpecialRange* {
    // The pointer refers into the table passed in, so it is valid only as long as that table is.
    for (const auto& r : table)
      if (r.first == first) return &r;
    return nullptr;
  };
  const auto& t4 = ipv4_special_ranges();
  // Equal sizes, together with finding every expected row by its distinct first address, prove
  // that the table holds no additional rows. The order of the rows is left free.
  ASSERT_EQ(t4.size(), v4.size());
  for (const auto& row : v4) {
    SCOPED_TRACE(row.first);
    const SpecialRange* r = find_row(t4, a4(row.first).value);
    // Must be fatal, as the row is dereferenced next.
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->last == a4(row.last).value);
    EXPECT_EQ(r->category, row.category);
  }
  const auto& t6 = ipv6_special_ranges();
  ASSERT_EQ(t6.size(), v6.size());
  for (const auto& row : v6) {
    SCOPED_TRACE(row.first);
    const SpecialRange* r = find_row(t6, a6(row.first).to_u128());
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->last == a6(row.last).to_u128());
    EXPECT_EQ(r->category, row.category);
  }
}

TEST(CategoryName, NamesInOrder) {
  EXPECT_EQ(category_name(Cat::Internet), "internet");
  EXPECT_EQ(category_name(Cat::Cgnat), "cgnat");
  EXPECT_EQ(category_name(Cat::LocalNetwork), "local_network");
  EXPECT_EQ(category_name(Cat::System), "system");
  // The numeric order carries meaning: a span or list touching several categories gets the lowest
  // one. Reordering the enumerators would change those results, not just the names.
  EXPECT_LT(Cat::Internet, Cat::Cgnat);
  EXPECT_LT(Cat::Cgnat, Cat::LocalNetwork);
  EXPECT_LT(Cat::LocalNetwork, Cat::System);
}

TEST(DestinationCategoryOfMatch, SpecialOnlyInsideOneRow) {
  struct Case {
    std::string text;
    Cat expected;
  };
  const std::vector<Case> cases = {
      {"10.8.0.0/24", Cat::LocalNetwork},
      {"100.64.0.1", Cat::Cgnat},
      {"8.8.8.8", Cat::Internet},
      {"169.254.1.1", Cat::System},
      {"224.0.0.251", Cat::System},
      {"10.0.0.0-11.0.0.0", Cat::Internet},  // leaves the row
      {"10.0.0.0-10.255.255.255", Cat::LocalNetwork},
      {"10.0.0.0/8", Cat::LocalNetwork},
      {"9.255.255.255", Cat::Internet},
      {"11.0.0.0", Cat::Internet},
      {"127.0.0.1", Cat::System},
      {"127.1.2.3/8", Cat::System},
      {"126.255.255.255-127.0.0.1", Cat::Internet},
      {"128.0.0.0", Cat::Internet},
      {"169.254.1.1/16", Cat::System},
      {"169.254.1.1/15", Cat::Internet},  // host bits ignored: 169.254.0.0-169.255.255.255
      {"100.64.0.0/10", Cat::Cgnat},
      {"100.63.255.255", Cat::Internet},
      {"100.128.0.0", Cat::Internet},
      {"100.64.0.0/9", Cat::Internet},
      {"172.16.0.0/12", Cat::LocalNetwork},
      {"172.31.255.255", Cat::LocalNetwork},
      {"172.15.255.255", Cat::Internet},
      {"172.32.0.0", Cat::Internet},
      {"192.168.1.1", Cat::LocalNetwork},
      {"192.169.0.0", Cat::Internet},
      {"239.255.255.255", Cat::System},
      {"240.0.0.0", Cat::Internet},
      {"255.255.255.255", Cat::System},
      {"255.255.255.254", Cat::Internet},
      {"0.0.0.0/0", Cat::Internet},
      {"0.0.0.0", Cat::Internet},
      {"10.0.0.9-10.0.0.1", Cat::LocalNetwork},  // stored backwards
      {"11.0.0.0-10.0.0.0", Cat::Internet},
      {"100.127.0.0-100.64.0.0", Cat::Cgnat},
      {"fd00::1", Cat::LocalNetwork},
      {"fe80::1", Cat::System},
      {"2001:db8::1", Cat::Internet},
      {"::1", Cat::System},
      {"::1/128", Cat::System},
      {"::2", Cat::Internet},
      {"::", Cat::Internet},
      {"::/127", Cat::Internet},
      {"::/0", Cat::Internet},
      {"::ffff:10.0.0.1", Cat::Internet},  // mapped addresses use the IPv6 table
      {"::ffff:127.0.0.1", Cat::Internet},
      {"fc00::/7", Cat::LocalNetwork},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Cat::Internet},
      {"fe00::1", Cat::Internet},
      {"fe80::/10", Cat::System},
      {"fe80::1/9", Cat::Internet},
      {"fec0::", Cat::Internet},
      {"ff02::1", Cat::System},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Cat::System},
      {"ff00::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Cat::System},
      {"fe80::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Cat::Internet},  // the gap fec0::-feff:...
      {"fc00::-fe80::", Cat::Internet},
      {"fd00::9-fd00::1", Cat::LocalNetwork},  // stored backwards
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(destination_category_of_match(match(c.text)), c.expected);
  }
  EXPECT_EQ(destination_category_of_match(kAll), Cat::Internet);
}

TEST(DestinationCategoryOfMatches, LowestOfTheList) {
  struct Case {
    std::vector<RuleMatchType> matches;
    Cat expected;
  };
  const std::vector<Case> cases = {
      {{match("10.0.0.0/8"), match("8.8.8.8")}, Cat::Internet},
      {{match("8.8.8.8"), match("10.0.0.0/8")}, Cat::Internet},
      {{match("10.0.0.0/8"), match("100.64.0.0/10")}, Cat::Cgnat},
      {{}, Cat::Internet},
      {{match("127.0.0.1")}, Cat::System},
      {{match("127.0.0.1"), match("fe80::1"), match("255.255.255.255")}, Cat::System},
      {{match("127.0.0.1"), match("10.0.0.1")}, Cat::LocalNetwork},
      {{match("169.254.1.1"), match("fd00::1")}, Cat::LocalNetwork},
      {{match("fd00::1"), match("100.64.0.1"), match("::1")}, Cat::Cgnat},
      {{kAll, match("10.0.0.0/8")}, Cat::Internet},
      {{match("fe80::1"), match("2001:db8::1")}, Cat::Internet},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    EXPECT_EQ(destination_category_of_matches(cases[i].matches), cases[i].expected);
  }
}

TEST(CategoryInSpecialRanges, CustomTablesWithTouchingAndOverlappingRows) {
  using Table = std::vector<SpecialRange>;
  constexpr u128 kTop = network::kIpv6Top;
  // Two rows with no address between them act as one span: 15 to 25 runs through 19 and 20 and
  // takes the lower category, cgnat. The same rows in reverse order follow, as callers need not
  // sort a table.
  const Table touching = {{10, 19, Cat::System}, {20, 29, Cat::Cgnat}};
  const Table unsorted = {{20, 29, Cat::Cgnat}, {10, 19, Cat::System}};
  const Table overlapping = {{10, 19, Cat::LocalNetwork}, {15, 30, Cat::System}};
  // Only address 20 is missing, and that alone makes 15 to 25 internet although both ends lie in
  // special rows.
  const Table gap = {{10, 19, Cat::Cgnat}, {21, 29, Cat::System}};
  // For 15 to 25 the row 12 to 14 lies wholly below the start. It must be passed over without
  // lowering the result, which stays system from the two outer rows.
  const Table nested = {{10, 20, Cat::System}, {12, 14, Cat::Cgnat}, {21, 30, Cat::System}};
  const Table chain = {{30, 39, Cat::System}, {10, 19, Cat::System}, {20, 29, Cat::LocalNetwork}};
  // The upper row ends at the last IPv6 address, so there is no next address to step to after it.
  // The whole-space case shows that the walk finishes there instead of wrapping to zero.
  const Table full = {{10, kTop, Cat::System}, {0, 9, Cat::LocalNetwork}};
  const Table high = {{kTop - 5, kTop, Cat::System}};
  struct Case {
    std::string name;
    // Points at the local tables above, which must outlive the cases. A temporary table here would
    // leave the pointer dangling.
    const Table* table;
    u128 first;
    u128 last;
    Cat expected;
  };
  // Overlapping rows all count where the span touches them: 16 to 30 fits inside the system row 15
  // to 30, yet gets local network because 16 to 19 also lie in the first row. From 20 on only the
  // second row applies and the answer is system.
  const std::vector<Case> cases = {
      {"touching: across both rows takes the lower", &touching, 15, 25, Cat::Cgnat},
      {"touching: whole span", &touching, 10, 29, Cat::Cgnat},
      {"touching: inside the first row", &touching, 12, 18, Cat::System},
      {"touching: last address of the first row", &touching, 19, 19, Cat::System},
      {"touching: first address of the second row", &touching, 20, 20, Cat::Cgnat},
      {"touching: inside the second row", &touching, 20, 29, Cat::Cgnat},
      {"touching: starts before the rows", &touching, 9, 15, Cat::Internet},
      {"touching: runs past the rows", &touching, 25, 30, Cat::Internet},
      {"touching: after every row", &touching, 40, 50, Cat::Internet},
      {"touching: below every row", &touching, 0, 5, Cat::Internet},
      {"unsorted: rows ordered first", &unsorted, 15, 25, Cat::Cgnat},
      {"unsorted: inside the lower row", &unsorted, 11, 11, Cat::System},
      {"overlapping: across both", &overlapping, 12, 25, Cat::LocalNetwork},
      {"overlapping: starts in the shared part", &overlapping, 16, 30, Cat::LocalNetwork},
      {"overlapping: past the first row", &overlapping, 20, 30, Cat::System},
      {"overlapping: runs past the second row", &overlapping, 12, 31, Cat::Internet},
      {"gap: across the gap is internet", &gap, 15, 25, Cat::Internet},
      {"gap: ends just before the gap", &gap, 15, 19, Cat::Cgnat},
      {"gap: starts just after the gap", &gap, 21, 25, Cat::System},
      {"gap: the gap itself", &gap, 20, 20, Cat::Internet},
      {"nested: passes over a row behind the cursor", &nested, 15, 25, Cat::System},
      {"chain: three rows in a row", &chain, 10, 39, Cat::LocalNetwork},
      {"chain: last two rows", &chain, 25, 35, Cat::LocalNetwork},
      {"chain: outer rows only through the middle", &chain, 19, 30, Cat::LocalNetwork},
      {"chain: first row only", &chain, 10, 19, Cat::System},
      {"full: whole space", &full, 0, kTop, Cat::LocalNetwork},
      {"full: upper row up to the top", &full, 10, kTop, Cat::System},
      {"high: ends at the top", &high, kTop - 2, kTop, Cat::System},
      {"high: starts below the row", &high, kTop - 6, kTop, Cat::Internet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(category_in_special_ranges(c.first, c.last, *c.table), c.expected);
  }
  // With no rows nothing can be special, so the answer is internet.
  EXPECT_EQ(category_in_special_ranges(0, 5, Table{}), Cat::Internet);
}

}  // namespace
}  // namespace pivane::rules
