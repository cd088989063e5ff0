#include "app/feedback/redact.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "common/text.hpp"

namespace pivane::feedback {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The root locale's lower case of the text, but only when every byte keeps its offset: each
// change the mapping makes is as long as what it replaces. Otherwise none.
std::optional<std::string> aligned_lower(std::string_view text) {
  // The root locale maps ASCII as ASCII lower-casing does; most texts here are ASCII.
  if (is_ascii(text)) return text::to_ascii_lower(text);
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::string lowered;
  lowered.reserve(text.size());
  icu::StringByteSink<std::string> sink(&lowered);
  icu::Edits edits;
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, &edits, status);
  if (U_FAILURE(status)) return std::nullopt;
  // Equal total lengths are not enough: a longer and a shorter mapping can cancel out and
  // still shift everything between them.
  auto change = edits.getFineChangesIterator();
  while (change.next(status))
    if (change.hasChange() && change.oldLength() != change.newLength()) return std::nullopt;
  if (U_FAILURE(status) || lowered.size() != text.size()) return std::nullopt;
  return lowered;
}

bool is_char_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// A letter or a digit in the Unicode sense: Alphabetic, or a decimal digit, letter number or
// other number. Undecodable bytes count as neither.
bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool word_char_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(p, 0, i, c);
  return is_word_char(c);
}

bool word_char_after(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(text.size()), c);
  return is_word_char(c);
}

// One name of a pass, lowered once for every text it is looked for in.
struct NamePattern {
  std::string name;
  std::optional<std::string> lowered;  // none: the name is compared exactly
  std::string_view placeholder;
};

NamePattern pattern_of(std::string_view name, std::string_view placeholder) {
  return {std::string(name), aligned_lower(name), placeholder};
}

std::string replace_name(std::string_view text, const NamePattern& pattern) {
  if (pattern.name.empty()) return std::string(text);
  std::optional<std::string> lowered_text;
  if (pattern.lowered) lowered_text = aligned_lower(text);
  const bool folded = lowered_text.has_value();
  const std::string_view haystack = folded ? std::string_view(*lowered_text) : text;
  const std::string_view needle = folded ? std::string_view(*pattern.lowered) : pattern.name;

  std::string out;
  std::size_t copied = 0;
  for (std::size_t from = 0;;) {
    const std::size_t at = haystack.find(needle, from);
    if (at == std::string_view::npos) break;
    const std::size_t end = at + needle.size();
    // Occurrences never overlap, whether or not the one before was replaced.
    from = end;
    if (!is_char_boundary(text, at) || !is_char_boundary(text, end)) continue;
    if (word_char_before(text, at) || word_char_after(text, end)) continue;
    if (copied == 0 && out.empty()) out.reserve(text.size());
    out.append(text, copied, at - copied);
    out += pattern.placeholder;
    copied = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '\\' || c == '/'; }

// What ends a profile folder name: a quotation mark, a slash or a backslash, and also a line
// break or any other control character and the characters Windows forbids in file names, so
// that a path at the end of a line does not take the lines after it along.
bool ends_folder_name(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7F) return true;
  switch (c) {
    case '"':
    case '/':
    case '\\':
    case '<':
    case '>':
    case ':':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::string_view, 3> kKeptFolders{"all users", "default", "public"};

// Pass 1. A profile path is a drive letter, a colon, "users" in any ASCII case and the folder
// name, with a run of slashes or backslashes before and after "users": one backslash as
// Windows writes it, a slash, or the doubled backslashes of a path escaped as JSON.
std::string redact_profiles(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = text.find(':', from);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
    std::size_t i = colon + 1;
    while (i < text.size() && is_separator(text[i])) ++i;
    if (i == colon + 1 || text.size() - i < 5 || text::to_ascii_lower(text.substr(i, 5)) != "users")
      continue;
    i += 5;
    const std::size_t after_users = i;
    while (i < text.size() && is_separator(text[i])) ++i;
    if (i == after_users) continue;
    const std::size_t name_start = i;
    while (i < text.size() && !ends_folder_name(text[i])) ++i;
    const std::size_t name_end = i;
    from = name_end;
    if (colon == 0 || !is_ascii_letter(text[colon - 1]) || name_start == name_end) continue;
    const std::string folder = text::to_ascii_lower(text.substr(name_start, name_end - name_start));
    if (std::find(kKeptFolders.begin(), kKeptFolders.end(), folder) != kKeptFolders.end()) continue;
    // The drive letter may be the last character of a name replaced just before; it is
    // gone already.
    const std::size_t start = std::max(colon - 1, copied);
    if (out.empty()) out.reserve(text.size());
    out.append(text, copied, start - copied);
    out += kProfilePlaceholder;
    copied = name_end;
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied);
  return out;
}

struct Redactor {
  std::optional<NamePattern> pc;
  std::optional<NamePattern> user;

  explicit Redactor(const RedactionNames& names) {
    if (names.pc_name) pc = pattern_of(*names.pc_name, kPcNamePlaceholder);
    if (names.user_name) user = pattern_of(*names.user_name, kUserPlaceholder);
  }

  std::string operator()(std::string_view text) const {
    std::string out = redact_profiles(text);
    if (pc) out = replace_name(out, *pc);
    if (user) out = replace_name(out, *user);
    return out;
  }

  void value(json::Json& v) const {
    if (v.is_string()) {
      auto& s = v.get_ref<std::string&>();
      s = (*this)(s);
    } else if (v.is_array() || v.is_object()) {
      for (auto& item : v) value(item);
    }
  }
};

std::optional<std::string> name_variable(const platform::Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || !text::is_valid_utf8(*value) || text::scalar_count(*value) <= 2)
    return std::nullopt;
  return value;
}

}  // namespace

RedactionNames load_redaction_names(const platform::Environment& env) {
  RedactionNames names;
  names.user_name = name_variable(env, "USERNAME");
  names.pc_name = name_variable(env, "COMPUTERNAME");
  return names;
}

std::string redact_text(const RedactionNames& names, std::string_view text) {
  return Redactor(names)(text);
}

void redact_json_value(const RedactionNames& names, json::Json& value) {
  Redactor(names).value(value);
}

std::string replace_name_ignore_case(std::string_view text, std::string_view name,
                                     std::string_view placeholder) {
  return replace_name(text, pattern_of(name, placeholder));
}

}  // namespace pivane::feedback
