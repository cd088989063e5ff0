// The sample PC as the rule-target checks see it: its files, its service manager, its
// environment, the rules read from a rules.json in its data folder, and the caches the app
// controller keeps for them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/core/dialogs.hpp"
#include "common/json.hpp"
#include "common/rules/store.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core::testing {

class TargetsMachine : public ::testing::Test {
 protected:
  TargetsMachine() {
    std::ifstream in(platform::sim::testing::sample_fixture());
    const json::Json machine = json::Json::parse(in);
    for (const auto& [name, value] : machine["environment"].items())
      env.values[name] = value.get<std::string>();
  }
  void SetUp() override {
    capture = std::make_shared<rules::testing::LogCapture>();
    log::install(capture, log::Filter::parse("info"));
  }
  void TearDown() override { log::uninstall(); }

  // A file (with its folders) at a path below C:\, or a folder when the path ends in "/".
  void make(const std::string& relative) {
    const auto path = sim.c(relative);
    if (relative.ends_with('/')) {
      std::filesystem::create_directories(path);
      return;
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  void link(const std::string& relative, const std::string& target) {
    std::filesystem::create_directories(sim.c(relative).parent_path());
    std::filesystem::create_symlink(target, sim.c(relative));
  }
  // Writes rules.json into the data folder and reads it as the controller does.
  void load_rules(std::string_view text) {
    std::filesystem::create_directories(sim.c("ProgramData/Pivane"));
    std::ofstream(sim.c("ProgramData/Pivane/rules.json"), std::ios::binary) << text;
    auto read = rules::read_rules_config(rules::RulesFiles{files, env, clock, {}});
    ASSERT_TRUE(read) << read.error().chain();
    rules.config = std::move(*read);
  }
  TargetContext context() {
    return {scm, env, files, services_cache, conflicts, rules, packaged_apps, folders, [this] {
              return store_apps_choosable;
            }};
  }
  // The lines one module wrote (threads other tests left behind may log into the same sink).
  std::vector<std::string> logs_of(std::string_view target) {
    std::vector<std::string> out;
    for (auto& line : capture->lines())
      if (line.find(fmt::format(" {}: ", target)) != std::string::npos)
        out.push_back(std::move(line));
    return out;
  }

  platform::sim::testing::TempRoot sim{platform::sim::testing::sample_fixture()};
  platform::sim::SimFiles files{sim.root()};
  platform::sim::SimServiceControl scm{sim.root()};
  rules::testing::MapEnvironment env;
  rules::testing::FixedClock clock;
  std::shared_ptr<rules::testing::LogCapture> capture;
  WindowsFolders folders{env, files};
  ServicesCache services_cache;
  ConflictCache conflicts;
  SharedRules rules;
  PackagedAppCache packaged_apps;
  bool store_apps_choosable = true;
};

}  // namespace pivane::core::testing
