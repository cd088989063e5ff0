#include "common/command_line.hpp"

#include <gtest/gtest.h>

namespace pivane::command_line {
namespace {

TEST(CommandLine, ParametersTextQuotesWhatWouldNotSurviveTheSplit) {
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{"install"}, " install"},
      {{"install", "--quiet"}, " install --quiet"},
      {{""}, R"( "")"},
      {{"two words"}, R"( "two words")"},
      {{"tab\there"}, " \"tab\there\""},
      {{R"(say "hi")"}, R"( "say \"hi\"")"},
      {{R"(C:\Program Files\Pivane\)"}, R"( "C:\Program Files\Pivane\\")"},
      {{R"(C:\Pivane\)"}, R"( C:\Pivane\)"},
      {{R"(a\"b)"}, R"( "a\\\"b")"},
      {{R"(a\\b c)"}, R"( "a\\b c")"},
      {{"\""}, R"( "\"")"},
      {{"one", "two three", ""}, R"( one "two three" "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parameters_text(c.arguments), c.text) << c.text;
    // What the program reads back is what was given.
    EXPECT_EQ(split_parameters(c.text), c.arguments) << c.text;
  }
}

TEST(CommandLine, SplitReadsTextsOtherWritersMake) {
  struct Case {
    std::string text;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"a  b\tc", {"a", "b", "c"}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"(x"y z"w)", {"xy zw"}},
      {R"("unclosed tail)", {"unclosed tail"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_parameters(c.text), c.arguments) << c.text;
}

}  // namespace
}  // namespace pivane::command_line
