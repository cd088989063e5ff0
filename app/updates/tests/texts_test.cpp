/*
 * Checks the conversions between raw update values and text: byte counts, Content-Length headers,
 * release timestamps and installed versions. Three tests walk a table of inputs with expected
 * results, and in two of them nullopt marks input that is refused; the last compares whole
 * summaries. The tests share no state, so a new case is just another row.
 */
#include "app/updates/texts.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pivane::updates {
namespace {

// Tenths are bytes * 10 / 1048576 rounded down: 104857 gives 1048570 / 1048576, so 0, and 104858
// gives 1048580 / 1048576, so 1.
TEST(Texts, MegabytesCutTheTenth) {
  const std::vector<std::pair<std::uint64_t, std::string_view>> cases{
      {0, "0.0 MB"},
      {104857, "0.0 MB"},
      {104858, "0.1 MB"},
      {1048575, "0.9 MB"},
      {1048576, "1.0 MB"},
      // 5.1 MB starts at 51 tenths of 1048576 bytes: 5,347,737.6 bytes.
      {5347737, "5.0 MB"},
      {5347738, "5.1 MB"},
      {10485759, "9.9 MB"},
      {10485760, "10.0 MB"},
      {1844674407370955161, "1759218604441.5 MB"},
      // Beyond a tenth of the range the tenths saturate.
      {1844674407370955162, "1759218604441.5 MB"},
      {std::numeric_limits<std::uint64_t>::max(), "1759218604441.5 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_megabytes(bytes), text) << bytes;
}

// One leading plus and leading zeros are accepted, spaces are not trimmed, and 2^64 is refused
// instead of wrapping round to 0.
TEST(Texts, ContentLengthIsAPlainUnsignedNumber) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases{
      {"0", 0},
      {"5347737", 5347737},
      {"+12", 12},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_content_length(text), value) << text;
}

// 23:30 at -05:00 is already 6 March in UTC, yet the text says 5 March, because the date is taken
// as written. Second 60 passes at 23:59 UTC but not at 12:00, and 29 February passes in 2024 but
// not in 2023.
TEST(Texts, PublishedDatesAreShownInTheirOwnOffset) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases{
      {"2026-09-16T10:00:00Z", "16 September 2026"},
      {"2025-03-05T23:30:00-05:00", "5 March 2025"},
      {"2025-03-05T23:30:00.123456+14:00", "5 March 2025"},
      {"2024-02-29t00:00:00z", "29 February 2024"},
      {"2016-12-31T23:59:60Z", "31 December 2016"},
      {"0001-01-01T00:00:00Z", "1 January 1"},
      {"2025-03-05", std::nullopt},
      {"2025-03-05 23:30:00Z", std::nullopt},
      {"2025-03-05T23:30Z", std::nullopt},
      {"2025-03-05T23:30:00", std::nullopt},
      {"2025-03-05T23:30:00.Z", std::nullopt},
      {"2025-03-05T23:30:00+0500", std::nullopt},
      {"2025-03-05T23:30:00+24:00", std::nullopt},
      {"2025-03-05T23:30:00Z ", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-00-01T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-04-30T24:00:00Z", std::nullopt},
      {"2025-04-30T12:60:00Z", std::nullopt},
      {"2025-04-30T12:00:60Z", std::nullopt},
      {"25-04-30T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, date] : cases) {
    EXPECT_EQ(published_date_text(text), date) << text;
  }
}

// Leaving a version out of the initializer gives the same empty optional as nullopt, hence the
// same word in the summary.
TEST(Texts, InstalledSummaryNamesMissingVersionsUnknown) {
  EXPECT_EQ(installed_summary({.app = "1.3.0", .service = "1.2.0", .driver = std::nullopt}),
            "1.3.0 (service 1.2.0, driver unknown)");
  EXPECT_EQ(installed_summary({.app = "1.3.0"}), "1.3.0 (service unknown, driver unknown)");
  EXPECT_EQ(installed_summary({.app = "1.3.0", .service = "1.2.0", .driver = "1.1.5"}),
            "1.3.0 (service 1.2.0, driver 1.1.5)");
}

}  // namespace
}  // namespace pivane::updates
