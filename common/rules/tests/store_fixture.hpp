// A rules store on a temporary sim root, with a fixed clock, its own environment and the
// log lines it wrote.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/log.hpp"
#include "common/rules/store.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::rules::testing {

// Lookup is by exact spelling, unlike on Windows, where the case of a variable name does not
// matter. A name that was not added gives nullopt, which is different from one set to an empty
// string.
class MapEnvironment final : public platform::Environment {
 public:
  std::map<std::string, std::string> values;
  std::optional<std::string> get(std::string_view name) const override {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<std::string, std::string>> all() const override {
    return {values.begin(), values.end()};
  }
};

// 2026-12-15 19:36:45 local time, which is UTC here.
class FixedClock final : public platform::Clock {
 public:
  FileTime now() const override { return from_civil(CivilTime{2026, 12, 15, 19, 36, 45}); }
  // Treating UTC as local time keeps the stamps in backup names independent of the time zone of
  // the machine running the tests.
  CivilTime to_local(FileTime t) const override { return to_utc_civil(t); }
};

// Keeps each record as "LEVEL target: message", the form the tests compare against.
class LogCapture final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}: {}", log::level_name(r.level), r.target, r.message));
  }
  // Returns a copy made under the lock, so the caller can read it while other threads still write.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline network::NetworkSnapshot sample_snapshot() {
  network::NetworkSnapshot s;
  network::InterfaceInfo ethernet;
  ethernet.adapter = {.luid = 1688849877041152ULL,
                      .guid = "{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}",
                      .name = "Ethernet",
                      .description = "Intel(R) Ethernet Connection (17) I219-V",
                      .device_kind = "PCI",
                      .is_enabled = true,
                      .adapter_type = network::AdapterType::Ethernet};
  s.interfaces.push_back(ethernet);
  return s;
}

// Every test gets its own disk, environment, clock and log. The log sink is installed globally, so
// TearDown has to remove it before the next test.
class RulesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.values["ProgramData"] = R"(C:\ProgramData)";
    capture = std::make_shared<LogCapture>();
    log::install(capture, log::Filter::parse("info"));
  }
  void TearDown() override { log::uninstall(); }

  RulesFiles where() {
    // The snapshot function captures this, so the returned object must not outlive the fixture. It
    // counts a call before deciding whether to fail, so failed captures count as well.
    return RulesFiles{files, env, clock, [this]() -> Result<network::NetworkSnapshot> {
                        ++captures;
                        if (network_fails)
                          return fail("Failed to detect network adapters: the device is not ready");
                        return sample_snapshot();
                      }};
  }
  // An empty name gives the data folder itself.
  std::filesystem::path data(const std::string& name) {
    return sim.c("ProgramData/Pivane/" + name);
  }
  void put(const std::string& name, std::string_view text) {
    std::filesystem::create_directories(data(""));
    std::ofstream(data(name), std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so compare with known content or test for existence.
  std::string read(const std::string& name) {
    std::ifstream in(data(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> logs() { return capture->lines(); }

  platform::sim::testing::TempRoot sim;
  // Needs sim to be constructed first, so the order of these members matters.
  platform::sim::SimFiles files{sim.root()};
  MapEnvironment env;
  FixedClock clock;
  std::shared_ptr<LogCapture> capture;
  bool network_fails = false;
  int captures = 0;
};

}  // namespace pivane::rules::testing
