/*
 * Converts between the system clock, file times and calendar times, and formats calendar times as
 * text. Arithmetic runs in signed 64-bit counts of 100 ns, so moments before 1970 or 1601 can be
 * seen as negative before a result is made unsigned. Out-of-range values are clamped rather than
 * reported, so callers get no error.
 */
#include "common/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ratio>
#include <cstdint>
#include <cstdlib>

namespace pivane {
namespace {
using hundred_ns = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
}

FileTime to_file_time(std::chrono::system_clock::time_point t) {
  // Anything finer than 100 ns is cut off: 150 ns counts as one interval.
  auto since_unix = std::chrono::duration_cast<hundred_ns>(t.time_since_epoch()).count();
  auto value = static_cast<std::int64_t>(kUnixEpochAs100ns) + since_unix;
  // Moments before 1601 become 0, since a file time has no sign.
  return value < 0 ? 0 : static_cast<FileTime>(value);
}

std::chrono::system_clock::time_point from_file_time(FileTime t) {
  using clock_duration = std::chrono::system_clock::duration;
  // The system clock counts nanoseconds in 64 bits (years 1678 to 2262); file times outside
  // that span clamp to its ends instead of overflowing.
  // A clock counting in units coarser than 100 ns (libc++ counts microseconds) spans more
  // than 64 bits of file time.
  constexpr std::int64_t highest = [] {
    // One interval is held back so that converting the limit to the clock's own unit stays within
    // 64 bits.
    if constexpr (std::ratio_less_equal_v<clock_duration::period, hundred_ns::period>)
      return std::chrono::duration_cast<hundred_ns>(clock_duration::max()).count() - 1;
    else
      return INT64_MAX - 1;
  }();
  constexpr std::int64_t lowest = -highest;
  // Values above INT64_MAX would turn negative in the cast, so they are capped first.
  const auto as_signed = static_cast<std::int64_t>(std::min<FileTime>(t, INT64_MAX));
  // With a nanosecond clock, t = 0 gives -116444736000000000, which is below lowest
  // (-92233720368547757), so the year 1601 comes back as about the clock's earliest time.
  auto since_unix = std::clamp<std::int64_t>(
      as_signed - static_cast<std::int64_t>(kUnixEpochAs100ns), lowest, highest);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<clock_duration>(hundred_ns(since_unix)));
}

CivilTime to_utc_civil(FileTime t) {
  using namespace std::chrono;
  // Whole days since 1601 keep this exact for every file time, including those before 1970.
  const std::uint64_t per_day = 864'000'000'000ULL;
  // The Unix epoch makes a good check: 116444736000000000 / 864000000000 is 134774 days with no
  // rest, which is 1970-01-01.
  const auto days_since_1601 = static_cast<std::int64_t>(t / per_day);
  std::uint64_t rest = t % per_day;
  const sys_days epoch1601 = sys_days(year{1601} / January / 1);
  const year_month_day ymd{epoch1601 + days(days_since_1601)};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  // Each division takes one unit, and the remainder passes to the next smaller one.
  c.hour = static_cast<unsigned>(rest / 36'000'000'000ULL);
  rest %= 36'000'000'000ULL;
  c.minute = static_cast<unsigned>(rest / 600'000'000ULL);
  rest %= 600'000'000ULL;
  c.second = static_cast<unsigned>(rest / 10'000'000ULL);
  rest %= 10'000'000ULL;
  // The part below a millisecond is dropped, so a trip through CivilTime can lose up to 9999
  // intervals.
  c.millisecond = static_cast<unsigned>(rest / 10'000ULL);
  return c;
}

FileTime from_civil(const CivilTime& c) {
  using namespace std::chrono;
  const sys_days epoch1601 = sys_days(year{1601} / January / 1);
  // A day past the end of its month rolls over: 30 February 2026 counts as 2 March. The type day
  // is qualified because the variable being declared hides it.
  const sys_days day = sys_days(year{c.year} / month{c.month} / std::chrono::day{c.day});
  const std::int64_t days_since = (day - epoch1601).count();
  // Local time is UTC plus the offset, so the offset is subtracted: 01:00 at +60 minutes is 00:00
  // UTC.
  std::int64_t seconds = days_since * 86400 + c.hour * 3600 + c.minute * 60 + c.second -
                         static_cast<std::int64_t>(c.utc_offset_minutes) * 60;
  std::int64_t value = seconds * 10'000'000 + static_cast<std::int64_t>(c.millisecond) * 10'000;
  return value < 0 ? 0 : static_cast<FileTime>(value);
}

// The offset is not printed, so the text is in whatever zone c holds.
std::string format_date_time_ms(const CivilTime& c) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.millisecond);
}

std::string format_rfc3339_ms(const CivilTime& c) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second, c.millisecond);
  if (c.utc_offset_minutes == 0) return out + "Z";
  // The sign is written separately because dividing a negative offset would put a minus in both
  // parts; -90 becomes -01:30.
  int off = std::abs(c.utc_offset_minutes);
  return out +
         fmt::format("{}{:02}:{:02}", c.utc_offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
}

}  // namespace pivane
