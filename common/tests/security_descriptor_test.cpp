#include "common/security_descriptor.hpp"

#include <gtest/gtest.h>

namespace pivane::security {
namespace {

TEST(Sddl, TheDataFolderListParsesIntoItsEntries) {
  auto sd = parse_sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1201bf;;;AU)(A;OICIIO;0x1301bf;;;AU)");
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_FALSE(sd->owner);
  ASSERT_TRUE(sd->dacl);
  EXPECT_TRUE(sd->dacl->is_protected);
  const std::vector<Ace> expected = {
      {AceType::Allow, kObjectInherit | kContainerInherit, 0x1F01FF, "S-1-5-18"},
      {AceType::Allow, kObjectInherit | kContainerInherit, 0x1F01FF, "S-1-5-32-544"},
      {AceType::Allow, 0, 0x1201BF, "S-1-5-11"},
      {AceType::Allow, kObjectInherit | kContainerInherit | kInheritOnly, 0x1301BF, "S-1-5-11"},
  };
  EXPECT_EQ(sd->dacl->aces, expected);
}

TEST(Sddl, RoundTripsInTheCanonicalText) {
  const char* texts[] = {
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1201bf;;;AU)(A;OICIIO;0x1301bf;;;AU)",
      "O:SYD:(A;;CCRC;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)",
      "D:(A;;GA;;;AU)",
      "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRPWP;;;AU)",
      "O:BAG:SYD:PAI(D;OICI;GRGWGX;;;WD)",
      "D:NO_ACCESS_CONTROL",
      "",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto sd = parse_sddl(t);
    ASSERT_TRUE(sd) << sd.error().message();
    EXPECT_EQ(to_sddl(*sd), t);
  }
  // Rights and SIDs written another way come back in the canonical text.
  EXPECT_EQ(to_sddl(parse_sddl("D:(A;;0x1f01ff;;;S-1-5-18)(A;;0x34;;;S-1-5-11)").value()),
            "D:(A;;FA;;;SY)(A;;LCRPWP;;;AU)");
}

TEST(Sddl, MalformedTextIsAnError) {
  const char* texts[] = {
      "X:(A;;FA;;;SY)",      "D:(A;;FA;;;SY",        "D:(A;;FA;;SY)",          "D:(Z;;FA;;;SY)",
      "D:(A;QQ;FA;;;SY)",    "D:(A;;ZZ;;;SY)",       "D:(A;;0xZZ;;;SY)",       "D:(A;;FA;;;XX)",
      "D:(A;;FA;;;S-1-)",    "O:nobody",             "S:(AU;SA;FA;;;WD)",      "D:Q(A;;FA;;;SY)",
      "D:(OA;;RP;bf967a86-0de6-11d0-a285-00aa003049e2;;AU)", "D:(A;;FA;;;SY)D:(A;;FA;;;BA)", "D:(A;;0x123456789;;;SY)",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto sd = parse_sddl(t);
    ASSERT_FALSE(sd);
    EXPECT_NE(sd.error().message().find("is malformed"), std::string::npos) << sd.error().message();
  }
  EXPECT_EQ(sid_of("SY").value(), "S-1-5-18");
  EXPECT_FALSE(sid_of("S-1"));
}

}  // namespace
}  // namespace pivane::security
