// Activity and status end to end: the real pivane-service under the sim service manager,
// connections played through the sim driver (whose trace events the service consumes), and
// real client processes reading both pipes.
#include <csignal>

#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "service/tests/service_machine.hpp"

namespace {

using namespace pivane::service::testing;
using sim::testing::ChildProcess;

class ActivityEndToEnd : public ServiceMachine {
 protected:
  void shape_machine() override { make_tunnel_ipv4_only_and_open(); }

  // The first line a client gets: the value current when it connected.
  Json first_line(const std::string& kind) {
    auto read = sim_cli({"--root", root.string(), "pipe", kind, "--lines", "1"});
    EXPECT_EQ(read.exit_code, 0) << read.output;
    const auto nl = read.output.find('\n');
    if (read.exit_code != 0 || nl == std::string::npos) return Json();
    return Json::parse(read.output.substr(0, nl));
  }
  // Reads the activity pipe until `holds` is true of a line, or the time is up (a deadline
  // for a loaded machine, not a measure).
  template <class Holds>
  Json wait_activity(Holds holds, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Json last;
    while (std::chrono::steady_clock::now() < end) {
      last = first_line("activity");
      if (last.is_object() && holds(last)) return last;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no such activity; the last line: " << last.dump();
    return last;
  }
  // A client of one pipe from the app's installed path, its lines read as they come.
  std::unique_ptr<ChildProcess> app_client(std::string_view pipe) {
    (void)first_line("status");  // puts the reader at the app's path
    return std::make_unique<ChildProcess>(
        ::pivane::platform::sim::testing::binary_dir() / "tools" / "pivane-sim",
        std::vector<std::string>{"--root", root.string(), "run", std::string(kAppImage),
                                 std::string(pipe)});
  }
  void start_service() {
    ASSERT_EQ(service("install").exit_code, 0);
    auto started = service("start");
    ASSERT_EQ(started.exit_code, 0) << started.output;
    ASSERT_TRUE(wait_for_log("driver running, rules enforced")) << log();
    ASSERT_TRUE(wait_for_log("Activity monitoring started")) << log();
  }
  void write_settings(const Json& settings) {
    write_text(data / "settings.json", settings.dump(2));
  }

  static const Json* find_record(const Json& doc, std::uint32_t rule, std::string_view decision,
                                 std::string_view remote) {
    for (const auto& r : doc["records"])
      if (r["key"]["rule_id"] == rule && r["key"]["decision"] == decision &&
          r["key"]["remote_ip"] == remote)
        return &r;
    return nullptr;
  }
  rules::RuleGroup system_routed_group(std::uint32_t id, std::string_view program,
                                       std::uint32_t rule_id) {
    return rules::RuleGroup{
        .id = id,
        .group_match_type = rules::AppPath{std::string(program)},
        .rules = {rules::Rule{.id = rule_id,
                              .action_type = rules::SystemRoutedAction{
                                  .observed_luid = 0, .matches = {rules::AllOtherTraffic{}}}}}};
  }
};

TEST_F(ActivityEndToEnd, PlayedConnectionsReachThePipesAsRecords) {
  const auto vpn = identity_of("Work VPN");
  write_rules({.rule_groups = {divert_group(1, kSteam, 1, vpn), system_routed_group(2, kGit, 2)}});
  start_service();

  // The status names the applied rules, the driver and the network the service sees.
  const Json status = first_line("status");
  ASSERT_TRUE(status.is_object());
  EXPECT_TRUE(status["rules"].contains("Applied")) << status.dump();
  EXPECT_EQ(status["enforcement"], "Up");
  EXPECT_EQ(status["driver"], (Json{{"installed", true}, {"running", true}}));
  ASSERT_TRUE(status["network"].is_object());
  bool sees_tunnel = false;
  for (const auto& i : status["network"]["interfaces"])
    sees_tunnel |= i["adapter"]["guid"] == vpn.guid;
  EXPECT_TRUE(sees_tunnel) << status["network"].dump();
  EXPECT_TRUE(status["mirror"].is_object());

  // Steam's connection from before the rules was reset by the first apply.
  auto reset = wait_activity(
      [](const Json& d) { return find_record(d, 1, "reset", "162.254.196.84") != nullptr; });
  EXPECT_EQ((*find_record(reset, 1, "reset", "162.254.196.84"))["key"]["process"],
            std::string(kSteam));

  const Json traffic = Json::array({
      {{"pid", kSteamPid}, {"protocol", "TCP"}, {"remote", "162.254.196.84"}, {"port", 27019}},
      {{"pid", kSteamPid}, {"protocol", "TCP"}, {"remote", "2606:4700::6810:84e5"}, {"port", 443}},
      {{"pid", kGitPid}, {"protocol", "TCP"}, {"remote", "140.82.112.3"}, {"port", 443}},
      {{"pid", kEdgePid}, {"protocol", "TCP"}, {"remote", "140.82.121.4"}, {"port", 443}},
  });
  play(traffic);
  auto seen = [](const Json& d) {
    return find_record(d, 1, "redirect", "162.254.196.84") &&
           find_record(d, 1, "block", "2606:4700::6810:84e5") &&
           find_record(d, 2, "system_routed", "140.82.112.3");
  };
  Json doc = wait_activity(seen);
  ASSERT_TRUE(seen(doc)) << doc.dump();

  struct Expected {
    std::uint32_t rule;
    std::string decision, remote;
    Json via, interface;
  };
  const std::vector<Expected> expected = {
      // Diverted into the tunnel from its address.
      {1, "redirect", "162.254.196.84", "10.8.0.17", vpn.guid},
      // The tunnel has no IPv6: blocked, never with a source.
      {1, "block", "2606:4700::6810:84e5", nullptr, nullptr},
      // Left to the system's routes; the source the connection really used comes from the
      // TCP/IP provider's connection event.
      {2, "system_routed", "140.82.112.3", "192.168.1.23", nullptr},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.decision + " " + e.remote);
    const Json& r = *find_record(doc, e.rule, e.decision, e.remote);
    EXPECT_EQ(r["key"]["via"], e.via) << r.dump();
    EXPECT_EQ(r["local_interface_guid"], e.interface) << r.dump();
    EXPECT_EQ(r["count"], 1) << r.dump();
    EXPECT_EQ(r["key"]["protocol"], "TCP");
    EXPECT_LE(r["first_seen"].get<std::uint64_t>(), r["last_seen"].get<std::uint64_t>());
  }
  EXPECT_EQ((*find_record(doc, 1, "redirect", "162.254.196.84"))["key"]["process"],
            std::string(kSteam));
  EXPECT_EQ((*find_record(doc, 2, "system_routed", "140.82.112.3"))["key"]["process"],
            std::string(kGit));
  // Edge has no rule: the driver reports nothing for it.
  for (const auto& r : doc["records"]) EXPECT_NE(r["key"]["remote_ip"], "140.82.121.4") << r.dump();
  // Every sighting is an entry too, newest first.
  EXPECT_GE(doc["entries"].size(), 4u);
  for (std::size_t i = 1; i < doc["entries"].size(); ++i)
    EXPECT_GE(doc["entries"][i - 1]["at"].get<std::uint64_t>(),
              doc["entries"][i]["at"].get<std::uint64_t>());

  // The same connections again fold into the same records.
  play(traffic);
  doc = wait_activity([](const Json& d) {
    const Json* r = find_record(d, 1, "redirect", "162.254.196.84");
    return r && (*r)["count"] == 2;
  });
  const Json& again = *find_record(doc, 2, "system_routed", "140.82.112.3");
  EXPECT_EQ(again["count"], 2);
  EXPECT_EQ(again["key"]["via"], "192.168.1.23");
}

TEST_F(ActivityEndToEnd, LimitsHoldAndOldActivityGoes) {
  write_settings({{"activity_max_records", 100}, {"activity_retention_secs", 60}});
  write_rules({.rule_groups = {divert_group(1, kSteam, 1, identity_of("Work VPN"))}});
  start_service();

  // 150 distinct flows: the entries keep the newest 100, the records all of them.
  Json traffic = Json::array();
  for (int port = 20000; port < 20150; ++port)
    traffic.push_back(
        {{"pid", kSteamPid}, {"protocol", "UDP"}, {"remote", "162.254.196.84"}, {"port", port}});
  play(traffic);
  Json doc = wait_activity([](const Json& d) { return d["records"].size() >= 151; });
  EXPECT_EQ(doc["entries"].size(), 100u);
  EXPECT_EQ(doc["entries"][0]["key"]["remote_port"], 20149);

  // A flow played as if from 50 s ago is shown, then goes at the first prune (every 15 s)
  // after it is 60 s old, while the recent ones stay. A client that reads every line sees
  // it while it is there, however long a poll would take on a loaded machine.
  auto client = app_client(kActivityPipe);
  play(Json::array({{{"pid", kSteamPid},
                     {"protocol", "UDP"},
                     {"remote", "162.254.196.99"},
                     {"port", 53},
                     {"ago_secs", 50}}}));
  auto next_where = [&](auto holds) {
    for (;;) {
      auto line = client->read_line(60s);
      if (!line) return Json();
      Json d = Json::parse(*line);
      if (holds(d)) return d;
    }
  };
  const auto old_flow = [](const Json& d) {
    return find_record(d, 1, "redirect", "162.254.196.99") != nullptr;
  };
  ASSERT_TRUE(next_where(old_flow).is_object()) << "the old flow was never shown";
  doc = next_where([&](const Json& d) { return !old_flow(d); });
  ASSERT_TRUE(doc.is_object()) << "the old flow never went";
  EXPECT_GE(doc["records"].size(), 151u);
}

TEST_F(ActivityEndToEnd, OnlyTheInstalledAppIsServedAndASlowClientStallsNobody) {
  write_rules({.rule_groups = {divert_group(1, kSteam, 1, identity_of("Work VPN"))}});
  start_service();

  // The same reader from another folder is refused: the pipe ends without a line.
  (void)first_line("status");
  fs::create_directories(root / "drive_c/Users/Public");
  fs::copy_file(root / "drive_c/Program Files/Pivane/pivane.exe",
                root / "drive_c/Users/Public/pivane.exe");
  auto foreign = sim_cli({"--root", root.string(), "run", R"(C:\Users\Public\pivane.exe)",
                          std::string(kStatusPipe), "--lines", "1"});
  EXPECT_EQ(foreign.output, "");
  ASSERT_TRUE(wait_for_log("Refused a status connection from an unrecognised program: client "))
      << log();
  EXPECT_NE(log().find(R"(Users\Public\pivane.exe is not the authorized app at )"),
            std::string::npos)
      << log();

  // A client that stops reading: its lines pile up in its own pipe only.
  auto stalled = app_client(kActivityPipe);
  ASSERT_TRUE(stalled->read_line().has_value());
  stalled->signal(SIGSTOP);
  auto live = app_client(kActivityPipe);
  ASSERT_TRUE(live->read_line().has_value());
  for (int round = 0; round < 8; ++round) {
    Json traffic = Json::array();
    for (int port = 0; port < 100; ++port)
      traffic.push_back({{"pid", kSteamPid},
                         {"protocol", "UDP"},
                         {"remote", "162.254.196.84"},
                         {"port", 30000 + round * 100 + port}});
    play(traffic);
  }
  // The other client still gets every change through to the last, and the status pipe and
  // the hubs go on.
  bool latest = false;
  for (int i = 0; i < 200 && !latest; ++i) {
    auto line = live->read_line(30s);
    ASSERT_TRUE(line.has_value());
    const Json doc = Json::parse(*line);
    for (const auto& e : doc["entries"]) latest |= e["key"]["remote_port"] == 30799;
  }
  EXPECT_TRUE(latest);
  EXPECT_TRUE(first_line("status").is_object());
  stalled->signal(SIGCONT);
}

}  // namespace
