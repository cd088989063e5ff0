// The real pivane-service's log on a simulated machine where a local user has planted links,
// pipes or folders at the log's names, or hostile texts in the rules.
#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>

#include "common/text.hpp"
#include "platform/sim/sim_file_security.hpp"
#include "service/tests/service_machine.hpp"

namespace {

using namespace pivane::service::testing;

constexpr const char* kVictimText = "a file the user wants overwritten\n";

class ServiceLog : public ServiceMachine {
 protected:
  fs::path service_log_file() const { return data / "pivane-service.log"; }
  fs::path command_log_file() const { return data / "pivane-service-command.log"; }
  fs::path previous_log_file() const { return data / "pivane-service.previous.log"; }
  fs::path victim() const { return root / "drive_c/Users/Public/victim.txt"; }

  void SetUp() override {
    ServiceMachine::SetUp();
    fs::create_directories(victim().parent_path());
    write_text(victim(), kVictimText);
  }
  std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The texts of the events reported to the system's event log, one a line.
  std::string events() {
    std::string out;
    std::ifstream in(root / "eventlog.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto event = Json::parse(line, nullptr, false);
      if (event.is_object()) out += event.value("type", "") + ": " + event.value("text", "") + "\n";
    }
    return out;
  }
  // Waits until `read` shows `what`.
  bool wait_for_text(const std::function<std::string()>& read, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (read().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool wait_for_state(std::uint32_t state) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (service_state() == state) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Started as the service manager starts it, so no command run touches the logs.
  void start_service() {
    auto started = sim_cli({"--root", root.string(), "scm", "start", "PivaneService"});
    ASSERT_EQ(started.exit_code, 0) << started.output;
  }
  // The data folder owned by another account: setting the log up warns and takes it back.
  void give_the_data_folder_away() {
    pivane::platform::sim::SimFileSecurity security(sim::SimRoot::open(root).value());
    ASSERT_TRUE(security.assign_owner(R"(C:\ProgramData\Pivane)",
                                      "S-1-5-21-1004336348-1177238915-682003330-1001"));
  }
  static bool is_plain_file_with_one_name(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
  }
};

constexpr std::string_view kInitialised = "svc    Traffic steering initialised\n";
constexpr std::string_view kTakenBack =
    "The data folder was owned by another account; taking it back";

enum class Lines { ServiceLog, CommandLog, EventLog };

struct HostileLogCase {
  const char* name;
  // Plants things at the logs' names once the service is installed.
  void (*plant)(const fs::path& data, const fs::path& victim);
  // Where the service's lines are then found.
  Lines lines;
};
// Names the case in test listings, where the raw bytes would change from run to run.
void PrintTo(const HostileLogCase& c, std::ostream* out) { *out << c.name; }

const HostileLogCase kHostileLogCases[] = {
    {"APipeAtTheServiceLog",
     [](const fs::path& data, const fs::path&) {
       ASSERT_EQ(::mkfifo((data / "pivane-service.log").c_str(), 0644), 0);
     },
     Lines::ServiceLog},
    {"AHardLinkAtTheServiceLog",
     [](const fs::path& data, const fs::path& victim) {
       fs::create_hard_link(victim, data / "pivane-service.log");
     },
     Lines::ServiceLog},
    {"ASymbolicLinkAtTheServiceLog",
     [](const fs::path& data, const fs::path& victim) {
       fs::create_symlink(victim, data / "pivane-service.log");
     },
     Lines::ServiceLog},
    {"AHardLinkAtTheCommandLog",
     [](const fs::path& data, const fs::path& victim) {
       fs::remove(data / "pivane-service-command.log");
       fs::create_hard_link(victim, data / "pivane-service-command.log");
     },
     Lines::ServiceLog},
    {"AFolderAtTheServiceLog",
     [](const fs::path& data, const fs::path&) {
       fs::create_directory(data / "pivane-service.log");
     },
     Lines::CommandLog},
    {"FoldersAtBothLogs",
     [](const fs::path& data, const fs::path&) {
       fs::create_directory(data / "pivane-service.log");
       fs::remove(data / "pivane-service-command.log");
       fs::create_directory(data / "pivane-service-command.log");
     },
     Lines::EventLog},
};

class HostileLogPlaces : public ServiceLog, public ::testing::WithParamInterface<HostileLogCase> {};

// Whatever is planted at a log's name, the service reaches running, writes nothing through
// it, and its lines (the warnings made before the log opened among them) reach a log.
TEST_P(HostileLogPlaces, TheServiceRunsAndItsLinesReachALog) {
  const HostileLogCase& c = GetParam();
  ASSERT_EQ(service("install").exit_code, 0);
  c.plant(data, victim());
  // A command run makes the command log afresh too.
  ASSERT_EQ(service("help").exit_code, 0);
  give_the_data_folder_away();
  start_service();
  ASSERT_TRUE(wait_for_state(4)) << "state " << service_state();

  switch (c.lines) {
    case Lines::ServiceLog: {
      ASSERT_TRUE(wait_for_log(std::string(kInitialised))) << log();
      EXPECT_TRUE(is_plain_file_with_one_name(service_log_file()));
      EXPECT_TRUE(log().starts_with("\xEF\xBB\xBF──── Pivane Service ")) << log();
      EXPECT_NE(log().find(kTakenBack), std::string::npos) << log();
      break;
    }
    case Lines::CommandLog: {
      auto command_log = [&] { return read_file(command_log_file()); };
      ASSERT_TRUE(wait_for_text(command_log, std::string(kInitialised))) << command_log();
      EXPECT_TRUE(is_plain_file_with_one_name(command_log_file()));
      EXPECT_NE(command_log().find(kTakenBack), std::string::npos) << command_log();
      EXPECT_NE(
          command_log().find(
              R"(Could not create the log file at C:\ProgramData\Pivane\pivane-service.log: )"),
          std::string::npos)
          << command_log();
      break;
    }
    case Lines::EventLog: {
      auto all = [&] { return events(); };
      ASSERT_TRUE(wait_for_text(all, "information: Traffic steering initialised\n")) << events();
      EXPECT_NE(events().find("warning: " + std::string(kTakenBack)), std::string::npos)
          << events();
      EXPECT_NE(
          events().find("warning: No log file could be created; logging to the system event log"),
          std::string::npos)
          << events();
      break;
    }
  }
  EXPECT_EQ(read_file(victim()), kVictimText);
  auto stopped = sim_cli({"--root", root.string(), "scm", "stop", "PivaneService"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_TRUE(wait_for_state(1)) << "state " << service_state();
  EXPECT_EQ(read_file(victim()), kVictimText);
}

INSTANTIATE_TEST_SUITE_P(Planted, HostileLogPlaces, ::testing::ValuesIn(kHostileLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A restart keeps the log of the run before, and replaces an older one without writing
// through a link planted there.
TEST_F(ServiceLog, ARunKeepsTheLogOfTheRunBefore) {
  ASSERT_EQ(service("install").exit_code, 0);
  start_service();
  ASSERT_TRUE(wait_for_log(std::string(kInitialised))) << log();
  auto stopped = sim_cli({"--root", root.string(), "scm", "stop", "PivaneService"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.output;
  ASSERT_TRUE(wait_for_state(1));
  ASSERT_TRUE(wait_for_log("svc    Pivane service stopped\n")) << log();
  const std::string first_run = log();

  fs::create_hard_link(victim(), previous_log_file());
  start_service();
  ASSERT_TRUE(wait_for_state(4));
  ASSERT_TRUE(wait_for_log(std::string(kInitialised))) << log();
  EXPECT_EQ(read_file(previous_log_file()), first_run);
  EXPECT_TRUE(is_plain_file_with_one_name(previous_log_file()));
  EXPECT_EQ(log().find("Pivane service stopped"), std::string::npos) << log();
  EXPECT_EQ(read_file(victim()), kVictimText);
}

// An empty log (a run that could not write to a full disk) never replaces the log kept from
// the run before it.
TEST_F(ServiceLog, AnEmptyLogIsNeverKeptOverThePreviousOne) {
  const std::string kept = "\xEF\xBB\xBF the run before, with what it logged\n";
  write_text(previous_log_file(), kept);
  write_text(service_log_file(), "");
  ASSERT_EQ(service("install").exit_code, 0);
  start_service();
  ASSERT_TRUE(wait_for_state(4));
  ASSERT_TRUE(wait_for_log(std::string(kInitialised))) << log();
  EXPECT_EQ(read_file(previous_log_file()), kept);
  EXPECT_TRUE(is_plain_file_with_one_name(service_log_file()));
}

// On a full disk the service's log is made but takes no line: the failure is told once
// through the event log, and at the next start the empty log is not kept over the log the
// run before that kept.
TEST_F(ServiceLog, OnAFullDiskTheFailureReachesTheEventLogOnceAndTheKeptLogStays) {
  const std::string kept = "\xEF\xBB\xBF the run before, with what it logged\n";
  write_text(previous_log_file(), kept);
  ASSERT_EQ(service("install").exit_code, 0);
  edit_machine([](Json& m) {
    m["file_faults"]["write_errors"][R"(C:\ProgramData\Pivane\pivane-service.log)"] = 112;
  });
  start_service();
  ASSERT_TRUE(wait_for_state(4));
  const std::string failure =
      R"(error: Could not write the service log C:\ProgramData\Pivane\pivane-service.log: )"
      "There is not enough space on the disk. (os error 112)\n";
  ASSERT_TRUE(wait_for_text([&] { return events(); }, failure)) << events();
  // The run goes on, and logs more, with nothing more reported.
  auto stopped = sim_cli({"--root", root.string(), "scm", "stop", "PivaneService"});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.output;
  ASSERT_TRUE(wait_for_state(1));
  EXPECT_EQ(count(events(), "Could not write the service log"), 1u) << events();
  EXPECT_EQ(read_file(service_log_file()), "");

  // The disk has room again.
  edit_machine([](Json& m) { m.erase("file_faults"); });
  start_service();
  ASSERT_TRUE(wait_for_log(std::string(kInitialised))) << log();
  EXPECT_EQ(read_file(previous_log_file()), kept);
}

// Rules with long names make long lines on every apply: no line grows past its bound, and a
// log past 16 MiB starts afresh, what it held kept as the previous log.
TEST_F(ServiceLog, ALogPast16MiBStartsAfreshAndKeepsWhatItHeld) {
  constexpr std::size_t kRules = 700;
  const auto wifi = identity_of("Wi-Fi");
  // Wi-Fi has no IPv6: each rule's line says its IPv6 traffic is blocked, and names the rule.
  auto rules_of_round = [&](int round) {
    rules::RuleGroup group = divert_group(1, kSteam, 1, wifi);
    group.rules.clear();
    for (std::uint32_t id = 1; id <= kRules; ++id) {
      rules::DivertAction divert{.target_interface_ipv4 = rules::TargetInterface{wifi},
                                 .target_interface_ipv6 = rules::TargetInterface{wifi},
                                 .matches = {rules::RemoteIpv6Address{rules::Ipv6Addr::from_u128(
                                     (static_cast<unsigned __int128>(0x20010db8u) << 96) + id)}}};
      group.rules.push_back(rules::Rule{
          .id = id,
          .name = fmt::format("round {} rule {} {}", round, id, std::string(20000, 'x')),
          .action_type = divert});
    }
    return rules::RulesConfig{.rule_groups = {group}};
  };
  write_rules(rules_of_round(0));
  ASSERT_EQ(service("install").exit_code, 0);
  start_service();
  ASSERT_TRUE(wait_for_log("driver running, rules enforced", 1, 300s)) << log().substr(0, 2000);
  for (int round = 1; !fs::exists(previous_log_file()) && round < 8; ++round) {
    write_rules(rules_of_round(round));
    ASSERT_TRUE(wait_for_text([&] { return read_file(previous_log_file()) + log(); },
                              fmt::format("round {} rule {} ", round, kRules)))
        << log().substr(0, 6000);
  }
  ASSERT_TRUE(fs::exists(previous_log_file()));
  const std::string before = read_file(previous_log_file()), now = log();
  EXPECT_TRUE(before.starts_with("\xEF\xBB\xBF──── Pivane Service ")) << before.substr(0, 200);
  EXPECT_LE(before.size(), std::size_t{16} << 20);
  EXPECT_GT(before.size(), std::size_t{15} << 20);
  EXPECT_TRUE(now.starts_with("\xEF\xBB\xBF──── Pivane Service ")) << now.substr(0, 200);
  EXPECT_NE(now.find(" ─ the lines before are in the previous log "), std::string::npos)
      << now.substr(0, 400);
  for (const std::string* text : {&before, &now}) {
    std::istringstream lines(*text);
    std::size_t longest = 0;
    for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
    EXPECT_LT(longest, 8500u);
  }
}

// A group name from rules.json with a line break and a NUL shows escaped within its own
// record: it forges no record of its own, and no NUL reaches the file.
TEST_F(ServiceLog, ATextFromTheRulesCannotForgeARecord) {
  const std::string forged = " 09:00:00.000  ERROR       svc    Rules are not being enforced";
  rules::RuleGroup group{
      .id = 1,
      .name = "Game\n" + forged + std::string(1, '\0') + "tail",
      .group_match_type = rules::AppPath{R"(C:\Games\gone.exe)"},
      .rules = {rules::Rule{.id = 1, .action_type = rules::SystemRoutedAction{}}}};
  write_rules(rules::RulesConfig{.rule_groups = {group}});
  ASSERT_EQ(service("install").exit_code, 0);
  start_service();
  ASSERT_TRUE(wait_for_log("Leaving out the rules for \"Game")) << log();
  const std::string text = log();
  EXPECT_NE(text.find("Leaving out the rules for \"Game\\n" + forged + "\\0tail\" - "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_TRUE(pivane::text::is_valid_utf8(text));
}

}  // namespace
