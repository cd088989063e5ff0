// The name order of the listings.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pivane::text {
namespace {

TEST(CutOutsideText, WholeUpToTheBoundElseCutWithItsLength) {
  struct Case {
    std::string text;
    std::size_t bound;
    std::string expected;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes in all)"},
      // Never inside a code point: "é" is two bytes.
      {"abc\u00e9", 4, "abc... (5 bytes in all)"},
      {"ab\u00e9x", 4, "ab\u00e9... (5 bytes in all)"},
      // Bytes that are not UTF-8 are cut where they fall after at most three steps back.
      {std::string(10, '\x80'), 4, "\x80... (10 bytes in all)"},
      {std::string(5000, '7'), 200, std::string(200, '7') + "... (5000 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(cut_outside_text(c.text, c.bound), c.expected);
  }
}

TEST(NameOrder, FullLowerCaseFormsByteByByteWithAPrefixFirst) {
  struct Case {
    std::string a;
    std::string b;
    bool before;
    bool after;
  };
  const std::vector<Case> cases = {
      {"apple", "Banana", true, false},
      {"Zebra", "zebra", false, false},
      {"Note", "notepad", true, false},
      {"", "a", true, false},
      // 'e' is one byte below every byte of "é".
      {"Eve", "Émile", true, false},
      {"ÉMILE", "émile", false, false},
      // The full mapping: a final capital sigma becomes the final small one.
      {"ΣΑΣ", "σας", false, false},
      // "İ" is "i" with a combining dot, which sorts after every ASCII letter.
      {"istanbul", "İstanbul", true, false},
      {"Straße", "STRASSE", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(compare_names_ci(c.a, c.b), c.before);
    EXPECT_EQ(compare_names_ci(c.b, c.a), c.after);
  }
}

}  // namespace
}  // namespace pivane::text
