/*
 * Pins how access lists are read and written in two forms, the SDDL text and the self-relative
 * bytes Windows uses. The Sddl tests go from text to a parsed descriptor and back, the
 * SelfRelative tests carry a descriptor on to bytes and back, and the Sid tests cover the account
 * identifiers that both forms contain. Text is the usual way in, so a break in parse_sddl also
 * shows up in the byte tests. Refusals are checked by message for text and by Windows error code
 * for bytes and SIDs, which makes both part of the contract.
 */
#include "common/security_descriptor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pivane::security {
namespace {

TEST(Sddl, TheDataFolderListParsesIntoItsEntries) {
  auto sd =
      parse_sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1201bf;;;AU)(A;OICIIO;0x1301bf;;;AU)");
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_FALSE(sd->owner);
  ASSERT_TRUE(sd->dacl);
  EXPECT_TRUE(sd->dacl->is_protected);
  // FA comes out as the mask 0x1F01FF and the aliases as whole SIDs, so entries written with names
  // or numbers compare alike. Order counts in the comparison, because Windows evaluates a list
  // from its first entry on. The two AU entries stay apart: 0x1301BF is 0x1201BF plus the delete
  // right 0x10000, and inherit-only keeps that entry from applying to the folder itself.
  const std::vector<Ace> expected = {
      {AceType::Allow, kObjectInherit | kContainerInherit, 0x1F01FF, "S-1-5-18"},
      {AceType::Allow, kObjectInherit | kContainerInherit, 0x1F01FF, "S-1-5-32-544"},
      {AceType::Allow, 0, 0x1201BF, "S-1-5-11"},
      {AceType::Allow, kObjectInherit | kContainerInherit | kInheritOnly, 0x1301BF, "S-1-5-11"},
  };
  EXPECT_EQ(sd->dacl->aces, expected);
}

// The last check starts from other spellings: 0x34 is 0x4 + 0x10 + 0x20, the bits of LC, RP and
// WP, so it is written back as LCRPWP.
TEST(Sddl, RoundTripsInTheCanonicalText) {
  // These texts are already in the form to_sddl writes and must come back unchanged. A null access
  // list and no access list are different states, so D:NO_ACCESS_CONTROL and the empty text must
  // not collapse into one another. GA stays the generic right and is not widened into specific
  // ones.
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
  // An entry needs six fields, and (A;;FA;;SY) has five. 0x123456789 needs 33 bits where a mask
  // has 32. The S: part and the OA entry are valid SDDL, but they are refused rather than dropped,
  // since a descriptor without them would say something else.
  const char* texts[] = {
      "X:(A;;FA;;;SY)",
      "D:(A;;FA;;;SY",
      "D:(A;;FA;;SY)",
      "D:(Z;;FA;;;SY)",
      "D:(A;QQ;FA;;;SY)",
      "D:(A;;ZZ;;;SY)",
      "D:(A;;0xZZ;;;SY)",
      "D:(A;;FA;;;XX)",
      "D:(A;;FA;;;S-1-)",
      "O:nobody",
      "S:(AU;SA;FA;;;WD)",
      "D:Q(A;;FA;;;SY)",
      "D:(OA;;RP;bf967a86-0de6-11d0-a285-00aa003049e2;;AU)",
      "D:(A;;FA;;;SY)D:(A;;FA;;;BA)",
      "D:(A;;0x123456789;;;SY)",
      // A null access list has nothing its entries could be kept in.
      "D:NO_ACCESS_CONTROL(A;;FA;;;SY)",
      "D:NO_ACCESS_CONTROLP(D;;FA;;;WD)",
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

TEST(SelfRelative, AServiceDescriptorHasTheWindowsLayout) {
  const auto sd =
      parse_sddl("O:SYD:(A;;CCRC;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)")
          .value();
  // The offsets follow from the sizes: the header takes 20 bytes and the list 8 + 40 = 48, so the
  // owner starts at 68. The entry is 4 bytes of type, flags and size, 4 of mask, and a SID of 8 +
  // 6 * 4 = 32. Numbers are little-endian except the six-byte authority inside a SID, which is
  // big-endian.
  const std::vector<std::uint8_t> expected = {
      0x01, 0x00, 0x04, 0x80,  // revision 1, control: self-relative, access list present
      0x44, 0x00, 0x00, 0x00,  // owner at 68
      0x00, 0x00, 0x00, 0x00,  // no group
      0x00, 0x00, 0x00, 0x00,  // no system access list
      0x14, 0x00, 0x00, 0x00,  // access list at 20
      0x02, 0x00, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00,  // revision 2, 48 bytes, one entry
      0x00, 0x00, 0x28, 0x00,                          // allowed, no flags, 40 bytes
      0x01, 0x00, 0x02, 0x00,                          // CC | RC
      0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,  // S-1-5 with six sub-authorities
      0x50, 0x00, 0x00, 0x00, 0xB5, 0x89, 0xFB, 0x38, 0x19, 0x84, 0xC2, 0xCB,
      0x5C, 0x6C, 0x23, 0x6D, 0x57, 0x00, 0x77, 0x6E, 0xC0, 0x02, 0x64, 0x87,
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,  // S-1-5-18
  };
  auto bytes = to_self_relative(sd);
  ASSERT_TRUE(bytes) << bytes.error().chain();
  EXPECT_EQ(*bytes, expected);
  // Reads the hand-written bytes, not the writer's output, so that matching mistakes in both
  // directions cannot cancel out.
  auto back = from_self_relative(expected);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, sd);
}

TEST(SelfRelative, RoundTripsEveryPart) {
  // O:SYG:BA has no access list, D:NO_ACCESS_CONTROL a null one, and D:ARAI one with flags and no
  // entries. The bytes have to keep these three apart.
  const char* texts[] = {
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1201bf;;;AU)(A;OICIIO;0x1301bf;;;AU)",
      "O:BAG:SYD:PAI(D;OICI;GRGWGX;;;WD)(A;;FA;;;AC)",
      "O:SYG:BA",
      "D:NO_ACCESS_CONTROL",
      "D:ARAI",
      "",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const auto sd = parse_sddl(t).value();
    auto bytes = to_self_relative(sd);
    ASSERT_TRUE(bytes) << bytes.error().chain();
    auto back = from_self_relative(*bytes);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, sd);
    EXPECT_EQ(to_sddl(*back), t);
  }
}

TEST(SelfRelative, MalformedBytesAreAnError) {
  // This descriptor is 60 bytes: the header up to 20, the list from 20 with its entry at 28, and
  // the owner SID from 48. The positions changed below depend on that layout, so another text here
  // means working them out again.
  const auto good = to_self_relative(parse_sddl("O:SYD:(A;;CCRC;;;SY)").value()).value();
  // Changes a copy, so the cases do not build on one another.
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto b = good;
    b[at] = value;
    return b;
  };
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"short header", std::vector<std::uint8_t>(good.begin(), good.begin() + 12)},
      {"revision 2", with(0, 2)},
      {"absolute form", with(3, 0x00)},
      {"owner out of bounds", with(4, 0xF0)},
      {"access list out of bounds", with(16, 0xF0)},
      {"access list revision 7", with(20, 7)},
      {"access list longer than the descriptor", with(22, 0xF0)},
      {"object entry type", with(28, 5)},
      {"entry size not a multiple of four", with(30, 0x15)},
      // Audit and critical flags, which SDDL here cannot write back.
      {"entry flag successful access", with(29, 0x40)},
      {"entry flag failed access", with(29, 0x80)},
      {"entry flag critical", with(29, 0x22)},
      {"system access list",
       [&] {
         // 0x14 is access list present (0x04) plus system access list present (0x10), and the
         // offset 0x14 points both at the same well-formed list. Nothing is out of bounds, so the
         // refusal has to come from the system list being there.
         auto b = with(2, 0x14);
         b[12] = 0x14;
         return b;
       }()},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto sd = from_self_relative(bytes);
    ASSERT_FALSE(sd);
    // 1338 is ERROR_INVALID_SECURITY_DESCR, the same code whichever part of the bytes is wrong.
    EXPECT_EQ(sd.error().os_code(), 1338u) << sd.error().chain();
  }
}

TEST(SidBytes, TextAndBytesRoundTrip) {
  // The bytes are a revision, a count of sub-authorities, six big-endian bytes of authority, then
  // four little-endian bytes per sub-authority. S-1-5 shows that a count of zero is allowed. The
  // authority 0x000100000000 is 2^32, which sets the second of its six bytes.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> table = {
      {"S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"S-1-5", {1, 0, 0, 0, 0, 0, 0, 5}},
      {"S-1-15-2-4294967295", {1, 2, 0, 0, 0, 0, 0, 15, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"S-1-0x000100000000-7", {1, 1, 0, 1, 0, 0, 0, 0, 7, 0, 0, 0}},
  };
  for (const auto& [text, bytes] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sid_to_bytes(text).value(), bytes);
    EXPECT_EQ(sid_from_bytes(bytes).value(), text);
  }
  // 4294967296 is 2^32, one past the largest sub-authority, and 281474976710656 is 2^48, one past
  // the largest authority. 18446744073709551617 is 2^64 + 1, which would pass as 1 if it wrapped
  // in 64 bits. Hex is accepted for the authority but not for a sub-authority.
  for (const char* bad : {"S-1-", "S-1-5-4294967296", "S-1-5-18446744073709551617",
                          "S-1-281474976710656", "S-1-0x1000000000000", "S-1-0x", "S-1-0x-5",
                          "S-1-5-0x12", "X-1-5", "S-1-5-x", "S-1-5-18-"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(sid_to_bytes(bad).error().os_code(), 1337u);
  }
  // In order: no bytes, revision 2, a count of 1 with no sub-authority behind it, and a count of
  // 16 where the format stops at 15.
  for (const std::vector<std::uint8_t>& bad : std::vector<std::vector<std::uint8_t>>{
           {}, {2, 0, 0, 0, 0, 0, 0, 5}, {1, 1, 0, 0, 0, 0, 0, 5}, {1, 16, 0, 0, 0, 0, 0, 5}}) {
    EXPECT_FALSE(sid_from_bytes(bad));
  }
}

TEST(SidText, IsKeptInTheFormWindowsWrites) {
  // Spellings of one SID must end as one text, because descriptors hold SIDs as strings and
  // compare them so. An authority below 2^32 is written in decimal, a larger one as 0x and twelve
  // hex digits.
  const std::pair<const char*, const char*> table[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-0x5-18", "S-1-5-18"},
      {"S-1-5-018", "S-1-5-18"},
      {"S-1-0x000100000000-7", "S-1-0x000100000000-7"},
      {"S-1-0xffffffffffff", "S-1-0xFFFFFFFFFFFF"},
      {"S-1-4294967296", "S-1-0x000100000000"},
      {"S-1-5-4294967295", "S-1-5-4294967295"},
  };
  for (const auto& [text, canonical] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(sid_of(text).value(), canonical);
  }
  // A sub-authority beyond 32 bits is refused, not cut down to its low bits.
  for (const char* bad : {"S-1-5-4294967296", "S-1-5-21-9999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(sid_of(bad).error().os_code(), 1337u);
    EXPECT_FALSE(parse_sddl(fmt::format("O:{}", bad)));
    EXPECT_FALSE(parse_sddl(fmt::format("D:(A;;FA;;;{})", bad)));
  }
}

TEST(SelfRelative, ALargeAuthorityReadsBackThroughItsText) {
  // O: S-1-0x000100000000-7, no access list.
  const std::vector<std::uint8_t> bytes = {
      0x01, 0x00, 0x00, 0x80, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
  };
  auto sd = from_self_relative(bytes);
  ASSERT_TRUE(sd) << sd.error().chain();
  EXPECT_EQ(sd->owner, "S-1-0x000100000000-7");
  const std::string text = to_sddl(*sd);
  auto again = parse_sddl(text);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(*again, *sd);
  EXPECT_EQ(to_self_relative(*again).value(), bytes);
}

}  // namespace
}  // namespace pivane::security
