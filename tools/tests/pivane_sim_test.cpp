// Runs the real pivane-sim program against temporary roots.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "common/security_descriptor.hpp"
#include "common/steering_keys.hpp"
#include "platform/service_control.hpp"
#include "platform/sim/sim_event_log.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/sim_trace_provider.hpp"
#include "platform/sim/sim_tracing.hpp"
#include "platform/sim/sim_user_interface.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/child_process.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/run_program.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/activity/session.hpp"
#include "service/tests/activity_sink.hpp"
#include "tools/pipe_reader/mark.hpp"

namespace pivane::tools {
namespace {

namespace fs = std::filesystem;
using platform::sim::testing::make_temp_folder;
using platform::sim::testing::sample_fixture;

const fs::path kSim = ::pivane::platform::sim::testing::binary_dir() / "tools" / "pivane-sim";

using platform::sim::testing::Outcome;

Outcome run(const std::vector<std::string>& args) {
  return platform::sim::testing::run_program(kSim, args);
}

class PivaneSim : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = make_temp_folder();
    root = (folder / "pc").string();
    auto created = run({"create", root, "--fixture", sample_fixture().string()});
    ASSERT_EQ(created.exit_code, 0) << created.output;
  }
  void TearDown() override { fs::remove_all(folder); }
  Outcome sim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    return run(args);
  }
  fs::path folder;
  std::string root;
};

TEST_F(PivaneSim, ShowPrintsEverySectionOfTheMachine) {
  auto shown = sim({"show"});
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  for (const char* expected : {"== adapters ==",
                               "Wi-Fi",
                               "19984723380011008",
                               "== routes ==",
                               "0.0.0.0/0",
                               "== processes ==",
                               "explorer.exe",
                               "== services ==",
                               "Base Filtering Engine",
                               "== packages ==",
                               "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
                               "framework",
                               "#0067c0",
                               "== files ==",
                               "\"Host Process for Windows Services\"",
                               "SHA256: Microsoft Windows",
                               "Contoso Ltd. (untrusted 0x80096010)",
                               "(no version resource)",
                               "== registry ==",
                               "PnPInstanceId",
                               "== environment ==",
                               "ProgramData",
                               "Windows 10.0.22631"}) {
    EXPECT_NE(shown.output.find(expected), std::string::npos) << expected;
  }
  auto one = sim({"show", "routes"});
  EXPECT_EQ(one.output.find("== adapters =="), std::string::npos);
  // Processes as the processes port reads them, each with its windows.
  auto processes = sim({"show", "processes", "windows"});
  for (const char* expected : {"4207044  4204312  1        2026-12-15T08:10:31.000Z  C:\\Program "
                               "Files (x86)\\Steam\\steam.exe",
                               "Microsoft.WindowsTerminal_8wekyb3d8bbwe",
                               "== windows ==", "459530  4208004  ApplicationFrameWindow",
                               "459602 (pid 4208120)", "query fails"}) {
    EXPECT_NE(processes.output.find(expected), std::string::npos) << expected << "\n"
                                                                  << processes.output;
  }
  EXPECT_EQ(sim({"show", "nonsense"}).exit_code, 1);
}

TEST_F(PivaneSim, ShowEventlogListsTheReportedEvents) {
  platform::sim::SimEventLog events(platform::sim::SimRoot::open(root).value());
  ASSERT_TRUE(
      events.report("PivaneService", platform::EventType::Warning, "No log file could be created"));
  ASSERT_TRUE(events.report("PivaneService", platform::EventType::Information,
                            "Traffic steering initialised"));
  auto shown = sim({"show", "eventlog"});
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  const auto warning = shown.output.find("PivaneService  warning      ");
  const auto information = shown.output.find("PivaneService  information  ");
  ASSERT_NE(warning, std::string::npos) << shown.output;
  ASSERT_NE(information, std::string::npos) << shown.output;
  EXPECT_LT(warning, information);
  EXPECT_NE(shown.output.find(fmt::format("  {}  No log file could be created\n", ::getpid())),
            std::string::npos)
      << shown.output;
}

TEST_F(PivaneSim, PathMapsAndRefuses) {
  auto mapped = sim({"path", R"(c:\program files\contoso\SYNC\syncsvc.exe)"});
  ASSERT_EQ(mapped.exit_code, 0) << mapped.output;
  EXPECT_EQ(
      mapped.output,
      (fs::canonical(root) / "drive_c/Program Files/Contoso/Sync/syncsvc.exe").string() + "\n");
  auto refused = sim({"path", R"(C:\..\..\etc\passwd)"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("is refused"), std::string::npos) << refused.output;
}

TEST_F(PivaneSim, RegistrySetGetDelete) {
  const std::string key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
  ASSERT_EQ(sim({"registry", "set", key, "Pivane", "REG_SZ",
                 R"("C:\Program Files\Pivane\pivane.exe" --startup)"})
                .exit_code,
            0);
  auto got = sim({"registry", "get", key, "pivane"});
  ASSERT_EQ(got.exit_code, 0) << got.output;
  EXPECT_EQ(got.output, "pivane\tREG_SZ\t\"C:\\Program Files\\Pivane\\pivane.exe\" --startup\n");
  ASSERT_EQ(sim({"registry", "set", key, "Count", "REG_DWORD", "0x10"}).exit_code, 0);
  EXPECT_NE(sim({"registry", "get", key}).output.find("Count\tREG_DWORD\t16 (0x10)"),
            std::string::npos);
  EXPECT_EQ(sim({"registry", "set", key, "Bad", "REG_DWORD", "ten"}).exit_code, 1);
  ASSERT_EQ(sim({"registry", "delete", key, "Pivane"}).exit_code, 0);
  auto gone = sim({"registry", "get", key, "Pivane"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_NE(gone.output.find("os error 2"), std::string::npos) << gone.output;
}

TEST_F(PivaneSim, RegistryIsSharedByConcurrentProcesses) {
  const std::string key = R"(HKLM\SOFTWARE\Pivane\Test)";
  // Several processes write at once: none of their values may be lost, and a reader running
  // meanwhile never meets a half-written file.
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int p = 0; p < 6; ++p) {
    writers.emplace_back([&, p] {
      for (int i = 0; i < 5; ++i)
        if (sim({"registry", "set", key, fmt::format("p{}_{}", p, i), "REG_SZ",
                 std::string(4000, 'x')})
                .exit_code != 0)
          ++failures;
    });
  }
  int reads = 0;
  platform::sim::SimRegistry reader(fs::path(root) / "registry.json");
  while (reads < 200) {
    auto names = reader.value_names(key);
    if (!names) {
      EXPECT_EQ(names.error().os_code(), win32::kFileNotFound) << names.error().chain();
    }
    ++reads;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reader.value_names(key).value().size(), 30u);
}

TEST_F(PivaneSim, ScmListsAndShowsTheServices) {
  auto listed = sim({"scm", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_NE(listed.output.find("BFE"), std::string::npos);
  EXPECT_NE(listed.output.find("running"), std::string::npos);
  auto shown = sim({"scm", "show", "dnscache"});
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  EXPECT_NE(shown.output.find("\"display_name\": \"DNS Client\""), std::string::npos)
      << shown.output;
  auto missing = sim({"scm", "show", "NoSuchService"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("os error 1060"), std::string::npos) << missing.output;
  // Fixture services have no program of ours behind them: stopping one says so.
  auto stop = sim({"scm", "stop", "BFE"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_NE(stop.output.find("os error 1061"), std::string::npos) << stop.output;
}

TEST_F(PivaneSim, RunStartsAProgramWithTheMachinesEnvironment) {
  auto shown = sim({"run", "/usr/bin/env"});
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  EXPECT_NE(shown.output.find("ProgramData=C:\\ProgramData\n"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("USERNAME=alex\n"), std::string::npos);
  EXPECT_NE(shown.output.find("PIVANE_SIM_ROOT=" + fs::canonical(root).string() + "\n"),
            std::string::npos);
}

TEST_F(PivaneSim, InstallCopiesTheBuiltProgramsOrSaysNoneIsBuilt) {
  fs::path build = folder / "build";
  auto none = sim({"install", "--from", build.string()});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.output.find("no program is built"), std::string::npos) << none.output;

  fs::create_directories(build / "service");
  std::ofstream(build / "service" / "pivane-service") << "#!/bin/sh\necho service\n";
  auto installed = sim({"install", "--from", build.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  EXPECT_NE(installed.output.find(R"(installed C:\Program Files\Pivane\pivane-service.exe)"),
            std::string::npos);
  fs::path image = fs::path(root) / "drive_c/Program Files/Pivane/pivane-service.exe";
  ASSERT_TRUE(fs::is_regular_file(image));
  auto ran = sim({"run", R"(C:\Program Files\Pivane\pivane-service.exe)"});
  EXPECT_EQ(ran.output, "service\n");
}

TEST_F(PivaneSim, ElevationShowsAndSetsHowThePromptIsAnswered) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {{"elevation"}, "elevation prompt: consent\n"},
      {{"elevation", "cancel"}, "elevation prompt: cancel\n"},
      {{"elevation", "refuse"}, "elevation prompt: refuse (error 5)\n"},
      {{"elevation", "refuse", "1260"}, "elevation prompt: refuse (error 1260)\n"},
      {{"elevation"}, "elevation prompt: refuse (error 1260)\n"},
  };
  for (const auto& c : cases) {
    auto r = sim(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, c.output);
  }
  std::ifstream in(fs::path(root) / "machine.json");
  auto doc = json::Json::parse(in);
  EXPECT_EQ(doc["elevation"], (json::Json{{"answer", "refuse"}, {"error", 1260}}));
  EXPECT_NE(sim({"show", "environment"}).output.find("elevation prompt: refuse (error 1260)"),
            std::string::npos);
  EXPECT_NE(sim({"elevation", "maybe"}).exit_code, 0);
}

TEST(PivaneSimCreate, BrokenFixtureNamesTheFileAndPosition) {
  fs::path folder = make_temp_folder();
  fs::path fixture = folder / "broken.json";
  std::ofstream(fixture) << "{\n  \"adapters\": [\n    {\"if_index\": 1,,}\n  ]\n}\n";
  auto created = run({"create", (folder / "pc").string(), "--fixture", fixture.string()});
  EXPECT_EQ(created.exit_code, 1);
  EXPECT_NE(created.output.find(fixture.string() + ": "), std::string::npos) << created.output;
  EXPECT_NE(created.output.find("at line 3 column"), std::string::npos) << created.output;
  EXPECT_FALSE(fs::exists(folder / "pc"));
  fs::remove_all(folder);
}

TEST(PivaneSimCreate, WithoutARootCommandsSayHowToGiveOne) {
  auto shown = run({"show"});
  // The test environment may carry PIVANE_SIM_ROOT; only check the message when it does not.
  if (!std::getenv("PIVANE_SIM_ROOT")) {
    EXPECT_EQ(shown.exit_code, 1);
    EXPECT_NE(shown.output.find("give --root or set PIVANE_SIM_ROOT"), std::string::npos)
        << shown.output;
  }
}

namespace fwp = platform::fwp;

fwp::Bytes utf16le(std::u16string_view text) {
  fwp::Bytes out;
  for (char16_t u : text) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// A steering context: magic, version 1, kind, IP version, rule id, source address, scope id.
fwp::Bytes steering_context(std::uint8_t kind, std::uint8_t ip_version, std::uint32_t rule,
                            std::vector<std::uint8_t> source = {}, std::uint32_t scope = 0) {
  fwp::Bytes out = {0x31, 0x4E, 0x56, 0x50, 1, kind, ip_version, 0};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(rule >> (8 * i)));
  source.resize(16);
  out.insert(out.end(), source.begin(), source.end());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(scope >> (8 * i)));
  return out;
}

TEST_F(PivaneSim, WfpShowDescribesTheInstalledFilters) {
  const auto sim_root = platform::sim::SimRoot::open(root).value();
  auto services = platform::sim::load_service_database(sim_root).value();
  platform::sim::Service driver;
  driver.name = "PivaneDriver";
  driver.type = 1;
  driver.state = platform::kServiceRunning;
  services.push_back(driver);
  ASSERT_TRUE(platform::sim::write_service_database(sim_root, services));

  platform::sim::SimFilteringPlatform filtering(sim_root);
  auto session = filtering.open_engine({.name = u"test", .flags = fwp::kSessionFlagDynamic},
                                       fwp::kRpcAuthnDefault);
  ASSERT_TRUE(session);
  auto& s = **session;
  ASSERT_EQ(s.add_provider({.key = steering::kProviderKey, .name = u"Pivane"}), 0u);
  for (const Guid& key : {steering::kSublayerAuthConnect, steering::kSublayerConnectRedirect,
                          steering::kSublayerResourceAssignment})
    ASSERT_EQ(s.add_sublayer({.key = key,
                              .name = u"sublayer",
                              .provider_key = steering::kProviderKey,
                              .weight = 0xFFFF}),
              0u);
  int next_context = 0;
  auto context = [&](fwp::Bytes data) {
    const Guid key{.data1 = static_cast<std::uint32_t>(++next_context)};
    EXPECT_TRUE(s.add_provider_context({.key = key, .name = u"ctx", .data = std::move(data)}));
    return key;
  };
  auto add = [&](fwp::Filter f) {
    if (!f.provider_context_key.is_zero()) f.flags |= fwp::kFilterFlagHasProviderContext;
    f.name = u"filter";
    f.provider_key = steering::kProviderKey;
    auto id = s.add_filter(f);
    EXPECT_TRUE(id) << std::hex << id.error();
  };
  const std::string service_sid = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const auto sd = security::to_self_relative(
                      security::parse_sddl("O:SYD:(A;;CCRC;;;" + service_sid + ")").value())
                      .value();
  fwp::Bytes app = utf16le(u"\\device\\harddiskvolume3\\apps\\x.exe");
  app.insert(app.end(), {0, 0});
  const fwp::Bytes folder = utf16le(u"\\device\\harddiskvolume3\\apps\\");
  fwp::Bytes folder_high = folder;
  folder_high.insert(folder_high.end(), {0xFF, 0xFF});

  add({.layer = fwp::kLayerAleConnectRedirectV4,
       .sublayer = steering::kSublayerConnectRedirect,
       .weight = 900,
       .conditions = {{fwp::kConditionAleAppId, fwp::MatchType::Equal, fwp::ByteBlob{app}},
                      {fwp::kConditionIpRemoteAddress, fwp::MatchType::Equal,
                       fwp::V4AddrAndMask{0x0A000000, 0xFF000000}},
                      {fwp::kConditionIpProtocol, fwp::MatchType::Equal, std::uint8_t{6}}},
       .action = fwp::ActionType::CalloutTerminating,
       .callout_key = steering::kCalloutConnectRedirectV4,
       .provider_context_key = context(steering_context(0, 4, 7, {10, 1, 2, 3}))});
  add({.layer = fwp::kLayerAleConnectRedirectV6,
       .sublayer = steering::kSublayerConnectRedirect,
       .weight = 800,
       .action = fwp::ActionType::CalloutTerminating,
       .callout_key = steering::kCalloutConnectRedirectV6,
       .provider_context_key = context(
           steering_context(0, 6, 8, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 12))});
  add({.layer = fwp::kLayerAleConnectRedirectV6,
       .sublayer = steering::kSublayerConnectRedirect,
       .weight = 700,
       .action = fwp::ActionType::CalloutTerminating,
       .callout_key = steering::kCalloutConnectRedirectV6,
       .provider_context_key = context(steering_context(1, 0, 1199))});
  add({.layer = fwp::kLayerAleAuthConnectV4,
       .sublayer = steering::kSublayerAuthConnect,
       .weight = 600,
       .conditions = {{fwp::kConditionIpProtocol, fwp::MatchType::NotEqual, std::uint8_t{6}},
                      {fwp::kConditionAleUserId, fwp::MatchType::Equal,
                       fwp::SecurityDescriptorValue{sd}}},
       .action = fwp::ActionType::Permit});
  add({.layer = fwp::kLayerAleAuthConnectV4,
       .sublayer = steering::kSublayerAuthConnect,
       .weight = 500,
       .conditions = {{fwp::kConditionAlePackageId, fwp::MatchType::Equal,
                       fwp::SidValue{security::sid_to_bytes("S-1-15-2-99-1").value()}},
                      {fwp::kConditionAleAppId, fwp::MatchType::Range,
                       fwp::RangeValue{fwp::ByteBlob{folder}, fwp::ByteBlob{folder_high}}}},
       .action = fwp::ActionType::CalloutTerminating,
       .callout_key = steering::kCalloutAuthConnectV4,
       .provider_context_key = context(steering_context(2, 0, 3))});
  add({.layer = fwp::kLayerAleResourceAssignmentV4,
       .sublayer = steering::kSublayerResourceAssignment,
       .weight = 3000000000000000ull,
       .action = fwp::ActionType::CalloutInspection,
       .callout_key = steering::kCalloutResourceAssignmentV4,
       .provider_context_key = context({0x44, 0x4E, 0x42, 0x50, 2, 0, 0, 0, 0, 0, 0, 0})});

  auto shown = sim({"wfp", "show"});
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  for (const std::string& expected :
       std::vector<std::string>{"LAYER",
                                "ALE_CONNECT_REDIRECT_V4",
                                "connect-redirect",
                                "callout_terminating connect-redirect-v4",
                                "app_id=\\device\\harddiskvolume3\\apps\\x.exe",
                                "remote in 10.0.0.0/8",
                                "protocol=6",
                                "divert rule 7 via 10.1.2.3",
                                "divert rule 8 via fe80::1%12",
                                "system-routed rule 1199",
                                "protocol!=6",
                                "user_id=O:SYD:(A;;CCRC;;;" + service_sid + ")",
                                "package=S-1-15-2-99-1",
                                "app_id under \\device\\harddiskvolume3\\apps\\",
                                "block rule 3",
                                "permit",
                                "callout_inspection resource-assignment-v4",
                                "resource-assignment",
                                "3000000000000000",
                                "12 bytes 444e42500200000000000000"}) {
    EXPECT_NE(shown.output.find(expected), std::string::npos) << expected << "\n" << shown.output;
  }
  // Evaluation order: the auth-connect layer first, the higher weight first within it.
  EXPECT_LT(shown.output.find("protocol!=6"), shown.output.find("block rule 3"));
  EXPECT_LT(shown.output.find("block rule 3"), shown.output.find("divert rule 7"));

  auto as_json = sim({"wfp", "show", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.output;
  auto doc = json::parse(as_json.output);
  ASSERT_TRUE(doc) << as_json.output;
  EXPECT_EQ((*doc)["filters"].size(), 6u);
  EXPECT_EQ((*doc)["provider_contexts"].size(), 5u);
  EXPECT_EQ((*doc)["filters"][0]["layer_name"], "ALE_AUTH_CONNECT_V4");

  ASSERT_EQ(s.close(), 0u);
  EXPECT_EQ(sim({"wfp", "show"}).output, "no filters installed\n");
}

fs::path traffic_fixture() {
  return ::pivane::platform::sim::testing::source_dir() /
         "platform/sim/tests/fixtures/traffic-pc.json";
}

// The filters the traffic tests play against, held by this process's engine while it is
// open: the browser's TCP diverted through Ethernet (rule 1), the game's IPv6 blocked (rule 6).
std::unique_ptr<fwp::FilteringSession> install_traffic_filters(const platform::sim::SimRoot& root) {
  platform::sim::SimFilteringPlatform filtering(root);
  auto session = filtering.open_engine({.name = u"test", .flags = fwp::kSessionFlagDynamic},
                                       fwp::kRpcAuthnDefault);
  if (!session) return nullptr;
  auto& s = **session;
  if (s.add_provider({.key = steering::kProviderKey, .name = u"Pivane"}) != 0) return nullptr;
  for (const Guid& key : {steering::kSublayerAuthConnect, steering::kSublayerConnectRedirect})
    if (s.add_sublayer({.key = key,
                        .name = u"sublayer",
                        .provider_key = steering::kProviderKey,
                        .weight = 0xFFFF}) != 0)
      return nullptr;
  auto app = [](std::u16string_view path) {
    fwp::Bytes out = utf16le(path);
    out.insert(out.end(), {0, 0});
    return fwp::ByteBlob{out};
  };
  auto add = [&](fwp::Filter f, fwp::Bytes context) {
    f.key = Guid{.data1 = static_cast<std::uint32_t>(f.weight)};
    const Guid context_key{.data1 = static_cast<std::uint32_t>(f.weight), .data2 = 1};
    if (!s.add_provider_context({.key = context_key, .name = u"ctx", .data = std::move(context)}))
      return false;
    f.flags = fwp::kFilterFlagHasProviderContext;
    f.provider_context_key = context_key;
    f.provider_key = steering::kProviderKey;
    f.action = fwp::ActionType::CalloutTerminating;
    return s.add_filter(f).has_value();
  };
  const bool added =
      add({.name = u"browser out through Ethernet",
           .layer = fwp::kLayerAleConnectRedirectV4,
           .sublayer = steering::kSublayerConnectRedirect,
           .weight = 900,
           .conditions = {{fwp::kConditionAleAppId, fwp::MatchType::Equal,
                           app(u"\\device\\harddiskvolume3\\program files\\browser\\browser.exe")},
                          {fwp::kConditionIpProtocol, fwp::MatchType::Equal, std::uint8_t{6}}},
           .callout_key = steering::kCalloutConnectRedirectV4},
          steering_context(0, 4, 1, {192, 168, 1, 23})) &&
      add({.name = u"game IPv6 blocked",
           .layer = fwp::kLayerAleAuthConnectV6,
           .sublayer = steering::kSublayerAuthConnect,
           .weight = 800,
           .conditions = {{fwp::kConditionAleAppId, fwp::MatchType::Equal,
                           app(u"\\device\\harddiskvolume3\\games\\game.exe")}},
           .callout_key = steering::kCalloutAuthConnectV6},
          steering_context(2, 0, 6));
  if (!added) return nullptr;
  return std::move(*session);
}

TEST(PivaneSimTraffic, PlaysTheScenarioAndRecordsEstablishedTcp) {
  platform::sim::testing::TempRoot pc(traffic_fixture());
  auto sim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", pc.path().string()});
    return run(args);
  };
  // The fixture's driver is running; this process's engine holds the filters while it plays.
  auto engine = install_traffic_filters(pc.root());
  ASSERT_TRUE(engine);
  auto& s = *engine;

  // The fixture's own traffic section.
  auto shown = sim({"traffic"});
  ASSERT_EQ(shown.exit_code, 0) << shown.output;
  std::istringstream lines(shown.output);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) {
    while (line.ends_with(' ')) line.pop_back();
    std::string squeezed;
    for (char c : line)
      if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
    rows.push_back(squeezed);
  }
  EXPECT_EQ(
      rows,
      (std::vector<std::string>{
          "PROCESS PROTOCOL REMOTE DECISION RULE INTERFACE SOURCE",
          "C:\\Program Files\\Browser\\Browser.exe (4120) TCP 203.0.113.7:443 divert 1 "
          "Ethernet 192.168.1.23",
          // UDP on a dual-stack socket meets no filter here.
          "C:\\Program Files\\Browser\\Browser.exe (4120) UDP 203.0.113.7:443 no rule - "
          "Tunnel 10.8.0.2",
          "C:\\Windows\\notepad.exe (4500) TCP 192.168.1.50:80 no rule - Ethernet 192.168.1.23",
          "C:\\Games\\Game.exe (4400) TCP [2001:db8::1]:443 blocked 6 - -",
      }))
      << shown.output;

  // The two TCP connections that were established are in the TCP table now, each from a
  // port of its own.
  auto machine = platform::sim::load_machine(pc.root().machine_file());
  ASSERT_TRUE(machine) << machine.error().chain();
  std::vector<std::string> table;
  for (const auto& c : machine->tcp_connections)
    table.push_back(fmt::format("{}:{} {}:{} {} {}", c.local_address, c.local_port,
                                c.remote_address, c.remote_port, c.state, c.owning_pid));
  EXPECT_EQ(table, (std::vector<std::string>{"192.168.1.23:49152 203.0.113.7:443 5 4120",
                                             "192.168.1.23:49153 192.168.1.50:80 5 4500"}));

  // A scenario file of the same form; a dual-stack socket's connection shows mapped addresses.
  const fs::path scenario = pc.path().parent_path() / "scenario.json";
  std::ofstream(scenario)
      << R"({"traffic": [{"pid": 4120, "protocol": "TCP", "remote": "203.0.113.9",
                                  "port": 443, "socket": "dual-stack"}]})";
  auto as_json = sim({"traffic", "--scenario", scenario.string(), "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.output;
  auto doc = json::parse(as_json.output);
  ASSERT_TRUE(doc) << as_json.output;
  ASSERT_EQ(doc->size(), 1u);
  const auto& v = (*doc)[0];
  EXPECT_EQ(v["decision"], "no rule");
  EXPECT_EQ(v["interface"], "Tunnel");
  EXPECT_EQ(v["local_port"], 49152);
  EXPECT_TRUE(v["deciding"].empty());
  machine = platform::sim::load_machine(pc.root().machine_file());
  ASSERT_TRUE(machine);
  ASSERT_EQ(machine->tcp_connections.size(), 3u);
  EXPECT_EQ(machine->tcp_connections[2].local_address, "::ffff:10.8.0.2");
  EXPECT_EQ(machine->tcp_connections[2].remote_address, "::ffff:203.0.113.9");

  std::ofstream(scenario) << R"({"traffic": [{"pid": 4120, "remote": "203.0.113.9", "port": 1,
                                  "socket": "ipx"}]})";
  auto bad = sim({"traffic", "--scenario", scenario.string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.output.find("traffic[0]: unknown socket \"ipx\""), std::string::npos) << bad.output;
  ASSERT_EQ(s.close(), 0u);
}

TEST(PivaneSimTraffic, ALiveTraceSessionGetsTheDriversAndTcpIpEvents) {
  platform::sim::testing::TempRoot pc(traffic_fixture());
  auto engine = install_traffic_filters(pc.root());
  ASSERT_TRUE(engine);
  // The driver reports every redirect as failed to inject.
  platform::sim::testing::edit_machine(pc.root(), [](json::Json& m) {
    m["driver_faults"] = {{"redirect_inject_status", 0xC000020Du}};
  });
  platform::sim::SimTracing tracing(pc.root());
  service::activity::TraceSession session(tracing);
  ASSERT_TRUE(session.start_activity_session());
  service::activity::testing::RecordingSink sink;
  auto consumer = std::async(std::launch::async, [&] { session.consume_activity_session(sink); });

  auto played = run({"--root", pc.path().string(), "traffic"});
  ASSERT_EQ(played.exit_code, 0) << played.output;
  {
    platform::sim::SimTraceProvider provider(pc.root());
    provider.write(service::activity::testing::RecordingSink::marker());
  }
  ASSERT_TRUE(sink.wait_for_marker());
  session.stop_session_by_handle();
  consumer.get();

  // Flows only where a rule decided: the browser's redirect and the game's block.
  const auto flows = sink.flows();
  ASSERT_EQ(flows.size(), 2u);
  auto u16 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
  };
  auto u32 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto u64 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  };
  auto bytes = [](const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
    return std::vector<std::uint8_t>(b.begin() + at, b.begin() + at + n);
  };
  const auto& redirect = flows[0];
  EXPECT_NE(u64(redirect, 0), 0u);
  EXPECT_EQ(u64(redirect, 8), 0x0006000001000000u);  // Ethernet
  EXPECT_EQ(u32(redirect, 16), 1u);
  EXPECT_EQ(bytes(redirect, 20, 16),
            (std::vector<std::uint8_t>{203, 0, 113, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bytes(redirect, 52, 4), (std::vector<std::uint8_t>{192, 168, 1, 23}));
  EXPECT_EQ(u16(redirect, 68), 49152);
  EXPECT_EQ(u16(redirect, 70), 443);
  EXPECT_EQ(redirect[72], 6);
  EXPECT_EQ(redirect[73], 1);  // redirect
  EXPECT_EQ(redirect[74], 2);
  const std::string path = "\\Device\\HarddiskVolume3\\Program Files\\Browser\\Browser.exe";
  EXPECT_EQ(u16(redirect, 76), path.size());
  EXPECT_EQ(std::string(redirect.begin() + 78, redirect.begin() + 78 + path.size()), path);
  EXPECT_EQ(redirect[338], 0);  // hosts no service

  const auto& block = flows[1];
  EXPECT_EQ(u64(block, 8), 0u);
  EXPECT_EQ(u32(block, 16), 6u);
  EXPECT_EQ(bytes(block, 20, 16), (std::vector<std::uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(bytes(block, 36, 16), std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(block[73], 2);   // block
  EXPECT_EQ(block[74], 23);  // an IPv6 socket

  const auto warnings = sink.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(u32(warnings[0], 8), 1u);
  EXPECT_EQ(u16(warnings[0], 32), 2);  // injection failed
  EXPECT_EQ(u32(warnings[0], 36), 0xC000020Du);

  // Every established TCP connection, with the local port the TCP table gave it.
  using service::activity::TcpConnectEvent;
  EXPECT_EQ(sink.connects(), (std::vector<TcpConnectEvent>{
                                 {.local_address = rules::Ipv4Addr{0xC0A80117},
                                  .local_port = 49152,
                                  .remote_address = rules::Ipv4Addr{0xCB007107},
                                  .remote_port = 443},
                                 {.local_address = rules::Ipv4Addr{0xC0A80117},
                                  .local_port = 49153,
                                  .remote_address = rules::Ipv4Addr{0xC0A80132},
                                  .remote_port = 80},
                             }));
  ASSERT_EQ(engine->close(), 0u);
}

}  // namespace
}  // namespace pivane::tools

namespace pivane::tools {
namespace {

// `pivane-sim pipe` runs the reader from the app's install path, against a real server: a
// stand-in that serves the status pipe from the service's install path.
class PivaneSimPipe : public PivaneSim {
 protected:
  fs::path app() { return fs::path(root) / "drive_c/Program Files/Pivane/pivane.exe"; }
  std::unique_ptr<platform::sim::testing::ChildProcess> serve_status_from(
      const std::string& relative) {
    const fs::path image = fs::path(root) / "drive_c" / relative;
    fs::create_directories(image.parent_path());
    fs::copy_file(
        ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_pipe_holder",
        image, fs::copy_options::overwrite_existing);
    auto server = std::make_unique<platform::sim::testing::ChildProcess>(
        image, std::vector<std::string>{R"(\\.\pipe\pivane-service)"},
        std::map<std::string, std::string>{{"PIVANE_SIM_ROOT", root}});
    EXPECT_EQ(server->read_line(), "ready");
    return server;
  }
};

TEST_F(PivaneSimPipe, PutsTheReaderAtTheAppsPathAndPrintsTheLines) {
  auto server = serve_status_from("Program Files/Pivane/pivane-service.exe");
  auto read = sim({"pipe", "status", "--lines", "1"});
  EXPECT_EQ(read.exit_code, 0) << read.output;
  EXPECT_EQ(read.output, "held\n");
  ASSERT_TRUE(fs::exists(app()));
  // An earlier reader there is replaced; no server at all is the pipe's own error.
  server.reset();
  auto again = sim({"pipe", "activity"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(
      again.output.find(
          R"(cannot open \\.\pipe\pivane-service-activity: The system cannot find the file specified. (os error 2))"),
      std::string::npos)
      << again.output;
}

TEST_F(PivaneSimPipe, TheReaderRefusesAServerThatIsNotTheInstalledService) {
  fs::create_directories(app().parent_path());
  std::ofstream(fs::path(root) / "drive_c/Program Files/Pivane/pivane-service.exe")
      << "installed service";
  auto server = serve_status_from("Tools/pivane-service.exe");
  auto read = sim({"pipe", "status", "--lines", "1"});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_NE(
      read.output.find(R"(server \\?\C:\Tools\pivane-service.exe is not the authorized service)"),
      std::string::npos)
      << read.output;
}

// The reader is known by its mark wherever in the file it lies, across the blocks it is read
// in too; a large file without it is another program.
TEST_F(PivaneSimPipe, AnEarlierReaderIsKnownByItsMarkAnywhereInTheFile) {
  struct Case {
    std::string name;
    std::size_t mark_at;  // npos: no mark
    bool replaced;
  };
  const std::size_t kBlock = 1 << 20;
  const std::vector<Case> cases = {
      {"at the start", 0, true},
      {"across the first block's end", kBlock - 20, true},
      {"far in", 3 * kBlock + 5, true},
      {"none in a large file", std::string::npos, false},
  };
  fs::create_directories(app().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.mark_at == std::string::npos ? 4 * kBlock : c.mark_at, 'x');
    if (c.mark_at != std::string::npos)
      bytes += std::string(kPipeReaderMark) + std::string(100, 'y');
    {
      std::ofstream out(app(), std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    auto read = sim({"pipe", "status", "--lines", "1"});
    EXPECT_EQ(read.exit_code, 1);
    EXPECT_EQ(read.output.find("is another program") == std::string::npos, c.replaced)
        << read.output;
    EXPECT_EQ(fs::file_size(app()) != bytes.size(), c.replaced);
  }
}

TEST_F(PivaneSimPipe, AnotherProgramAtTheAppsPathIsLeftAlone) {
  fs::create_directories(app().parent_path());
  std::ofstream(app()) << "the desktop app";
  auto read = sim({"pipe", "status"});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_NE(read.output.find(
                R"(C:\Program Files\Pivane\pivane.exe is another program (the desktop app?))"),
            std::string::npos)
      << read.output;
  std::ifstream in(app());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the desktop app");
  auto help = run({"pipe", "--help"});
  EXPECT_NE(help.output.find("The service serves only C:\\Program Files\\Pivane\\pivane.exe"),
            std::string::npos)
      << help.output;
}

// The user's actions at the desktop of a program with windows, through `pivane-sim ui`.
class PivaneSimUi : public PivaneSim {
 protected:
  const fs::path kUiApp =
      ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_ui_app";
  std::unique_ptr<platform::sim::testing::ChildProcess> start_app() {
    auto app = std::make_unique<platform::sim::testing::ChildProcess>(
        kUiApp, std::vector<std::string>{"window", "PivaneWebView2Host", "--tray", "--capture"},
        std::map<std::string, std::string>{{"PIVANE_SIM_ROOT", root}});
    auto ready = app->read_line();
    EXPECT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("");
    if (ready) hwnd = ready->substr(6);
    return app;
  }
  // The next lines the program prints.
  static std::vector<std::string> lines(platform::sim::testing::ChildProcess& app, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n)
      if (auto line = app.read_line())
        out.push_back(*line);
      else
        break;
    return out;
  }
  std::string hwnd;
};

TEST_F(PivaneSimUi, WithoutAProgramEveryActionSaysSo) {
  for (const char* action : {"windows", "close", "tray-click", "tray-double-click"}) {
    auto r = sim({"ui", action});
    EXPECT_EQ(r.exit_code, 3) << action;
    EXPECT_EQ(r.output, "pivane-sim: no Pivane app is running on this machine\n") << action;
  }
  auto pick = sim({"ui", "tray-menu", "Exit"});
  EXPECT_EQ(pick.exit_code, 3);
  auto named = sim({"ui", "--pid", "4", "windows"});
  EXPECT_EQ(named.exit_code, 3);
  EXPECT_EQ(named.output, "pivane-sim: process 4 has no windows on this machine\n");
}

TEST_F(PivaneSimUi, TrayClicksAndMenuPicksReachTheProgramAsTheShellSendsThem) {
  auto app = start_app();
  auto click = sim({"ui", "tray-click"});
  ASSERT_EQ(click.exit_code, 0) << click.output;
  EXPECT_EQ(lines(*app, 2), (std::vector<std::string>{"tray 201", "tray 202"}));
  ASSERT_EQ(sim({"ui", "tray-double-click"}).exit_code, 0);
  EXPECT_EQ(lines(*app, 4),
            (std::vector<std::string>{"tray 201", "tray 202", "tray 203", "tray 202"}));

  auto exit = sim({"ui", "tray-menu", "Exit"});
  EXPECT_EQ(exit.exit_code, 0) << exit.output;
  EXPECT_EQ(exit.output, "picked \"Exit\" (id 2)\n");
  EXPECT_EQ(lines(*app, 3), (std::vector<std::string>{"tray 204", "tray 205", "menu 2"}));
  EXPECT_EQ(sim({"ui", "tray-menu", "1"}).exit_code, 0);
  EXPECT_EQ(lines(*app, 3), (std::vector<std::string>{"tray 204", "tray 205", "menu 1"}));
  auto bogus = sim({"ui", "tray-menu", "Settings"});
  EXPECT_EQ(bogus.exit_code, 1);
  EXPECT_EQ(bogus.output,
            "pivane-sim: the menu has no item \"Settings\" (it has: Open Pivane, Exit)\n");
  EXPECT_EQ(lines(*app, 3), (std::vector<std::string>{"tray 204", "tray 205", "menu 0"}));

  auto windows = sim({"ui", "windows"});
  ASSERT_EQ(windows.exit_code, 0) << windows.output;
  EXPECT_NE(windows.output.find(fmt::format(
                "  0x{}  PivaneWebView2Host  \"Pivane\"  visible  100,100 800x600\n", hwnd)),
            std::string::npos)
      << windows.output;
  EXPECT_NE(windows.output.find("PivaneTrayWindow  \"Pivane\"  hidden  0,0 0x0\n"),
            std::string::npos);
  EXPECT_NE(windows.output.find("  tray icon 1 of 0x"), std::string::npos);
  auto state = json::Json::parse(sim({"ui", "windows", "--json"}).output);
  EXPECT_EQ(state["windows"].size(), 2u);
  EXPECT_EQ(state["tray_icons"][0]["tip"], "Pivane");

  // The picture comes from the handler the program registered, on its UI thread.
  const auto picture = folder / "shot.png";
  auto shot = sim({"ui", "screenshot", picture.string()});
  ASSERT_EQ(shot.exit_code, 0) << shot.output;
  std::ifstream in(picture, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "PNG " + std::to_string(std::stoull(hwnd, nullptr, 16)));

  // Closing the window ends the program's loop.
  auto close = sim({"ui", "close"});
  EXPECT_EQ(close.output, fmt::format("WM_CLOSE posted to 0x{}\n", hwnd));
  EXPECT_EQ(lines(*app, 3), (std::vector<std::string>{"message " + hwnd + " 10 0 0",
                                                      "message " + hwnd + " 2 0 0", "quit 0"}));
  EXPECT_EQ(app->wait(), 0);
  EXPECT_EQ(sim({"ui", "windows"}).exit_code, 3);
}

TEST_F(PivaneSimUi, AProgramIsNamedByItsPidAndOneWithoutAPictureSaysSo) {
  platform::sim::testing::ChildProcess plain(
      kUiApp, {"window", "OtherClass"},
      std::map<std::string, std::string>{{"PIVANE_SIM_ROOT", root}});
  ASSERT_TRUE(plain.read_line());
  auto app = start_app();
  // The app is the program with the main window's class; another is named by its pid.
  auto windows = sim({"ui", "windows"});
  EXPECT_NE(windows.output.find(fmt::format("process {}\n", app->pid())), std::string::npos)
      << windows.output;
  auto shot = sim(
      {"ui", "--pid", std::to_string(plain.pid()), "screenshot", (folder / "none.png").string()});
  EXPECT_EQ(shot.exit_code, 1);
  EXPECT_EQ(shot.output, "pivane-sim: the program draws no picture of its window\n");
  EXPECT_FALSE(fs::exists(folder / "none.png"));
  auto tray = sim({"ui", "--pid", std::to_string(plain.pid()), "tray-click"});
  EXPECT_EQ(tray.exit_code, 1);
  EXPECT_EQ(tray.output, "pivane-sim: the program shows no notification-area icon\n");
}

TEST_F(PivaneSimUi, AnswersAreQueuedForTheNextBoxOrDialog) {
  EXPECT_EQ(sim({"ui", "answer", "messagebox", "yes"}).output,
            "the next message box is answered with yes\n");
  EXPECT_EQ(sim({"ui", "answer", "dialog", "C:\\Tools\\app.exe"}).output,
            "the next dialog is answered with C:\\Tools\\app.exe\n");
  auto wrong = sim({"ui", "answer", "messagebox", "maybe"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(
      wrong.output,
      "pivane-sim: \"maybe\" is no button: give ok, cancel, abort, retry, ignore, yes or no\n");
  auto sim_root = platform::sim::SimRoot::open(root).value();
  platform::sim::SimUserInterface ui(sim_root);
  EXPECT_EQ(
      ui.message_box(std::nullopt, "Open the download page now?", "Pivane", platform::kMbYesNo),
      platform::kIdYes);
  EXPECT_EQ(ui.pick_file("Select Application", {{"Executable", "*.exe"}}).value(),
            std::u16string(u"C:\\Tools\\app.exe"));
  EXPECT_EQ(ui.message_box(std::nullopt, "Again?", "Pivane", platform::kMbYesNo), platform::kIdNo);
}

}  // namespace
}  // namespace pivane::tools
