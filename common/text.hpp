// UTF-8 and UTF-16 texts as Windows hands them over, which may not be valid Unicode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pivane::text {

bool is_valid_utf8(std::string_view text);
// Invalid bytes become U+FFFD.
std::u16string to_utf16(std::string_view utf8);
// None when the text holds an unpaired surrogate.
std::optional<std::string> from_utf16_strict(std::u16string_view utf16);
// Unpaired surrogates become U+FFFD.
std::string from_utf16_lossy(std::u16string_view utf16);
// UTF-16 code units as the little-endian bytes Windows keeps them in, and back (an odd last
// byte is dropped).
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units);
std::u16string utf16_from_le_bytes(std::span<const std::uint8_t> bytes);
// The full Unicode lower-case mapping (root locale: one code point may become several, a
// final sigma becomes ς). The text is valid UTF-8, as from_utf16_lossy gives it.
std::string to_lower_full(std::string_view utf8);
// The full Unicode upper-case mapping, likewise ("ß" becomes "SS").
std::string to_upper_full(std::string_view utf8);
// The name order of the listings: true when `a` sorts before `b` by their full lower-case
// forms compared byte by byte, the shorter first where one is a prefix of the other.
bool compare_names_ci(std::string_view a, std::string_view b);
// The code points of a UTF-8 text, invalid bytes as U+FFFD; and one code point appended.
std::u32string to_utf32(std::string_view utf8);
void append_utf8(std::string& out, char32_t c);
// The Unicode general category Lu (an upper-case letter).
bool is_upper_case_letter(char32_t c);
// ASCII letters A to Z folded to a to z; every other byte stays.
char ascii_lower(char c);
std::string to_ascii_lower(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);

// The number of Unicode scalar values of a UTF-8 text (bytes that start one).
std::size_t scalar_count(std::string_view utf8);

// Without Unicode white space at either end.
std::string_view trim(std::string_view utf8);

// The text with its control characters (below U+0020, and DEL) written as "\xNN", so a
// name from outside cannot break or forge a log line.
std::string escape_controls(std::string_view text);
// The text as one log line shows it: C0 controls and DEL as visible escapes (\n, \r, \t,
// \0, else \xNN), and each byte of invalid UTF-8 as \xNN; valid UTF-8 stays as it is. So
// an outside text can neither end a record nor put bytes that are not UTF-8 in the log.
std::string escape_for_log(std::string_view text);

// A text from outside as a log line or an error reply carries it: whole when it has at most
// `bound` bytes, else its first `bound` bytes (never splitting a code point) followed by
// "... (N bytes in all)", so no outside text makes a line or a reply of any length.
inline constexpr std::size_t kOutsideTextBound = 200;
std::string cut_outside_text(std::string_view text, std::size_t bound = kOutsideTextBound);

// Bytes as lower-case hexadecimal digits, two a byte, and back (either case).
std::string to_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> from_hex(std::string_view digits);

}  // namespace pivane::text
