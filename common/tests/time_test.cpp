/*
 * Checks the conversions between Windows file times, which count 100 ns steps from 1601-01-01 UTC,
 * civil dates and system_clock time points, along with the two text formats. A shared table of
 * known dates runs through the civil conversions in both directions, and further tests cover leap
 * days, local offsets, rounding and the ends of the range. The expected values are written out as
 * numbers, so an error made in both directions still shows.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pivane {
namespace {

using namespace std::chrono;

// Builds a civil time with offset zero; tests that need a local clock set the offset afterwards.
// The designated initialisers have to stay in the order in which CivilTime declares its members.
CivilTime utc(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
              unsigned ms = 0) {
  return CivilTime{.year = y,
                   .month = mo,
                   .day = d,
                   .hour = h,
                   .minute = mi,
                   .second = s,
                   .millisecond = ms,
                   .utc_offset_minutes = 0};
}

// Compares field by field so that a failure names the field. The offset is checked against zero
// and not against want, because the results compared here are in UTC.
void expect_same(const CivilTime& got, const CivilTime& want) {
  EXPECT_EQ(got.year, want.year);
  EXPECT_EQ(got.month, want.month);
  EXPECT_EQ(got.day, want.day);
  EXPECT_EQ(got.hour, want.hour);
  EXPECT_EQ(got.minute, want.minute);
  EXPECT_EQ(got.second, want.second);
  EXPECT_EQ(got.millisecond, want.millisecond);
  EXPECT_EQ(got.utc_offset_minutes, 0);
}

struct KnownDate {
  const char* label;
  CivilTime civil;
  FileTime file_time;
};

// Built on the first call and kept, so the returned reference stays valid for the loops. The end
// of 1601 is 365 days of 864'000'000'000 steps less one millisecond, 10'000 steps. Counting 1900
// as a leap year would put its March 1 one whole day too late.
const std::vector<KnownDate>& known_dates() {
  static const std::vector<KnownDate> dates = {
      {"file time epoch", utc(1601, 1, 1), 0},
      {"end of 1601", utc(1601, 12, 31, 23, 59, 59, 999), 315'359'999'990'000},
      {"1900 is not a leap year", utc(1900, 3, 1), 94'405'824'000'000'000},
      {"unix epoch", utc(1970, 1, 1), 116'444'736'000'000'000},
      {"2000", utc(2000, 1, 1), 125'911'584'000'000'000},
      {"leap day", utc(2024, 2, 29, 12, 34, 56, 789), 133'536'836'967'890'000},
      {"after leap day", utc(2024, 3, 1), 133'537'248'000'000'000},
      {"sample", utc(2026, 12, 15, 19, 14, 8, 123), 134'418'356'481'230'000},
  };
  return dates;
}

TEST(Time, UnixEpochConstant) {
  EXPECT_EQ(kUnixEpochAs100ns, 116'444'736'000'000'000ULL);
  EXPECT_EQ(to_file_time(system_clock::time_point{}), kUnixEpochAs100ns);
}

TEST(Time, CivilAndFileTimeAtKnownDates) {
  for (const auto& d : known_dates()) {
    SCOPED_TRACE(d.label);
    EXPECT_EQ(from_civil(d.civil), d.file_time);
    expect_same(to_utc_civil(d.file_time), d.civil);
  }
}

TEST(Time, TimePointConversionsAtKnownDates) {
  struct Case {
    sys_days day;
    FileTime file_time;
  };
  const std::vector<Case> cases = {
      {sys_days(1970y / January / 1), 116'444'736'000'000'000},
      {sys_days(2000y / January / 1), 125'911'584'000'000'000},
      {sys_days(2024y / March / 1), 133'537'248'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_time);
    EXPECT_EQ(to_file_time(c.day), c.file_time);
    EXPECT_EQ(from_file_time(c.file_time), c.day);
  }
}

TEST(Time, MillisecondRoundTrip) {
  const auto t = sys_days(2024y / February / 29) + 12h + 34min + 56s + 789ms;
  // The 789 ms add 7'890'000 steps, the last digits that civil time can still hold.
  const FileTime ft = to_file_time(t);
  EXPECT_EQ(ft, 133'536'836'967'890'000ULL);
  EXPECT_EQ(from_file_time(ft), t);
  expect_same(to_utc_civil(ft), utc(2024, 2, 29, 12, 34, 56, 789));
  EXPECT_EQ(from_civil(to_utc_civil(ft)), ft);
}

TEST(Time, BeforeUnixEpochRoundTrips) {
  // Half a second before the epoch is 5'000'000 steps below it. The time point is negative here,
  // so rounding toward zero would land on the wrong day.
  const auto t = sys_days(1969y / December / 31) + 23h + 59min + 59s + 500ms;
  const FileTime ft = to_file_time(t);
  EXPECT_EQ(ft, kUnixEpochAs100ns - 5'000'000);
  EXPECT_EQ(from_file_time(ft), t);
  expect_same(to_utc_civil(ft), utc(1969, 12, 31, 23, 59, 59, 500));
}

TEST(Time, CivilDropsSubMillisecondIntervals) {
  // 9'999 steps are one short of a millisecond and must be cut off, not rounded up; the next step
  // completes it and gives 790.
  const FileTime ft = 133'536'836'967'890'000ULL + 9'999;  // 0.9999 ms later
  EXPECT_EQ(to_utc_civil(ft).millisecond, 789u);
  EXPECT_EQ(to_utc_civil(ft + 1).millisecond, 790u);
}

TEST(Time, LeapDayIsFollowedByMarchFirst) {
  // 24 * 3'600 seconds of 10'000'000 steps.
  const FileTime one_day = 864'000'000'000ULL;
  const FileTime feb28 = from_civil(utc(2024, 2, 28));
  expect_same(to_utc_civil(feb28 + one_day), utc(2024, 2, 29));
  expect_same(to_utc_civil(feb28 + 2 * one_day), utc(2024, 3, 1));
  // 2023 has no leap day.
  expect_same(to_utc_civil(from_civil(utc(2023, 2, 28)) + one_day), utc(2023, 3, 1));
}

TEST(Time, OffsetIsSubtractedToReachUtc) {
  struct Case {
    int offset_minutes;
    unsigned hour;
    unsigned minute;
    unsigned day;
  };
  // Each is 2026-12-15 19:14:08.123 UTC as a local clock with that offset shows it.
  const std::vector<Case> cases = {
      {60, 20, 14, 15},
      {-300, 14, 14, 15},
      {330, 0, 44, 16},  // past local midnight
      {-1200, 23, 14, 14},
  };
  // With offset 330, 00:44 on the 16th less 5 h 30 min is 19:14 on the 15th. With -1200, 23:14 on
  // the 14th plus 20 h gives the same moment, so the shift has to carry the date both ways.
  const FileTime want = 134'418'356'481'230'000ULL;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset_minutes);
    CivilTime local = utc(2026, 12, c.day, c.hour, c.minute, 8, 123);
    local.utc_offset_minutes = c.offset_minutes;
    EXPECT_EQ(from_civil(local), want);
  }
}

TEST(Time, Formatting) {
  struct Case {
    CivilTime civil;
    int offset;
    std::string plain;
    std::string rfc3339;
  };
  // The offset is appended, not applied: the clock fields print as they stand. -90 must give
  // -01:30, with one sign in front and both parts taken from the absolute value, and 765 is 12 *
  // 60 + 45. Zero is written as Z, and short fields are padded, as in year 0999.
  const std::vector<Case> cases = {
      {utc(2026, 12, 15, 19, 14, 8, 123), 0, "2026-12-15 19:14:08.123", "2026-12-15T19:14:08.123Z"},
      {utc(2024, 2, 9, 1, 2, 3, 4), 60, "2024-02-09 01:02:03.004", "2024-02-09T01:02:03.004+01:00"},
      {utc(2024, 2, 9, 1, 2, 3, 40), -330, "2024-02-09 01:02:03.040",
       "2024-02-09T01:02:03.040-05:30"},
      {utc(1601, 1, 1), -90, "1601-01-01 00:00:00.000", "1601-01-01T00:00:00.000-01:30"},
      {utc(999, 1, 1), 765, "0999-01-01 00:00:00.000", "0999-01-01T00:00:00.000+12:45"},
  };
  // Taken by value, since the table is const and the offset is set on the copy.
  for (auto c : cases) {
    SCOPED_TRACE(c.rfc3339);
    c.civil.utc_offset_minutes = c.offset;
    EXPECT_EQ(format_date_time_ms(c.civil), c.plain);
    EXPECT_EQ(format_rfc3339_ms(c.civil), c.rfc3339);
  }
}

}  // namespace
}  // namespace pivane

namespace pivane {
namespace {

TEST(FileTimeClamp, TimesOutsideTheSystemClockSpanClampInsteadOfOverflowing) {
  using namespace std::chrono;
  const auto earliest = from_file_time(0);
  const auto latest = from_file_time(UINT64_MAX);
  // A clock counting nanoseconds in 64 bits spans roughly 1677 to 2262, so 1601 does not fit. The
  // bounds of 1700 and 2200 lie inside that span and hold for a clock with a wider one too. A
  // wrapped result would land on the wrong side of them.
  EXPECT_LT(earliest, sys_days(year{1700} / 1 / 1));
  EXPECT_GT(latest, sys_days(year{2200} / 1 / 1));
  EXPECT_LT(earliest, latest);
}

}  // namespace
}  // namespace pivane
