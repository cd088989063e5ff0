/*
 * Runs a Subscription against a child process that serves the pipe inside a simulated file system
 * root, and checks what it delivers, what it logs and how it carries on after a failure. A test
 * steers the server with one-line commands and reads one answer to each, while the subscription's
 * own thread fills the fixture's received, disconnects and log capture. The two sides run at their
 * own pace, so tests poll with eventually before they check results. The server has to accept
 * before it sends, and close before it accepts again. The final test needs no server: it measures
 * the largest activity line against kMaxLineBytes.
 */
#include "app/core/subscription.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/core/pipe_lines.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::sim::testing::ChildProcess;

constexpr const char* kPipe = R"(\\.\pipe\pivane-service)";
constexpr const char* kApp = R"(C:\Program Files\Pivane\pivane.exe)";
// Relative and with forward slashes because sim.c() places it under the simulated C: drive. It has
// to name the same file as the authorized path quoted in the refusal test.
constexpr const char* kInstalled = "Program Files/Pivane/pivane-service.exe";
const fs::path kPipeLineServer =
    ::pivane::platform::sim::testing::binary_dir() / "app/core/tests/app_core_line_server";

// Lets a one-line command carry any bytes, line feeds and broken UTF-8 included: "\n" becomes 0a.
// The loop reads unsigned chars so that a byte such as 0xff gives the indexes 15 and 15, not a
// negative one.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Waits for a condition the subscription thread brings about (a deadline, not a measure).
template <class Condition>
bool eventually(Condition condition) {
  // The condition runs about every 2 ms on the test's thread, so it must bear repeating and must
  // read shared state through count(), lines_with() or the atomic counter.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Adds no line end, so that each test can choose "\n", "\r\n" or none. The flag lets a test tell
// two received snapshots apart.
std::string snapshot_line(bool running) {
  return records::status_snapshot_json(
      {.driver = {true, running}, .rules = records::RulesApplied{42}});
}

class SubscriptionTest : public ::testing::Test {
 protected:
  SubscriptionTest() {
    std::signal(SIGPIPE, SIG_IGN);  // a server that died must fail the test, not end it
    capture = std::make_shared<rules::testing::LogCapture>();
    // The debug level for pivane::core lets the "pipe unavailable" lines through, which the
    // refusal test counts.
    log::install(capture, log::Filter::parse("info,pivane::core=debug"));
    // The refusal test writes a file straight into this folder, so it must exist by then.
    fs::create_directories(sim.c("Program Files/Pivane"));
  }
  ~SubscriptionTest() override {
    subscription.reset();  // before the ports it uses
    // Comes after the reset so that lines logged while the subscription ends still have their
    // sink.
    log::uninstall();
  }

  // The line server installed at `relative` under C: and started there.
  std::unique_ptr<ChildProcess> serve_from(const std::string& relative) {
    fs::create_directories(sim.c(relative).parent_path());
    // The program is copied into the simulated drive because the client judges a server by the
    // path of its executable: the same binary is accepted at kInstalled and refused under Tools.
    // Overwriting replaces the text file that the refusal test puts there first.
    fs::copy_file(kPipeLineServer, sim.c(relative), fs::copy_options::overwrite_existing);
    auto server = std::make_unique<ChildProcess>(
        sim.c(relative), std::vector<std::string>{kPipe},
        std::map<std::string, std::string>{{"PIVANE_SIM_ROOT", sim.path().string()}});
    // Taking "ready" here keeps it from being read as the answer to the first command. EXPECT is
    // used because the ASSERT macros need a function that returns void.
    EXPECT_EQ(server->read_line(), "ready");
    return server;
  }
  // One command, one answer, in step. A failed ASSERT leaves only this helper; the calling test
  // runs on.
  static void tell(ChildProcess& server, const std::string& command, const std::string& answer) {
    ASSERT_TRUE(server.write_line(command));
    ASSERT_EQ(server.read_line(), answer) << command;
  }
  // For bytes the client may hang up on before they are all written.
  static void tell_any(ChildProcess& server, const std::string& command) {
    ASSERT_TRUE(server.write_line(command));
    // The text depends on how early the client hung up, so it is not compared, but it must be read
    // or the next command would get it as its answer.
    ASSERT_TRUE(server.read_line()) << command;
  }
  void subscribe(std::size_t max_line_bytes = kMaxLineBytes) {
    // Lines are decoded before the lambda sees them, so received holds only good snapshots and a
    // malformed line shows up only in the log.
    SubscriptionSpec spec{
        .pipe_path = kPipe,
        .label = "service status",
        .on_line = decoding_lines<records::StatusSnapshot>(deserialize_status_snapshot,
                                                           [this](records::StatusSnapshot s) {
                                                             std::lock_guard lock(mutex);
                                                             received.push_back(std::move(s));
                                                           }),
        .on_disconnect = [this] { ++disconnects; },
        .retry_period = 5ms,
        .max_line_bytes = max_line_bytes,
    };
    subscription.emplace(PipePorts{*platform.pipes, *platform.processes, *platform.files, kApp},
                         std::move(spec));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
  // Counts since the start of the test, not since the last call, so expected numbers grow as a
  // test goes on.
  std::size_t lines_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : capture->lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  platform::sim::testing::TempRoot sim{platform::sim::testing::sample_fixture()};
  // Built from sim.root(), so sim must stay declared above it.
  platform::Platform platform = platform::sim::open_platform(sim.root()).value();
  std::shared_ptr<rules::testing::LogCapture> capture;
  std::mutex mutex;
  std::vector<records::StatusSnapshot> received;
  // Atomic because tests poll it without the mutex. It also rises for tries that never reach a
  // server, which the refusal test relies on.
  std::atomic<int> disconnects = 0;
  std::optional<Subscription> subscription;
};

TEST_F(SubscriptionTest, AMalformedLineBetweenTwoGoodOnesIsSkippedAndBothCount) {
  auto server = serve_from(kInstalled);
  subscribe();
  tell(*server, "accept", "connected");
  ASSERT_TRUE(eventually([&] {
    return lines_with("INFO pivane::core::subscription: Subscribed to service status stream");
  }));
  // Four lines in one write: a good one, an object cut short, an empty one, and a good one ended
  // by "\r\n". The middle two account for the two warnings expected below.
  const std::string bytes =
      snapshot_line(true) + "\n{\"driver\":\n\n" + snapshot_line(false) + "\r\n";
  tell(*server, "send " + hex(bytes), "sent");
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  EXPECT_EQ(received[0].driver.running, true);
  EXPECT_EQ(received[1].driver.running, false);
  EXPECT_EQ(
      lines_with("WARN pivane::core::subscription: Ignoring malformed service status event: "), 2u);
  // A malformed line costs only itself: the connection stays up.
  EXPECT_EQ(lines_with("stream closed"), 0u);
  EXPECT_EQ(disconnects, 0);
  // The server stays connected and silent: stopping ends the blocked read.
  subscription->stop();
  EXPECT_EQ(count(), 2u);
}

TEST_F(SubscriptionTest, TheLastLineOfAStreamThatEndsCountsWithoutItsLineFeed) {
  auto server = serve_from(kInstalled);
  subscribe();
  tell(*server, "accept", "connected");
  tell(*server, "send " + hex(snapshot_line(true) + "\n" + snapshot_line(false)), "sent");
  // Only the first line has its line feed, so just one snapshot can arrive while the pipe is open.
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  // The server hangs up: what it wrote last is a whole line.
  tell(*server, "close", "closed");
  ASSERT_TRUE(eventually([&] { return disconnects == 1; }));
  // No polling here: the unended line must be delivered before on_disconnect runs.
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(received[1].driver.running, false);
  EXPECT_EQ(lines_with("Ignoring malformed"), 0u);
}

TEST_F(SubscriptionTest, ALineThatCannotBeTakenClosesTheStreamAndANewOneIsOpened) {
  // The expected warning below spells out 1000, so the two must change together.
  constexpr std::size_t kBound = 1000;
  struct Case {
    std::string name;
    std::string command;
  };
  // The first is no bound's fault, so no warning; the others warn.
  const Case cases[] = {
      {"not UTF-8", "send " + hex(snapshot_line(true).substr(0, 20) + "\xff\xfe\"}\n")},
      {"an unended line beyond the bound", "fill 3000 61"},
      {"an ended line beyond the bound", "send " + hex(std::string(kBound + 1, 'a') + "\n")},
  };
  auto server = serve_from(kInstalled);
  subscribe(kBound);
  tell(*server, "accept", "connected");
  // A line of exactly the bound is still a line.
  tell(*server, "fill " + std::to_string(kBound) + " 61", "sent");
  tell(*server, "send 0a", "sent");
  ASSERT_TRUE(
      eventually([&] { return lines_with("Ignoring malformed service status event") == 1; }));
  int closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tell_any(*server, c.command);
    ++closed;
    ASSERT_TRUE(eventually([&] { return disconnects == closed; }));
    EXPECT_EQ(lines_with("INFO pivane::core::subscription: service status stream closed"),
              std::size_t(closed));
    // One fewer than the closed streams, because the UTF-8 case gives no length warning: 0, 1 and
    // 2 after the three rounds.
    EXPECT_EQ(
        lines_with(
            "WARN pivane::core::subscription: A service status line is longer than 1000 bytes; "
            "closing the stream"),
        std::size_t(closed - 1));
    // The subscription comes back after its retry period, and what it reads counts.
    tell(*server, "close", "closed");
    tell(*server, "accept", "connected");
    tell(*server, "send " + hex(snapshot_line(true) + "\n"), "sent");
    ASSERT_TRUE(eventually([&] { return count() == std::size_t(closed); }));
  }
  // Still only the line of exactly the bound: none of the three bad inputs got as far as the
  // decoder.
  EXPECT_EQ(lines_with("Ignoring malformed service status event"), 1u);
}

TEST_F(SubscriptionTest, ASquattingServerIsRefusedUntilTheInstalledServiceServes) {
  // Puts a file at the authorized path while nothing runs from it.
  std::ofstream(sim.c(kInstalled)) << "the installed service";
  subscribe();
  // Nobody serves yet.
  ASSERT_TRUE(eventually([&] { return disconnects >= 2; }));
  EXPECT_GE(lines_with("DEBUG pivane::core::subscription: service status pipe unavailable: "), 2u);

  // Each try is refused, and what the squatter writes is never read.
  auto squatter = serve_from("Tools/pivane-service.exe");
  // Two rounds show that a refusal does not end the retries.
  for (int i = 0; i < 2; ++i) {
    tell(*squatter, "accept", "connected");
    tell_any(*squatter, "send " + hex(snapshot_line(true) + "\n"));
    tell(*squatter, "close", "closed");
  }
  ASSERT_TRUE(
      eventually([&] { return lines_with("Refusing the service status pipe server") >= 2; }));
  // The counts match only if each refusal names both paths in full; one with another reason would
  // raise just the second count.
  EXPECT_EQ(
      lines_with(
          R"(WARN pivane::core::subscription: Refusing the service status pipe server: server \\?\C:\Tools\pivane-service.exe is not the authorized service at \\?\C:\Program Files\Pivane\pivane-service.exe)"),
      lines_with("Refusing the service status pipe server"));
  EXPECT_EQ(lines_with("Subscribed to"), 0u);
  EXPECT_EQ(count(), 0u);  // nothing the squatter wrote was believed
  // The squatter has to be gone before the installed copy serves the same pipe name. Closing its
  // input lets it exit by itself with code 0.
  squatter->close_stdin();
  EXPECT_EQ(squatter->wait(), 0);

  auto service = serve_from(kInstalled);
  tell(*service, "accept", "connected");
  tell(*service, "send " + hex(snapshot_line(true) + "\n"), "sent");
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  EXPECT_EQ(lines_with("INFO pivane::core::subscription: Subscribed to service status stream"), 1u);
}

TEST_F(SubscriptionTest, APanicWhileTakingALineEndsThatConnectionOnlyAndTheStreamComesBack) {
  auto server = serve_from(kInstalled);
  std::atomic<int> panics_left = 2;
  SubscriptionSpec spec{
      .pipe_path = kPipe,
      .label = "service status",
      .on_line = [&](std::string_view) -> Result<> {
        // fetch_sub returns the value before the subtraction: 2, 1, then 0. The first two lines
        // throw and the third is recorded.
        if (panics_left.fetch_sub(1) > 0) throw std::runtime_error("a poisoned lock");
        std::lock_guard lock(mutex);
        received.emplace_back();
        return {};
      },
      .on_disconnect =
          [this] {
            // The follow-up panics too; the loop still goes on.
            if (++disconnects == 1) throw std::runtime_error("the notifier fell over");
          },
      .retry_period = 5ms,
  };
  ::testing::internal::CaptureStderr();
  subscription.emplace(PipePorts{*platform.pipes, *platform.processes, *platform.files, kApp},
                       std::move(spec));
  for (int connection = 0; connection < 3; ++connection) {
    tell(*server, "accept", "connected");
    tell_any(*server, "send " + hex(snapshot_line(true) + "\n"));
    // The third line is taken without a throw, so that connection stays open and there is no
    // disconnect to wait for.
    if (connection < 2) {
      ASSERT_TRUE(eventually([&] { return disconnects == connection + 1; }));
      tell(*server, "close", "closed");
    }
  }
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  // Stopped before the captured text is collected, so that the reports are complete.
  subscription->stop();
  const std::string report = ::testing::internal::GetCapturedStderr();
  // Two, although three exceptions are thrown: the one from on_disconnect adds no line with this
  // text.
  EXPECT_EQ(lines_with("ERROR pivane::core::subscription: The service status stream panicked; "
                       "reconnecting"),
            2u);
  for (const char* what : {"a poisoned lock", "the notifier fell over"})
    EXPECT_NE(report.find(fmt::format("panicked: uncaught exception std::runtime_error: {}", what)),
              std::string::npos)
        << report;
}

TEST(LineBound, TheLargestActivityLineOfTheLargestSettingsFitsWithRoomToSpare) {
  // Every element at the widest the service writes it: the driver's 260-byte path and
  // 64-byte service name, IPv6 texts, a warning, every number at its largest.
  const std::string ipv6 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  // The address form with a dotted tail is used because it is the longest, 45 characters against
  // 39 for eight full hex groups.
  const records::RecordKey key{.rule_id = 0xFFFFFFFF,
                               .process = "C:" + std::string(258, 'a'),
                               .service = std::string(64, 's'),
                               .protocol = "proto 255",
                               .remote_ip = ipv6,
                               .remote_port = 65535,
                               .decision = records::Decision::ExplicitBind,
                               .via = ipv6};
  // INT32_MIN is the longest 32-bit value in decimal, 11 characters with its sign.
  const records::RecordWarning warning{records::WarningKind::RedirectHeaderConstructFailed,
                                       INT32_MIN};
  const std::string guid = "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}";
  std::string entry, record;
  records::append_activity_entry(entry, {.key = key,
                                         .local_port = 65535,
                                         .local_interface_guid = guid,
                                         .warning = warning,
                                         .at = UINT64_MAX});
  records::append_activity_record(record, {.key = key,
                                           .local_interface_guid = guid,
                                           .local_port = 65535,
                                           .warning = warning,
                                           .first_seen = UINT64_MAX,
                                           .last_seen = UINT64_MAX,
                                           .count = UINT32_MAX});
  // Exact sizes, so that a change to either record's JSON fails here and the sum below is worked
  // out anew.
  EXPECT_EQ(entry.size(), 777u);
  EXPECT_EQ(record.size(), 837u);
  // 200,000 entries, and 200 records for each of 100 rule ids, each with its comma.
  const std::size_t largest = 200'000 * (entry.size() + 1) + 200 * 100 * (record.size() + 1) + 64;
  // The bound must leave half as much again: 258,540,096 bytes have to stay below it.
  EXPECT_LT(largest + largest / 2, kMaxLineBytes);
}

}  // namespace
}  // namespace pivane::core
