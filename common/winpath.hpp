// Windows path texts as the system keeps them everywhere ("C:\Program Files\Pivane"), UTF-8
// encoded. Only the file port maps them to real files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::winpath {

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

// "C:\a" + "b" = "C:\a\b"; a trailing or leading separator is not doubled; an empty base
// gives the name alone (a relative path).
std::string join(std::string_view base, std::string_view name);

// The drive-rooted prefix of a path: "C:\" of "C:\a\b", empty when the path has none.
std::string_view root(std::string_view path);
bool is_absolute(std::string_view path);

// The path without its last component; none for a root or a single relative name.
std::optional<std::string_view> parent(std::string_view path);
// The last component, without separators; empty for a root.
std::string_view file_name(std::string_view path);
// The text after the last dot of the file name; none when the name has no dot or only a
// leading one (".profile").
std::optional<std::string_view> extension(std::string_view path);
// The path with its extension replaced (or added): "a\rules.json" -> "a\rules.json.tmp"
// for "json.tmp".
std::string with_extension(std::string_view path, std::string_view ext);

// Whether the last component names a DOS device (CON, PRN, AUX, NUL, COM1-9, LPT1-9), which
// Windows opens as that device in any folder and with any extension ("C:\a\nul.exe").
bool names_dos_device(std::string_view path);

// Components of a path, separators dropped (the root's drive "C:" is the first one).
std::vector<std::string_view> components(std::string_view path);

// Unicode simple case mapping, code point by code point, as Windows compares file names;
// bytes that are not valid UTF-8 are kept as they are.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
// The kernel's lower-casing of a UTF-16 text: each code unit on its own through the simple
// mapping; surrogate halves and units whose lower case lies outside the BMP stay as they are.
std::u16string downcase_units(std::u16string_view text);
bool iequals(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view text, std::string_view prefix);
// True when `path` is `folder` or lies inside it (compared case-insensitively, either
// separator, at a component boundary).
bool is_within_ci(std::string_view path, std::string_view folder);

}  // namespace pivane::winpath
