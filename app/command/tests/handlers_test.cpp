/*
 * Drives the page-message handlers end to end: a test sends JSON text as the page would, then
 * checks the returned effect, the files written, the simulated registry or service list, and the
 * captured log. Fixtures build on one another, from plain settings requests to ones that add a
 * rule group and a network, or a service to control. Messages with an id are mostly answered with
 * a reply, while those without one show their outcome through the effect, the stored files or the
 * log. Service control runs on threads of its own, so those tests must wait for the threads before
 * looking at the result.
 */
#include "app/command/handlers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include "app/command/tests/dispatch_machine.hpp"
#include "app/core/start_with_windows.hpp"
#include "common/rules/destinations.hpp"
#include "common/rules/edits.hpp"
#include "common/rules/store.hpp"
#include "common/text.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/build_paths.hpp"

namespace pivane::command::testing {
namespace {

using namespace std::chrono_literals;

// The machine's registry with writes of values refused as access denied.
class RefusingRegistry final : public platform::Registry {
 public:
  // Keeps a reference only, so the wrapped registry has to outlive this object.
  explicit RefusingRegistry(platform::Registry& inner) : inner_(inner) {}
  Result<platform::RegValue> get_value(std::string_view key, std::string_view name) const override {
    return inner_.get_value(key, name);
  }
  // The single operation that fails. Reads, deletes and key creation still go through, so a test
  // sees the real state of the machine and can tell that nothing was written.
  Result<> set_value(std::string_view, std::string_view, const platform::RegValue&) override {
    return fail(Error::os(win32::kAccessDenied));
  }
  Result<> delete_value(std::string_view key, std::string_view name) override {
    return inner_.delete_value(key, name);
  }
  Result<> create_key(std::string_view key) override { return inner_.create_key(key); }
  Result<> delete_key(std::string_view key) override { return inner_.delete_key(key); }
  Result<std::vector<std::string>> subkeys(std::string_view key) const override {
    return inner_.subkeys(key);
  }
  Result<std::vector<std::string>> value_names(std::string_view key) const override {
    return inner_.value_names(key);
  }

 private:
  platform::Registry& inner_;
};

// Helpers shared by the settings, rules, feedback and service tests. They look at what ended up in
// the registry and the data files, not at the controller's memory, so a change that was answered
// but never stored is noticed.
class Handlers : public DispatchMachine {
 protected:
  // Asks only whether the value exists; its content is not compared.
  bool sign_in_entry() {
    return platform().registry->get_value(core::kRunKey, core::kStartupValueName).has_value();
  }
  // A missing state file counts as unanswered. The existence check has to come first, because the
  // file is parsed right after it.
  bool offer_answered() {
    return fs::exists(data("app-state.json")) &&
           file_json("app-state.json").at("start_with_windows_offered") == true;
  }
  // Builds a complete setSettings payload, since the page sends the five settings together. The
  // numbers go in as given, so callers can pass values outside the allowed range.
  static std::string settings_text(std::uint32_t retention, std::uint32_t records, bool tray,
                                   bool hide, bool start) {
    return json::Json{{"activityRetentionSecs", retention},
                      {"activityMaxRecords", records},
                      {"closeToTray", tray},
                      {"hideSystemRules", hide},
                      {"startWithWindows", start}}
        .dump();
  }
  // Returns the reply text, or an empty string when the effect carries none. Comparing with ""
  // therefore tells whether there was an answer, but not which kind of effect brought it.
  std::string set_settings(std::uint64_t id, const std::string& payload) {
    return reply_text(send(R"({"id":)" + std::to_string(id) +
                           R"(,"type":"setSettings","payload":)" + payload + "}"))
        .value_or("");
  }
};

TEST_F(Handlers, SettingsDefaultsWhenTheFileIsGone) {
  // Storing 120 first and removing the file afterwards shows that the 600 in the reply is the
  // default and not a value remembered from the file.
  put("settings.json", R"({"activity_retention_secs":120})");
  fs::remove(data("settings.json"));
  EXPECT_EQ(
      send(R"({"id":1,"type":"getSettings"})"),
      PageEffect{effect::Reply{
          R"({"id":1,"ok":true,"result":{"activityRetentionSecs":600,"activityMaxRecords":5000,"retentionMinSecs":60,"retentionMaxSecs":86400,"recordsMin":100,"recordsMax":200000,"closeToTray":true,"hideSystemRules":false,"startWithWindows":false}})"}});
}

TEST_F(Handlers, SetSettingsClampsAndStoresWithoutTouchingAnUnchangedSignIn) {
  put("settings.json", R"({"theme":"dark","update_channel":"beta"})");
  // Both numbers lie outside their range: 10 is below the minimum of 60 and 999999 is above the
  // maximum of 200000. The reply and the file must both show the clamped 60 and 200000.
  const auto effect = send(R"({"id":2,"type":"setSettings","payload":)" +
                           settings_text(10, 999999, false, true, false) + "}");
  EXPECT_EQ(
      effect,
      PageEffect{effect::ReplyAndRefreshRules{
          R"({"id":2,"ok":true,"result":{"activityRetentionSecs":60,"activityMaxRecords":200000,"retentionMinSecs":60,"retentionMaxSecs":86400,"recordsMin":100,"recordsMax":200000,"closeToTray":false,"hideSystemRules":true,"startWithWindows":false}})"}});
  const auto stored = file_json("settings.json");
  EXPECT_EQ(stored.at("activity_retention_secs"), 60);
  EXPECT_EQ(stored.at("activity_max_records"), 200000);
  // The file keeps closeToTray as a word: false is stored as "stop_service_and_exit".
  EXPECT_EQ(stored.at("close_behavior"), "stop_service_and_exit");
  EXPECT_EQ(stored.at("hide_system_rules"), true);
  // The request names neither of these two keys, so a save has to merge into the stored file
  // instead of writing a fresh one.
  EXPECT_EQ(stored.at("theme"), "dark") << "left as stored";
  EXPECT_EQ(stored.at("update_channel"), "beta");
  // Start with Windows was off before and is off in the request. With no change there is nothing
  // to write to the registry, and the offer stays open.
  EXPECT_FALSE(sign_in_entry());
  EXPECT_FALSE(offer_answered()) << "an unchanged choice is no answer";
}

TEST_F(Handlers, SetSettingsWritesTheSignInEntryAndRecordsTheAnswer) {
  EXPECT_EQ(
      set_settings(3, settings_text(600, 5000, true, false, true)),
      R"({"id":3,"ok":true,"result":{"activityRetentionSecs":600,"activityMaxRecords":5000,"retentionMinSecs":60,"retentionMaxSecs":86400,"recordsMin":100,"recordsMax":200000,"closeToTray":true,"hideSystemRules":false,"startWithWindows":true}})");
  // Turning the setting on has three effects that must agree: the registry entry, the answered
  // offer and the stored setting.
  EXPECT_TRUE(sign_in_entry());
  EXPECT_TRUE(offer_answered());
  EXPECT_EQ(file_json("settings.json").at("start_with_windows"), true);

  // Turning it off again must remove the entry itself, not just store false. The reply's wording
  // is left open here; it only has to exist.
  EXPECT_NE(set_settings(4, settings_text(600, 5000, true, false, false)), "");
  EXPECT_FALSE(sign_in_entry());
  EXPECT_EQ(file_json("settings.json").at("start_with_windows"), false);
}

// The sign-in entry cannot be written: the setting stays off, as the registry is, and the
// request's other settings are saved all the same.
TEST_F(Handlers, ARefusedSignInEntryKeepsTheSettingAndSavesTheRest) {
  // Declared before the controller that is built on it, so it is destroyed after that controller.
  RefusingRegistry refusing(*platform().registry);
  core::AppController refused_app(app_ports(refusing), {packages, exe_facts, folders, icons});
  // A second set of services around the refusing controller. The messages below go through
  // dispatch_page_message with it, because send would not use this controller.
  PageServices refused{refused_app, updates, *platform().os_version};

  auto effect =
      dispatch_page_message(refused, R"({"id":5,"type":"setSettings","payload":)" +
                                         settings_text(120, 700, false, true, true) + "}");
  EXPECT_EQ(effect, PageEffect{effect::ReplyAndRefreshRules{
                        R"({"id":5,"ok":false,"error":"could not write the sign-in entry"})"}});
  const auto stored = file_json("settings.json");
  // The request asked for true, but the stored value follows the registry. Saving true would show
  // the page a sign-in start that does not exist.
  EXPECT_EQ(stored.at("start_with_windows"), false);
  EXPECT_EQ(stored.at("activity_retention_secs"), 120);
  EXPECT_EQ(stored.at("activity_max_records"), 700);
  EXPECT_EQ(stored.at("close_behavior"), "stop_service_and_exit");
  EXPECT_EQ(stored.at("hide_system_rules"), true);
  EXPECT_FALSE(sign_in_entry());
  EXPECT_FALSE(offer_answered());

  // Accepting the offer fails the same way and leaves it unanswered, to be offered again.
  effect = dispatch_page_message(
      refused, R"({"id":6,"type":"answerStartWithWindowsOffer","payload":{"accept":true}})");
  // This reply carries the system's reason after the sentence, whereas the setSettings reply above
  // gives the sentence alone.
  EXPECT_EQ(
      effect,
      PageEffect{effect::Reply{
          R"x({"id":6,"ok":false,"error":"could not write the sign-in entry: Access is denied. (os error 5)"})x"}});
  EXPECT_EQ(file_json("settings.json").at("start_with_windows"), false);
  EXPECT_FALSE(offer_answered());
}

TEST_F(Handlers, AnsweringTheOffer) {
  put("settings.json", R"({"activity_retention_secs":900})");
  EXPECT_EQ(send(R"({"id":7,"type":"answerStartWithWindowsOffer","payload":{"accept":false}})"),
            PageEffect{effect::Reply{R"({"id":7,"ok":true,"result":null})"}});
  EXPECT_TRUE(offer_answered());
  // Compared as raw text, so even a rewrite with the same values or an added key would fail.
  // Declining records the answer in the state file alone.
  EXPECT_EQ(file("settings.json"), R"({"activity_retention_secs":900})") << "no setting changes";
  EXPECT_FALSE(sign_in_entry());

  // An offer that was declined can still be accepted later: the second answer is carried out like
  // a first one.
  EXPECT_EQ(send(R"({"id":8,"type":"answerStartWithWindowsOffer","payload":{"accept":true}})"),
            PageEffect{effect::Reply{R"({"id":8,"ok":true,"result":null})"}});
  EXPECT_TRUE(sign_in_entry());
  EXPECT_EQ(file_json("settings.json").at("start_with_windows"), true);
  // The 900 from the start of the test must survive the save that adds start_with_windows.
  EXPECT_EQ(file_json("settings.json").at("activity_retention_secs"), 900);
}

// Rules ---------------------------------------------------------------------------------------

class RuleRequests : public Handlers {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines after it use the controller and its ports.
    Handlers::SetUp();
    auto captured = core::capture_network_state(app.ports);
    // The pair is dereferenced next, so a failed capture has to end the set-up here.
    ASSERT_TRUE(captured);
    app.known_network->network = captured->first;
    app.known_network->mirror = captured->second;
    rules::RulesConfig config = rules::bootstrap_rules_config();
    // Inserted at the front, ahead of the groups the bootstrap configuration brings. Those others
    // matter too: after group 1 is deleted, front() still has a group to return.
    config.rule_groups.insert(
        config.rule_groups.begin(),
        rules::RuleGroup{.id = 1, .name = "Tools", .group_match_type = rules::AppPath{kTool}});
    app.rules_config->config = config;
    // Written to disk as well as set in memory, so both start out equal and a test can compare the
    // file before and after a message.
    ASSERT_TRUE(rules::save_rules_config(app.rules_files(), config));
  }
  // Finds the identifier in the captured network instead of fixing a number in the tests. An
  // unknown name fails the test and returns 0, which keeps the caller running.
  std::uint64_t luid_of(std::string_view name) {
    for (const auto& i : app.known_network->network->interfaces)
      if (i.adapter.name == name) return i.adapter.luid;
    ADD_FAILURE() << "no adapter " << name;
    return 0;
  }
  // Sends a rule for group 1 with the interface as text, so callers can try malformed numbers. A
  // refusal must bring the same kind of effect as a success, since both refresh the rules; only
  // the reply text differs.
  std::string save_rule(std::string_view luid, std::string_view addresses = "8.8.8.8") {
    const auto payload = json::Json{{"groupId", 1},
                                    {"addresses", addresses},
                                    {"name", "DNS"},
                                    {"luid", luid},
                                    {"enabled", true}};
    const auto effect =
        send(json::Json{{"id", 9}, {"type", "saveRule"}, {"payload", payload}}.dump());
    EXPECT_TRUE(std::holds_alternative<effect::ReplyAndRefreshRules>(effect));
    return reply_text(effect).value_or("");
  }
  // Counts the rules of the first group as stored on disk, not as held in memory. A file that
  // cannot be read fails the test and counts as 0.
  std::size_t rule_count() {
    auto read = rules::read_rules_config(app.rules_files());
    EXPECT_TRUE(read);
    return read ? read->rule_groups.front().rules.size() : 0;
  }

  static constexpr const char* kTool = R"(C:\Tools\tool.exe)";
};

TEST_F(RuleRequests, SaveRuleReadsTheInterfaceAsAnUnsignedDecimal) {
  const std::string luid = std::to_string(luid_of("Ethernet"));
  const std::string invalid = R"({"id":9,"ok":false,"error":"invalid interface"})";
  // The bad inputs cover a sign, leading space, trailing letters, empty text and a doubled plus.
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold, so it has to be refused
  // rather than wrap around to 0.
  const std::pair<std::string, std::string> refused[] = {
      {"-42", invalid},
      {" 42", invalid},
      {"42a", invalid},
      {"", invalid},
      {"++42", invalid},
      {"18446744073709551616", invalid},
      {"-" + luid, invalid},
      // A number reaches the controller, which knows no adapter 42.
      {"+42",
       R"({"id":9,"ok":false,"error":"That connection isn't available any more. Pick another to save."})"},
  };
  for (const auto& [text, reply] : refused) {
    SCOPED_TRACE(text);
    const std::string before = file("rules.json");
    EXPECT_EQ(save_rule(text), reply);
    // A refused save must leave the file byte for byte as it was.
    EXPECT_EQ(file("rules.json"), before);
  }
  // A single leading plus is allowed, so with a real identifier the rule is saved. Together with
  // "+42" above this separates reading the number from finding its adapter.
  EXPECT_EQ(save_rule("+" + luid), R"({"id":9,"ok":true,"result":null})");
  EXPECT_EQ(rule_count(), 1u);
  const auto& saved = app.rules_config->config.rule_groups.front().rules.front();
  const auto& action = std::get<rules::DivertAction>(saved.action_type);
  // The rule stores the adapter's identity, not the number that was sent. The expected value is
  // worked out from the same captured network the controller uses.
  ASSERT_TRUE(action.target_interface_ipv4);
  EXPECT_EQ(action.target_interface_ipv4->adapter,
            network::adapter_identity_of(
                network::find_adapter_by_luid(*app.known_network->network, luid_of("Ethernet"))
                    ->adapter));
}

TEST_F(RuleRequests, RuleCommandsChangeTheStoredRules) {
  const std::string luid = std::to_string(luid_of("Ethernet"));
  ASSERT_EQ(save_rule(luid), R"({"id":9,"ok":true,"result":null})");
  // The id is given out by the save, so it is read back here for use in the messages below.
  const auto rule_id = app.rules_config->config.rule_groups.front().rules.front().id;
  const std::string before = file("rules.json");
  // Three messages that cannot be carried out: a delete with no ids, and retargets to an empty or
  // non-numeric interface. With no message id there is no one to answer, so the page just gets its
  // rules refreshed.
  const std::string unchanged[] = {
      R"({"type":"deleteRule","payload":{}})",
      R"({"type":"retargetRule","payload":{"groupId":1,"ruleId":)" + std::to_string(rule_id) +
          R"(,"luid":""}})",
      R"({"type":"retargetRule","payload":{"groupId":1,"ruleId":)" + std::to_string(rule_id) +
          R"(,"luid":"x1"}})",
  };
  for (const auto& text : unchanged) {
    SCOPED_TRACE(text);
    EXPECT_EQ(send(text), PageEffect{effect::RefreshRules{}});
    EXPECT_EQ(file("rules.json"), before);
  }
  EXPECT_EQ(send(R"({"type":"renameGroup","payload":{"groupId":1,"name":"  Build  "}})"),
            PageEffect{effect::RefreshRules{}});
  // The spaces around "  Build  " are trimmed before the name is stored.
  EXPECT_EQ(app.rules_config->config.rule_groups.front().name, "Build");
  EXPECT_EQ(send(R"({"type":"deleteRule","payload":{"groupId":1,"ruleId":)" +
                 std::to_string(rule_id) + "}}"),
            PageEffect{effect::RefreshRules{}});
  // Group 1 is still in place at this point, so this counts its own rules. The group is deleted
  // only afterwards.
  EXPECT_EQ(rule_count(), 0u);
  EXPECT_EQ(send(R"({"type":"deleteGroup","payload":{"groupId":1}})"),
            PageEffect{effect::RefreshRules{}});
  // The file and the memory must hold the same number of groups once the delete is done.
  EXPECT_EQ(rules::read_rules_config(app.rules_files())->rule_groups.size(),
            app.rules_config->config.rule_groups.size());
  // Another group has moved to the front, which shows that group 1 itself was removed.
  EXPECT_NE(app.rules_config->config.rule_groups.front().id, 1u);
}

TEST_F(RuleRequests, EvaluateRuleTakesATargetThatIsNoNumberAsNone) {
  // The two requests differ only in editTarget and share the id 4, so their whole replies can be
  // compared as text.
  const auto with_text = reply_text(send(
      R"({"id":4,"type":"evaluateRule","payload":{"addresses":"8.8.8.8","groupId":1,"editTarget":"abc"}})"));
  const auto without = reply_text(
      send(R"({"id":4,"type":"evaluateRule","payload":{"addresses":"8.8.8.8","groupId":1}})"));
  ASSERT_TRUE(with_text);
  EXPECT_EQ(*with_text, *without);
  // Guards against both replies being the same failure: equal texts alone would not show that the
  // rule was evaluated.
  EXPECT_EQ(json::Json::parse(*with_text).at("result").at("valid"), true);
}

// Names past the bound are refused where they come in, and nothing is stored; a name at the
// bound (counted in characters, not bytes) is taken.
TEST_F(RuleRequests, NamesPastTheBoundAreRefused) {
  const std::string luid = std::to_string(luid_of("Ethernet"));
  const std::string refusal = R"("error":"A name can be at most 256 characters long.")";
  std::string at_bound;
  // Each of these characters takes two bytes in UTF-8, so the name is 256 characters but 512 bytes
  // long. A bound that counted bytes would refuse it.
  for (int i = 0; i < 256; ++i) at_bound += "\u00e9";
  struct Case {
    std::string name;
    std::string sent;
    bool taken;
  };
  // The refused names come before the taken ones. This order matters: the checks for a refusal
  // expect group 1 to be called "Tools" still, and the first taken name renames it. The last name
  // is 260 characters as sent and 256 once trimmed, so trimming has to happen before counting.
  const Case cases[] = {
      {"10 MB", std::string(10 << 20, 'n'), false},
      {"257 characters", std::string(257, 'n'), false},
      {"256 two-byte characters", at_bound, true},
      {"256 characters with spaces around", "  " + std::string(256, 'n') + "  ", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because a taken name changes the file.
    const std::string before = file("rules.json");
    const auto rule = json::Json{{"groupId", 1},
                                 {"addresses", "8.8." + std::to_string(++n) + ".8"},
                                 {"name", c.sent},
                                 {"luid", luid},
                                 {"enabled", true}};
    const auto saved =
        reply_text(send(json::Json{{"id", 9}, {"type", "saveRule"}, {"payload", rule}}.dump()));
    ASSERT_TRUE(saved);
    // The same name goes through the three ways in: a new rule, a new group and a rename.
    const auto group = json::Json{{"matchType", "appPath"},
                                  {"path", R"(C:\Program Files (x86)\Steam\steam.exe)"},
                                  {"name", c.sent}};
    const auto added =
        reply_text(send(json::Json{{"id", 10}, {"type", "addGroup"}, {"payload", group}}.dump()));
    ASSERT_TRUE(added);
    // The rename has no id and gives the same effect whether the name is taken or refused. The
    // difference shows only in the group's name and in the log.
    EXPECT_EQ(
        send(json::Json{{"type", "renameGroup"}, {"payload", {{"groupId", 1}, {"name", c.sent}}}}
                 .dump()),
        PageEffect{effect::RefreshRules{}});
    const auto& config = app.rules_config->config;
    if (c.taken) {
      EXPECT_EQ(*saved, R"({"id":9,"ok":true,"result":null})");
      EXPECT_EQ(json::Json::parse(*added).at("ok"), true) << *added;
      EXPECT_EQ(config.rule_groups.front().name, std::string(text::trim(c.sent)));
      // The next case adds Steam again.
      std::erase_if(app.rules_config->config.rule_groups, [](const rules::RuleGroup& g) {
        // The kind is checked first, since std::get throws when the group matches by something
        // other than a path.
        return std::holds_alternative<rules::AppPath>(g.group_match_type) &&
               std::get<rules::AppPath>(g.group_match_type).path.ends_with("steam.exe");
      });
      // The groups were changed directly in memory, so the file has to be saved too before the
      // next case starts.
      ASSERT_TRUE(rules::save_rules_config(app.rules_files(), app.rules_config->config));
    } else {
      EXPECT_EQ(*saved, R"({"id":9,"ok":false,)" + refusal + "}");
      EXPECT_EQ(*added, R"({"id":10,"ok":false,)" + refusal + "}");
      EXPECT_EQ(config.rule_groups.front().name, "Tools");
      // One comparison covers the three refused messages of this case, as none of them may write
      // the file.
      EXPECT_EQ(file("rules.json"), before);
      // The log gives the length counted in characters: 257 for the second case, and 10 << 20,
      // which is 10485760, for the first.
      EXPECT_TRUE(logged("Not renaming group 1: the name has " +
                         std::to_string(text::scalar_count(c.sent)) +
                         " characters, more than 256"));
    }
  }
}

TEST_F(RuleRequests, AddGroupAnswersTheNewIdOrTheSentence) {
  // The name is sent with spaces and looked up without them below, so the add has to trim it.
  const std::string steam =
      R"({"matchType":"appPath","path":"C:\\Program Files (x86)\\Steam\\steam.exe","name":" Steam "})";
  const auto added = send(R"({"id":5,"type":"addGroup","payload":)" + steam + "}");
  const auto& groups = app.rules_config->config.rule_groups;
  const auto group = std::ranges::find_if(groups, [](const auto& g) { return g.name == "Steam"; });
  // The iterator is dereferenced for the id, so a group that was not found must stop the test
  // here.
  ASSERT_NE(group, groups.end());
  EXPECT_EQ(added, PageEffect{effect::ReplyAndRefreshRules{R"({"id":5,"ok":true,"result":)" +
                                                           std::to_string(group->id) + "}"}});
  EXPECT_EQ(rules::read_rules_config(app.rules_files())->rule_groups.size(), groups.size());
  // The same path a second time is refused, and the sentence names the group that already has it.
  EXPECT_EQ(
      send(R"({"id":6,"type":"addGroup","payload":)" + steam + "}"),
      PageEffect{effect::ReplyAndRefreshRules{
          R"({"id":6,"ok":false,"error":"\"Steam\" already has a rule group for this path."})"}});
}

// Only a regular file is a program: a pipe, a device's name in any folder (even where the
// folder holds a file by that name) and a folder are refused by the check and by the add.
TEST_F(RuleRequests, AnAppTargetMustBeARegularFile) {
  fs::create_directories(sim.c("Other"));
  // A pipe exists under an .exe name but is not a regular file, so a test for mere existence would
  // let it through.
  ASSERT_EQ(::mkfifo(sim.c("Other/fifo.exe").c_str(), 0644), 0);
  // On the host these are ordinary files, whatever their names. The first three must therefore be
  // refused for the name alone, even with an extension or in mixed case, while app.exe is the one
  // that passes.
  for (const char* name : {"NUL", "con.exe", "Com3.txt", "app.exe"})
    std::ofstream(sim.c("Other") / name) << "MZ";
  struct Case {
    const char* path;
    bool accepted;
  };
  // The backslashes are doubled because the text is pasted into JSON, where two stand for one. The
  // path the handler reads is C:\Other\app.exe.
  const Case cases[] = {
      {R"(C:\\Other\\fifo.exe)", false}, {R"(C:\\Other\\NUL)", false},
      {R"(C:\\Other\\con.exe)", false},  {R"(C:\\Other\\Com3.txt)", false},
      {R"(C:\\Other)", false},           {R"(C:\\Other\\app.exe)", true},
  };
  // Raised before each use, so the first case sends 11 for the check and 12 for the add. The add's
  // expected reply further down uses the value without raising it again.
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string payload = fmt::format(
        R"({{"matchType":"appPath","path":"{}","serviceName":"","packagedApp":""}})", c.path);
    const auto checked = reply_text(
        send(fmt::format(R"({{"id":{},"type":"validateGroup","payload":{}}})", ++id, payload)));
    ASSERT_TRUE(checked);
    // A refused path is still a successful validateGroup request. The verdict is the "ok" inside
    // the result, not the one of the reply around it.
    const auto result = json::Json::parse(*checked).at("result");
    EXPECT_EQ(result.at("ok"), c.accepted) << *checked;
    if (!c.accepted) {
      EXPECT_EQ(result.at("error"), "No app found at this path.");
    }
    const auto added = reply_text(send(fmt::format(
        R"({{"id":{},"type":"addGroup","payload":{{"matchType":"appPath","path":"{}"}}}})", ++id,
        c.path)));
    ASSERT_TRUE(added);
    if (c.accepted)
      EXPECT_EQ(json::Json::parse(*added).at("ok"), true) << *added;
    else
      EXPECT_EQ(*added,
                fmt::format(R"({{"id":{},"ok":false,"error":"No app found at this path."}})", id));
  }
  // Counts what was really stored: of the six paths tried only app.exe may have become a group.
  // The prefix has a single backslash here, as the stored path is already decoded.
  const auto& groups = app.rules_config->config.rule_groups;
  EXPECT_EQ(std::ranges::count_if(groups,
                                  [](const auto& g) {
                                    const auto* p =
                                        std::get_if<rules::AppPath>(&g.group_match_type);
                                    return p && p->path.starts_with(R"(C:\Other)");
                                  }),
            1);
}

// The settings are read on every push: a damaged file is logged once for each content it has.
TEST_F(Handlers, ADamagedSettingsFileIsLoggedOncePerContent) {
  // Counts by the start of the line, that is by level and source, so the wording of the warning
  // may change freely.
  const auto warnings = [&] {
    const auto lines = capture->lines();
    return std::ranges::count_if(
        lines, [](const std::string& l) { return l.starts_with("WARN pivane::core::settings: "); });
  };
  // A damaged file must not fail the request: each read still answers ok. The assertion inside
  // leaves only this lambda, not the test.
  const auto read_five_times = [&] {
    for (int i = 0; i < 5; ++i) {
      const auto reply = reply_text(send(R"({"id":1,"type":"getSettings"})"));
      ASSERT_TRUE(reply);
      EXPECT_EQ(json::Json::parse(*reply).at("ok"), true);
    }
  };
  struct Step {
    const char* name;
    std::optional<std::string_view> file;  // none: no file
    // A running total since the start of the test, not the number added by the step.
    long warnings_after;
  };
  // Damage means more than broken JSON: a theme that is a number and a byte that is not UTF-8
  // count as well. The first damage is logged again in the sixth step, because other contents came
  // in between, and once more in the last, because the file had been gone. Mending or removing the
  // file logs nothing, so the totals stay at 3 and 4 there.
  const Step steps[] = {
      {"damaged", R"({"theme": "dark",)", 1},
      {"the same damage", R"({"theme": "dark",)", 1},
      {"other damage", R"({"theme": 1})", 2},
      {"bytes that are not UTF-8", "{\"theme\": \"caf\xE9\"}", 3},
      {"mended", R"({"theme": "dark"})", 3},
      {"damaged as at first again", R"({"theme": "dark",)", 4},
      {"gone", std::nullopt, 4},
      {"back with the same damage", R"({"theme": "dark",)", 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.file)
      put("settings.json", *step.file);
    else
      fs::remove(data("settings.json"));
    read_five_times();
    EXPECT_EQ(warnings(), step.warnings_after);
  }
}

// Saves that keep failing over a damaged state file keep one copy of each damaged content,
// and no more than the bound of copies in all, the newest kept.
TEST_F(Handlers, FailingSavesOverADamagedStateKeepOneCopyPerContent) {
  // A folder sits where the save wants its temporary file, so each save of the state fails while
  // the damaged file can still be read and copied.
  fs::create_directories(data("app-state.json.tmp"));
  const auto copies = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().starts_with("app-state.json.bad-"))
        names.push_back(e.path().filename().string());
    return names;
  };
  // Sorted because a directory is listed in no particular order. Comparing contents also keeps the
  // test free of how the copies are named.
  const auto contents = [&] {
    std::vector<std::string> texts;
    for (const auto& name : copies()) texts.push_back(file(name));
    std::ranges::sort(texts);
    return texts;
  };
  // Any message that saves the state would do; a selection is small and has no reply to check.
  const char* select = R"({"type":"setSelection","payload":{"kind":"view","view":"help"}})";
  put("app-state.json", "{ damaged");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(send(select), PageEffect{effect::None{}});
  // Six failed saves over one content leave one copy, and the damaged file itself stays in place.
  EXPECT_EQ(contents(), std::vector<std::string>{"{ damaged"});
  EXPECT_EQ(file("app-state.json"), "{ damaged");
  for (int i = 1; i <= 7; ++i) {
    put("app-state.json", "{ damaged " + std::to_string(i));
    EXPECT_EQ(send(select), PageEffect{effect::None{}});
    EXPECT_EQ(send(select), PageEffect{effect::None{}});
  }
  // Eight different contents were seen: the first one and the seven numbered ones. Five copies
  // remain, so the first, 1 and 2 have made way for the newer ones.
  EXPECT_EQ(contents(), (std::vector<std::string>{"{ damaged 3", "{ damaged 4", "{ damaged 5",
                                                  "{ damaged 6", "{ damaged 7"}));
}

// A file that cannot be replaced (its temporary name is taken by a folder): requests answer
// the save's failure, commands log it and still return their effect.
TEST_F(Handlers, FailedSavesAreToldOrLogged) {
  fs::create_directories(data("settings.json.tmp"));
  fs::create_directories(data("app-state.json.tmp"));
  // An effect without a reply does not count as a failed reply, so a message that wrongly stays
  // silent is noticed too.
  auto failed_reply = [](const PageEffect& effect) {
    const auto text = reply_text(effect);
    return text && json::Json::parse(*text).at("ok") == false;
  };
  const auto channel = send(R"({"id":1,"type":"setUpdateChannel","payload":{"channel":"beta"}})");
  EXPECT_TRUE(std::holds_alternative<effect::Reply>(channel)) << "no update worker starts";
  EXPECT_TRUE(failed_reply(channel));
  const auto settings = send(R"({"id":2,"type":"setSettings","payload":)" +
                             settings_text(600, 5000, true, false, false) + "}");
  EXPECT_TRUE(std::holds_alternative<effect::ReplyAndRefreshRules>(settings));
  EXPECT_TRUE(failed_reply(settings));

  // Turning the sign-in on: the entry is written, the setting cannot be saved, so the entry
  // goes again and the offer stays open.
  EXPECT_EQ(send(R"({"id":3,"type":"setSettings","payload":)" +
                 settings_text(600, 5000, true, false, true) + "}"),
            PageEffect{effect::ReplyAndRefreshRules{
                R"({"id":3,"ok":false,"error":"could not save the setting"})"}});
  // The entry had to be taken back after the failed save, or Windows would start the program while
  // the settings say it does not.
  EXPECT_FALSE(sign_in_entry());
  EXPECT_FALSE(offer_answered());
  const auto accepted = reply_text(
      send(R"({"id":4,"type":"answerStartWithWindowsOffer","payload":{"accept":true}})"));
  ASSERT_TRUE(accepted);
  // The offer's reply goes on with the reason after the colon, which depends on the system, so
  // only the beginning is compared.
  EXPECT_TRUE(json::Json::parse(*accepted).at("error").get<std::string>().starts_with(
      "could not save the setting: "))
      << *accepted;
  EXPECT_FALSE(sign_in_entry());

  // These three have no id to answer to. The theme and the columns still give the page their
  // effect, so the choice shows even though it was not saved.
  EXPECT_EQ(send(R"({"type":"setTheme","payload":{"preference":"dark"}})"),
            PageEffect{effect::ApplyTheme{}});
  EXPECT_EQ(send(R"({"type":"setSelection","payload":{"kind":"view","view":"help"}})"),
            PageEffect{effect::None{}});
  EXPECT_EQ(send(R"({"type":"setActivityColumns","payload":{"columns":{}}})"),
            PageEffect{effect::PushActivityColumns{}});
  for (const char* warning : {"WARN pivane::core::command: Failed to persist theme preference: ",
                              "WARN pivane::core::command: Failed to persist shell selection: ",
                              "WARN pivane::core::command: Failed to persist activity columns: "})
    EXPECT_TRUE(logged(warning)) << warning;
  // Neither file existed at the start, and a failed save must not leave a partial one behind.
  EXPECT_FALSE(fs::exists(data("settings.json")));
  EXPECT_FALSE(fs::exists(data("app-state.json")));
}

// Feedback ------------------------------------------------------------------------------------

TEST_F(Handlers, AFeedbackFormWithoutAnIdStillMarksTheBadgeAndKeepsTheEntries) {
  EXPECT_EQ(send(R"({"id":1,"type":"getFeedbackBadge"})"),
            PageEffect{effect::Reply{R"({"id":1,"ok":true,"result":true})"}});
  // Nothing is collected before a form is asked for; building the form fills the entries.
  EXPECT_FALSE(app.feedback_entries);
  // Without an id there is no reply, yet the work behind the request is done all the same: the
  // badge is marked as opened and the entries are kept.
  EXPECT_EQ(send(R"({"type":"getFeedbackForm"})"), PageEffect{effect::None{}});
  EXPECT_EQ(file_json("app-state.json").at("feedback_badge").at("opened"), true);
  ASSERT_TRUE(app.feedback_entries);
  EXPECT_EQ(send(R"({"id":2,"type":"getFeedbackBadge"})"),
            PageEffect{effect::Reply{R"({"id":2,"ok":true,"result":false})"}});
}

TEST_F(Handlers, FeedbackSendsExactlyTheFormBuildTheUserSaw) {
  // The token is pasted in as raw JSON. "null" sends an explicit null, "1" sends a number, and an
  // empty text leaves the key out altogether.
  const auto request = [](int id, std::string_view token) {
    return fmt::format(
        R"({{"id":{},"type":"sendFeedback","payload":{{"topic":"idea","message":"  More themes ","email":"","includeParts":["settings","rules"]{}}}}})",
        id, token.empty() ? "" : fmt::format(R"(,"token":{})", token));
  };
  // Before any form nothing is attached, whatever is ticked.
  auto effect = send(request(3, "null"));
  ASSERT_TRUE(std::holds_alternative<effect::SendFeedback>(effect));
  EXPECT_EQ(std::get<effect::SendFeedback>(effect).id, 3u);
  EXPECT_EQ(std::get<effect::SendFeedback>(effect).submission.attachment, std::nullopt);
  EXPECT_EQ(std::get<effect::SendFeedback>(effect).submission.message, "More themes");

  put("settings.json", R"({"theme":"light"})");
  const auto form = reply_text(send(R"({"id":4,"type":"getFeedbackForm"})"));
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->starts_with(R"({"id":4,"ok":true,"result":{"topics":[{"value":"not_working")"))
      << *form;
  // The form tells the page the number of its build. This is the first, and each later form raises
  // it, including one that sends no reply.
  EXPECT_TRUE(form->ends_with(R"(},"token":1}})")) << *form;
  // Another build replaces the kept entries: the report of the first build is refused rather
  // than sent with text its user never saw.
  put("settings.json", R"({"theme":"dark"})");
  // This second build has token 2, though the page is never told so.
  EXPECT_EQ(send(R"({"type":"getFeedbackForm"})"), PageEffect{effect::None{}});
  EXPECT_EQ(send(request(5, "1")),
            PageEffect{effect::Reply{
                fmt::format(R"({{"id":5,"ok":false,"error":"{}"}})", kStaleFeedbackForm)}});

  // The token of the current build is accepted, so the ticked parts are attached.
  effect = send(request(6, "2"));
  ASSERT_TRUE(std::holds_alternative<effect::SendFeedback>(effect));
  const auto& attachment = std::get<effect::SendFeedback>(effect).submission.attachment;
  ASSERT_TRUE(attachment);
  ASSERT_EQ(attachment->size(), 2u);
  // Rules come first although the request names settings first: the order is that of the kept
  // entries, not of the ticks.
  EXPECT_EQ((*attachment)[0].at("name"), "Rules (rules.json)");
  // The theme is the one the second build saw, not the "light" of the first.
  EXPECT_NE((*attachment)[1].dump().find("dark"), std::string::npos) << attachment->dump();
  EXPECT_EQ(app.feedback_entries->size() > 2, true) << "the kept entries stay kept";

  // A report that names no build carries none of the kept parts.
  effect = send(request(7, ""));
  ASSERT_TRUE(std::holds_alternative<effect::SendFeedback>(effect));
  EXPECT_EQ(std::get<effect::SendFeedback>(effect).submission.attachment, std::nullopt);

  // The message is trimmed before it is checked, so a single space counts as empty and no sending
  // starts.
  EXPECT_EQ(
      send(
          R"({"id":8,"type":"sendFeedback","payload":{"message":" ","email":"","includeParts":[]}})"),
      PageEffect{effect::Reply{R"({"id":8,"ok":false,"error":"Please write a message."})"}});
}

// Service control -----------------------------------------------------------------------------

class ServiceControlRequests : public Handlers {
 protected:
  // Runs before the base class is torn down, while messages can still be sent. A record that
  // accepts no stop stays running here; only the end of the control thread is required then.
  ~ServiceControlRequests() override {
    // No stub outlives its machine, and no control thread the ports it uses.
    EXPECT_TRUE(controls_done());
    if (state() == platform::kServiceRunning) {
      (void)send(R"({"type":"serviceControl","payload":{"action":"stop"}})");
      EXPECT_TRUE(controls_done());
    }
  }
  // "PivaneService" as the manager lists it, with no process behind it.
  void add_record(std::uint32_t state, std::uint32_t controls_accepted) {
    // Loads the list, adds to it and writes it back whole, so services already listed are kept.
    auto services = platform::sim::load_service_database(sim.root()).value();
    platform::sim::Service s;
    s.name = std::string(core::kServiceName);
    s.state = state;
    s.controls_accepted = controls_accepted;
    services.push_back(s);
    ASSERT_TRUE(platform::sim::write_service_database(sim.root(), services));
  }
  void add_stub_service() {
    // copy_file creates no folders, so the program folder has to exist on the simulated drive
    // already.
    fs::copy_file(
        ::pivane::platform::sim::testing::binary_dir() / "platform/sim/tests/sim_stub_service",
        sim.c("Program Files/Pivane/stub.exe"), fs::copy_options::overwrite_existing);
    auto services = platform::sim::load_service_database(sim.root()).value();
    platform::sim::Service s;
    s.name = std::string(core::kServiceName);
    s.display_name = u"Pivane Service";
    s.state = platform::kServiceStopped;
    // The path is quoted because it contains a space, as is usual for a service's command line.
    s.binary_path_name = R"("C:\Program Files\Pivane\stub.exe")";
    services.push_back(s);
    ASSERT_TRUE(platform::sim::write_service_database(sim.root(), services));
  }
  // Reads the list from disk at each call, so it sees changes made by the stub's own process. It
  // returns 0 both for a service that is not listed and for a list that cannot be read.
  std::uint32_t state() {
    auto services = platform::sim::load_service_database(sim.root());
    if (services)
      for (const auto& s : *services)
        if (s.name == core::kServiceName) return s.state;
    return 0;
  }
  // The control threads are done. Polling the manager's files meanwhile could catch this
  // process in a lock at the moment a start forks, which the forked child would never see
  // released.
  static bool controls_done() {
    return eventually([] { return service_control_threads_running() == 0; });
  }
  // A deadline for a loaded machine, not a measure.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The condition is tested before the clock, so one that already holds succeeds at once. Past
    // the deadline the result is false instead of an endless wait.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST_F(ServiceControlRequests, StopThenStartReachTheServiceManager) {
  add_stub_service();
  EXPECT_EQ(send(R"({"type":"serviceControl","payload":{"action":"start"}})"),
            PageEffect{effect::None{}});
  ASSERT_TRUE(controls_done());
  // A finished control thread does not yet mean a running service after a start, so the state is
  // polled. After a stop it is checked directly.
  ASSERT_TRUE(eventually([&] { return state() == platform::kServiceRunning; }));
  // Even with an id there is no reply: the control is handed to a thread and the message returns
  // at once.
  EXPECT_EQ(send(R"({"id":3,"type":"serviceControl","payload":{"action":"stop"}})"),
            PageEffect{effect::None{}});
  ASSERT_TRUE(controls_done());
  EXPECT_EQ(state(), platform::kServiceStopped) << "a stop waits for the service to stop";
  // The action may also come as the first item of a list, and it starts the service just the same.
  EXPECT_EQ(send(R"({"type":"serviceControl","payload":["start"]})"), PageEffect{effect::None{}});
  ASSERT_TRUE(controls_done());
  ASSERT_TRUE(eventually([&] { return state() == platform::kServiceRunning; }));
  EXPECT_TRUE(logged("INFO pivane::core::service: Service stop requested"));
}

TEST_F(ServiceControlRequests, ARestartThatCannotStopDoesNotStart) {
  // The manager lists it as running with no accepted controls, so the stop half of the restart has
  // to fail.
  add_record(platform::kServiceRunning, 0);  // accepts no stop
  EXPECT_EQ(send(R"({"type":"serviceControl","payload":{"action":"restart"}})"),
            PageEffect{effect::None{}});
  ASSERT_TRUE(controls_done());
  EXPECT_TRUE(
      logged("ERROR pivane::core::command: Service control failed: Failed to stop service: "));
  // Both lines could come only from the start half. Their absence shows that the restart ended at
  // the failed stop.
  EXPECT_FALSE(logged("Service start requested"));
  EXPECT_FALSE(logged("Service already running"));
  EXPECT_EQ(state(), platform::kServiceRunning);
}

// The effect is given before the outcome is known, so a failure can reach only the log. The test
// waits for the thread before reading it.
TEST_F(ServiceControlRequests, AFailedControlIsLoggedAsAnError) {
  // No "PivaneService" exists: a start has nothing to open.
  EXPECT_EQ(send(R"({"type":"serviceControl","payload":{"action":"start"}})"),
            PageEffect{effect::None{}});
  ASSERT_TRUE(controls_done());
  EXPECT_TRUE(
      logged("ERROR pivane::core::command: Service control failed: Failed to open service "
             "for start (is it installed?)"));
}

}  // namespace
}  // namespace pivane::command::testing
