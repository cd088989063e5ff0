// Runs the real pivane-sim program against temporary roots.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/sim/sim_registry.hpp"
#include "platform/sim/testing/run_program.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::tools {
namespace {

namespace fs = std::filesystem;
using platform::sim::testing::make_temp_folder;
using platform::sim::testing::sample_fixture;

const fs::path kSim = fs::path(PIVANE_BINARY_DIR) / "tools" / "pivane-sim";

using platform::sim::testing::Outcome;

Outcome run(const std::vector<std::string>& args) { return platform::sim::testing::run_program(kSim, args); }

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
  for (const char* expected : {"== adapters ==", "Wi-Fi", "19984723380011008", "== routes ==", "0.0.0.0/0",
                               "== processes ==", "explorer.exe", "== services ==", "Base Filtering Engine",
                               "== packages ==", "Microsoft.WindowsCalculator_8wekyb3d8bbwe", "== registry ==",
                               "PnPInstanceId", "== environment ==", "ProgramData"}) {
    EXPECT_NE(shown.output.find(expected), std::string::npos) << expected;
  }
  auto one = sim({"show", "routes"});
  EXPECT_EQ(one.output.find("== adapters =="), std::string::npos);
  EXPECT_EQ(sim({"show", "nonsense"}).exit_code, 1);
}

TEST_F(PivaneSim, PathMapsAndRefuses) {
  auto mapped = sim({"path", R"(c:\program files\contoso\SYNC\syncsvc.exe)"});
  ASSERT_EQ(mapped.exit_code, 0) << mapped.output;
  EXPECT_EQ(mapped.output, (fs::canonical(root) / "drive_c/Program Files/Contoso/Sync/syncsvc.exe").string() + "\n");
  auto refused = sim({"path", R"(C:\..\..\etc\passwd)"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("is refused"), std::string::npos) << refused.output;
}

TEST_F(PivaneSim, RegistrySetGetDelete) {
  const std::string key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
  ASSERT_EQ(sim({"registry", "set", key, "Pivane", "REG_SZ", R"("C:\Program Files\Pivane\pivane.exe" --startup)"}).exit_code, 0);
  auto got = sim({"registry", "get", key, "pivane"});
  ASSERT_EQ(got.exit_code, 0) << got.output;
  EXPECT_EQ(got.output, "pivane\tREG_SZ\t\"C:\\Program Files\\Pivane\\pivane.exe\" --startup\n");
  ASSERT_EQ(sim({"registry", "set", key, "Count", "REG_DWORD", "0x10"}).exit_code, 0);
  EXPECT_NE(sim({"registry", "get", key}).output.find("Count\tREG_DWORD\t16 (0x10)"), std::string::npos);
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
        if (sim({"registry", "set", key, fmt::format("p{}_{}", p, i), "REG_SZ", std::string(4000, 'x')}).exit_code != 0)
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
  EXPECT_NE(shown.output.find("\"display_name\": \"DNS Client\""), std::string::npos) << shown.output;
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
  EXPECT_NE(shown.output.find("PIVANE_SIM_ROOT=" + fs::canonical(root).string() + "\n"), std::string::npos);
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
  EXPECT_NE(installed.output.find(R"(installed C:\Program Files\Pivane\pivane-service.exe)"), std::string::npos);
  fs::path image = fs::path(root) / "drive_c/Program Files/Pivane/pivane-service.exe";
  ASSERT_TRUE(fs::is_regular_file(image));
  auto ran = sim({"run", R"(C:\Program Files\Pivane\pivane-service.exe)"});
  EXPECT_EQ(ran.output, "service\n");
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
    EXPECT_NE(shown.output.find("give --root or set PIVANE_SIM_ROOT"), std::string::npos) << shown.output;
  }
}

}  // namespace
}  // namespace pivane::tools
