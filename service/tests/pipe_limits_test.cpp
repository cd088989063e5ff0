// The real pivane-service's pipes at their limits: clients that connect and never read, and a
// descriptor limit that the clients use up. The service keeps running and serving, and what
// the clients take from it stays bounded.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>

#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "service/tests/service_machine.hpp"

namespace {

using namespace pivane::service::testing;
using sim::testing::ChildProcess;

class PipeLimits : public ServiceMachine {
 protected:
  void shape_machine() override { make_tunnel_ipv4_only_and_open(); }

  void start_service() {
    ASSERT_EQ(service("install").exit_code, 0);
    ASSERT_EQ(service("start").exit_code, 0);
    ASSERT_TRUE(wait_for_log("driver running, rules enforced")) << log();
    // Puts the pipe reader at the app's path, where the clients below run it from.
    auto read = sim_cli({"--root", root.string(), "pipe", "status", "--lines", "1"});
    ASSERT_EQ(read.exit_code, 0) << read.output;
    pid = record().pid;
    ASSERT_GT(pid, 0u);
  }
  sim::Service record() {
    auto r = sim::SimRoot::open(root).value();
    const auto services = sim::load_service_database(r).value();
    for (const auto& s : services)
      if (s.name == "PivaneService") return s;
    return {};
  }
  // The first line a new client gets, as the app would; empty when none came.
  std::string status_line() {
    auto read = sim_cli({"--root", root.string(), "pipe", "status", "--lines", "1"});
    return read.exit_code == 0 ? read.output : std::string();
  }
  bool eventually_served() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (status_line().empty()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // A client of the status pipe from the app's path; `args` are the pipe reader's.
  std::unique_ptr<ChildProcess> client(std::vector<std::string> args = {}) {
    std::vector<std::string> command = {"--root", root.string(), "run", std::string(kAppImage),
                                        std::string(kStatusPipe)};
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(
        ::pivane::platform::sim::testing::binary_dir() / "tools" / "pivane-sim", command);
  }
  // A kB figure of the service's /proc status ("VmRSS", "VmHWM").
  long kb(const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return 0;
  }
  // The service's own process is the one that started: it never died and came back.
  void expect_never_restarted() {
    const auto now = record();
    EXPECT_EQ(now.state, 4u);
    EXPECT_EQ(now.pid, pid);
    EXPECT_EQ(now.failure_count, 0u);
  }
  // Rules whose groups name programs this PC lacks: each is left out and listed in the
  // status, which makes a long status line. Each set of ids makes a new line.
  void write_left_out_rules(std::uint32_t groups, std::uint32_t first_id) {
    const auto vpn = identity_of("Work VPN");
    rules::RulesConfig config;
    for (std::uint32_t id = first_id; id < first_id + groups; ++id)
      config.rule_groups.push_back(
          divert_group(id, fmt::format(R"(C:\Apps\app-{}\app-{}.exe)", id, id), id, vpn));
    write_rules(config);
  }

  std::uint32_t pid = 0;
};

// Stalled clients each take their first line and then nothing while the rules change: each is
// dropped once a newer line has waited the slow-client limit, and the memory they hold stays
// bounded.
TEST_F(PipeLimits, StalledClientsAreDroppedWhileANormalClientIsServed) {
  constexpr std::uint32_t kGroups = 5000;
  constexpr std::size_t kStalled = 50;
  write_left_out_rules(kGroups, 1);
  ASSERT_NO_FATAL_FAILURE(start_service());
  const std::size_t line_size = status_line().size();
  ASSERT_GT(line_size, 200'000u);
  const long rss_before = kb("VmRSS"), peak_before = kb("VmHWM");

  // The normal client reads every line as it comes.
  auto normal = client();
  ASSERT_TRUE(normal->read_line(60s));
  // Each stalled client writes into the pipe first, which the service never reads, and so
  // never reads what the service sends it.
  std::vector<std::unique_ptr<ChildProcess>> stalled;
  for (std::size_t i = 0; i < kStalled; ++i)
    stalled.push_back(client({"--send", std::to_string(1 << 20)}));

  // The rules change, at least three times and until every stalled client was dropped: the
  // service takes 32 clients at once, so the last ones come in only after the first were
  // dropped. The normal client has each change's line.
  const std::string dropped = "Dropped a status client that stopped reading";
  int changes = 0;
  while ((count(log(), dropped) < kStalled || changes < 3) && changes < 10) {
    const std::size_t drops = count(log(), dropped);
    const std::uint32_t first_id = 1 + ++changes * kGroups;
    write_left_out_rules(kGroups, first_id);
    const std::string first_group = fmt::format("{{\"group_id\":{},", first_id);
    for (;;) {
      auto line = normal->read_line(120s);
      ASSERT_TRUE(line) << "the normal client got no line after change " << changes << "\n"
                        << log();
      if (line->find(first_group) != std::string::npos) break;
    }
    // Dropped once the line has waited the slow-client limit (10 s).
    if (drops < kStalled) (void)wait_for_log(dropped, drops + 1, 60s);
  }
  EXPECT_EQ(count(log(), dropped), kStalled) << log();
  // A dropped client's write fails once the service has closed its end.
  for (auto& s : stalled) EXPECT_EQ(s->wait(), 1);

  const long rss_after = kb("VmRSS"), peak_after = kb("VmHWM");
  std::cout << "status line " << line_size / 1024 << " kB, " << changes << " changes: VmRSS "
            << rss_before / 1024 << " -> " << rss_after / 1024 << " MB, VmHWM "
            << peak_before / 1024 << " -> " << peak_after / 1024 << " MB\n";
  // A generous bound relative to the start: what the allocator keeps back (the sanitizer
  // build's quarantine among it) fits in it.
  EXPECT_LT(peak_after - peak_before, peak_before / 2 + 64 * 1024);
  expect_never_restarted();
  EXPECT_TRUE(eventually_served());
}

// Clients that connect and never read take every place the status pipe has, while their lines
// are small enough to sit in the pipe: each is dropped once its line has gone unread for the
// slow-client limit, so a fresh reader gets the current line, changed or not.
TEST_F(PipeLimits, QuietClientsAreDroppedSoAFreshReaderGetsTheCurrentLine) {
  constexpr std::size_t kQuiet = 40;
  const std::string dropped = "Dropped a status client that stopped reading";
  ASSERT_NO_FATAL_FAILURE(start_service());
  // Each quiet client writes into the pipe first, which the service never reads, and so never
  // reads what the service sends it.
  std::vector<std::unique_ptr<ChildProcess>> quiet;
  for (std::size_t i = 0; i < kQuiet; ++i)
    quiet.push_back(client({"--send", std::to_string(1 << 20)}));
  ASSERT_TRUE(wait_for_log("The status pipe serves 32 clients, the most it takes")) << log();
  // The value changes while they hold every place.
  write_left_out_rules(2, 1);
  ASSERT_TRUE(wait_for_log(R"(Leaving out the rules for "app-2.exe")")) << log();

  const auto asked = std::chrono::steady_clock::now();
  auto fresh = client();
  const auto line = fresh->read_line(60s);
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(line) << "a fresh reader got no line\n" << log();
  EXPECT_NE(line->find(R"({"group_id":2,)"), std::string::npos) << *line;
  std::cout << "a fresh reader behind " << kQuiet << " quiet clients waited "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
  // Every quiet client is dropped in the end, those that waited for a place too.
  EXPECT_TRUE(wait_for_log(dropped, kQuiet, 60s)) << log();
  // The reader that reads is never taken for a quiet one.
  write_left_out_rules(3, 10);
  const auto next = fresh->read_line(60s);
  ASSERT_TRUE(next) << log();
  EXPECT_NE(next->find(R"({"group_id":12,)"), std::string::npos) << *next;
  expect_never_restarted();
}

// Clients use up a lowered descriptor limit: accepts fail and are logged, the service runs on,
// and it serves again once the clients have left.
TEST_F(PipeLimits, ClientsThatUseUpTheDescriptorsLeaveTheServiceRunning) {
  constexpr int kClients = 24;
  ASSERT_NO_FATAL_FAILURE(start_service());
  std::size_t open = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++open;
  }
  // Room for a few clients beyond what the service holds now.
  rlimit old{};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit low{.rlim_cur = open + 20, .rlim_max = old.rlim_max};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(client());
  ASSERT_TRUE(wait_for_log(
      "Failed to accept status connection: The system cannot open the file. (os error 4)"))
      << log();
  // The failed accepts back off; a rules change is still read and applied meanwhile.
  write_left_out_rules(2, 1);
  EXPECT_TRUE(wait_for_log(R"(Leaving out the rules for "app-2.exe")")) << log();
  expect_never_restarted();

  // Once they have left, a new client is served again; like the app it tries again while the
  // pipe is between instances.
  clients.clear();
  EXPECT_TRUE(eventually_served()) << log();
  expect_never_restarted();
  (void)::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &old, nullptr);
}

}  // namespace
