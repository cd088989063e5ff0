/*
 * Builds the simulated machine that rules tests run against and gives them ways to look at the
 * result. The constructor wires platform, shared state and log capture together; a test then calls
 * open_engine() before it uses the engine, writes rules, and compares the state's own record of
 * filters with what the session reports. Log lines and status wake-ups are collected on the side,
 * and the free functions build small rule groups.
 */
#include "service/tests/sync_fixture.hpp"

#include <fmt/format.h>

#include <fstream>

#include "common/json.hpp"
#include "common/rules/model.hpp"
#include "platform/sim/sim_platform.hpp"
#include "service/logging.hpp"
#include "service/wfp/engine.hpp"
#include "service/wfp/provider.hpp"

namespace pivane::service::testing {

void BlockLogCapture::write(const log::Record& r) {
  // Writers and the reading test may be on different threads. The block number is taken at the
  // moment of writing and kept beside the line.
  std::lock_guard lock(mutex_);
  records_.push_back({fmt::format("{} {}: {}", log::level_name(r.level), r.target, r.message),
                      current_log_block()});
}

std::vector<LoggedRecord> BlockLogCapture::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

SyncTest::SyncTest() {
  auto platform = platform::sim::open_platform(sim_.root());
  // Throws because a constructor can't use gtest's ASSERT macros, which return from the function.
  if (!platform) throw std::runtime_error(platform.error().chain());
  platform_ = std::move(*platform);
  auto env = std::make_unique<rules::testing::MapEnvironment>();
  env->values = {{"ProgramData", R"(C:\ProgramData)"}, {"SystemRoot", R"(C:\Windows)"}};
  platform_.environment = std::move(env);
  platform_.clock = std::make_unique<SteppingClock>();
  shared_ = new_shared_service_state({platform_, blocking_});
  log::install(log_, log::Filter::parse("debug"));
}

SyncTest::~SyncTest() {
  // Blocking work finishes on the run time that waits for it, so the pool goes first.
  blocking_.join();
  log::uninstall();
  // The engine is null unless open_engine() succeeded. Closing it after the join means no pool
  // work can still be using the session.
  if (shared_->state.engine) wfp::close_wfp_engine(*shared_->state.engine);
}

// A failed ASSERT leaves only this function, with the state's engine not set, so the calling test
// goes on. Each flag is set once its own step has succeeded.
void SyncTest::open_engine() {
  auto engine = wfp::open_wfp_engine(*platform_.filtering);
  ASSERT_TRUE(engine) << engine.error().chain();
  ASSERT_TRUE(wfp::add_steering_provider((*engine)->session()));
  (*engine)->provider_added = true;
  ASSERT_TRUE(wfp::add_steering_sublayers((*engine)->session()));
  (*engine)->sublayers_added = true;
  shared_->state.engine = std::move(*engine);
  shared_->state.driver_expected_running = true;
}

void SyncTest::write_rules(const std::vector<rules::RuleGroup>& groups) {
  std::filesystem::create_directories(rules_file().parent_path());
  std::ofstream(rules_file(), std::ios::binary | std::ios::trunc)
      << rules::rules_document_text(rules::RulesConfig{.rule_groups = groups});
}

std::set<std::uint64_t> SyncTest::installed() const {
  std::set<std::uint64_t> out;
  if (shared_->state.engine)
    for (const auto& [hash, filter] : shared_->state.engine->installed) out.insert(hash);
  return out;
}

// Needs an open engine, unlike installed(), which gives an empty set without one. A failed query
// marks the test failed and returns 0.
std::size_t SyncTest::engine_filters() {
  auto filters = shared_->state.engine->session().filters(std::nullopt);
  EXPECT_TRUE(filters);
  return filters ? filters->size() : 0;
}

std::vector<std::string> SyncTest::lines() {
  std::vector<std::string> out;
  for (auto& r : log_->records()) out.push_back(r.line);
  return out;
}

bool SyncTest::logged(const std::string& line) {
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

// The subscription is taken at the call, before the coroutine first runs. The coroutine owns its
// receiver and a share of the counter, as wakes_ is destroyed before watch_io_.
void SyncTest::watch_status() {
  asio::co_spawn(
      watch_io_,
      [rx = shared_->state.status_hub.subscribe(),
       wakes = wakes_]() mutable -> asio::awaitable<void> {
        for (;;) {
          co_await rx.changed();
          ++*wakes;
        }
      },
      asio::detached);
  watch_io_.poll();
}

int SyncTest::status_wakes() {
  // A context that ran out of work stays stopped, and poll() would then do nothing. The subscriber
  // runs only inside these polls, so changes published between two calls can merge into one
  // wake-up.
  watch_io_.restart();
  watch_io_.poll();
  return *wakes_;
}

rules::RuleGroup group_of(std::uint32_t id, rules::GroupMatchType member,
                          std::optional<std::string> name) {
  return rules::RuleGroup{
      .id = id, .name = std::move(name), .group_match_type = std::move(member), .rules = {}};
}

rules::RuleGroup app_group(std::uint32_t id, std::string path, std::optional<std::string> name) {
  auto group = group_of(id, rules::AppPath{std::move(path)}, std::move(name));
  // Group 3 gets rule 30, which keeps rule ids apart between groups.
  group.rules.push_back(via_vpn(id * 10));
  return group;
}

rules::Rule via_vpn(std::uint32_t id) {
  const rules::AdapterIdentity vpn{"{F0E1D2C3-B4A5-4968-8776-655443322110}", "Work VPN",
                                   "Contoso VPN Virtual Adapter", "ROOT"};
  return rules::Rule{
      .id = id,
      .action_type = rules::DivertAction{.target_interface_ipv4 = rules::TargetInterface{vpn},
                                         .matches = {rules::AllOtherTraffic{}}}};
}

}  // namespace pivane::service::testing
