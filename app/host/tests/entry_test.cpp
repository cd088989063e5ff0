// The program's command line and the uninstaller's mode, which writes the feedback details
// and never starts the app.
#include "app/host/entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/feedback/tests/feedback_machine.hpp"
#include "common/rules/tests/store_fixture.hpp"

namespace pivane::host {
namespace {

using ::testing::StartsWith;

TEST(CommandLine, OnlyTheDetailsSwitchWithOnePathIsTheUninstallMode) {
  struct Case {
    std::vector<std::string> arguments;
    CommandLine parsed;
  };
  const CommandLine app{};
  const CommandLine startup{.startup = true};
  const std::vector<Case> cases = {
      {{}, app},
      {{"--startup"}, startup},
      {{"--verbose", "--startup", "x"}, startup},
      {{"--STARTUP"}, app},
      {{"--uninstall-feedback-details", R"(C:\Temp\d.txt)"},
       {.mode = EntryMode::UninstallFeedbackDetails, .details_path = R"(C:\Temp\d.txt)"}},
      {{"--uninstall-feedback-details", "--startup"},
       {.mode = EntryMode::UninstallFeedbackDetails, .details_path = "--startup"}},
      {{"--uninstall-feedback-details"}, app},
      {{"--uninstall-feedback-details", R"(C:\Temp\d.txt)", "--startup"}, startup},
      {{"--uninstall-feedback-details", R"(C:\Temp\d.txt)", "more"}, app},
      {{R"(C:\Temp\d.txt)", "--uninstall-feedback-details"}, app},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    EXPECT_EQ(parse_command_line(c.arguments), c.parsed);
  }
}

TEST(CommandLine, AnErrorIsStatusOneAfterItsWholeChain) {
  std::ostringstream err;
  EXPECT_EQ(exit_status({}, err), 0);
  EXPECT_EQ(err.str(), "");
  Error error("Access is denied. (os error 5)");
  error.context("No such window").context("could not start WebView2");
  EXPECT_EQ(exit_status(std::unexpected(error), err), 1);
  EXPECT_EQ(err.str(),
            "Error: could not start WebView2: No such window: Access is denied. (os error 5)\n");
}

// Counts the consoles asked for; the second is refused, as one is attached by then.
class CountingConsole final : public platform::Console {
 public:
  Result<> allocate() override {
    if (++asked > 1) return fail(Error::os(5));
    return {};
  }
  int asked = 0;
};

TEST(Console, AnyValidTextOfTheVariableOpensOneAndAFailureIsNoMatter) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool opens;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"empty", "", true},
      {"any text", "0", true},
      {"not valid Unicode", "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules::testing::MapEnvironment env;
    if (c.value) env.values[std::string(kConsoleVariable)] = *c.value;
    EXPECT_EQ(console_requested(env), c.opens);
    CountingConsole console;
    open_console_if_asked(env, console);
    // A console attached already makes the second ask fail, and nothing comes of it.
    open_console_if_asked(env, console);
    EXPECT_EQ(console.asked, c.opens ? 2 : 0);
  }
}

class UninstallMode : public feedback::testing::FeedbackMachine {
 protected:
  feedback::DetailsSources sources() { return {.updates = updates, .os_version = os_version}; }
  int run(const std::vector<std::string>& arguments) {
    return run_command_line(
        parse_command_line(arguments), sources(),
        [this](const CommandLine& line) -> Result<> {
          started.push_back(line);
          return app_outcome;
        },
        err);
  }
  std::string file_text(const std::string& relative) {
    std::ifstream in(sim.c(relative), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::vector<CommandLine> started;
  Result<> app_outcome;
  std::ostringstream err;
};

TEST_F(UninstallMode, TheDetailsAreWrittenWholeAndTheAppNeverStarts) {
  std::filesystem::create_directories(sim.c("Temp"));
  std::ofstream(sim.c("Temp/details.txt")) << std::string(300, 'x') << "\n";
  EXPECT_EQ(run({"--uninstall-feedback-details", R"(C:\Temp\details.txt)"}), 0);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(err.str(), "");
  const std::string expected =
      feedback::format_feedback_details_compact(feedback::gather_feedback_details(sources()));
  EXPECT_THAT(expected, StartsWith("app=1.3.0&"));
  EXPECT_EQ(file_text("Temp/details.txt"), expected);
}

TEST_F(UninstallMode, AFailedWriteIsStatusOneWithTheErrorLine) {
  EXPECT_EQ(run({"--uninstall-feedback-details", R"(C:\No\Such\details.txt)"}), 1);
  EXPECT_TRUE(started.empty());
  const std::string text = err.str();
  EXPECT_THAT(text,
              StartsWith(R"(Error: writing the feedback details to C:\No\Such\details.txt: )"));
  EXPECT_THAT(text, ::testing::EndsWith("\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(UninstallMode, AnyOtherCommandLineRunsTheAppWithItsOutcomeAsTheStatus) {
  EXPECT_EQ(run({"--uninstall-feedback-details", R"(C:\Temp\details.txt)", "--startup"}), 0);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].startup);
  EXPECT_FALSE(std::filesystem::exists(sim.c("Temp/details.txt")));

  app_outcome = fail(Error("COM initialisation failed").context("could not start"));
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(err.str(), "Error: could not start: COM initialisation failed\n");
}

}  // namespace
}  // namespace pivane::host
