/*
 * Converts text between UTF-8, UTF-16, UTF-32, raw bytes and hexadecimal, and prepares it for
 * comparison and for log lines. Decoding goes through ICU's macros, which step over one code point
 * or one ill-formed piece at a time; the caller of the macro then rejects, replaces, escapes or
 * keeps that piece. Full case mapping takes a detour through UTF-16, since ICU's string functions
 * work on it, and comes back through from_utf16_lossy. The functions hold no shared state.
 */
#include "common/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

namespace pivane::text {
namespace {

// Writes one to four bytes, for example E2 82 AC for U+20AC. The macro does not check its
// argument, so c must be a Unicode scalar value; from_utf16 replaces or rejects surrogates before
// it gets here.
void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

// Serves both public variants; strict decides whether an unpaired surrogate ends the conversion or
// becomes U+FFFD. The reserved size is a lower bound, as a UTF-16 unit needs at least one byte of
// UTF-8.
std::optional<std::string> from_utf16(std::u16string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    UChar32 c;
    U16_NEXT(text.data(), i, n, c);
    // U16_NEXT has already joined proper pairs (D83D DE00 gives U+1F600), so a surrogate seen here
    // is an unpaired one.
    if (U_IS_SURROGATE(c)) {
      if (strict) return std::nullopt;
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, the bulk of every text here (pipe lines of tens of MB included), eight
    // bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // memcpy reads the word without requiring p + i to be aligned.
      std::memcpy(&word, p + i, 8);
      // ASCII bytes have their top bit clear, so one mask tests all eight, whatever the byte order
      // of the machine.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    // Handles the ASCII bytes ahead of the first non-ASCII one in a word, and the last few bytes
    // too short for a word.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    // One sequence, decoded by ICU within the at most four bytes it can span.
    const auto window = static_cast<int32_t>(std::min<std::size_t>(U8_MAX_LENGTH, n - i));
    // Decoding from a local index of at most four bytes keeps ICU's int32_t offsets small however
    // long the text is.
    int32_t k = 0;
    UChar32 c;
    U8_NEXT(p + i, k, window, c);
    // ICU gives a negative value for truncated, overlong and surrogate sequences alike.
    if (c < 0) return false;
    i += static_cast<std::size_t>(k);
  }
  return true;
}

// The reserved size is an upper bound: four bytes become two units, and shorter sequences or
// ill-formed pieces become one. The index is an int32_t, so the text must be shorter than 2 GiB.
std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(utf8.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // One U+FFFD covers the whole piece ICU stepped over: E2 82 at the end of the text gives one,
    // not two.
    if (c < 0) c = 0xFFFD;
    if (c <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Code points above U+FFFF take two units, for example U+1F600 as D83D DE00.
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

std::optional<std::string> from_utf16_strict(std::u16string_view utf16) {
  return from_utf16(utf16, true);
}
// The dereference holds because from_utf16 returns no value only in strict mode.
std::string from_utf16_lossy(std::u16string_view utf16) { return *from_utf16(utf16, false); }

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped; é (C3 A9) counts once.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Shifting, rather than copying memory, gives the low byte first on any machine: U+20AC
    // becomes AC 20.
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::u16string utf16_from_le_bytes(std::span<const std::uint8_t> bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  // The size was halved rounding down, so 2 * i + 1 stays in range: three bytes give one unit.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

// Compares ranges itself instead of calling tolower, so neither the locale nor a negative char
// matters.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so unequal sizes settle it. Non-ASCII letters must
  // match byte for byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The result is a view into the caller's bytes and is valid only as long as they are. Invalid
// UTF-8 is not white space and stops the trimming on its side.
std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t begin = 0, end = static_cast<int32_t>(s.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    // The scratch index moves first; begin follows only once the code point proves to be white
    // space.
    U8_NEXT(p, i, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // Going backwards stops at begin. For text that is all white space, begin has already reached
    // end, so this loop does not run and the result is empty.
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Working by bytes cannot damage a multi-byte character, as its bytes are all 0x80 or above. A
    // line feed becomes \x0a.
    if (b < 0x20 || b == 0x7F) {
      const std::uint8_t byte[] = {b};
      out += "\\x" + to_hex(byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string cut_outside_text(std::string_view text, std::size_t bound) {
  if (text.size() <= bound) return std::string(text);
  // text[end] exists because the text is longer than bound. With bound 200 and a € in bytes 198 to
  // 200, end steps back twice to 198. The limit of three steps keeps a long run of stray
  // continuation bytes from pulling the cut far back.
  std::size_t end = bound;
  // Back to the start of the code point the cut falls in (at most three continuation bytes).
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k)
    --end;
  return fmt::format("{}... ({} bytes in all)", text.substr(0, end), text.size());
}

std::string escape_for_log(std::string_view text) {
  const auto plain = [](unsigned char b) { return b >= 0x20 && b < 0x7F; };
  // Printable ASCII needs no escapes, so it is returned without decoding.
  if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  const auto escape_byte = [&out](std::uint8_t b) {
    const std::uint8_t byte[] = {b};
    out += "\\x";
    out += to_hex(byte);
  };
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  // The loop has no increment because U8_NEXT moves i forward by at least one byte.
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // The bytes from start to i are the ill-formed piece, and they are written one by one so
      // their values stay visible.
      for (int32_t k = start; k < i; ++k) escape_byte(p[k]);
      continue;
    }
    switch (c) {
      case 0x00:
        out += "\\0";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0D:
        out += "\\r";
        break;
      // Other controls get a hex escape, such as \x1b. The rest is copied from the source bytes,
      // so nothing is re-encoded.
      default:
        if (c < 0x20 || c == 0x7F)
          escape_byte(static_cast<std::uint8_t>(c));
        else
          out.append(
              text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // The high half goes first, so 0x0A becomes 0a with its leading zero, which from_hex relies on
    // to read pairs.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Empty text gives an empty vector. For "4a", v is first 4, then 4 * 16 + 10 = 74.
Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2) return fail("an odd number of hexadecimal digits");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    for (char c : text.substr(i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return fail("\"" + std::string(text) + "\" is not hexadecimal");
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

namespace {

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// The first attempt has room for as many units as the input. When the mapping grows, as ß does in
// upper case, ICU reports an overflow and the length it needs, and the second attempt uses that.
std::string map_case(std::string_view utf8, CaseMapping mapping) {
  const std::u16string units = to_utf16(utf8);
  std::u16string mapped(units.size(), u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when the status already holds an error, so each attempt starts with
    // a new one.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        mapping(reinterpret_cast<UChar*>(mapped.data()), static_cast<int32_t>(mapped.size()),
                reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()),
                "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      mapped.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    // Other failures give the text back unmapped. A result that exactly fills the buffer only
    // raises a warning about the missing terminator, which is not a failure.
    if (U_FAILURE(status)) break;
    // A mapping may also shrink the text; this drops the unused zeros behind it.
    mapped.resize(static_cast<std::size_t>(length));
    return from_utf16_lossy(mapped);
  }
  return std::string(utf8);
}

}  // namespace

std::string to_lower_full(std::string_view utf8) { return map_case(utf8, u_strToLower); }

// Names that differ only in case are equivalent, neither before the other. Both are lower-cased
// again on each call, which counts when sorting long lists.
bool compare_names_ci(std::string_view a, std::string_view b) {
  // std::string compares its bytes as unsigned char, a prefix first.
  return to_lower_full(a) < to_lower_full(b);
}
std::string to_upper_full(std::string_view utf8) { return map_case(utf8, u_strToUpper); }

std::u32string to_utf32(std::string_view utf8) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto n = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// The cast selects the UChar32 overload above; without it the function would call itself
// endlessly.
void append_utf8(std::string& out, char32_t c) { append_utf8(out, static_cast<UChar32>(c)); }

// Title-case letters such as U+01C5 have a category of their own and do not count.
bool is_upper_case_letter(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER;
}

}  // namespace pivane::text
