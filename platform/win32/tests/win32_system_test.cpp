/*
 * Checks the wrappers for environment, clocks and OS version against the live system, mostly by
 * asking Windows or the C++ library the same question directly and comparing. Environment tests
 * set variables through a scoped helper, so nothing leaks into later tests. Clock tests bracket or
 * round-trip values and allow for timer granularity. File times are counted in 100-ns units
 * throughout.
 */
#include "platform/win32/win32_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_os_version.hpp"

namespace pivane::platform::w32 {
namespace {

// A variable of this process only, removed again when the test ends.
class ScopedVariable {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the object; the string literals used
  // here do.
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    EXPECT_TRUE(SetEnvironmentVariableW(name, value.c_str()));
  }
  // A null value removes the variable, whereas an empty string would leave it set.
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

TEST(Win32Environment, NamesAreFoundWhateverTheirCase) {
  ScopedVariable var(L"Pivane_Test_Value", wide("Zoë 日本 🎈"));
  Win32Environment env;
  for (const char* name : {"Pivane_Test_Value", "PIVANE_TEST_VALUE", "pivane_test_value"})
    EXPECT_EQ(env.get(name), "Zoë 日本 🎈") << name;
  EXPECT_EQ(env.get("PIVANE_TEST_UNSET"), std::nullopt);
}

TEST(Win32Environment, EmptyAndLongValuesReadBackWhole) {
  // Past the first buffer's size, within the 32,767 characters a value may have.
  const std::string long_value(20'000, 'x');
  ScopedVariable empty(L"PIVANE_TEST_EMPTY", L"");
  ScopedVariable long_one(L"PIVANE_TEST_LONG", wide(long_value));
  Win32Environment env;
  // Set but empty must read as "", distinct from nullopt for unset, although
  // GetEnvironmentVariableW returns 0 in both cases.
  EXPECT_EQ(env.get("PIVANE_TEST_EMPTY"), "");
  const auto read = env.get("PIVANE_TEST_LONG");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), long_value.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 20,000 characters.
  EXPECT_TRUE(*read == long_value);
}

TEST(Win32Environment, AllListsEachVariableAsSpelt) {
  // The value holds an equals sign, so the entry "Pivane_Test_All=a=b" has to be split at the
  // first one after the name.
  ScopedVariable var(L"Pivane_Test_All", L"a=b");
  Win32Environment env;
  const auto all = env.all();
  EXPECT_NE(std::ranges::find(all, std::pair<std::string, std::string>("Pivane_Test_All", "a=b")),
            all.end());
  // Windows keeps entries such as "=C:=C:\dir" in the block; cutting those at their first equals
  // sign would give an empty name.
  for (const auto& [name, value] : all) EXPECT_FALSE(name.empty()) << value;
}

TEST(Win32Clock, NowIsTheSystemTime) {
  Win32Clock clock;
  const FileTime before = to_file_time(std::chrono::system_clock::now());
  const FileTime now = clock.now();
  const FileTime after = to_file_time(std::chrono::system_clock::now());
  // The C++ clock may be coarser than the precise system time, by up to a tick.
  EXPECT_GE(now + 200'000, before);
  // 200,000 units are 20 ms.
  EXPECT_LE(now, after + 200'000);
}

TEST(Win32Clock, LocalTimeLessItsOffsetIsTheSameInstant) {
  Win32Clock clock;
  const FileTime instants[] = {
      from_civil({.year = 2026, .month = 1, .day = 15, .hour = 12, .millisecond = 250}),
      from_civil({.year = 2026, .month = 7, .day = 15, .hour = 23, .minute = 59, .second = 59}),
      from_civil({.year = 1999, .month = 12, .day = 31, .hour = 23, .minute = 30}),
      clock.now(),
  };
  for (FileTime t : instants) {
    const CivilTime local = clock.to_local(t);
    // Civil time stops at milliseconds, 10,000 units, so the remainder is dropped before
    // comparing: a time ending in 2,503,456 is expected back ending in 2,500,000, with millisecond
    // 250.
    EXPECT_EQ(from_civil(local), t - t % 10'000) << format_rfc3339_ms(local);
    EXPECT_EQ(local.millisecond, (t % 10'000'000) / 10'000);
    EXPECT_EQ(local.utc_offset_minutes % 15, 0) << local.utc_offset_minutes;
    EXPECT_LE(std::abs(local.utc_offset_minutes), 14 * 60);
  }
}

TEST(Win32Clock, TheOffsetIsTheZonesBiasForThatDate) {
  TIME_ZONE_INFORMATION zone{};
  ASSERT_NE(GetTimeZoneInformation(&zone), TIME_ZONE_ID_INVALID);
  Win32Clock clock;
  // Windows keeps the bias as minutes west of UTC; one of the standard or daylight offsets
  // applies on any day.
  const int standard = -static_cast<int>(zone.Bias + zone.StandardBias);
  const int daylight = -static_cast<int>(zone.Bias + zone.DaylightBias);
  for (unsigned month = 1; month <= 12; ++month) {
    const CivilTime local = clock.to_local(from_civil({.year = 2026, .month = month, .day = 10}));
    EXPECT_TRUE(local.utc_offset_minutes == standard || local.utc_offset_minutes == daylight)
        << month << ": " << local.utc_offset_minutes;
  }
}

TEST(Win32SteadyClock, SleepWaitsAtLeastTheDurationAndNoneForNothing) {
  Win32SteadyClock clock;
  auto start = clock.now();
  clock.sleep_for(std::chrono::milliseconds(60));
  // Sleep counts in timer ticks, which may end a little before the steady clock agrees.
  EXPECT_GE(clock.now() - start, std::chrono::milliseconds(45));
  start = clock.now();
  // A negative duration must return at once; cast straight to Sleep's unsigned argument it would
  // become a wait of weeks.
  clock.sleep_for(std::chrono::milliseconds(-5));
  clock.sleep_for(std::chrono::milliseconds(0));
  EXPECT_LT(clock.now() - start, std::chrono::milliseconds(40));
  EXPECT_GE(clock.now(), start);
}

TEST(Win32OsVersion, ReportsTheRunningNtVersion) {
  auto version = Win32OsVersion().rtl_get_version();
  ASSERT_TRUE(version) << std::hex << version.error();
  EXPECT_GE(version->major, 6u);
  EXPECT_GT(version->build, 0u);
  EXPECT_EQ(version->platform_id, 2u);
  // The shim only ever lowers what GetVersionEx answers.
  OSVERSIONINFOW shimmed{.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW)};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(GetVersionExW(&shimmed));
#pragma GCC diagnostic pop
  // Pairs compare the major number first, so a real 10.0 passes against a shimmed 6.2 even though
  // 0 is less than 2.
  EXPECT_GE(
      std::pair(version->major, version->minor),
      std::pair(std::uint32_t{shimmed.dwMajorVersion}, std::uint32_t{shimmed.dwMinorVersion}));
}

}  // namespace
}  // namespace pivane::platform::w32
