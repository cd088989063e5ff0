/*
 * Holds the address and network parsers, the text writers and the 128-bit conversions to tables of
 * literal inputs and expected values. Most cases run in a loop that traces the input text, so a
 * failure names its row. Expected IPv6 values come mainly from a helper that fills the bytes
 * directly, which keeps a parser error from hiding in the expectation. The writer tests also parse
 * the canonical text again, tying reader and writer together.
 */
#include "common/rules/address.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pivane::rules {
namespace {

// Builds an address from eight groups so expectations do not depend on the parser.
Ipv6Addr groups(std::array<std::uint16_t, 8> g) {
  // All sixteen bytes are written below, high byte of each group first: 0x2001 in group 0 becomes
  // bytes[0] = 0x20 and bytes[1] = 0x01.
  Ipv6Addr a;
  for (int i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(g[i] & 0xFF);
  }
  return a;
}

TEST(ParseIpv4, AcceptsDottedDecimal) {
  struct Case {
    std::string text;
    std::uint32_t value;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"192.0.2.7", 0xC0000207},
      {"10.0.0.1", 0x0A000001},
      {"1.2.3.4", 0x01020304},
      {"100.20.3.0", 0x64140300},
      {"249.250.199.99", 0xF9FAC763},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_ipv4(c.text);
    // ASSERT leaves the test on failure, so the dereference below does not touch an empty
    // optional. The other parsing loops rely on the same order.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->value, c.value);
  }
}

TEST(ParseIpv4, RejectsEverythingElse) {
  // A plain address admits no leading zero, not even 00, though the network parser below does. The
  // last entry is built with an explicit length of 8: without it the string would end at the NUL
  // and become the valid 1.2.3.4.
  const std::vector<std::string> cases = {
      "",           "1.2.3",      "1.2.3.4.5", "1.2.3.",
      ".1.2.3",     "1..2.3",     "256.0.0.1", "1.2.3.300",
      "999.0.0.0",  "010.0.0.1",  "1.2.3.04",  "00.0.0.0",
      "1.2.3.0000", "1234.0.0.1", " 1.2.3.4",  "1.2.3.4 ",
      "1.2.3.4/8",  "1.2.3.4:80", "+1.2.3.4",  "1.-2.3.4",
      "0x1.2.3.4",  "1.2.3.a",    "1,2,3,4",   std::string("1.2.3.4\0", 8),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ipv4(text).has_value());
  }
}

TEST(ParseIpv6, AcceptsTheTextForms) {
  struct Case {
    std::string text;
    Ipv6Addr addr;
  };
  const std::vector<Case> cases = {
      {"2001:db8:0:0:8:800:200c:417a", groups({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a})},
      {"2001:DB8:0:0:8:800:200C:417A", groups({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a})},
      {"0001:0002:0003:0004:0005:0006:0007:0008", groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff})},
      {"2001:db8::8:800:200c:417a", groups({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a})},
      {"ff01::101", groups({0xff01, 0, 0, 0, 0, 0, 0, 0x101})},
      {"::1", groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"::", groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {"1::", groups({1, 0, 0, 0, 0, 0, 0, 0})},
      {"1:2:3:4:5:6:7::", groups({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::2:3:4:5:6:7:8", groups({0, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3::5:6:7:8", groups({1, 2, 3, 0, 5, 6, 7, 8})},
      {"fE80::AbCd", groups({0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd})},
      {"0:0:0:0:0:0:13.1.68.3", groups({0, 0, 0, 0, 0, 0, 0x0d01, 0x4403})},
      {"0:0:0:0:0:FFFF:129.144.52.38", groups({0, 0, 0, 0, 0, 0xffff, 0x8190, 0x3426})},
      {"::13.1.68.3", groups({0, 0, 0, 0, 0, 0, 0x0d01, 0x4403})},
      {"::ffff:129.144.52.38", groups({0, 0, 0, 0, 0, 0xffff, 0x8190, 0x3426})},
      {"1:2:3:4:5:6:1.2.3.4", groups({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"1::255.255.255.255", groups({1, 0, 0, 0, 0, 0, 0xffff, 0xffff})},
      {"1:2:3:4:5::0.0.0.0", groups({1, 2, 3, 4, 5, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_ipv6(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, c.addr);
  }
}

TEST(ParseIpv6, RejectsEverythingElse) {
  const std::vector<std::string> cases = {
      "",
      ":",
      ":::",
      "1:::2",
      "::1::",
      "1::2::3",
      ":1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:",
      ":1::2",
      "1::2:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8",
      "12345::",
      "1:2:3:4:5:6:7:00000",
      "g::1",
      "fe80::1%4",
      "fe80::1%eth0",
      "[::1]",
      "::1/128",
      " ::1",
      "::1 ",
      "1.2.3.4",
      "::1.2.3",
      "::1.2.3.4.5",
      "::256.0.0.1",
      "::1.2.3.4:5",
      "1.2.3.4::",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:6:7:8:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "::ffff:1.2.3.4.",
      "-1::",
      "0x1::",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ipv6(text).has_value());
  }
}

TEST(ParseIpv4Net, AcceptsAddressSlashPrefixKeepingHostBits) {
  struct Case {
    std::string text;
    std::uint32_t value;
    std::uint8_t prefix;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", 0x0A000000, 8},
      {"10.1.2.3/8", 0x0A010203, 8},
      {"010.0.0.0/8", 0x0A000000, 8},
      {"001.002.003.004/24", 0x01020304, 24},
      {"0.0.0.0/0", 0, 0},
      {"255.255.255.255/32", 0xFFFFFFFF, 32},
      {"192.168.0.0/16", 0xC0A80000, 16},
      {"1.2.3.4/09", 0x01020304, 9},
      {"1.2.3.4/00", 0x01020304, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = parse_ipv4_net(c.text);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->addr.value, c.value);
    EXPECT_EQ(n->prefix, c.prefix);
  }
}

TEST(ParseIpv4Net, RejectsEverythingElse) {
  // The number of digits is limited as well as the value. 008 has three prefix digits and 0255 has
  // four octet digits, so both fail although their values are in range. The prefix 33 is the first
  // one past the limit.
  const std::vector<std::string> cases = {
      "",
      "10.0.0.0",
      "10.0.0.0/",
      "/8",
      "10.0.0.0/008",
      "10.0.0.0/33",
      "10.0.0.0/99",
      "10.0.0.0/100",
      "10.0.0.0/8 ",
      " 10.0.0.0/8",
      "10.0.0.0 /8",
      "10.0.0.0/ 8",
      "10.0.0.0/+8",
      "10.0.0.0/-1",
      "10.0.0.0/8/8",
      "10.0.0/8",
      "10.0.0.0.0/8",
      "256.0.0.0/8",
      "0256.0.0.0/8",
      "0255.0.0.0/8",
      "0000.0.0.0/8",
      "1.2.3.0004/8",
      "1.2.3.4444/8",
      "10.0.0.a/8",
      "::/0",
      "10.0.0.0/0x8",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ipv4_net(text).has_value());
  }
}

TEST(ParseIpv6Net, AcceptsAddressSlashPrefix) {
  struct Case {
    std::string text;
    Ipv6Addr addr;
    std::uint8_t prefix;
  };
  // An IPv6 prefix may have three digits, so 010 reads as 10 here, where the IPv4 form stops at
  // two. Host bits are kept again: 2001:db8::1/32 retains its final 1.
  const std::vector<Case> cases = {
      {"2001:db8::/32", groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), 32},
      {"2001:db8::1/32", groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 32},
      {"::/0", groups({0, 0, 0, 0, 0, 0, 0, 0}), 0},
      {"::1/128", groups({0, 0, 0, 0, 0, 0, 0, 1}), 128},
      {"fe80::/010", groups({0xfe80, 0, 0, 0, 0, 0, 0, 0}), 10},
      {"::ffff:10.0.0.0/104", groups({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0}), 104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = parse_ipv6_net(c.text);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->addr, c.addr);
    EXPECT_EQ(n->prefix, c.prefix);
  }
}

TEST(ParseIpv6Net, RejectsEverythingElse) {
  // 129 is the first prefix past the limit, and 0064 fails for its fourth digit although 64 is
  // valid. A dotted IPv4 network is refused outright instead of being turned into a mapped one.
  const std::vector<std::string> cases = {
      "",
      "2001:db8::",
      "2001:db8::/",
      "/64",
      "2001:db8::/129",
      "2001:db8::/200",
      "2001:db8::/0064",
      "2001:db8::/64 ",
      "2001:db8::/-1",
      "2001:db8::/6/4",
      "fe80::1%4/64",
      "[2001:db8::]/32",
      "2001:db8:::/32",
      "10.0.0.0/8",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_ipv6_net(text).has_value());
  }
}

TEST(Ipv4ToString, WritesDottedDecimal) {
  struct Case {
    std::uint32_t value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0.0.0.0"},
      {0xFFFFFFFF, "255.255.255.255"},
      {0xC0000207, "192.0.2.7"},
      {0x0A00000A, "10.0.0.10"},
      {0x01020304, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(Ipv4Addr{c.value}), c.text);
    // Reading the expected text back shows that it stands for the same value, so a wrong literal
    // in the table cannot pass unnoticed.
    auto back = parse_ipv4(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, c.value);
  }
}

TEST(Ipv6ToString, WritesCanonicalText) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"2001:DB8:0:0:0:0:0:10", "2001:db8::10"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:0:2:0:0:3", "1::2:0:0:3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:1:0:1:0:1:0:1", "0:1:0:1:0:1:0:1"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0:0:3:4:5:6:7:8", "::3:4:5:6:7:8"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"0:0:0:4:5:0:0:0", "::4:5:0:0:0"},
      {"0:0:3:0:0:0:7:8", "0:0:3::7:8"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"FFFF:ABCD:00EF:0A0B:C:D:E:F", "ffff:abcd:ef:a0b:c:d:e:f"},
      {"fe80::0001:0000", "fe80::1:0"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"0:0:0:0:0:ffff:ffff:ffff", "::ffff:255.255.255.255"},
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"::ff:1.2.3.4", "::ff:102:304"},
      {"1::ffff:1.2.3.4", "1::ffff:102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto a = parse_ipv6(c.input);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(to_string(*a), c.canonical);
    // The canonical text reads back to the same address and is a fixed point.
    auto back = parse_ipv6(c.canonical);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *a);
    EXPECT_EQ(to_string(*back), c.canonical);
  }
}

TEST(NetToString, WritesAddressSlashPrefix) {
  EXPECT_EQ(to_string(Ipv4Net{Ipv4Addr{0x0A010203}, 8}), "10.1.2.3/8");
  EXPECT_EQ(to_string(Ipv4Net{Ipv4Addr{0}, 0}), "0.0.0.0/0");
  EXPECT_EQ(to_string(Ipv4Net{Ipv4Addr{0xFFFFFFFF}, 32}), "255.255.255.255/32");
  EXPECT_EQ(to_string(Ipv6Net{groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), 32}), "2001:db8::/32");
  // Relies on a value-initialized Ipv6Addr being all zeros.
  EXPECT_EQ(to_string(Ipv6Net{Ipv6Addr{}, 0}), "::/0");
  EXPECT_EQ(to_string(Ipv6Net{groups({0, 0, 0, 0, 0, 0, 0, 1}), 128}), "::1/128");
  // The mapped form puts 96 bits ahead of the IPv4 address, so an IPv4 /8 corresponds to 96 + 8 =
  // 104.
  EXPECT_EQ(to_string(Ipv6Net{Ipv6Addr::from_ipv4_mapped(Ipv4Addr{0x0A000000}), 104}),
            "::ffff:10.0.0.0/104");

  // A leading-zero IPv4 network text reads as its canonical form.
  auto n = parse_ipv4_net("010.000.001.002/08");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(to_string(*n), "10.0.1.2/8");
  // Six groups are written, so the double colon stands for two more zeros. The writer then merges
  // all five zeros into one run and drops the prefix's leading zero.
  auto m = parse_ipv6_net("2001:DB8:0:0::0:1/064");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(to_string(*m), "2001:db8::1/64");
}

TEST(Ipv6Addr, U128RoundTripsInNetworkOrder) {
  const unsigned __int128 one = 1;
  // The cast comes before the shift because shifting a 64-bit value by 64 is undefined.
  const unsigned __int128 high = static_cast<unsigned __int128>(0x20010db800000000ULL) << 64;
  // The values cover both ends of the range, the lowest and highest single bits, and a low half
  // whose eight bytes all differ, so that swapped bytes would show.
  const std::vector<unsigned __int128> values = {
      0,           one,
      one << 127,  ~static_cast<unsigned __int128>(0),
      high | 0x10, (high | 0x0102030405060708ULL),
  };
  for (auto v : values) {
    // Standard streams have no output for 128-bit integers, so only the low half is traced. Zero
    // and one << 127 therefore both show as 0.
    SCOPED_TRACE(static_cast<std::uint64_t>(v));
    Ipv6Addr a = Ipv6Addr::from_u128(v);
    EXPECT_EQ(a.to_u128(), v);
    EXPECT_EQ(Ipv6Addr::from_u128(a.to_u128()), a);
  }
  // Byte 0 is the most significant.
  EXPECT_EQ(Ipv6Addr::from_u128(one).bytes[15], 1);
  EXPECT_EQ(Ipv6Addr::from_u128(one << 127).bytes[0], 0x80);
  EXPECT_EQ(to_string(Ipv6Addr::from_u128(high | 0x10)), "2001:db8::10");
  // Compares the parser with the integer form directly: the groups 102:304:506:708 are the low
  // half 0x0102030405060708.
  auto parsed = parse_ipv6("2001:db8::102:304:506:708");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->to_u128(), high | 0x0102030405060708ULL);
  // Order of the records follows the numeric order.
  EXPECT_LT(Ipv6Addr::from_u128(0xFF), Ipv6Addr::from_u128(one << 64));
}

TEST(Ipv6Addr, Ipv4MappedForms) {
  struct Case {
    std::string text;
    bool mapped;
  };
  const std::vector<Case> cases = {
      {"::ffff:1.2.3.4", true},     {"::ffff:0.0.0.0", true},    {"::ffff:255.255.255.255", true},
      {"::1.2.3.4", false},         {"::fffe:1.2.3.4", false},   {"::1:ffff:1.2.3.4", false},
      {"1::ffff:1.2.3.4", false},   {"::ffff:0:1.2.3.4", false}, {"::", false},
      {"::ff:ffff:1.2.3.4", false}, {"::ff:1.2.3.4", false},     {"::ff00:1.2.3.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_ipv6(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->is_ipv4_mapped(), c.mapped);
  }

  const Ipv4Addr v4{0xC0000207};
  Ipv6Addr m = Ipv6Addr::from_ipv4_mapped(v4);
  EXPECT_TRUE(m.is_ipv4_mapped());
  EXPECT_EQ(m.mapped_ipv4(), v4);
  EXPECT_EQ(m, *parse_ipv6("::ffff:192.0.2.7"));
  // Builds the same address by arithmetic, with the marker just above the 32 IPv4 bits, so the
  // layout is checked apart from the parser and writer.
  EXPECT_EQ(m.to_u128(), (static_cast<unsigned __int128>(0xFFFF) << 32) | 0xC0000207);
  EXPECT_EQ(to_string(m), "::ffff:192.0.2.7");
  // The two extremes show that extraction returns all 32 bits and lets nothing from the ffff
  // marker leak in.
  EXPECT_EQ(Ipv6Addr::from_ipv4_mapped(Ipv4Addr{0}).mapped_ipv4(), Ipv4Addr{0});
  EXPECT_EQ(Ipv6Addr::from_ipv4_mapped(Ipv4Addr{0xFFFFFFFF}).mapped_ipv4(), Ipv4Addr{0xFFFFFFFF});
}

}  // namespace
}  // namespace pivane::rules
