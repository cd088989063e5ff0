#include "platform/sim/sim_classify.hpp"

#include <gtest/gtest.h>

#include "common/security_descriptor.hpp"

namespace pivane::platform::sim {
namespace {

using namespace fwp;

Bytes utf16le(std::u16string_view text) {
  Bytes out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// An application id as the platform hands it over: with its terminating NUL.
ByteBlob app_id(std::u16string_view path) {
  Bytes b = utf16le(path);
  b.insert(b.end(), {0, 0});
  return {b};
}

ByteArray16 v6(std::initializer_list<std::uint8_t> head) {
  ByteArray16 a;
  std::copy(head.begin(), head.end(), a.bytes.begin());
  return a;
}

struct Case {
  const char* what;
  FilterCondition condition;
  ConditionValue incoming;
  bool matches;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(condition_matches(c.condition, c.incoming), c.matches);
  }
}

TEST(ConditionMatches, AFolderPrefixRangeTakesTheFolderAndNothingBesideIt) {
  Bytes low = utf16le(u"\\device\\harddiskvolume3\\apps\\");
  Bytes high = low;
  high.insert(high.end(), {0xFF, 0xFF});
  const FilterCondition folder{kConditionAleAppId, MatchType::Range,
                               RangeValue{ByteBlob{low}, ByteBlob{high}}};
  check({
      {"a program in the folder", folder, app_id(u"\\device\\harddiskvolume3\\apps\\x.exe"), true},
      {"a program below it", folder, app_id(u"\\device\\harddiskvolume3\\apps\\sub\\y.exe"), true},
      {"a folder whose name goes on", folder, app_id(u"\\device\\harddiskvolume3\\apps2\\x.exe"),
       false},
      {"the parent folder", folder, app_id(u"\\device\\harddiskvolume3\\app.exe"), false},
      {"another volume", folder, app_id(u"\\device\\harddiskvolume4\\apps\\x.exe"), false},
  });
}

TEST(ConditionMatches, IntegersCompareByValue) {
  const auto protocol = [](MatchType m) {
    return FilterCondition{kConditionIpProtocol, m, std::uint8_t{6}};
  };
  const auto flags = [](MatchType m) {
    return FilterCondition{kConditionFlags, m, std::uint32_t{0x41}};
  };
  check({
      {"protocol=6", protocol(MatchType::Equal), std::uint8_t{6}, true},
      {"protocol=6 for UDP", protocol(MatchType::Equal), std::uint8_t{17}, false},
      {"protocol!=6 for UDP", protocol(MatchType::NotEqual), std::uint8_t{17}, true},
      {"protocol!=6 for TCP", protocol(MatchType::NotEqual), std::uint8_t{6}, false},
      {"greater", protocol(MatchType::Greater), std::uint8_t{7}, true},
      {"not greater", protocol(MatchType::Greater), std::uint8_t{6}, false},
      {"less", protocol(MatchType::Less), std::uint8_t{5}, true},
      {"greater or equal", protocol(MatchType::GreaterOrEqual), std::uint8_t{6}, true},
      {"less or equal", protocol(MatchType::LessOrEqual), std::uint8_t{7}, false},
      {"another integer type", protocol(MatchType::Equal), std::uint16_t{6}, false},
      {"all flags set", flags(MatchType::FlagsAllSet), std::uint32_t{0x43}, true},
      {"one flag missing", flags(MatchType::FlagsAllSet), std::uint32_t{0x40}, false},
      {"any flag set", flags(MatchType::FlagsAnySet), std::uint32_t{0x40}, true},
      {"no flag set", flags(MatchType::FlagsNoneSet), std::uint32_t{0x02}, true},
      {"a flag set after all", flags(MatchType::FlagsNoneSet), std::uint32_t{0x01}, false},
      {"a range of protocols",
       {kConditionIpProtocol, MatchType::Range, RangeValue{std::uint8_t{6}, std::uint8_t{17}}},
       std::uint8_t{17},
       true},
      {"outside the range",
       {kConditionIpProtocol, MatchType::Range, RangeValue{std::uint8_t{6}, std::uint8_t{17}}},
       std::uint8_t{18},
       false},
  });
}

TEST(ConditionMatches, AddressesFallInsideTheirMaskOrRange) {
  const FilterCondition ten{kConditionIpRemoteAddress, MatchType::Equal,
                            V4AddrAndMask{0x0A000000, 0xFF000000}};
  const FilterCondition not_ten{kConditionIpRemoteAddress, MatchType::NotEqual,
                                V4AddrAndMask{0x0A000000, 0xFF000000}};
  const FilterCondition fd12{kConditionIpRemoteAddress, MatchType::Equal,
                             V6AddrAndMask{v6({0xFD, 0x10}).bytes, 12}};
  const FilterCondition any6{kConditionIpRemoteAddress, MatchType::Equal, V6AddrAndMask{{}, 0}};
  const FilterCondition v4_range{kConditionIpRemoteAddress, MatchType::Range,
                                 RangeValue{std::uint32_t{0xC0A80000}, std::uint32_t{0xC0A8FFFF}}};
  const FilterCondition v6_range{kConditionIpRemoteAddress, MatchType::Range,
                                 RangeValue{v6({0x20, 0x01}), v6({0x20, 0x01, 0xFF})}};
  check({
      {"remote in 10.0.0.0/8", ten, std::uint32_t{0x0A010203}, true},
      {"remote outside 10.0.0.0/8", ten, std::uint32_t{0x0B000001}, false},
      {"remote not in 10.0.0.0/8", not_ten, std::uint32_t{0x0B000001}, true},
      {"an IPv6 address for an IPv4 mask", ten, v6({0x0A}), false},
      {"inside fd10::/12", fd12, v6({0xFD, 0x1F, 0x12}), true},
      {"outside fd10::/12", fd12, v6({0xFD, 0x20}), false},
      {"::/0 takes everything", any6, v6({0x20, 0x01, 0x0D, 0xB8}), true},
      {"inside 192.168.0.0-192.168.255.255", v4_range, std::uint32_t{0xC0A80101}, true},
      {"above it", v4_range, std::uint32_t{0xC0A90000}, false},
      {"inside an IPv6 range", v6_range, v6({0x20, 0x01, 0x0D, 0xB8}), true},
      {"below an IPv6 range", v6_range, v6({0x20, 0x00, 0xFF}), false},
  });
}

TEST(ConditionMatches, BlobsCompareByteByByteThenByLength) {
  const ByteBlob ab{{'a', 'b'}}, abc{{'a', 'b', 'c'}}, ac{{'a', 'c'}};
  EXPECT_EQ(compare_values(ab, abc), std::strong_ordering::less);
  EXPECT_EQ(compare_values(abc, ac), std::strong_ordering::less);
  EXPECT_EQ(compare_values(ab, ByteBlob{{'a', 'b'}}), std::strong_ordering::equal);
  EXPECT_FALSE(compare_values(ab, std::uint32_t{1}));
  check({
      {"equal", {kConditionAleAppId, MatchType::Equal, ab}, ab, true},
      {"longer is not equal", {kConditionAleAppId, MatchType::Equal, ab}, abc, false},
      {"prefix", {kConditionAleAppId, MatchType::Prefix, ab}, abc, true},
      {"not a prefix", {kConditionAleAppId, MatchType::Prefix, ab}, ac, false},
      {"not prefix", {kConditionAleAppId, MatchType::NotPrefix, ab}, ac, true},
      {"package SID",
       {kConditionAlePackageId, MatchType::Equal, SidValue{{1, 1, 0, 0, 0, 0, 0, 15, 2, 0, 0, 0}}},
       SidValue{{1, 1, 0, 0, 0, 0, 0, 15, 2, 0, 0, 0}},
       true},
      {"another package SID",
       {kConditionAlePackageId, MatchType::Equal, SidValue{{1, 1, 0, 0, 0, 0, 0, 15, 2, 0, 0, 0}}},
       SidValue{{1, 1, 0, 0, 0, 0, 0, 15, 3, 0, 0, 0}},
       false},
  });
}

TEST(ConditionMatches, TheUserIdIsAnAccessCheckOfTheToken) {
  const std::string service = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const auto descriptor = [](const std::string& sddl) {
    return SecurityDescriptorValue{
        security::to_self_relative(security::parse_sddl(sddl).value()).value()};
  };
  const auto sid = [](const std::string& text) { return security::sid_to_bytes(text).value(); };
  const FilterCondition only_service{kConditionAleUserId, MatchType::Equal,
                                     descriptor("O:SYD:(A;;CCRC;;;" + service + ")")};
  const TokenSids of_service{{sid("S-1-5-18"), sid(service)}};
  const TokenSids of_user{{sid("S-1-5-21-1-2-3-1001"), sid("S-1-5-11")}};
  EXPECT_TRUE(condition_matches(only_service, of_service));
  EXPECT_FALSE(condition_matches(only_service, of_user));
  EXPECT_TRUE(condition_matches(only_service, SidValue{sid(service)}));
  EXPECT_FALSE(condition_matches(only_service, std::uint32_t{1}));

  const FilterCondition not_service{kConditionAleUserId, MatchType::NotEqual, only_service.value};
  EXPECT_FALSE(condition_matches(not_service, of_service));
  EXPECT_TRUE(condition_matches(not_service, of_user));

  // A deny entry ahead of the allow refuses; one behind it comes too late.
  const FilterCondition denied{kConditionAleUserId, MatchType::Equal,
                               descriptor("D:(D;;CC;;;SY)(A;;CC;;;" + service + ")")};
  EXPECT_FALSE(condition_matches(denied, of_service));
  const FilterCondition late_deny{kConditionAleUserId, MatchType::Equal,
                                  descriptor("D:(A;;CC;;;" + service + ")(D;;CC;;;SY)")};
  EXPECT_TRUE(condition_matches(late_deny, of_service));
  // Rights other than the match right, and inherit-only entries, do not grant it.
  EXPECT_FALSE(condition_matches(
      {kConditionAleUserId, MatchType::Equal, descriptor("D:(A;;RC;;;SY)")}, of_service));
  EXPECT_FALSE(condition_matches(
      {kConditionAleUserId, MatchType::Equal, descriptor("D:(A;OICIIO;CC;;;SY)")}, of_service));
  EXPECT_TRUE(condition_matches(
      {kConditionAleUserId, MatchType::Equal, descriptor("D:NO_ACCESS_CONTROL")}, of_user));
  EXPECT_FALSE(
      condition_matches({kConditionAleUserId, MatchType::Equal, descriptor("D:")}, of_service));
  EXPECT_FALSE(access_granted(Bytes{1, 0, 0}, of_service, 1));
}

}  // namespace
}  // namespace pivane::platform::sim
