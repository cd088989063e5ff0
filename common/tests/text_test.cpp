// The name order of the listings.
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace pivane::text {
namespace {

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
