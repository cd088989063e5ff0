/*
 * Follows a log record from its filter through the facade to a sink, and checks that the text
 * written for it stays on one line. The filter tests parse a spec and probe it directly, without
 * installing anything. The facade tests install a CapturingSink with a filter, log through free
 * functions and compare what arrived; the installed pair is shared state, so the fixture
 * uninstalls it after each test. The stderr test instead swaps the real descriptor for a temporary
 * file and has to restore it.
 */
#include "common/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace pivane::log {
namespace {

// Names match in any letter case but are not trimmed, so `info ` is refused here although a filter
// spec tolerates blanks. `off` is not a level.
TEST(LogLevel, NamesAndParsing) {
  struct Case {
    std::string_view text;
    std::optional<Level> level;
  };
  const std::vector<Case> cases = {
      {"error", Level::Error},   {"WARN", Level::Warn},   {"Info", Level::Info},
      {"debug", Level::Debug},   {"tRaCe", Level::Trace}, {"off", std::nullopt},
      {"warning", std::nullopt}, {"", std::nullopt},      {"info ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_level(c.text), c.level);
  }
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

struct Probe {
  Level level;
  std::string_view target;
  bool enabled;
};

void expect_filter(std::string_view spec, const std::vector<Probe>& probes) {
  Filter f = Filter::parse(spec);
  for (const auto& p : probes) {
    SCOPED_TRACE(std::string(spec) + " / " + std::string(level_name(p.level)) + " " +
                 std::string(p.target));
    EXPECT_EQ(f.enabled(p.level, p.target), p.enabled);
  }
}

TEST(LogFilter, DefaultLevelOnly) {
  expect_filter("", {{Level::Info, "pivane::core", true}, {Level::Debug, "pivane::core", false}});
  expect_filter("warn",
                {{Level::Error, "x", true}, {Level::Warn, "x", true}, {Level::Info, "x", false}});
  expect_filter("TRACE", {{Level::Trace, "pivane::core::command", true}});
  expect_filter("off", {{Level::Error, "pivane::core", false}});
  // Unreadable directives are skipped; nothing readable left means the default "info".
  expect_filter("pivane=loud", {{Level::Info, "pivane", true}, {Level::Debug, "pivane", false}});
}

// A prefix covers the module itself and what follows it after `::`. `pivane::corel` shares the
// letters but not the boundary, so the default warn decides: Warn passes, Info does not.
TEST(LogFilter, ModulePrefixesMatchAtPathBoundaries) {
  expect_filter("warn,pivane::core=debug",
                {{Level::Debug, "pivane::core", true},
                 {Level::Debug, "pivane::core::command", true},
                 {Level::Trace, "pivane::core::command", false},
                 {Level::Debug, "pivane::corel", false},  // not a module boundary
                 {Level::Info, "pivane::corel", false},
                 {Level::Warn, "pivane::corel", true},
                 {Level::Debug, "pivane", false},  // a parent is not covered
                 {Level::Debug, "xpivane::core", false}});
}

// The longest matching prefix decides, wherever it stands in the spec. `wfp::enginex` is not
// inside `wfp::engine` and falls back to `wfp=off`; `wfpx` likewise falls back to
// `pivane_service=debug`.
TEST(LogFilter, LongestPrefixWinsInEitherOrder) {
  const std::vector<Probe> probes = {
      {Level::Debug, "pivane_service::ipc", true},
      {Level::Error, "pivane_service::wfp", false},
      {Level::Error, "pivane_service::wfp::enginex", false},
      {Level::Trace, "pivane_service::wfp::engine", true},
      {Level::Debug, "pivane_service::wfpx", true},
      {Level::Info, "pivane::core", false},
  };
  const std::string_view orders[] = {
      "off,pivane_service=debug,pivane_service::wfp=off,pivane_service::wfp::engine=trace",
      "pivane_service::wfp::engine=trace,pivane_service::wfp=off,pivane_service=debug,off",
  };
  for (auto spec : orders) expect_filter(spec, probes);
}

// A module directive without a default level turns the default off, unlike the empty spec, which
// means info.
TEST(LogFilter, ModuleDirectivesAloneSilenceOtherModules) {
  expect_filter("pivane::core=info",
                {{Level::Info, "pivane::core::x", true}, {Level::Error, "pivane_service", false}});
  // A bare module name lets every level of that module through.
  expect_filter("pivane::core",
                {{Level::Trace, "pivane::core::x", true}, {Level::Error, "pivane::ui", false}});
}

TEST(LogFilter, SpacesAndCaseAreTolerated) {
  expect_filter(" Warn , pivane::core = DEBUG ,, ", {{Level::Debug, "pivane::core", true},
                                                     {Level::Warn, "other", true},
                                                     {Level::Info, "other", false}});
}

TEST(LogFilter, LaterDirectiveForTheSamePrefixWins) {
  expect_filter("pivane=debug,pivane=error",
                {{Level::Error, "pivane", true}, {Level::Warn, "pivane", false}});
}

// The most verbose level over the default and the module directives together; nullopt means
// nothing can pass. In `warn,a=trace,b=off` one module lifts the result to Trace.
TEST(LogFilter, MaxLevel) {
  EXPECT_EQ(Filter::parse("").max_level(), Level::Info);
  EXPECT_EQ(Filter::parse("off").max_level(), std::nullopt);
  EXPECT_EQ(Filter::parse("warn,a=trace,b=off").max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("debug,a=error").max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("off,a=off").max_level(), std::nullopt);
}

struct Captured {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Captured&) const = default;
};

// Keeps delivered records for later comparison. One mutex guards both fields, and records returns
// a copy, so the caller compares without holding the lock.
class CapturingSink final : public Sink {
 public:
  void write(const Record& r) override {
    std::lock_guard lock(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
  }
  std::vector<Captured> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  int flushes() {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Captured> records_;
  int flushes_ = 0;
};

// Counts how often it is formatted, to show that disabled records are never formatted.
struct Costly {
  int* formatted;
};

}  // namespace
}  // namespace pivane::log

// A specialization of a fmt template cannot be declared inside pivane::log, hence the closed and
// reopened namespaces. It must precede the log calls that format a Costly. The base class parses
// `{}`.
template <>
struct fmt::formatter<pivane::log::Costly> : fmt::formatter<std::string_view> {
  auto format(const pivane::log::Costly& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace pivane::log {
namespace {

// TearDown clears the installed sink and filter so that the next test does not inherit them. The
// fixture holds its own reference to the sink and can read it after uninstall.
class LogFacade : public ::testing::Test {
 protected:
  void TearDown() override { uninstall(); }
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

// Two of the six calls are dropped: Info is below the default warn for pivane_service::wfp, and
// Trace is below the debug set for pivane::core. `{:>4}` pads 7 with three blanks.
TEST_F(LogFacade, RecordsReachTheSinkWithTargetAndLevel) {
  install(sink_, Filter::parse("warn,pivane::core=debug"));
  error("pivane_service::wfp", "commit failed: {}", 5);
  info("pivane_service::wfp", "dropped");
  debug("pivane::core::command", "run {} {}", "apply", true);
  trace("pivane::core::command", "dropped");
  warn("pivane::core", "slow");
  write(Level::Info, "pivane::core", "{:>4}", 7);

  EXPECT_EQ(sink_->records(), (std::vector<Captured>{
                                  {Level::Error, "pivane_service::wfp", "commit failed: 5"},
                                  {Level::Debug, "pivane::core::command", "run apply true"},
                                  {Level::Warn, "pivane::core", "slow"},
                                  {Level::Info, "pivane::core", "   7"},
                              }));
  flush();
  EXPECT_EQ(sink_->flushes(), 1);
}

TEST_F(LogFacade, EnabledFollowsTheInstalledFilter) {
  install(sink_, Filter::parse("off,pivane::x=trace"));
  EXPECT_TRUE(enabled(Level::Trace, "pivane::x::y"));
  EXPECT_FALSE(enabled(Level::Error, "pivane::y"));
}

TEST_F(LogFacade, DisabledRecordsAreNotFormatted) {
  install(sink_, Filter::parse("info"));
  int formatted = 0;
  debug("pivane::core", "{}", Costly{&formatted});
  trace("pivane::core", "{}", Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  // The counter must move from 0 to 1: an enabled record is formatted once, not again for the
  // sink.
  info("pivane::core", "{}", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sink_->records(), (std::vector<Captured>{{Level::Info, "pivane::core", "costly"}}));
}

TEST_F(LogFacade, NothingIsWrittenWithoutASink) {
  install(sink_, Filter::parse("trace"));
  uninstall();
  EXPECT_FALSE(enabled(Level::Error, "pivane"));
  error("pivane", "lost");
  emit(Level::Error, "pivane", "lost");
  flush();
  EXPECT_TRUE(sink_->records().empty());
  EXPECT_EQ(sink_->flushes(), 0);

  // A null sink with a permissive filter stays silent too.
  install(nullptr, Filter::parse("trace"));
  EXPECT_FALSE(enabled(Level::Error, "pivane"));
}

TEST_F(LogFacade, InstallReplacesTheEarlierSinkAndFilter) {
  auto second = std::make_shared<CapturingSink>();
  install(sink_, Filter::parse("error"));
  install(second, Filter::parse("debug"));
  // The first filter, `error`, would drop a Debug record, so its arrival shows that the filter was
  // replaced along with the sink.
  debug("pivane", "to the second");
  EXPECT_TRUE(sink_->records().empty());
  EXPECT_EQ(second->records(), (std::vector<Captured>{{Level::Debug, "pivane", "to the second"}}));
}

// Line breaks, tab and NUL get short escapes, other ASCII control bytes lowercase `\xNN`. Invalid
// UTF-8 is escaped byte by byte, including overlong forms and surrogates. A backslash passes
// unchanged.
TEST(LogText, ControlsAndInvalidUtf8AreEscapedAndValidUtf8Stays) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string shown;
  };
  using namespace std::string_literals;
  // The `s` suffix keeps the NUL inside the text. The stray byte case uses two literals because
  // `\x80b` would be read as one longer hex escape.
  const Case cases[] = {
      {"plain", "C:\\Program Files\\Steam\\steam.exe", "C:\\Program Files\\Steam\\steam.exe"},
      {"empty", "", ""},
      {"line breaks", "a\nb\r\nc", "a\\nb\\r\\nc"},
      {"tab and NUL", "a\tb\0c"s, "a\\tb\\0c"},
      {"other C0 controls", "\x01\x1b[31m\x1f", "\\x01\\x1b[31m\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"box drawing and accents", "──── Café ─ 東京 🎮", "──── Café ─ 東京 🎮"},
      {"C1 controls are valid UTF-8", "\xC2\x85", "\xC2\x85"},
      {"a stray continuation byte",
       "a\x80"
       "b",
       "a\\x80b"},
      {"a cut sequence at the end", "a\xE2\x94", "a\\xe2\\x94"},
      {"a cut sequence before ASCII", "\xE2\x94z", "\\xe2\\x94z"},
      {"an overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
      {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"0xFF", "\xFF", "\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::escape_for_log(c.text), c.shown);
  }
}

// The app's stderr sink writes one line a record, whatever the message holds.
TEST(LogStderrSink, AMessageStaysOnItsLine) {
  // Output buffered earlier has to leave now, or it would land in the capture. Redirecting the
  // descriptor instead of the stream catches the sink's output whether it writes through stdio or
  // straight to the descriptor.
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  {
    auto sink = make_stderr_sink(Colour::Never);
    sink->write(Record{Level::Warn, "pivane::core", "group \"a\nINFO  forged\"\x1b[0m"});
    sink->flush();
  }
  // Buffered output has to reach the capture before the descriptor is put back.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string written(4096, '\0');
  // The duplicated descriptor shares its offset with the capture file, so reading has to start
  // again from the front.
  std::rewind(capture);
  written.resize(std::fread(written.data(), 1, written.size(), capture));
  std::fclose(capture);
  EXPECT_TRUE(written.ends_with(" WARN  pivane::core: group \"a\\nINFO  forged\"\\x1b[0m\n"))
      << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

// Letter case does not matter, and an absent or unknown value means Auto.
TEST(LogColour, Parse) {
  EXPECT_EQ(parse_colour("always"), Colour::Always);
  EXPECT_EQ(parse_colour("NEVER"), Colour::Never);
  EXPECT_EQ(parse_colour("auto"), Colour::Auto);
  EXPECT_EQ(parse_colour("yes"), Colour::Auto);
  EXPECT_EQ(parse_colour(std::nullopt), Colour::Auto);
}

}  // namespace
}  // namespace pivane::log
