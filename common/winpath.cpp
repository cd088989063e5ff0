/*
 * Takes path texts apart and puts them together purely as text, without asking the file system.
 * The splitting functions treat both separators alike and return views into the caller's text,
 * which must outlive them; those that build or change a text return a new string. Several
 * splitters first set aside the drive prefix found by root, so that trimming separators never eats
 * into it. Comparisons without case go through to_upper, and containment compares components pair
 * by pair with iequals.
 */
#include "common/winpath.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>

namespace pivane::winpath {
namespace {

// The cast matters because isalpha is undefined for a negative char, which a byte of a multi-byte
// UTF-8 character can be.
bool is_drive_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

template <class Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // For ill-formed bytes U8_NEXT gives a negative c but has still moved i past them, so that
    // stretch is copied unmapped and the loop goes on.
    if (c < 0) {
      out.append(text.substr(start, i - start));
      continue;
    }
    UChar32 mapped = map(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, mapped);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string_view root(std::string_view path) {
  // The separator is required, so "C:" and "C:a" have no root.
  if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_separator(path[2]))
    return path.substr(0, 3);
  return {};
}

bool is_absolute(std::string_view path) {
  return !root(path).empty() ||
         (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]));
}

std::string join(std::string_view base, std::string_view name) {
  while (!name.empty() && is_separator(name.front())) name.remove_prefix(1);
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (!is_separator(out.back())) out += '\\';
  out += name;
  return out;
}

std::optional<std::string_view> parent(std::string_view path) {
  std::string_view r = root(path);
  std::string_view rest = path.substr(r.size());
  while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  auto pos = rest.find_last_of("\\/");
  if (pos == std::string_view::npos) {
    if (r.empty()) return std::nullopt;
    return r;
  }
  // For "C:\a\\b", rest is "a\\b" and pos is 2, so dir is "a\", trimmed to "a"; the result is the
  // first 3 + 1 characters, "C:\a".
  std::string_view dir = rest.substr(0, pos);
  while (!dir.empty() && is_separator(dir.back())) dir.remove_suffix(1);
  if (dir.empty()) return r.empty() ? path.substr(0, 1) : r;
  return path.substr(0, r.size() + dir.size());
}

std::string_view file_name(std::string_view path) {
  path.remove_prefix(root(path).size());
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  auto pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::optional<std::string_view> extension(std::string_view path) {
  std::string_view name = file_name(path);
  auto dot = name.rfind('.');
  // The ".." test is needed because its last dot is at 1, not 0. "a." passes and gives an empty
  // extension, which differs from none.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool names_dos_device(std::string_view path) {
  std::string_view name = file_name(path);
  // The device name is what comes before the first dot, trailing spaces and colons ignored.
  name = name.substr(0, name.find('.'));
  while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.remove_suffix(1);
  const std::string upper = to_upper(name);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // COM1 to COM9 and LPT1 to LPT9, with the superscript digits Windows also reserves.
  for (std::string_view base : {"COM", "LPT"})
    if (upper.starts_with(base)) {
      // "COM10" leaves "10" here and matches nothing. The superscripts take two bytes each in
      // UTF-8, so they are compared as strings, not as one char.
      const std::string_view digit = std::string_view(upper).substr(3);
      if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
      if (digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3") return true;
    }
  return false;
}

std::string with_extension(std::string_view path, std::string_view ext) {
  // Checked before trimming: trimming "C:\" would leave "C:", which reads as a name.
  if (file_name(path).empty()) return std::string(path);
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  std::string out(path);
  // With the trailing separators gone, the extension is the very end of out: "a\rules.json" has 12
  // characters, and 12 - 4 - 1 leaves "a\rules". An empty ext then just drops the old one.
  if (auto old = extension(path)) out.resize(out.size() - old->size() - 1);
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !is_separator(path[j])) ++j;
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string to_upper(std::string_view text) {
  return map_code_points(text, [](UChar32 c) { return u_toupper(c); });
}

std::string to_lower(std::string_view text) {
  return map_code_points(text, [](UChar32 c) { return u_tolower(c); });
}

std::u16string downcase_units(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& u : out) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    UChar32 lower = u_tolower(static_cast<UChar32>(u));
    // A lower case above 0xFFFF would not fit one unit; skipping it keeps the number of units
    // unchanged.
    if (lower <= 0xFFFF) u = static_cast<char16_t>(lower);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  // Different sizes do not settle it, since mapping can change the byte count: dotless i (U+0131)
  // takes two bytes, its upper case "I" one.
  return to_upper(a) == to_upper(b);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return std::string_view(to_upper(text)).starts_with(to_upper(prefix));
}

bool is_within_ci(std::string_view path, std::string_view folder) {
  auto p = components(path);
  auto f = components(folder);
  if (f.size() > p.size()) return false;
  // Whole components are compared, so "C:\ab" is not inside "C:\a". A folder without components,
  // such as an empty text, contains every path.
  for (size_t i = 0; i < f.size(); ++i) {
    if (!iequals(p[i], f[i])) return false;
  }
  return true;
}

}  // namespace pivane::winpath
