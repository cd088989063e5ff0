// Times on disk and on the pipes: 100-ns intervals since 1601-01-01 UTC (Windows file time).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pivane {

using FileTime = std::uint64_t;

// 100-ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kUnixEpochAs100ns = 116'444'736'000'000'000ULL;

FileTime to_file_time(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point from_file_time(FileTime t);

// A calendar time with its offset from UTC, as the local clock shows it.
struct CivilTime {
  int year = 1601;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned millisecond = 0;
  int utc_offset_minutes = 0;
};

// The UTC calendar time of a file time.
CivilTime to_utc_civil(FileTime t);
// The file time of a calendar time; its offset is subtracted to reach UTC.
FileTime from_civil(const CivilTime& c);

// "2026-12-15 19:14:08.123"
std::string format_date_time_ms(const CivilTime& c);
// "2026-12-15T19:14:08.123Z" for UTC, "+01:00" style offsets otherwise.
std::string format_rfc3339_ms(const CivilTime& c);

}  // namespace pivane
