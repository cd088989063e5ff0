// The driver health watcher of the real pivane-service: a status query that fails for a while
// is not a stopped driver, and a driver found running again after a stop brings the rules
// that waited back into force.
#include <functional>
#include <optional>

#include "service/tests/service_machine.hpp"

namespace {

using namespace pivane::service::testing;

constexpr std::string_view kStoppedOutside =
    "Driver stopped outside service control - rules are no longer enforced";

class DriverHealth : public ServiceMachine {
 protected:
  void shape_machine() override { make_tunnel_ipv4_only_and_open(); }
  // Waits until the log holds one of the texts; answers the first one found, or none.
  std::optional<std::string> wait_for_any(const std::vector<std::string>& texts) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      const std::string now = log();
      for (const auto& t : texts)
        if (now.find(t) != std::string::npos) return t;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  // The line a new status pipe client gets first; null when none came.
  Json status_line() {
    auto read = sim_cli({"--root", root.string(), "pipe", "status", "--lines", "1"});
    if (read.exit_code != 0 || read.output.empty()) return Json();
    return Json::parse(read.output, nullptr, false);
  }
  bool wait_for_status(const std::function<bool(const Json&)>& holds) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (const Json s = status_line(); s.is_object() && holds(s)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool wait_for_state(std::uint32_t state) {
    for (int i = 0; i < 2000 && service_state() != state; ++i) std::this_thread::sleep_for(10ms);
    return service_state() == state;
  }
};

TEST_F(DriverHealth, OnlyAStoppedDriverDefersTheRulesAndADriverBackAppliesThem) {
  struct Case {
    std::string name;
    std::function<void()> disturb;
    std::string disturbed_line;  // what the watcher says about it
    std::function<void()> restore;
    bool stop_warned;
    // The sim's engine has the callouts only while the manager says the driver runs, so a
    // change while its answers are unreadable would fail for that alone: it comes after.
    bool change_while_disturbed;
    bool running_while_disturbed;  // what the status pipe says of the driver meanwhile
  };
  std::string database;
  const auto scm = [&](const std::string& word) {
    auto done = sim_cli({"--root", root.string(), "scm", word, "PivaneDriver"});
    EXPECT_EQ(done.exit_code, 0) << done.output;
  };
  const std::vector<Case> cases = {
      {"the service manager's answers are unreadable for a while",
       [&] {
         database = read_json(root / "scm.json").dump();
         write_text(root / "scm.json", "{\"services\": [");
       },
       "Could not query the driver's status - keeping its last known state: ",
       [&] { write_text(root / "scm.json", database); }, false, false, true},
      {"the driver is stopped and started again from outside", [&] { scm("stop"); },
       std::string(kStoppedOutside), [&] { scm("start"); }, true, true, false},
  };
  const auto vpn = identity_of("Work VPN");
  const std::string applied = "done ─ rules applied in ";
  ASSERT_EQ(service("install").exit_code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data / "rules.json");
    // The start answers before the new process makes its log afresh, and the last case's log
    // says the driver was running: it goes first, so only this run's lines count.
    fs::remove(data / "pivane-service.log");
    ASSERT_EQ(service("start").exit_code, 0);
    ASSERT_TRUE(wait_for_log("driver running, rules enforced")) << log();

    c.disturb();
    const auto said = wait_for_any({c.disturbed_line, std::string(kStoppedOutside)});
    ASSERT_TRUE(said) << log();
    EXPECT_EQ(*said, c.disturbed_line) << log();
    EXPECT_TRUE(wait_for_status([&](const Json& s) {
      return s["driver"]["running"] == c.running_while_disturbed;
    })) << status_line().dump();
    // The rules change while the driver's state is unknown, or it is stopped.
    const std::size_t applies = count(log(), applied);
    if (!c.change_while_disturbed) c.restore();
    write_rules(rules::RulesConfig{.rule_groups = {divert_group(1, kSteam, 1, vpn)}});
    ASSERT_TRUE(wait_for_log("rules apply ─ rules.json changed")) << log();
    if (c.change_while_disturbed) {
      ASSERT_TRUE(wait_for_log("done ─ deferred (driver not running)")) << log();
      EXPECT_EQ(status_line()["rules"], "Pending");
      c.restore();
    }
    ASSERT_TRUE(wait_for_log(applied, applies + 1)) << log();
    expect_verdicts(c.name, {{kSteamPid, "162.254.196.84", 27019, "divert", 1, "10.8.0.17"}});
    EXPECT_GT(filter_count(), 4u);  // the always-on filters and Steam's
    EXPECT_TRUE(wait_for_status([](const Json& s) {
      return s["driver"]["running"] == true && s["rules"].contains("Applied") &&
             s["enforcement"] == "Up";
    })) << status_line().dump();
    EXPECT_EQ(count(log(), std::string(kStoppedOutside)), c.stop_warned ? 1u : 0u) << log();

    ASSERT_EQ(service("stop").exit_code, 0);
    ASSERT_TRUE(wait_for_state(1));
  }
}

}  // namespace
