// A PC for rules applies: the sim machine of sync-pc.json (the driver running, two adapters,
// services of every identity), the platform on it with a clock that moves on at every
// reading, the shared service state, and the log records with their block numbers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/rules/model.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/platform.hpp"
#include "platform/sim/testing/build_paths.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "service/runtime/blocking.hpp"
#include "service/state.hpp"

namespace pivane::service::testing {

namespace asio = boost::asio;

inline std::filesystem::path sync_fixture() {
  return ::pivane::platform::sim::testing::source_dir() / "service/tests/fixtures/sync-pc.json";
}

inline constexpr const char* kBrowser = R"(C:\Program Files\Browser\Browser.exe)";
inline constexpr const char* kGame = R"(C:\Games\Game.exe)";
inline constexpr const char* kContosoUpdate =
    R"(C:\Program Files\Contoso\Update\ContosoUpdate.exe)";

// Each reading is one second after the one before, so every stamp is a new time.
class SteppingClock final : public platform::Clock {
 public:
  FileTime now() const override { return next_.fetch_add(10'000'000) + 10'000'000; }
  CivilTime to_local(FileTime t) const override { return to_utc_civil(t); }

 private:
  mutable std::atomic<FileTime> next_{from_civil(CivilTime{2026, 12, 15, 19, 36, 45})};
};

struct LoggedRecord {
  std::string line;  // "LEVEL target: message"
  std::optional<std::uint32_t> block;
};

class BlockLogCapture final : public log::Sink {
 public:
  void write(const log::Record& r) override;
  std::vector<LoggedRecord> records();

 private:
  std::mutex mutex_;
  std::vector<LoggedRecord> records_;
};

class SyncTest : public ::testing::Test {
 protected:
  SyncTest();
  ~SyncTest() override;

  // Runs the work to its end on an io_context of its own.
  template <class T>
  T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return done.get();
  }

  // The filtering session with the provider and sublayers, stored in the state; the driver
  // is expected to run.
  void open_engine();
  void write_rules(const std::vector<rules::RuleGroup>& groups);
  std::filesystem::path rules_file() const { return sim_.c("ProgramData/Pivane/rules.json"); }
  void edit_machine(const std::function<void(json::Json&)>& edit) {
    platform::sim::testing::edit_machine(sim_.root(), edit);
  }

  ServiceState& state() { return shared_->state; }
  StatusSnapshot status() { return shared_->state.status_hub.current(); }
  // The filter hashes the engine holds, and the filters the sim engine holds.
  std::set<std::uint64_t> installed() const;
  std::size_t engine_filters();

  std::vector<std::string> lines();
  bool logged(const std::string& line);

  // A status subscriber from now on, and how often it has woken since.
  void watch_status();
  int status_wakes();

  platform::sim::testing::TempRoot sim_{sync_fixture()};
  platform::Platform platform_;
  runtime::BlockingPool blocking_{2};
  std::shared_ptr<SharedServiceState> shared_;
  std::shared_ptr<BlockLogCapture> log_ = std::make_shared<BlockLogCapture>();

 private:
  asio::io_context watch_io_;
  std::shared_ptr<std::atomic<int>> wakes_ = std::make_shared<std::atomic<int>>(0);
};

rules::RuleGroup app_group(std::uint32_t id, std::string path,
                           std::optional<std::string> name = std::nullopt);
rules::RuleGroup group_of(std::uint32_t id, rules::GroupMatchType member,
                          std::optional<std::string> name = std::nullopt);
// A rule that sends everything of the group through the Work VPN.
rules::Rule via_vpn(std::uint32_t id);

}  // namespace pivane::service::testing
