/*
 * Formats sizes, dates and installed versions for display, and reads two strict text formats: a
 * decimal length and a date-time. The readers accept a text only as a whole and return none for
 * anything else. The date reader takes its fixed-width fields through one bounds-checked digit
 * helper, and later indexing relies on those checks having passed.
 */
#include "app/updates/texts.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <limits>

namespace pivane::updates {
namespace {

constexpr std::uint64_t kMegabyte = 1048576;

constexpr std::array<std::string_view, 12> kMonths{"January",   "February", "March",    "April",
                                                   "May",       "June",     "July",     "August",
                                                   "September", "October",  "November", "December"};

// Exactly `count` digits at `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Callers pass fixed offsets without checking the length first; a short text ends here as none.
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

std::string format_megabytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Ten times the size, held at the maximum where the product would wrap. For 1992294 bytes it is
  // 19922940: the whole part is 1 and 19922940 / 1048576 is 18, whose last digit gives "1.8 MB",
  // although the exact size is just under 1.9.
  const std::uint64_t tenths = bytes > kMax / 10 ? kMax : bytes * 10;
  return fmt::format("{}.{} MB", tenths / (10 * kMegabyte), (tenths / kMegabyte) % 10);
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  // One sign only: "++5" fails the digit check below, and a lone "+" leaves an empty text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number past 64 bits, such as 18446744073709551616, is reported through ec and becomes none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> published_date_text(std::string_view t) {
  // date-fullyear "-" date-month "-" date-mday ("T" / "t") time-hour ":" time-minute ":"
  // time-second [time-secfrac] time-offset
  const auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Indexing is in range because the seconds, at 17 and 18, have already been read.
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)},
                                         std::chrono::month{*month}, std::chrono::day{*day}};
  // ok() refuses dates such as 30 February, and also keeps the month within 1 to 12 for the
  // kMonths lookup at the end.
  if (!date.ok() || *hour > 23 || *minute > 59) return std::nullopt;
  // A leap second only at the end of a minute that can hold one.
  if (*second > 60 || (*second == 60 && (*hour != 23 || *minute != 59))) return std::nullopt;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const std::size_t first = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  if (at >= t.size()) return std::nullopt;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    const auto offset_hour = digits(t, at + 1, 2), offset_minute = digits(t, at + 4, 2);
    // The colon is looked at only after the offset minutes behind it were read, which proves the
    // text is long enough.
    if (!offset_hour || !offset_minute || t[at + 3] != ':' || *offset_hour > 23 ||
        *offset_minute > 59)
      return std::nullopt;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  return fmt::format("{} {} {}", *day, kMonths[*month - 1], *year);
}

std::string installed_summary(const InstalledVersions& versions) {
  // Taken by reference because the returned view points into the caller's string; a copy would be
  // gone before the text is formatted.
  auto or_unknown = [](const std::optional<std::string>& v) -> std::string_view {
    return v ? std::string_view(*v) : std::string_view("unknown");
  };
  return fmt::format("{} (service {}, driver {})", versions.app, or_unknown(versions.service),
                     or_unknown(versions.driver));
}

}  // namespace pivane::updates
