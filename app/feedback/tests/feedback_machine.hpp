// A simulated PC made from the sample fixture, with the app installed beside its service
// program and driver, the update context the feedback and help code reads its versions and
// files through, the local TLS server standing in for the website, and the log lines written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "app/updates/update_check.hpp"
#include "app/updates/versions.hpp"
#include "common/log.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/curl/curl_https.hpp"
#include "platform/sim/sim_file_facts.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_os_version.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/manual_steady_clock.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "platform/testing/tls_test_server.hpp"

namespace pivane::feedback::testing {

// install_file puts its files in this same folder, beside the program.
inline constexpr std::string_view kProgram = R"(C:\Program Files\Pivane\pivane.exe)";

// Wall-clock time that a test sets.
class SetClock final : public platform::Clock {
 public:
  FileTime now() const override { return now_; }
  // Local time is plain UTC here, so results don't depend on the time zone of the PC running the
  // tests.
  CivilTime to_local(FileTime t) const override { return to_utc_civil(t); }
  void set(FileTime t) { now_ = t; }

 private:
  // The time stands still at this value until a test calls set.
  FileTime now_ = from_civil(CivilTime{2026, 12, 15, 19, 36, 45});
};

class FeedbackMachine : public ::testing::Test {
 protected:
  // A derived fixture with its own SetUp must call this one, or ProgramData is missing from the
  // environment and `capture` stays null, which logs() would then dereference.
  void SetUp() override {
    env.values["ProgramData"] = R"(C:\ProgramData)";
    capture = std::make_shared<rules::testing::LogCapture>();
    log::install(capture, log::Filter::parse("info"));
  }
  // Pairs with log::install in SetUp, so that no later test logs into this test's capture.
  void TearDown() override { log::uninstall(); }

  // A file in the app's folder with the version resource's file version.
  void install_file(std::string_view name, std::string_view file_version) {
    const auto file = sim.c("Program Files/Pivane") / name;
    std::filesystem::create_directories(file.parent_path());
    // The file on disk is plain text and has no version resource, so the version is recorded in
    // the machine description below. Each call appends another entry there, even for a name
    // already installed.
    std::ofstream(file) << "program\n";
    platform::sim::testing::edit_machine(sim.root(), [&](json::Json& m) {
      m["files"].push_back(
          {{"path", std::string(R"(C:\Program Files\Pivane\)") + std::string(name)},
           {"file_version", file_version}});
    });
  }
  // An empty name gives the data folder itself. Nothing is created by asking for the path.
  std::filesystem::path data(const std::string& name) {
    return sim.c("ProgramData/Pivane/" + name);
  }
  void put(const std::string& name, std::string_view text) {
    // An output stream doesn't create missing folders, so this comes first. Existing content of
    // the file is replaced.
    std::filesystem::create_directories(data(""));
    std::ofstream(data(name), std::ios::binary) << text;
  }
  std::vector<std::string> logs() { return capture->lines(); }

  // Members are built in the order they are declared and destroyed in reverse. The temporary root
  // comes first because the simulated files, versions, Windows version and shell are all made from
  // it, and it must outlive them.
  platform::sim::testing::TempRoot sim{platform::sim::testing::sample_fixture()};
  platform::sim::SimFiles files{sim.root()};
  rules::testing::MapEnvironment env;
  SetClock clock;
  std::shared_ptr<rules::testing::LogCapture> capture;
  platform::testing::TlsTestServer server;
  // Both hosts lead to the one local server, which has to be declared earlier because its address
  // and certificate file are read here.
  endpoints::Endpoints endpoints{.download_host = server.host(),
                                 .website_host = server.host(),
                                 .extra_ca_file = server.ca_file().string()};
  // Trusts the test server's own certificate authority, taken from `endpoints`, so it must stay
  // below that member.
  platform::curl::CurlHttpsClient https{
      platform::curl::CurlHttpsOptions{.extra_ca_file = endpoints.extra_ca_file}};
  platform::sim::testing::ManualSteadyClock steady;
  platform::sim::SimVersionResources versions{sim.root()};
  platform::sim::SimOsVersion os_version{sim.root().machine_file()};
  platform::sim::SimShell shell{sim.root()};
  updates::DownloadState downloads{steady};
  // Declared last because it is put together from the members above; moving one of those below it
  // would hand over an object not yet built.
  updates::UpdateContext updates{.https = https,
                                 .files = files,
                                 .env = env,
                                 .clock = clock,
                                 .steady_clock = steady,
                                 .versions = versions,
                                 .program_path = std::string(kProgram),
                                 .endpoints = endpoints,
                                 .downloads = downloads};
};

}  // namespace pivane::feedback::testing
