/*
 * Checks how a pipe client decides whether the server at the other end is the expected service, by
 * comparing the canonical path of the server's program with the one expected beside the app. The
 * path helpers are tested alone first. The PipeServerCheck tests then work in a temporary
 * simulated Windows root: serve_from starts a real process that holds the pipe, and check opens
 * the pipe and verifies its server, so the server has to be running before check is called.
 */
#include "common/pipe_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "common/text.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::pipe_peer {
namespace {

namespace fs = std::filesystem;
using platform::sim::testing::ChildProcess;

constexpr const char* kName = R"(\\.\pipe\pivane-service)";
constexpr const char* kApp = R"(C:\Program Files\Pivane\pivane.exe)";
const fs::path kHolder =
    ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_pipe_holder";

TEST(PipePeer, CanonicalPathsMatchWhenOnlyTheCaseOfAsciiLettersDiffers) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"(\\?\C:\Program Files\Pivane\pivane.exe)", R"(\\?\C:\Program Files\Pivane\pivane.exe)",
       true},
      {R"(\\?\C:\Program Files\Pivane\pivane.exe)", R"(\\?\c:\PROGRAM FILES\pivane\PIVANE.EXE)",
       true},
      // Any other difference counts, even where Windows would fold it elsewhere.
      {"\\\\?\\C:\\\xC3\x84pp\\pivane.exe", "\\\\?\\C:\\\xC3\xA4pp\\pivane.exe", false},
      {R"(\\?\C:\Pivane\pivane.exe)", R"(\\?\C:\Pivane/pivane.exe)", false},
      {R"(\\?\C:\Pivane\pivane.exe)", R"(\\?\C:\Pivane\pivane.exe )", false},
      {R"(\\?\C:\Pivane\pivane.exe)", R"(C:\Pivane\pivane.exe)", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(same_canonical_path(c.a, c.b), c.same);
  }
}

// Unlike escape_for_log, this helper writes a newline as `\x0a`, not `\n`. The non-ASCII letter
// passes unchanged.
TEST(PipePeer, ControlCharactersOfAPathAreEscapedForTheLog) {
  EXPECT_EQ(text::escape_controls("C:\\a\nINFO forged\x1b[0m\x7f"),
            "C:\\a\\x0aINFO forged\\x1b[0m\\x7f");
  EXPECT_EQ(text::escape_controls("C:\\Program Files\\\xC3\xA4"), "C:\\Program Files\\\xC3\xA4");
}

// The app's side: the server must be pivane-service.exe of the app's own folder.
class PipeServerCheck : public ::testing::Test {
 protected:
  PipeServerCheck() {
    fs::create_directories(sim_.c("Program Files/Pivane"));
    fs::create_directories(sim_.c("Tools"));
  }
  // A real server process running `image` (inside the root), holding the status pipe.
  std::unique_ptr<ChildProcess> serve_from(const std::string& relative) {
    // The helper program is copied to the wanted place because the check judges the path a server
    // runs from. The target folder must already exist, which the constructor sees to.
    fs::copy_file(kHolder, sim_.c(relative), fs::copy_options::overwrite_existing);
    auto server = std::make_unique<ChildProcess>(
        sim_.c(relative), std::vector<std::string>{kName},
        std::map<std::string, std::string>{{"PIVANE_SIM_ROOT", sim_.path().string()}});
    // Waiting for `ready` keeps check from opening the pipe before the child holds it.
    EXPECT_EQ(server->read_line(), "ready");
    return server;
  }
  Result<> check(std::string_view app = kApp) {
    auto pipe = platform_.pipes->open(kName);
    if (!pipe) return fail(Error::os(pipe.error()));
    return verify_pipe_server(**pipe, *platform_.processes, *platform_.files, app);
  }

  // Must be declared before platform_, whose initializer opens the root that this member creates.
  platform::sim::testing::TempRoot sim_{platform::sim::testing::sample_fixture()};
  platform::Platform platform_ = platform::sim::open_platform(sim_.root()).value();
};

TEST_F(PipeServerCheck, TheServiceOfTheAppsFolderIsAccepted) {
  auto server = serve_from("Program Files/Pivane/pivane-service.exe");
  EXPECT_TRUE(check());
  // The app's own path may be spelled in any case; the canonical paths decide.
  EXPECT_TRUE(check(R"(c:\PROGRAM FILES\pivane\PIVANE.EXE)"));
}

TEST_F(PipeServerCheck, AnotherProgramServingThePipeIsRefusedByName) {
  // The genuine service file has to exist, or the check would stop at the expected path and not
  // get as far as comparing the two programs.
  std::ofstream(sim_.c("Program Files/Pivane/pivane-service.exe")) << "installed service";
  auto server = serve_from("Tools/pivane-service.exe");
  auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(
      checked.error().message(),
      R"(server \\?\C:\Tools\pivane-service.exe is not the authorized service at \\?\C:\Program Files\Pivane\pivane-service.exe)");
}

TEST_F(PipeServerCheck, TheFirstFailingStepRefusesTheServer) {
  // A server in this test's own process runs from outside the root: it has no Windows image.
  boost::asio::io_context io;
  auto instance = platform_.pipes->create_instance(
      io.get_executor(),
      {.name = kName, .security_descriptor = "D:(A;;GA;;;SY)(A;;0x12019b;;;AU)"});
  ASSERT_TRUE(instance);
  struct Case {
    const char* app;
    bool service_installed;
    std::vector<std::string> texts;  // outermost first
  };
  // The order matters: the first case needs the service file to be absent, and once a later case
  // has written it nothing removes it. Each case gets one step further than the one before.
  const Case cases[] = {
      {kApp, false, {"Failed to canonicalize expected service path"}},
      {"pivane.exe",
       true,
       {"Failed to resolve expected service path", "Failed to get app executable directory"}},
      {kApp, true, {"QueryFullProcessImageNameW failed", "Access is denied. (os error 5)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts.front());
    if (c.service_installed)
      std::ofstream(sim_.c("Program Files/Pivane/pivane-service.exe")) << "installed service";
    auto checked = check(c.app);
    ASSERT_FALSE(checked);
    // texts() lists the innermost cause first, so it is reversed to match the table. Causes deeper
    // than a case lists are cut off: one expected text compares just the outermost.
    auto texts = checked.error().texts();
    std::reverse(texts.begin(), texts.end());
    texts.resize(std::min(texts.size(), c.texts.size()));
    EXPECT_EQ(texts, c.texts);
  }
}

}  // namespace
}  // namespace pivane::pipe_peer
