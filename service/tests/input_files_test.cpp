// Odd and hostile files in the data folder, against the real pivane-service under the sim
// service manager: whatever stands at rules.json or settings.json, the service keeps the
// rules in force, keeps serving its pipes, keeps watching, and answers a stop at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/unique_fd.hpp"
#include "service/tests/service_machine.hpp"

namespace {

using namespace pivane::service::testing;
using pivane::platform::sim::UniqueFd;

constexpr std::uint64_t k64GiB = std::uint64_t{64} << 30;
const std::string kApplied = "done ─ rules applied in ";
const std::string kKept =
    "Could not apply rules - the previous rules remain in force: rules.json could not be read: ";

class InputFiles : public ServiceMachine {
 protected:
  void shape_machine() override { make_tunnel_ipv4_only_and_open(); }
  void TearDown() override {
    release_fifos();
    ServiceMachine::TearDown();
  }

  void start_service() {
    ASSERT_EQ(service("install").exit_code, 0);
    auto started = service("start");
    ASSERT_EQ(started.exit_code, 0) << started.output;
    ASSERT_TRUE(wait_for_log("driver running, rules enforced", 1, 30s)) << log();
  }
  // The status pipe's first line, or nothing when none came within the deadline.
  std::string status_line() {
    auto read = sim::testing::run_program(
        "/usr/bin/timeout",
        {"10", (::pivane::platform::sim::testing::binary_dir() / "tools" / "pivane-sim").string(),
         "--root", root.string(), "pipe", "status", "--lines", "1"});
    if (read.exit_code != 0)
      ADD_FAILURE() << "no status line (" << read.exit_code << "): " << read.output;
    return read.exit_code == 0 ? read.output : "";
  }
  // Sends the stop control and answers whether the service stopped. A service that waited on
  // a read of a FIFO nobody writes, or of a file it should have refused, would never stop; the
  // deadline only ends the wait. How long a stop takes is measured by bench/reliability.py, not
  // here, where a loaded machine with the sanitizers is slower than any limit worth stating.
  bool stops() {
    (void)sim_cli({"--root", root.string(), "scm", "stop", "PivaneService"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (service_state() != 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return service_state() == 1;
  }

  // Puts something else than a regular file at `file`, in one step as an editor or an
  // attacker would: made beside it and renamed over it.
  enum class Odd { Fifo, Socket, CharDevice, Sparse64GiB };
  bool plant(Odd odd, const fs::path& file) {
    const fs::path beside = file.string() + ".planted";
    fs::remove(beside);
    switch (odd) {
      case Odd::Fifo:
        if (::mkfifo(beside.c_str(), 0644) != 0) return false;
        fifos_.push_back(file);
        break;
      case Odd::Socket: {
        sockets_.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
        if (beside.string().size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, beside.c_str(), beside.string().size() + 1);
        if (::bind(sockets_.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0)
          return false;
        break;
      }
      case Odd::CharDevice:
        // /dev/zero: read whole, it never ends. Making one needs the right to.
        if (::mknod(beside.c_str(), S_IFCHR | 0644, ::makedev(1, 5)) != 0) return false;
        break;
      case Odd::Sparse64GiB:
        std::ofstream{beside};
        fs::resize_file(beside, k64GiB);
        break;
    }
    fs::rename(beside, file);
    return true;
  }
  // A service that opened a FIFO and waits for a writer is let go, so a failing run ends.
  void release_fifos() {
    for (const auto& fifo : fifos_)
      for (int i = 0; i < 5; ++i) {
        UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (writer.get() < 0) break;
      }
  }

  std::vector<fs::path> fifos_;
  std::vector<UniqueFd> sockets_;
};

TEST_F(InputFiles, AnOddRulesFileKeepsTheRulesAndALaterGoodOneIsApplied) {
  const auto vpn = identity_of("Work VPN");
  const auto ethernet = identity_of("Ethernet");
  rules::RulesConfig config{.rule_groups = {divert_group(1, kSteam, 1, vpn)}};
  write_rules(config);
  start_service();
  ASSERT_GT(filter_count(), 4u);

  struct Case {
    const char* what;
    Odd odd;
    std::string error;
  };
  const Case cases[] = {
      {"a FIFO", Odd::Fifo, "The file is not a regular file on the disk. (os error 222)"},
      {"a socket", Odd::Socket, "The file is not a regular file on the disk. (os error 222)"},
      {"a character device", Odd::CharDevice,
       "The file is not a regular file on the disk. (os error 222)"},
      {"a sparse 64 GiB file", Odd::Sparse64GiB, "The file is larger than 64 MiB. (os error 223)"},
  };
  const rules::AdapterIdentity* target = &vpn;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t kept = count(log(), kKept + c.error);
    const std::size_t filters = filter_count();
    if (!plant(c.odd, data / "rules.json")) {
      std::cout << "left out: " << c.what << " cannot be made here\n";
      continue;
    }
    ASSERT_TRUE(wait_for_log(kKept + c.error, kept + 1)) << log();
    EXPECT_EQ(filter_count(), filters);

    // The watcher goes on: a good file that moves Steam is applied.
    const std::size_t applies = count(log(), kApplied);
    target = target == &vpn ? &ethernet : &vpn;
    config.rule_groups[0] = divert_group(1, kSteam, 1, *target);
    write_rules(config);
    ASSERT_TRUE(wait_for_log(kApplied, applies + 1)) << log();
    expect_verdicts(c.what, {{kSteamPid, "162.254.196.84", 27019, "divert", 1,
                              target == &vpn ? "10.8.0.17" : "192.168.1.23"}});
  }

  // A file that is gone withdraws the rules, after all of that.
  fs::remove(data / "rules.json");
  ASSERT_TRUE(wait_for_log("- withdrawing all rules")) << log();
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       filter_count() != 4u && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(filter_count(), 4u);  // only the always-on inspection filters

  EXPECT_TRUE(stops()) << log();
}

// The stop must not wait on a read that blocks: the FIFO stays at rules.json while the stop
// comes, and the pipes serve meanwhile.
TEST_F(InputFiles, AStopAnswersAtOnceWithAFifoAtRulesJson) {
  write_rules({.rule_groups = {divert_group(1, kSteam, 1, identity_of("Work VPN"))}});
  start_service();
  const std::size_t filters = filter_count();
  ASSERT_TRUE(plant(Odd::Fifo, data / "rules.json"));
  ASSERT_TRUE(wait_for_log(kKept)) << log();
  EXPECT_NE(status_line(), "");
  EXPECT_EQ(filter_count(), filters);
  EXPECT_TRUE(stops()) << log();
}

TEST_F(InputFiles, AFifoAtSettingsJsonNeitherHangsTheStartNorTheStop) {
  ASSERT_TRUE(plant(Odd::Fifo, data / "settings.json"));
  start_service();
  ASSERT_TRUE(
      wait_for_log("Could not read settings.json - keeping the last settings that read well: "
                   "The file is not a regular file on the disk. (os error 222)"))
      << log();
  EXPECT_NE(status_line(), "");
  EXPECT_TRUE(stops()) << log();
}

// A settings file beyond its bound is refused and the start type stays as the last good file
// had it; the watcher then applies a good file again.
TEST_F(InputFiles, AHugeSettingsFileKeepsTheStartTypeOfTheLastGoodOne) {
  auto start_type = [&] {
    auto r = sim::SimRoot::open(root);
    const auto services = sim::load_service_database(*r).value();
    for (const auto& s : services)
      if (s.name == "PivaneService") return s.start_type;
    return 0u;
  };
  auto wait_start_type = [&](std::uint32_t wanted) {
    for (int i = 0; i < 750 && start_type() != wanted; ++i) std::this_thread::sleep_for(20ms);
    return start_type() == wanted;
  };
  write_text(data / "settings.json", R"({"start_with_windows": true})");
  start_service();
  ASSERT_TRUE(wait_start_type(2));  // automatic

  ASSERT_TRUE(plant(Odd::Sparse64GiB, data / "settings.json"));
  ASSERT_TRUE(
      wait_for_log("Could not read settings.json - keeping the last settings that read well: "
                   "The file is larger than 1 MiB. (os error 223)"))
      << log();
  EXPECT_EQ(start_type(), 2u);
  EXPECT_NE(status_line(), "");

  write_text(data / "settings.json", R"({"start_with_windows": false})");
  EXPECT_TRUE(wait_start_type(3));  // on demand
  EXPECT_TRUE(stops()) << log();
}

}  // namespace
