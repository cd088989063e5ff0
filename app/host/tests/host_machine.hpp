// The host's modules in this process on a simulated PC made from the sample machine: its
// platform with the app's folders in a fixed environment, the update context the program
// makes, and the UI thread's program state on them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/program.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/curl/curl_https.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_user_interface.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "platform/sim/testing/write_text.hpp"

namespace pivane::host::testing {

class HostMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = platform::sim::open_platform(sim.root());
    ASSERT_TRUE(opened) << opened.error().chain();
    machine = std::make_unique<platform::Platform>(std::move(*opened));
    // The web view runtime keeps the process's environment; it stays for it.
    process_env = std::move(machine->environment);
    auto env = std::make_unique<rules::testing::MapEnvironment>();
    env->values["ProgramData"] = R"(C:\ProgramData)";
    env->values["LOCALAPPDATA"] = R"(C:\Users\Alex\AppData\Local)";
    machine->environment = std::move(env);
    downloads = std::make_unique<updates::DownloadState>(*machine->steady_clock);
    update_context.reset(new updates::UpdateContext{.https = https,
                                                    .files = *machine->files,
                                                    .env = *machine->environment,
                                                    .clock = *machine->clock,
                                                    .steady_clock = *machine->steady_clock,
                                                    .versions = *machine->versions,
                                                    .program_path = std::nullopt,
                                                    .endpoints = {},
                                                    .downloads = *downloads});
    program = std::make_unique<Program>(*machine, *update_context);
  }

  // A new process on the same machine: what the last one made in memory is gone, its files
  // stay.
  void start_over() {
    program.reset();
    update_context.reset();
    downloads.reset();
    machine.reset();
    process_env.reset();
    SetUp();
  }

  platform::sim::SimUserInterface& sim_ui() {
    return static_cast<platform::sim::SimUserInterface&>(*machine->ui);
  }
  // The app's files: C:\ProgramData\Pivane.
  std::filesystem::path data() const { return sim.c("ProgramData/Pivane"); }
  json::Json read_data(const std::string& name) const {
    std::ifstream in(data() / name);
    return in ? json::Json::parse(in, nullptr, false) : json::Json(nullptr);
  }
  void write_data(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(data());
    platform::sim::testing::write_text(data() / name, text);
  }
  // The messages waiting in the UI thread's queue, taken without running them.
  std::vector<std::uint32_t> waiting() {
    std::vector<std::uint32_t> out;
    while (auto m = machine->ui->peek_message()) out.push_back(m->message);
    return out;
  }

  platform::sim::testing::TempRoot sim{platform::sim::testing::sample_fixture()};
  std::unique_ptr<platform::Environment> process_env;
  std::unique_ptr<platform::Platform> machine;
  platform::curl::CurlHttpsClient https;
  std::unique_ptr<updates::DownloadState> downloads;
  std::unique_ptr<updates::UpdateContext> update_context;
  std::unique_ptr<Program> program;
};

}  // namespace pivane::host::testing
