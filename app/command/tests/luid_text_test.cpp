/*
 * Pins down which texts parse_luid_text reads as a number: decimal digits after at most one plus
 * sign, up to 2^64-1, with an empty optional for the rest of the table.
 */
#include "app/command/luid_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace pivane::command {
namespace {

TEST(ParseLuidText, TakesPlainDecimalDigitsUpToTheLargest64BitNumber) {
  // In a digit-by-digit reading, 18446744073709551616 overflows as the last digit is added and
  // 184467440737095516150 as the running value is multiplied by ten. Wrapped round, the first
  // would pass as 0.
  const struct {
    std::string_view text;
    // Empty means refused, which stays distinct from the number 0 that "0" gives.
    std::optional<std::uint64_t> luid;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"1688849860263936", 1688849860263936ULL},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"+18446744073709551615", 18446744073709551615ULL},
      {"000000000000000000000018446744073709551615", 18446744073709551615ULL},
      // Not a number.
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++42", std::nullopt},
      {"-42", std::nullopt},
      {"-0", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"\t42", std::nullopt},
      {"42a", std::nullopt},
      {"4 2", std::nullopt},
      {"0x2a", std::nullopt},
      {"4.2", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {std::string_view("4\0"
                        "2",
                        3),
       std::nullopt},
      // Above 2^64-1, however it overflows.
      {"18446744073709551616", std::nullopt},
      {"18446744073709551620", std::nullopt},
      {"36893488147419103232", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"184467440737095516150", std::nullopt},
  };
  // The quotes make a leading or trailing blank visible in a failure.
  for (const auto& c : cases) EXPECT_EQ(parse_luid_text(c.text), c.luid) << '"' << c.text << '"';
}

}  // namespace
}  // namespace pivane::command
