// app_core_link_probe: the desktop app's two subscriptions in a process of their own, for
// the tests that run the real service. Installed as the app, so the service serves it. Its
// main thread plays the UI thread: it takes the notifications as messages and prints what
// the views would show, one line each:
//   link <state> [<snapshot JSON>]   problem <text>|none   activity <JSON>   log <record>
//   ensure ok|failed: <error>
// A line "ensure" on its standard input runs the ensure step; it stops when the input
// closes. The one argument is the retry period in ms.
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "app/core/activity.hpp"
#include "app/core/app.hpp"
#include "app/core/service_monitor.hpp"
#include "app/core/tests/link_state_text.hpp"
#include "app/core/tests/probe_io.hpp"
#include "common/log.hpp"
#include "common/rules/store.hpp"
#include "platform/sim/sim_platform.hpp"

using namespace pivane;
using namespace pivane::core;
using namespace pivane::core::testing;

namespace {

constexpr int kQuit = 0, kPushAll = 3, kPushActivity = 4;

std::string describe(const ServiceLinkState& s) {
  if (const auto* c = std::get_if<LinkConnected>(&s))
    return "Connected " + records::status_snapshot_json(*c->snapshot);
  return describe_link_state(s);
}

void print_link(const ServiceMonitor& monitor) {
  auto state = monitor.current_link_state();
  // One write, so no log line of another thread comes between the two.
  print("link " + describe(*state) + "\nproblem " + service_problem_text(*state).value_or("none"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::milliseconds retry(argc > 1 ? std::stoi(argv[1]) : 1500);
  auto platform = platform::sim::open_platform_from_environment();
  if (!platform || !platform->program_path) {
    std::fprintf(stderr, "app_core_link_probe: not inside a simulated machine\n");
    return 2;
  }
  log::install(std::make_shared<PrintingSink>(), log::Filter::parse("info,pivane::core=debug"));
  platform::Files& files = *platform->files;
  const platform::Environment& env = *platform->environment;
  const platform::Clock& clock = *platform->clock;

  auto known = std::make_shared<KnownNetwork>();
  known->registry = load_interface_registry({files, env, clock});
  auto shared_rules = std::make_shared<SharedRules>();
  if (auto read = rules::read_rules_config({files, env, clock, {}}))
    shared_rules->config = std::move(*read);

  Messages<int> messages;
  PipePorts ports{*platform->pipes, *platform->processes, files, *platform->program_path};
  const auto control =
      service_steps({*platform->services, *platform->steady_clock, *platform->shell, files,
                     *platform->security, platform->program_path});
  auto status =
      start_service_monitor({known, shared_rules, files, env, clock}, control,
                            std::make_shared<Poster<int>>(messages, kPushAll), ports, retry);
  auto activity =
      subscribe_activity(std::make_shared<Poster<int>>(messages, kPushActivity), ports, retry);
  print_link(*status.monitor);
  // "ensure" runs the ensure step on a thread of its own, as the app's workers do.
  std::vector<std::thread> ensures;
  std::thread input([&] {
    std::string command;
    while (std::getline(std::cin, command)) {
      if (command != "ensure") continue;
      ensures.emplace_back([&] {
        auto done = status.monitor->ensure_service_with_progress();
        print(done ? std::string("ensure ok") : "ensure failed: " + done.error().chain());
      });
    }
    messages.post(kQuit);
  });
  for (int message; (message = messages.take()) != kQuit;) {
    if (message == kPushAll) print_link(*status.monitor);
    if (message == kPushActivity)
      if (auto changed = activity.feed->take_changed_activity())
        print("activity " + records::activity_snapshot_json(*changed));
  }
  input.join();
  for (auto& ensure : ensures) ensure.join();
  status.subscription.stop();
  activity.subscription.stop();
  log::uninstall();
  return 0;
}
