/*
 * Runs build_remote_ip_conditions through two tables, one of matches that must yield one condition
 * or none, the other of matches that must be refused with an exact text. A case pairs a filter
 * family with a match, because the same IPv4 rule becomes an IPv4 mask or range in one family and
 * an IPv6 one under ::ffff: in the mapped family. The helpers turn text literals into matches and
 * expected bytes. No state passes between cases, so rows can be added or reordered.
 */
#include "service/wfp/rule_compiler/addresses.hpp"

#include <gtest/gtest.h>

#include "common/rules/address.hpp"
#include "common/rules/tests/address_literals.hpp"

namespace pivane::service::wfp {
namespace {

using platform::fwp::MatchType;
using rules::RuleMatchType;
using rules::testing::subnet4;
using rules::testing::v4;
using rules::testing::v6;

std::array<std::uint8_t, 16> b6(const char* t) { return v6(t).bytes; }

// The ends are kept as given, neither sorted nor checked, which lets the error table build a range
// whose start lies above its end.
RuleMatchType range4(const char* s, const char* e) {
  return rules::RemoteIpv4Range{{v4(s), v4(e)}};
}

TEST(RemoteAddressConditions, ValuesPerFamily) {
  struct Case {
    const char* what;
    FilterFamily family;
    std::optional<RuleMatchType> match;
    std::optional<AddressCondition> expected;  // none: no condition
  };
  const Case cases[] = {
      {"subnet", FilterFamily::Ipv4, subnet4("192.0.2.0", 24),
       AddressCondition{MatchType::Equal, V4AddrMask{0xC0000200, 0xFFFFFF00}}},
      {"subnet mapped", FilterFamily::Ipv4Mapped, subnet4("192.0.2.0", 24),
       AddressCondition{MatchType::Equal, V6AddrMask{b6("::ffff:192.0.2.0"), 120}}},
      {"host bits cleared", FilterFamily::Ipv4, subnet4("10.1.2.3", 8),
       AddressCondition{MatchType::Equal, V4AddrMask{0x0A000000, 0xFF000000}}},
      {"host bits cleared mapped", FilterFamily::Ipv4Mapped, subnet4("10.1.2.3", 8),
       AddressCondition{MatchType::Equal, V6AddrMask{b6("::ffff:10.0.0.0"), 104}}},
      {"everything", FilterFamily::Ipv4, subnet4("0.0.0.0", 0),
       AddressCondition{MatchType::Equal, V4AddrMask{0, 0}}},
      {"everything mapped", FilterFamily::Ipv4Mapped, subnet4("0.0.0.0", 0),
       AddressCondition{MatchType::Equal, V6AddrMask{b6("::ffff:0.0.0.0"), 96}}},
      {"address", FilterFamily::Ipv4, rules::RemoteIpv4Address{v4("203.0.113.9")},
       AddressCondition{MatchType::Equal, V4AddrMask{0xCB007109, 0xFFFFFFFF}}},
      {"one-address range", FilterFamily::Ipv4, range4("10.0.0.5", "10.0.0.5"),
       AddressCondition{MatchType::Range, V4Range{0x0A000005, 0x0A000005}}},
      {"range mapped", FilterFamily::Ipv4Mapped, range4("10.0.0.1", "10.0.0.9"),
       AddressCondition{MatchType::Range, V6Range{b6("::ffff:10.0.0.1"), b6("::ffff:10.0.0.9")}}},
      {"v6 address is a /128 mask", FilterFamily::Ipv6, rules::RemoteIpv6Address{v6("2001:db8::1")},
       AddressCondition{MatchType::Equal, V6AddrMask{b6("2001:db8::1"), 128}}},
      {"v6 subnet", FilterFamily::Ipv6, rules::RemoteIpv6Subnet{{v6("2001:db8:abcd:12ff::1"), 52}},
       AddressCondition{MatchType::Equal, V6AddrMask{b6("2001:db8:abcd:1000::"), 52}}},
      {"v6 range", FilterFamily::Ipv6,
       rules::RemoteIpv6Range{{v6("2001:db8::1"), v6("2001:db8::ff")}},
       AddressCondition{MatchType::Range, V6Range{b6("2001:db8::1"), b6("2001:db8::ff")}}},
      {"all other traffic v4", FilterFamily::Ipv4, std::nullopt, std::nullopt},
      {"all other traffic v6", FilterFamily::Ipv6, std::nullopt, std::nullopt},
      {"all other traffic mapped", FilterFamily::Ipv4Mapped, std::nullopt,
       AddressCondition{MatchType::Equal, V6AddrMask{b6("::ffff:0.0.0.0"), 96}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = build_remote_ip_conditions(c.family, c.match);
    ASSERT_TRUE(got) << got.error().chain();
    if (!c.expected) {
      EXPECT_EQ(*got, std::nullopt);  // absent, never an empty list
      continue;
    }
    ASSERT_TRUE(got->has_value());
    ASSERT_EQ((*got)->size(), 1u);
    EXPECT_EQ((**got)[0], *c.expected);
  }
}

// AllOtherTraffic passed as a value is refused here, whereas the empty optional in the table above
// is accepted for the same idea.
TEST(RemoteAddressConditions, Errors) {
  struct Case {
    FilterFamily family;
    RuleMatchType match;
    const char* error;
  };
  // In the mapped family a reversed range is reported in its ::ffff: form, while a bad prefix
  // length is reported as the rule gave it: 40, not 136.
  const Case cases[] = {
      {FilterFamily::Ipv4, range4("10.0.0.9", "10.0.0.1"),
       "Invalid IPv4 range: 10.0.0.9 > 10.0.0.1"},
      {FilterFamily::Ipv4Mapped, range4("10.0.0.9", "10.0.0.1"),
       "Invalid IPv6 range: ::ffff:10.0.0.9 > ::ffff:10.0.0.1"},
      {FilterFamily::Ipv6, rules::RemoteIpv6Range{{v6("2001:db8::2"), v6("2001:db8::1")}},
       "Invalid IPv6 range: 2001:db8::2 > 2001:db8::1"},
      {FilterFamily::Ipv6, rules::RemoteIpv6Subnet{{v6("2001:db8::"), 129}},
       "Invalid IPv6 prefix length: 129"},
      // Checked before the mask is made: a shift by a negative amount never happens.
      {FilterFamily::Ipv4, subnet4("10.0.0.0", 33), "Invalid IPv4 prefix length: 33"},
      {FilterFamily::Ipv4Mapped, subnet4("10.0.0.0", 40), "Invalid IPv4 prefix length: 40"},
      {FilterFamily::Ipv4Mapped, rules::RemoteIpv6Address{v6("2001:db8::1")},
       "build_remote_ip_condition_mapped called with non-v4 match: RemoteIpv6Address(2001:db8::1)"},
      {FilterFamily::Ipv4, rules::AllOtherTraffic{},
       "build_remote_ip_condition_ipv4 called with non-v4 match: AllOtherTraffic"},
  };
  for (const auto& c : cases) {
    auto got = build_remote_ip_conditions(c.family, c.match);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().chain(), c.error);
  }
}

}  // namespace
}  // namespace pivane::service::wfp
