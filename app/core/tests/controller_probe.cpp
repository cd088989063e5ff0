// app_core_controller_probe: the app controller in a process of its own, for the tests that
// run it against the real service. Installed as the app, so the service serves it. Its main
// thread plays the UI thread: it takes the subscriptions' notifications and the commands as
// messages, and prints one line each:
//   mode <wire name>   link <state>   reply <op> ok [<result>]|error <text>   bootstrap
//   network <snapshot JSON>|none   log <level> <target>: <text>
//   view status|rules|activity <JSON>   (each push, and on the "views" command)
// Commands come on standard input, one JSON object per line with an "op" and the page's
// payload members; it stops when the input closes. The one argument is the retry period in
// ms.
#include <cstdio>
#include <iostream>
#include <thread>
#include <variant>

#include "app/core/app.hpp"
#include "app/core/exe_metadata.hpp"
#include "app/core/packaged_apps.hpp"
#include "app/core/rule_edits.hpp"
#include "app/core/running_apps/folder_offer.hpp"
#include "app/core/running_apps/icons.hpp"
#include "app/core/tests/link_state_text.hpp"
#include "app/core/tests/probe_io.hpp"
#include "app/core/view_model/activity_view.hpp"
#include "app/core/view_model/rules_view.hpp"
#include "app/core/view_model/status_view.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/sim/sim_platform.hpp"

using namespace pivane;
using namespace pivane::core;
using namespace pivane::core::testing;

namespace {

// Numbers are signals from the notifiers or the end of input; strings are command lines.
constexpr int kQuit = 0, kPushAll = 3, kPushActivity = 4, kBootstrap = 10;
using Message = std::variant<int, std::string>;

std::optional<MatchTypeWire> match_type(const std::string& text) {
  if (text == "appPath") return MatchTypeWire::AppPath;
  if (text == "folderPath") return MatchTypeWire::FolderPath;
  if (text == "service") return MatchTypeWire::Service;
  if (text == "packagedApp") return MatchTypeWire::PackagedApp;
  return std::nullopt;
}

// Returns an empty string when the key is absent or holds something other than a string, so
// {"path": 5} reads as no path. The contains check has to come first, because indexing a const
// object needs a key that exists.
std::string text_of(const json::Json& c, const char* key) {
  return c.contains(key) && c[key].is_string() ? c[key].get<std::string>() : std::string();
}

// Prints the requested views in a fixed order: status, rules, activity. The pending activity
// change is taken on each call, whichever views are asked for, and before the rules and activity
// views are built.
void print_views(AppController& app, bool status, bool rules, bool activity) {
  std::string out;
  if (status) {
    out = "view status ";
    append_status_view(out, build_status_view(*app.service_monitor->current_link_state()));
    print(out);
  }
  (void)app.activity_feed->take_changed_activity();
  if (rules) {
    out = "view rules ";
    append_rules_page_view(out, build_rules_view(app));
    print(out);
  }
  if (activity) {
    out = "view activity ";
    append_activity_page_view(out, build_activity_view(app));
    print(out);
  }
}

// Runs one command on the main thread and prints its answer before returning, so answers come in
// the order the commands are taken. The line must be a JSON object with a string op; an op that
// matches no branch prints nothing.
void run_command(AppController& app, const std::string& line) {
  const json::Json c = json::Json::parse(line);
  const std::string op = c.at("op");
  // Turns a result into the one-line answer: a new group with id 7 gives "reply addGroup ok 7",
  // and a failure gives the error text after "error".
  const auto reply = [&](const std::expected<std::string, std::string>& r) {
    print(r ? fmt::format("reply {} ok {}", op, *r)
            : fmt::format("reply {} error {}", op, r.error()));
  };
  if (op == "acceptTerms") accept_terms(app);
  if (op == "finishWelcome") finish_welcome(app);
  if (op == "completeOnboarding") complete_onboarding(app);
  // These three answer with the mode instead of a reply line, read after the call so that it shows
  // any change made.
  if (op == "acceptTerms" || op == "finishWelcome" || op == "completeOnboarding") {
    print(fmt::format("mode {}", app_mode_wire_name(app.app_mode)));
  } else if (op == "views") {
    print_views(app, true, true, true);
  } else if (op == "network") {
    // The lock is held until the snapshot has been turned into text, since known refers to the
    // shared network itself.
    std::lock_guard lock(app.known_network->mutex);
    const auto& known = app.known_network->network;
    print("network " + (known ? network::network_snapshot_json(*known) : std::string("none")));
  } else if (op == "addGroup") {
    auto kind = match_type(c.at("matchType"));
    // An unknown match type is answered here and never reaches add_group.
    if (!kind) return print("reply addGroup error bad match type");
    auto id = add_group(app, *kind, text_of(c, "path"), text_of(c, "serviceName"),
                        text_of(c, "packagedApp"), text_of(c, "name"));
    reply(id ? std::expected<std::string, std::string>(std::to_string(*id))
             : std::unexpected(id.error()));
  } else if (op == "saveRule") {
    const std::string addresses = text_of(c, "addresses"), name = text_of(c, "name");
    // The luid travels as decimal text and is read as an unsigned 64-bit number; a JSON number
    // handled as a double would be exact only up to 2^53. A missing "enabled" means true.
    RuleSave save{.group_id = c.at("groupId"),
                  .addresses = addresses,
                  .name = name,
                  .luid = std::stoull(c.at("luid").get<std::string>()),
                  .enabled = c.value("enabled", true)};
    // An absent id and an explicit null are treated alike: both leave edit_rule_id at its default.
    if (c.contains("editRuleId") && !c["editRuleId"].is_null())
      save.edit_rule_id = c["editRuleId"].get<std::uint32_t>();
    auto saved = save_rule(app, save);
    // A save has no value to report, so success prints "reply saveRule ok null".
    reply(saved ? std::expected<std::string, std::string>("null") : std::unexpected(saved.error()));
  } else if (op == "deleteRule") {
    // The ok line is printed once the call returns, without looking at any result; the four
    // commands below do the same.
    delete_rule(app, c.at("groupId"), c.at("ruleId"));
    print("reply deleteRule ok");
  } else if (op == "deleteGroup") {
    delete_group(app, c.at("groupId"));
    print("reply deleteGroup ok");
  } else if (op == "renameGroup") {
    rename_group(app, c.at("groupId"), text_of(c, "name"));
    print("reply renameGroup ok");
  } else if (op == "retargetRule") {
    retarget_rule(app, c.at("groupId"), c.at("ruleId"),
                  std::stoull(c.at("luid").get<std::string>()));
    print("reply retargetRule ok");
  } else if (op == "toggleFeed") {
    toggle_rule_feed(app, c.at("groupId"), c.at("ruleId"));
    print("reply toggleFeed ok");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An argument of "200" gives a retry period of 200 ms; without one it is 1500 ms.
  const std::chrono::milliseconds retry(argc > 1 ? std::stoi(argv[1]) : 1500);
  auto platform = platform::sim::open_platform_from_environment();
  // Without a simulated machine, or a program path in it, nothing is started and the exit code is
  // 2.
  if (!platform || !platform->program_path) {
    std::fprintf(stderr, "app_core_controller_probe: not inside a simulated machine\n");
    return 2;
  }
  // Installed before the controller starts, so that its startup lines are printed too.
  log::install(std::make_shared<PrintingSink>(), log::Filter::parse("info,pivane::core=debug"));
  auto& p = *platform;
  PackagedApps packages(*p.packages, *p.os_version, *p.files);
  ExeFacts exe_facts(*p.versions, *p.signatures);
  WindowsFolders folders(*p.environment, *p.files);
  AppIcons icons(*p.shell_images, *p.packages);

  // Declared ahead of the controller because the posters handed to it post into this queue,
  // possibly from other threads.
  Messages<Message> messages;
  // The three posters share one queue and differ only in the number they post, which tells the
  // main loop what to print.
  auto app = start_app_controller(
      {*p.files, *p.environment, *p.clock, *p.steady_clock, *p.registry, *p.ip_helper, *p.services,
       *p.shell, *p.security, *p.pipes, *p.processes, *p.threads, p.program_path},
      {packages, exe_facts, folders, icons},
      {std::make_shared<Poster<Message>>(messages, kPushAll),
       std::make_shared<Poster<Message>>(messages, kPushActivity),
       std::make_shared<Poster<Message>>(messages, kBootstrap)},
      retry);
  // Printed before the loop begins, so it precedes every line caused by a command or a
  // notification.
  print(fmt::format("mode {}", app_mode_wire_name(app->app_mode)));
  // Reading blocks, so it has a thread of its own; that thread only posts, and leaves the
  // controller to the main thread. The end of the input becomes kQuit, posted after the last
  // command.
  std::thread input([&] {
    for (std::string line; std::getline(std::cin, line);) messages.post(line);
    messages.post(kQuit);
  });
  for (;;) {
    Message message = messages.take();
    if (auto* command = std::get_if<std::string>(&message)) {
      run_command(*app, *command);
      continue;
    }
    const int number = std::get<int>(message);
    if (number == kQuit) break;
    // The link line comes first, followed by all three views.
    if (number == kPushAll) {
      print("link " + describe_link_state(*app->service_monitor->current_link_state()));
      print_views(*app, true, true, true);
    }
    // An activity push prints the rules view as well as the activity view, but not the status
    // view.
    if (number == kPushActivity) print_views(*app, false, true, true);
    if (number == kBootstrap) print("bootstrap");
  }
  // Posting kQuit is the reader's last step, so this does not wait for more input.
  input.join();
  // The subscriptions and the bootstrap thread are detached and end with the process.
  std::fflush(stdout);
  // Skips destructors, so the detached threads never see main's objects destroyed. It need not
  // flush stdio buffers either, which is why stdout is flushed just before.
  std::_Exit(0);
}
