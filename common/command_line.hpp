// Windows command-line texts: the parameters of a program built from its arguments, and
// split back into them, by the rules Windows programs read their command line with.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pivane::command_line {

// A blank before each argument; an argument that is empty or holds a blank, a tab or a
// double quote is enclosed in double quotes, its quotes escaped with a backslash and the
// backslashes before a quote (or before the closing one) doubled. {"install"} gives
// " install".
std::string parameters_text(std::span<const std::string> arguments);

// The arguments of a parameters text (what follows the program name): blanks and tabs
// separate, double quotes group, 2n backslashes before a quote give n and the quote groups,
// 2n+1 give n and a literal quote, other backslashes are literal, and "" inside quotes is a
// literal quote.
std::vector<std::string> split_parameters(std::string_view text);

}  // namespace pivane::command_line
