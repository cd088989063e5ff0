// The small texts of the update status: sizes, the publication date, the Content-Length
// header and the installed versions line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pivane::updates {

// Megabytes of 1048576 bytes with one decimal, the tenth cut rather than rounded:
// "5.0 MB".
std::string format_megabytes(std::uint64_t bytes);

// An optional "+" and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// The calendar date of an RFC 3339 date-time, in the offset written in it, without
// conversion: "5 March 2025". None for anything else, a bare date included.
std::optional<std::string> published_date_text(std::string_view rfc3339);

// The versions installed on this PC; none where a file version cannot be had.
struct InstalledVersions {
  std::string app;
  std::optional<std::string> service;
  std::optional<std::string> driver;
};

// "1.3.0 (service 1.2.0, driver unknown)".
std::string installed_summary(const InstalledVersions& versions);

}  // namespace pivane::updates
