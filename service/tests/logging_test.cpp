/*
 * Checks the service log from single lines up to the finished file. The format tests call pure
 * functions with fixed times and compare whole strings. The block test installs a capturing sink
 * and runs coroutines on four threads to see which block number is current at each record. The
 * file tests start the log on a simulated machine, write through the ordinary log calls and read
 * the result back. The installed sink is shared by the whole process, so a test that installs one
 * has to uninstall it before it ends.
 */
#include "service/logging.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_event_log.hpp"
#include "platform/sim/sim_file_security.hpp"
#include "platform/sim/testing/pass_through_files.hpp"

namespace pivane::service {
namespace {

using namespace std::chrono_literals;

TEST(ServiceLogFormat, Tags) {
  struct Case {
    const char* target;
    const char* tag;
  };
  // Tags are at most six characters. Some targets have a tag of their own, such as "actvty" or
  // "svc"; others are cut, so tcp_table becomes "tcp_ta". Below wfp the more specific target wins:
  // explicit_binds, rule_compiler and teardown get "binds", "rules" and "tcp", while engine stays
  // "wfp".
  const Case cases[] = {
      {"pivane_common::rules::upgrade", "rules"},
      {"pivane_service::wfp::explicit_binds", "binds"},
      {"pivane_service::wfp::engine", "wfp"},
      {"pivane_service::activity::pipeline", "actvty"},
      {"pivane_service::tcp_table", "tcp_ta"},
      {"pivane_service::left_out_groups", "left_o"},
      {"pivane_service::driver_control", "driver"},
      {"pivane_service", "pivane"},
      {"pivane_service::wfp::rule_compiler::targets", "rules"},
      {"pivane_service::service_config", "svc"},
      {"pivane_service::data_dir", "svc"},
      {"pivane_service::watchers", "watch"},
      {"pivane_service::ipc::server", "ipc"},
      {"pivane_service::wfp::teardown", "tcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_tag_for_target(c.target), c.tag) << c.target;
}

TEST(ServiceLogFormat, LinesAndRules) {
  const CivilTime t{2026, 12, 15, 9, 5, 3, 7};
  // Without a block number its column is filled with blanks, so the tags of numbered and
  // unnumbered records line up.
  EXPECT_EQ(
      format_record_line(t, log::Level::Info, std::nullopt, "pivane_service::data_dir", "Ready"),
      " 09:05:03.007  INFO        svc    Ready");
  EXPECT_EQ(format_record_line(t, log::Level::Warn, 3, "pivane_service::rules_sync", "x"),
            " 09:05:03.007  WARN   #3   rules  x");
  // The block column is four wide. "#1000" needs five, so the tag moves one place to the right and
  // the number isn't cut.
  EXPECT_EQ(format_record_line(t, log::Level::Error, 1000, "pivane_service::ipc", "a"),
            " 09:05:03.007  ERROR  #1000 ipc    a");
  const std::string rule = pad_rule_line("──── #2 rules apply ─ rules file changed ");
  EXPECT_EQ(rule, "──── #2 rules apply ─ rules file changed ─────────────────────────────────────");
  std::size_t scalars = 0;
  // Counts the bytes that don't continue a UTF-8 sequence, which gives characters, not bytes. The
  // line character takes three bytes but adds one, so the padded width is 78 on screen.
  for (unsigned char c : rule) scalars += (c & 0xC0) != 0x80;
  EXPECT_EQ(scalars, 78u);
  const std::string long_text(90, 'x');
  // A text of 90 characters is already past the width and comes back whole: padding adds but
  // doesn't cut.
  EXPECT_EQ(pad_rule_line(long_text), long_text);
  EXPECT_EQ(block_header_text(1, "service startup", "SCM start"),
            "──── #1 service startup ─ SCM start ");
  // An empty reason drops the separator as well, so no dangling line character follows the title.
  EXPECT_EQ(block_header_text(4, "driver teardown", ""), "──── #4 driver teardown ");
  EXPECT_EQ(block_footer_text(1, "ready", 12), "──── #1 done ─ ready in 12 ms ");
}

// Texts from outside (group names, paths, a sync's reason) never break a line of the log:
// the record, the block header and the footer each stay one line.
TEST(ServiceLogFormat, OutsideTextsStayOnTheirLine) {
  const CivilTime t{2026, 12, 15, 9, 5, 3, 7};
  // After the line break comes text shaped like a real record. Written raw, it would read as an
  // error the service had logged itself.
  const std::string forged = "x\n 09:05:03.008  ERROR       svc    forged\r";
  struct Case {
    std::string_view name;
    std::string line;
    std::string expected;
  };
  // NUL and the stray byte 0xFF are escaped as \0 and \xff, while the valid line character after
  // them passes unchanged. The explicit length 7 is one byte each for a, NUL, b and 0xFF plus
  // three for the line character; without it the string would end at the NUL.
  const Case cases[] = {
      {"record",
       format_record_line(t, log::Level::Info, 2, "pivane_service::left_out_groups",
                          "\"" + forged + "\""),
       " 09:05:03.007  INFO   #2   left_o \"x\\n 09:05:03.008  ERROR       svc    forged\\r\""},
      {"record with NUL and bad UTF-8",
       format_record_line(t, log::Level::Warn, std::nullopt, "pivane_service::rules",
                          std::string("a\0b\xFF─", 7)),
       " 09:05:03.007  WARN        rules  a\\0b\\xff─"},
      {"header", block_header_text(3, "rules apply", "\"" + forged + "\" is back"),
       "──── #3 rules apply ─ \"x\\n 09:05:03.008  ERROR       svc    forged\\r\" is back "},
      {"footer", block_footer_text(3, "FAILED - " + forged, 5),
       "──── #3 done ─ FAILED - x\\n 09:05:03.008  ERROR       svc    forged\\r in 5 ms "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
    // The length 3 keeps the NUL in the set of searched characters; a plain literal would stop
    // before it.
    EXPECT_EQ(c.line.find_first_of(std::string_view("\n\r\0", 3)), std::string::npos);
  }
}

// Records with the block number of the code that wrote them.
class BlockCapture final : public log::Sink {
 public:
  // The number is asked for inside write, so it is the one current on the logging thread at that
  // moment. The lock is needed because four threads log at once.
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    seen.emplace_back(std::string(r.message), current_log_block());
  }
  std::mutex mutex_;
  // Read without the lock at the end of the test, which is sound only because the threads have
  // been joined by then.
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> seen;
};

// Waiting suspends the coroutine instead of blocking its thread, so another thread of the pool may
// pick it up afterwards. A block number kept merely per thread would be lost or leak into other
// work here.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(ServiceLogBlocks, TheBlockNumberFollowsTheWorkAcrossThreadsAndNests) {
  auto capture = std::make_shared<BlockCapture>();
  log::install(capture, log::Filter(log::Level::Info));
  asio::io_context io;
  std::atomic<bool> done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The lambda is called at once, but an asio awaitable doesn't start until it is awaited,
        // so its body runs inside the block. The lambda itself is a temporary that lives until
        // this co_await ends, which keeps its captures valid.
        int r = co_await run_log_block(
            "outer", "",
            [&]() -> asio::awaitable<int> {
              log::info("t", "outer before");
              co_await sleep_for(5ms);  // resumes on any thread of the pool
              log::info("t", "outer after hop");
              // The 7 returned by the inner block passes through the outer one into r, so the test
              // also shows that blocks hand on their results.
              int inner = co_await run_log_block(
                  "inner", "",
                  [&]() -> asio::awaitable<int> {
                    co_await sleep_for(2ms);
                    log::info("t", "inner");
                    co_return 7;
                  }(),
                  [](int) { return std::string("ok"); });
              // The inner block has ended, so the outer number must be current again, not the
              // inner one and not none.
              log::info("t", "outer again");
              co_return inner;
            }(),
            [](int v) { return std::to_string(v); });
        log::info("t", "after the block");
        EXPECT_EQ(r, 7);
        // Set last, after the record that follows the block, because the main thread stops the
        // pool as soon as it sees this.
        done = true;
      },
      asio::detached);
  // A task beside the block carries no number.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Short sleeps interleave these records with those of the blocks. The pool may be stopped
        // before all five are written, so their number isn't checked.
        for (int i = 0; i < 5; ++i) {
          co_await sleep_for(1ms);
          log::info("t", "beside");
        }
      },
      asio::detached);
  // Keeps the threads inside run() even if the work runs out, until the reset below.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // A deadline for a loaded machine, not a measure.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  guard.reset();
  io.stop();
  // Joining comes before anything reads the captured records, and the sink is uninstalled before
  // the first ASSERT, so a failure can't leave it installed for later tests.
  for (auto& t : threads) t.join();
  log::uninstall();
  ASSERT_TRUE(done);
  // The numbers are looked up in the records, not assumed, since the test doesn't choose them.
  std::optional<std::uint32_t> outer, inner;
  for (const auto& [message, block] : capture->seen) {
    if (message == "outer before") outer = block;
    if (message == "inner") inner = block;
  }
  ASSERT_TRUE(outer && inner);
  EXPECT_NE(*outer, *inner);
  for (const auto& [message, block] : capture->seen) {
    SCOPED_TRACE(message);
    // Covers the records before the hop, after it and after the inner block; all three must carry
    // the same number.
    if (message.starts_with("outer")) {
      EXPECT_EQ(block, outer);
    }
    if (message == "beside" || message == "after the block") {
      EXPECT_EQ(block, std::nullopt);
    }
  }
}

class ServiceLogFile : public rules::testing::RulesStoreTest {};

TEST_F(ServiceLogFile, TheFileHasItsMarkBannerRecordsAndBlocks) {
  // The data folder replaced by a link: its warning comes before the file exists, and is
  // kept for it.
  std::filesystem::create_directories(sim.c("Elsewhere"));
  std::filesystem::create_directories(sim.c("ProgramData"));
  std::filesystem::create_directory_symlink(sim.c("Elsewhere"), sim.c("ProgramData/Pivane"));
  platform::sim::SimFileSecurity security(sim.root());
  init_service_log(ServiceLogPlaces{files, env, clock, security, std::nullopt}, false);
  ASSERT_EQ(service_log_path(),
            std::optional<std::string>(R"(C:\ProgramData\Pivane\pivane-service.log)"));
  log::info("pivane_service::data_dir", "first");
  // Below the level that is written; the exact line count further down would show it if it got
  // through.
  log::debug("pivane_service::data_dir", "never written");
  // Number and duration are passed in by hand here, which makes the header and footer text exact.
  // These calls write the lines but don't make the block current, so the record "inside" is
  // expected without #1.
  begin_log_block(1, "service startup", "SCM start");
  log::info("pivane_service::watchers", "inside");
  end_log_block(1, "ready", 3);
  log::info("pivane_service::ipc", "last");
  const std::string text = read("pivane-service.log");
  const std::string expected =
      "\xEF\xBB\xBF"
      "──── Pivane Service " PIVANE_VERSION
#ifdef NDEBUG
      " (release)"
#else
      " (debug)"
#endif
      " ─ 2026-12-15 19:36:45 " +
      std::string();
  ASSERT_TRUE(text.starts_with(expected)) << text;
  // Skips the three bytes of the UTF-8 mark so that the first line starts with the banner.
  std::istringstream lines(text.substr(3));
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  // Banner, blank, warning, first, blank, header, inside, footer, blank, last. The final line
  // break adds no eleventh entry, because getline stops there.
  ASSERT_EQ(all.size(), 10u) << text;
  EXPECT_EQ(all[1], "");
  EXPECT_EQ(all[2],
            " 19:36:45.000  WARN        svc    The data folder had been replaced by a link; "
            "restoring a real folder");
  EXPECT_EQ(all[3], " 19:36:45.000  INFO        svc    first");
  EXPECT_EQ(all[4], "");
  EXPECT_EQ(all[5], pad_rule_line("──── #1 service startup ─ SCM start "));
  EXPECT_EQ(all[6], " 19:36:45.000  INFO        watch  inside");
  EXPECT_EQ(all[7], pad_rule_line("──── #1 done ─ ready in 3 ms "));
  EXPECT_EQ(all[8], "");
  EXPECT_EQ(all[9], " 19:36:45.000  INFO        ipc    last");
  EXPECT_TRUE(text.ends_with("last\n"));
  log::uninstall();
}

// Files as on a full disk: a file is made, but no write into it takes a byte.
class FullDiskFiles final : public platform::sim::testing::PassThroughFiles {
 public:
  using PassThroughFiles::PassThroughFiles;
  Result<std::unique_ptr<platform::OpenFile>> create_new(std::string_view path) override {
    auto made = PassThroughFiles::create_new(path);
    if (!made) return made;
    return std::unique_ptr<platform::OpenFile>(std::make_unique<FullFile>());
  }

 private:
  struct FullFile final : platform::OpenFile {
    Result<> write(std::string_view) override { return fail(Error::os(win32::kDiskFull)); }
  };
};

// The log cannot tell its own failure: the first write that fails is told once through the
// event log, and the lines after it add nothing there.
TEST_F(ServiceLogFile, AWriteThatFailsIsToldOnceThroughTheEventLog) {
  std::filesystem::create_directories(sim.c("ProgramData"));
  platform::sim::SimFileSecurity security(sim.root());
  platform::sim::SimEventLog events(sim.root());
  FullDiskFiles full(files);
  init_service_log(ServiceLogPlaces{full, env, clock, security, std::nullopt, &events}, false);
  log::info("pivane_service::data_dir", "first");
  // Logged as an error on purpose: even a severe record adds no second event.
  log::error("pivane_service::watchers", "second");
  log::uninstall();
  // Not even the mark or the banner reached the file.
  EXPECT_EQ(read("pivane-service.log"), "");
  const auto reported = platform::sim::read_events(sim.root());
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].source, "PivaneService");
  EXPECT_EQ(reported[0].type, "error");
  // The event names the full path and the system's reason, here error 112 from the failing write.
  EXPECT_EQ(reported[0].text,
            R"(Could not write the service log C:\ProgramData\Pivane\pivane-service.log: There )"
            "is not enough space on the disk. (os error 112)");
}

}  // namespace
}  // namespace pivane::service
