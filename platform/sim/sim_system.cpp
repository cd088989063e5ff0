/*
 * Gives the simulated system its environment and clocks from the host process: variables come from
 * environ, the time from the system clock, and local time from the host's time zone. Times are
 * carried as FileTime, counts of 100 ns, and are moved to the Unix epoch only for the conversion
 * to local time.
 */
#include "platform/sim/sim_system.hpp"

#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/winpath.hpp"

// Declared outside the namespace so that it names the C library's variable.
extern char** environ;

namespace pivane::platform::sim {

// An exact match wins; otherwise the first entry in environ order that differs only in case. A
// variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  std::string key(name);
  if (const char* exact = std::getenv(key.c_str())) return std::string(exact);
  // Windows variable names ignore case: "ProgramData" finds PROGRAMDATA.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && eq > 0 && winpath::iequals(entry.substr(0, eq), name))
      return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ProcessEnvironment::all() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so a value may hold more of them: "OPTS=a=b" gives "OPTS" and
    // "a=b".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

FileTime SystemClock::now() const { return to_file_time(std::chrono::system_clock::now()); }

void SystemSteadyClock::sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

CivilTime SystemClock::to_local(FileTime t) const {
  const std::int64_t unix_100ns =
      static_cast<std::int64_t>(t) - static_cast<std::int64_t>(kUnixEpochAs100ns);
  // Integer division rounds toward zero, so times before 1970 are shifted to round down: -1
  // becomes -10'000'000 / 10'000'000 = -1, the second before the epoch, not 0.
  std::time_t seconds = static_cast<std::time_t>(
      unix_100ns >= 0 ? unix_100ns / 10'000'000 : (unix_100ns - 9'999'999) / 10'000'000);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = static_cast<unsigned>(tm.tm_mon + 1);
  c.day = static_cast<unsigned>(tm.tm_mday);
  c.hour = static_cast<unsigned>(tm.tm_hour);
  c.minute = static_cast<unsigned>(tm.tm_min);
  c.second = static_cast<unsigned>(tm.tm_sec);
  // Taken from t itself, which works because the two epochs lie a whole number of seconds apart.
  c.millisecond = static_cast<unsigned>((t % 10'000'000) / 10'000);
  // tm_gmtoff counts seconds east of UTC, with any daylight saving in force at that time: 19800
  // gives 330 minutes.
  c.utc_offset_minutes = static_cast<int>(tm.tm_gmtoff / 60);
  return c;
}

}  // namespace pivane::platform::sim
