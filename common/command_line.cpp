/*
 * Joins arguments into one parameter string and splits such a string back into arguments. The
 * joining side quotes an argument only when blanks, quotes or emptiness would change how it is
 * split, and doubles backslashes just where the splitting side halves them, so the two must change
 * together.
 */
#include "common/command_line.hpp"

namespace pivane::command_line {
namespace {

bool needs_quotes(std::string_view argument) {
  return argument.empty() || argument.find_first_of(" \t\"") != std::string_view::npos;
}

void append_quoted(std::string& out, std::string_view argument) {
  out += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      // Held back, because how many to write depends on the next other character: for a\"b the
      // count is 1 at the quote, so 3 backslashes and then the quote go out.
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by the argument's own trailing backslashes.
  out.append(2 * backslashes, '\\');
  out += '"';
}

}  // namespace

std::string parameters_text(std::span<const std::string> arguments) {
  std::string out;
  for (const auto& argument : arguments) {
    out += ' ';
    if (needs_quotes(argument))
      append_quoted(out, argument);
    else
      out += argument;
  }
  return out;
}

std::vector<std::string> split_parameters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i == text.size()) return out;
    // The text here starts with a non-blank, so a bare "" still yields an empty argument. A quote
    // that is never closed takes in the rest of the text, blanks included.
    std::string argument;
    bool quoted = false;
    while (i < text.size() && (quoted || !blank(text[i]))) {
      const char c = text[i];
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
        if (i < text.size() && text[i] == '"') {
          argument.append(backslashes / 2, '\\');
          // An odd count escapes the quote; an even one leaves it to group.
          if (backslashes % 2 == 1) argument += '"', ++i;
        } else {
          argument.append(backslashes, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          argument += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += c;
        ++i;
      }
    }
    out.push_back(std::move(argument));
  }
}

}  // namespace pivane::command_line
