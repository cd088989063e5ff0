/*
 * Parses JSON text into the library's value type and reads typed values out of it with uniform
 * error texts. parse refuses over-deep text before the library sees it and turns the library's
 * exceptions into Result errors, so callers handle one kind of failure. The readers after it take
 * a value already parsed and word a type mismatch through invalid_type, which relies on describe.
 * format_float and append_quoted supply the number and string forms that describe uses, and
 * append_quoted also serves code that writes JSON.
 */
#include "common/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/json_write.hpp"

namespace pivane::json {
namespace {

// Finds the offset where nesting first exceeds the limit, outside strings.
std::optional<std::size_t> too_deep(std::string_view text) {
  // This is a scan and not a validation: unbalanced closing brackets merely lower the count, and
  // malformed text is left for the parser to report.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so in "a\"[" the escaped quote does not end
      // the string and the bracket is not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      // The outermost container has depth 1, so kMaxDepth nested ones pass and the next opening
      // bracket is the one reported.
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}')
      --depth;
  }
  return std::nullopt;
}

// A value built in code from a C++ int is a signed integer even when not negative.
bool is_non_negative_integer(const Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

// Reduces the number to its significant digits and a decimal exponent, then picks fixed or
// exponent notation from that exponent. The result for 123.45 is digits "12345" with exponent 3,
// printed as "123.45". NaN and the infinities return early because they have no digits; their
// texts are not valid JSON.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits and their decimal exponent, from fmt's shortest form "d.ddde±x".
  std::string shortest = fmt::format("{}", value);
  std::string digits;
  int exponent = 0;  // value = 0.digits * 10^exponent
  {
    std::string_view s = shortest;
    bool negative = s.starts_with('-');
    if (negative) s.remove_prefix(1);
    auto e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    // stoi accepts the sign and leading zeros of fmt's exponent: "1e-07" gives -7, and with one
    // integer digit the exponent below becomes -6.
    int exp10 = e == std::string_view::npos ? 0 : std::stoi(std::string(s.substr(e + 1)));
    auto dot = mantissa.find('.');
    std::string int_part(mantissa.substr(0, dot));
    std::string frac_part(dot == std::string_view::npos ? "" : mantissa.substr(dot + 1));
    digits = int_part + frac_part;
    exponent = static_cast<int>(int_part.size()) + exp10;
    // Dropping a leading zero moves the point, so the exponent follows: 0.05 starts as "005" with
    // exponent 1 and ends as "5" with -1. Trailing zeros are dropped without touching the
    // exponent: 100 becomes "1" with exponent 3.
    while (digits.size() > 1 && digits.front() == '0') {
      digits.erase(0, 1);
      --exponent;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // Zero keeps its single digit and takes exponent 1, which prints as "0.0", or "-0.0" for
    // negative zero.
    if (digits == "0") exponent = 1;
    if (negative) digits.insert(0, "-");
  }
  bool negative = digits.starts_with('-');
  std::string d = negative ? digits.substr(1) : digits;
  int length = static_cast<int>(d.size());
  int kk = exponent;  // 10^(kk-1) <= |value| < 10^kk
  std::string out;
  if (length <= kk && kk <= 16) {
    // A whole number is padded with zeros and keeps a ".0": 1e15 has exponent 16 and prints as
    // "1000000000000000.0", while 1e16 has 17 and goes on to the exponent form "1e16".
    out = d + std::string(static_cast<size_t>(kk - length), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out = d.substr(0, static_cast<size_t>(kk)) + "." + d.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00001 has exponent -4 and prints in full; 0.000001 has -5 and becomes "1e-6".
    out = "0." + std::string(static_cast<size_t>(-kk), '0') + d;
  } else if (length == 1) {
    out = d + "e" + std::to_string(kk - 1);
  } else {
    // The point goes after the first digit, one place to the right of where the exponent counts
    // from, hence kk - 1: 1.5e20 has kk 21.
    out = d.substr(0, 1) + "." + d.substr(1) + "e" + std::to_string(kk - 1);
  }
  return negative ? "-" + out : out;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The unsigned parameter matters: bytes of a multi-byte UTF-8 character would be negative as
  // signed chars, fall below 0x20 and be escaped one by one. As it is they are copied unchanged.
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  out += '"';
  // Runs of characters that need no escape are copied whole: most texts are one run.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    i = run + 1;
  }
  out += '"';
}

Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  // Columns count bytes, not characters, and an offset past the end stops at the end. In "{\n  x"
  // offset 4 is column 3 of the second line.
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

Result<Json> parse(std::string_view text) {
  // The depth is checked first, so over-nested text is refused before a value is built from it.
  if (auto at = too_deep(text)) {
    auto p = position_of(text, *at);
    return fail(fmt::format("recursion limit exceeded at line {} column {}", p.line, p.column));
  }
  try {
    Json value = Json::parse(text.begin(), text.end());
    // The library's reader stops at a NUL byte as if the input ended there; a NUL inside a
    // string is refused by it already, so one found now follows a whole document.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
      auto p = position_of(text, nul);
      return fail(
          fmt::format("syntax error while parsing value - unexpected NUL byte; expected end of "
                      "input at line {} column {}",
                      p.line, p.column));
    }
    return value;
  } catch (const Json::parse_error& e) {
    // parse_error derives from the library's general exception, so this handler has to stand
    // before the other one.
    std::string_view what = e.what();
    // nlohmann's text is "[json.exception...] parse error at line 1, column 5: <what>".
    auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    // The library counts bytes from 1 and uses 0 when it has no position, so byte 5 becomes offset
    // 4 and 0 stays at the start of the text.
    std::size_t offset = e.byte == 0 ? 0 : e.byte - 1;
    auto p = position_of(text, offset);
    return fail(fmt::format("{} at line {} column {}", what, p.line, p.column));
  } catch (const Json::exception& e) {
    // A number too large for a double, and the like: a fault, never an exception that
    // leaves the reader.
    std::string_view what = e.what();
    // The bracketed prefix with the library's exception name is cut off. No line or column is
    // added, as these exceptions carry no byte position.
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    return fail(std::string(what));
  }
}

std::string describe(const Json& value, FoundStyle style) {
  const bool page = style == FoundStyle::Page;
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // Not finite only in a value built in code: no JSON text reads as one.
      const auto plain = page ? write::plain_decimal(number) : std::nullopt;
      // format_float fills in when the plain decimal form was not asked for or could not be given.
      return fmt::format("floating point `{}`", plain.value_or(format_float(number)));
    }
    case Json::value_t::string: {
      // Outside Page style the text goes in unescaped, so a quote or line break inside the string
      // shows up as it is; Page style escapes it as JSON.
      if (!page) return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
      std::string out = "string ";
      append_quoted(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::binary:
      return page ? "byte array" : "value";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected, FoundStyle style) {
  return fmt::format("invalid type: {}, expected {}", describe(found, style), expected);
}

std::string expected_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return fmt::format("`{}`", n); };
  if (names.empty()) return "no variants";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  // Three or more names are joined with commas and without "or": "one of `a`, `b`, `c`".
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// Accepts two spellings of a variant: a bare string gives its name alone, and an object with
// exactly one key gives the name and its content. An empty object is refused just like one with
// two keys.
Result<Tagged> read_tagged(const Json& value, std::span<const std::string_view> variants) {
  Tagged t;
  if (value.is_string()) {
    t.name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    t.name = value.begin().key();
    // content points into the caller's value and is no copy, so that value must outlive the Tagged
    // and stay unmodified while it is used.
    t.content = &value.begin().value();
  } else {
    return fail(invalid_type(value, "string or map"));
  }
  for (auto v : variants)
    if (v == t.name) return t;
  return fail(fmt::format("unknown variant `{}`, expected {}", t.name, expected_names(variants)));
}

// Null means either that the key is absent or that the value is not an object, so require reports
// "missing field" in both cases. A key whose value is JSON null still gives a pointer. The pointer
// refers into the object passed in.
const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<const Json*> require(const Json& object, std::string_view key) {
  if (const Json* v = find(object, key)) return v;
  return fail(fmt::format("missing field `{}`", key));
}

Result<std::string> as_string(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t> as_u64(const Json& value) {
  // A float is refused even when it is whole: 7.0 fails as an invalid type, while -1 is the right
  // type and fails as an invalid value.
  if (is_non_negative_integer(value)) return value.get<std::uint64_t>();
  if (value.is_number_integer())
    return fail(
        fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>()));
  return fail(invalid_type(value, "u64"));
}

Result<std::uint32_t> as_u32(const Json& value) {
  if (is_non_negative_integer(value)) {
    // The value is read at 64 bits and compared before it is narrowed; a direct cast would turn
    // 4294967296 into 0.
    auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      return fail(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer())
    return fail(
        fmt::format("invalid value: integer `{}`, expected u32", value.get<std::int64_t>()));
  return fail(invalid_type(value, "u32"));
}

}  // namespace pivane::json
