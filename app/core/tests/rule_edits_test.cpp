/*
 * Exercises the edits a user can make to rule groups and rules: saving, deleting, renaming,
 * retargeting, adding groups and opening feeds. A test puts a configuration both in the
 * controller's memory and in rules.json, calls one edit, then compares the returned error, the
 * held rules, the file and sometimes the log. The recurring demand is that memory and disk agree:
 * a refused or failed rule edit leaves both as they were. The fixture must capture a network
 * before the tests build rules, because adapters are looked up by name in that capture.
 */
#include "app/core/rule_edits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/core/tests/controller_machine.hpp"
#include "common/data_paths.hpp"
#include "common/rules/destinations.hpp"
#include "common/rules/edits.hpp"
#include "common/rules/store.hpp"

namespace pivane::core::testing {
namespace {

namespace fs = std::filesystem;
using rules::RuleGroup;

// Doubles as the path of the stored group and as the path that add_group must recognise as already
// taken.
constexpr const char* kSteamExe = R"(C:\Program Files (x86)\Steam\steam.exe)";

// Gives each test a sample machine with a known network, and helpers to build rules, store them
// and read them back.
class RuleEdits : public ControllerMachine {
 protected:
  // The base set-up comes first because the simulated drive and the app's ports are used right
  // after it. Without the captured network, luid_of would have nothing to search; the mirror is
  // what resolve_known_rules works from.
  void SetUp() override {
    ControllerMachine::SetUp();
    fs::create_directories(data());
    auto captured = capture_network_state(app.ports);
    ASSERT_TRUE(captured);
    app.known_network->network = captured->first;
    app.known_network->mirror = captured->second;
  }
  fs::path data() { return sim.c("ProgramData/Pivane"); }
  // Returns the raw bytes, so a comparison catches even a rewrite that means the same. A file that
  // cannot be opened reads as an empty string.
  std::string file(const std::string& name) {
    std::ifstream in(data() / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The rules as the controller holds them, written to rules.json too.
  void store(rules::RulesConfig config) {
    // Memory is set first and the file is written from it, so a test starts with the two equal.
    app.rules_config->config = std::move(config);
    ASSERT_TRUE(rules::save_rules_config(app.rules_files(), app.rules_config->config));
  }
  // Reads through the real reader, which also proves the file can be read again. A failed read
  // marks the test as failed and yields an empty configuration, so the caller can go on.
  rules::RulesConfig on_disk() {
    auto read = rules::read_rules_config(app.rules_files());
    EXPECT_TRUE(read) << read.error().chain();
    return read ? *read : rules::RulesConfig{};
  }
  const rules::RulesConfig& held() { return app.rules_config->config; }
  // An unknown name fails the test without ending it, as a helper that returns a value cannot use
  // a fatal assertion.
  std::uint64_t luid_of(std::string_view name) {
    for (const auto& i : app.known_network->network->interfaces)
      if (i.adapter.name == name) return i.adapter.luid;
    ADD_FAILURE() << "no adapter " << name;
    return 0;
  }
  rules::AdapterIdentity identity_of(std::string_view name) {
    return network::adapter_identity_of(
        network::find_adapter_by_luid(*app.known_network->network, luid_of(name))->adapter);
  }
  // Builds the rule with the same make_divert_action that the rules library offers, so its targets
  // are not put together by hand here.
  rules::Rule divert(std::uint32_t id, std::vector<rules::RuleMatchType> matches,
                     std::string_view adapter = "Work VPN", bool deletable = true) {
    return {.id = id,
            .is_deletable = deletable,
            .action_type = rules::make_divert_action(identity_of(adapter), std::move(matches))};
  }
  static rules::RuleMatchType v4(const char* text) {
    return rules::parse_address_entry(text).value().match;
  }
  // Steam's group with a rule, and the catch-all group.
  rules::RulesConfig steam_and_catch_all(std::vector<rules::Rule> steam_rules) {
    // The new group goes in front, so Steam is at index 0 with id 1 and the catch-all group stays
    // last. Tests rely on those positions.
    rules::RulesConfig c = rules::bootstrap_rules_config();
    c.rule_groups.insert(c.rule_groups.begin(),
                         RuleGroup{.id = 1,
                                   .name = "Steam",
                                   .group_match_type = rules::AppPath{kSteamExe},
                                   .rules = std::move(steam_rules)});
    return c;
  }
  // The group is given by its position in the list, not by its id: the default 0 is the Steam
  // group, whose id is 1.
  std::vector<std::uint32_t> rule_ids(const rules::RulesConfig& c, std::size_t group = 0) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : c.rule_groups[group].rules) ids.push_back(r.id);
    return ids;
  }
  // A request that succeeds against the stored Steam group unless a test spoils one field. Without
  // an edit id it asks for a new rule. The name has spaces around it so that trimming shows in the
  // result.
  RuleSave save(std::string_view addresses, std::optional<std::uint32_t> edit = std::nullopt,
                std::uint32_t group = 1) {
    return {.group_id = group,
            .edit_rule_id = edit,
            .addresses = addresses,
            .name = " Games ",
            .luid = luid_of("Work VPN"),
            .enabled = true};
  }
};

TEST_F(RuleEdits, SaveRuleRefusesInItsOrderAndARefusalChangesNothing) {
  store(steam_and_catch_all({divert(1, {v4("1.1.1.0/24")})}));
  const std::string before = file("rules.json");
  struct Case {
    const char* name;
    RuleSave save;
    std::string error;
  };
  // Group 9 does not exist either, so two refusals compete and the message shows which check runs
  // first.
  RuleSave unknown_adapter = save("1.1.1.1", std::nullopt, 9);
  unknown_adapter.luid = 12345;
  const Case cases[] = {
      {"an entry that does not parse", save("8.8.8.8 8.8.8.300"),
       "One or more entries are invalid. Use IPv4 or IPv6 addresses, CIDR, or start-end ranges."},
      {"the whole of IPv4 in one entry", save("0.0.0.0-255.255.255.255"),
       "All addresses of that family are already handled by the \u201cAll Traffic\u201d rule."},
      {"the whole of IPv6 in one entry", save("::/0"),
       "All addresses of that family are already handled by the \u201cAll Traffic\u201d rule."},
      {"all of IPv4 in two", save("0.0.0.0/1, 128.0.0.0/1"),
       "All addresses of that family are already handled by the \u201cAll Traffic\u201d rule."},
      // The adapter is looked at before the group.
      {"an adapter the network does not list", unknown_adapter,
       "That connection isn't available any more. Pick another to save."},
      {"a group that is gone", save("8.8.8.8", std::nullopt, 9),
       "That rule group no longer exists."},
      {"entries another rule covers", save("1.1.1.7, 8.8.8.8, 1.1.1.9"),
       "Already covered by an existing rule in this group: 1.1.1.7, 1.1.1.9"},
      {"an edited rule that is gone", save("8.8.8.8", 5), "That rule no longer exists."},
  };
  // The cases share one stored state, which works because a refusal must leave it untouched.
  // Comparing the bytes as well as held() with on_disk() catches a change in either place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = save_rule(app, c.save);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(file("rules.json"), before);
    EXPECT_EQ(held(), on_disk());
  }
}

// A rule the file could not hold is refused to the page and kept nowhere: the reader would
// refuse the file at the next start and begin again from the fresh rules.
TEST_F(RuleEdits, SaveRuleRefusesRulesTheFileCannotHold) {
  // The name is emptied before measuring so that the base size counts everything except its
  // characters. Each 'n' then adds exactly one byte, with no escaping, and the document ends 8
  // bytes under the limit.
  rules::RulesConfig c = steam_and_catch_all({divert(1, {v4("1.1.1.0/24")})});
  c.rule_groups[0].name = "";
  const std::size_t base = rules::rules_document_text(c).size();
  // A few bytes below the bound: the stored file can be read, one more rule cannot be.
  c.rule_groups[0].name = std::string(kMaxRulesFileBytes - base - 8, 'n');
  store(c);
  const std::string before = file("rules.json");
  auto r = save_rule(app, save("8.8.8.8"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The rules are too many to save: rules.json would be larger than 64 MiB. Remove some "
            "groups or rules first.");
  EXPECT_EQ(file("rules.json"), before);
  // The configuration was copied into store, so c still holds the rules from before the attempt.
  EXPECT_EQ(held(), c);
}

// Rule 1 can be deleted and rule 2 is fixed. The new rule gets the unused id 3 but is placed ahead
// of the fixed one, which gives 1, 3, 2.
TEST_F(RuleEdits, SaveRuleStoresNewRulesBeforeTheFixedOnesAndEditsInPlace) {
  rules::Rule fixed = divert(2, {v4("9.9.9.9")}, "Work VPN", false);
  store(steam_and_catch_all({divert(1, {v4("1.1.1.1")}), fixed}));

  ASSERT_TRUE(save_rule(app, save("8.8.8.8, 2001:db8::1")));
  auto stored = on_disk();
  EXPECT_EQ(rule_ids(stored), (std::vector<std::uint32_t>{1, 3, 2}));
  const auto& added = stored.rule_groups[0].rules[1];
  EXPECT_EQ(added.name, "Games");
  EXPECT_TRUE(added.is_deletable);
  // The addresses are one of each family, so the action needs a target for both, and both must be
  // the chosen adapter.
  const auto& action = std::get<rules::DivertAction>(added.action_type);
  EXPECT_EQ(action.target_interface_ipv4->adapter, identity_of("Work VPN"));
  EXPECT_EQ(action.target_interface_ipv6->adapter, identity_of("Work VPN"));
  EXPECT_EQ(action.matches.size(), 2u);

  // An edit keeps the id and place; an address list of only separators stores no entries.
  RuleSave edit = save(" ,\n ", 1);
  // A name of spaces alone is stored as no name, not as an empty one.
  edit.name = "   ";
  edit.enabled = false;
  edit.luid = luid_of("Ethernet");
  ASSERT_TRUE(save_rule(app, edit));
  // Assigning to stored replaces the rules that added and action refer to, so neither may be read
  // from here on.
  stored = on_disk();
  EXPECT_EQ(rule_ids(stored), (std::vector<std::uint32_t>{1, 3, 2}));
  const auto& edited = stored.rule_groups[0].rules[0];
  EXPECT_EQ(edited.name, std::nullopt);
  EXPECT_FALSE(edited.enabled);
  EXPECT_TRUE(std::get<rules::DivertAction>(edited.action_type).matches.empty());
}

// Tries to give addresses to a group's catch-all in both of its forms: worked out at resolve time,
// and present in the stored rules.
TEST_F(RuleEdits, TheCatchAllRuleIsNotGivenAddressesWhetherAutomaticOrStored) {
  store(steam_and_catch_all({divert(1, {v4("1.1.1.0/24")})}));
  // Comes to 1199, the id under which the resolved rules of group 1 hold their catch-all. The feed
  // test uses 1099 with group 0.
  constexpr std::uint32_t kCatchAll = 1000 + 100 * 1 + 99;
  // Resolves afresh at each call, because the held rules change between the cases.
  const auto ids_resolved = [&] {
    const auto resolved = resolve_known_rules(held(), app.known_network->mirror);
    std::vector<std::uint32_t> ids;
    for (const auto& r : resolved.config.rule_groups[0].rules) ids.push_back(r.id);
    return ids;
  };
  // Checks the id and the match together: a rule that kept the id but had been given addresses
  // would no longer count.
  const auto catch_all_resolved = [&] {
    const auto resolved = resolve_known_rules(held(), app.known_network->mirror);
    for (const auto& r : resolved.config.rule_groups[0].rules)
      if (r.id == kCatchAll) return rules::has_all_other_traffic_match(r);
    return false;
  };
  ASSERT_TRUE(catch_all_resolved());
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::uint32_t> stored;
  };
  // The order matters. The first case needs the catch-all still automatic, with only rule 1
  // stored; the second stores it and leaves 1 and 1199.
  const Case cases[] = {
      {"the automatic one", [] {}, {1}},
      // Choosing its connection adopts it into the stored rules.
      {"one adopted by choosing its connection",
       [&] { retarget_rule(app, 1, kCatchAll, luid_of("Ethernet")); },
       {1, kCatchAll}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to run before the file is read for comparison, since retargeting writes it.
    c.before();
    ASSERT_EQ(rule_ids(held()), c.stored);
    const std::string before = file("rules.json");
    auto r = save_rule(app, save("8.8.8.8", kCatchAll));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "The \u201cAll Other Traffic\u201d rule can't be edited. Choose its connection "
              "instead.");
    EXPECT_EQ(file("rules.json"), before);
    EXPECT_EQ(rule_ids(held()), c.stored);
    // The group keeps one catch-all, and no id is given to two rules.
    EXPECT_TRUE(catch_all_resolved());
    // adjacent_find compares neighbours only, so the ids are sorted to bring equal ones together.
    auto ids = ids_resolved();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  }
}

TEST_F(RuleEdits, EditingAnAutomaticRuleAdoptsItOnlyWhenTheEditIsSaved) {
  store(steam_and_catch_all({divert(1, {v4("10.20.0.0/16")})}));
  const auto resolved = resolve_known_rules(held(), app.known_network->mirror);
  ASSERT_FALSE(resolved.automatic_rule_ids.empty());
  std::optional<std::uint32_t> automatic;
  // The catch-all is automatic as well but cannot be edited, so it is passed over. If several
  // rules qualify, the last one is used.
  for (const auto& r : resolved.config.rule_groups[0].rules)
    if (resolved.automatic_rule_ids.contains(r.id) && !rules::has_all_other_traffic_match(r))
      automatic = r.id;
  ASSERT_TRUE(automatic) << "the sample machine routes a range of its own to the tunnel";

  // Refused after the adoption: the adopted rule does not stay behind in memory either.
  ASSERT_FALSE(save_rule(app, save("10.20.4.12", automatic)));
  EXPECT_EQ(rule_ids(held()), (std::vector<std::uint32_t>{1}));
  // Renaming writes whatever memory holds. A leftover adopted rule would reach the file here, even
  // if the refused save itself had written nothing.
  rename_group(app, 1, "Steam");
  EXPECT_EQ(rule_ids(on_disk()), (std::vector<std::uint32_t>{1}));

  ASSERT_TRUE(save_rule(app, save("10.99.0.0/16", automatic)));
  const auto stored = on_disk();
  ASSERT_EQ(stored.rule_groups[0].rules.size(), 2u);
  const auto& adopted = stored.rule_groups[0].rules[1];
  EXPECT_EQ(adopted.id, *automatic);
  EXPECT_TRUE(adopted.is_deletable);
  EXPECT_EQ(adopted.name, "Games");
}

TEST_F(RuleEdits, DeletesRefuseWhatCannotBeDeleted) {
  // Two fixed rules that differ only in their kind of match: the ordinary one must survive a
  // delete and the catch-all must not.
  rules::Rule fixed = divert(2, {v4("9.9.9.9")}, "Work VPN", false);
  rules::Rule fixed_catch_all = divert(3, {rules::AllOtherTraffic{}}, "Work VPN", false);
  store(steam_and_catch_all({divert(1, {v4("1.1.1.1")}), fixed, fixed_catch_all}));

  delete_rule(app, 1, 2);
  EXPECT_EQ(rule_ids(on_disk()), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(
      logged("WARN pivane::core::app: Not deleting rule 2 of group 1: it "
             "cannot be deleted"));
  // A stored catch-all goes, fixed or not: that is how its group returns to system routing.
  delete_rule(app, 1, 3);
  delete_rule(app, 1, 1);
  EXPECT_EQ(rule_ids(on_disk()), (std::vector<std::uint32_t>{2}));

  // The catch-all group stays, so the count is still two. Group 1 then goes although it holds the
  // fixed rule 2: being fixed protects a rule from its own deletion, not from that of its group.
  delete_group(app, 0);
  EXPECT_EQ(on_disk().rule_groups.size(), 2u);
  delete_group(app, 1);
  ASSERT_EQ(on_disk().rule_groups.size(), 1u);
  EXPECT_EQ(on_disk().rule_groups[0].name, "All Other Apps");
}

TEST_F(RuleEdits, RenameTrimsAndRetargetNeedsAnAdapterTheNetworkLists) {
  store(steam_and_catch_all({divert(1, {v4("1.1.1.1")}, "Work VPN")}));
  rename_group(app, 1, "  Games  ");
  EXPECT_EQ(on_disk().rule_groups[0].name, "Games");
  // A blank name clears the stored one, the same rule as for a rule's name.
  rename_group(app, 1, " \t ");
  EXPECT_EQ(on_disk().rule_groups[0].name, std::nullopt);

  // With the file gone, any write would bring it back, so its absence after the unknown adapter
  // proves that nothing was saved.
  fs::remove(data() / "rules.json");
  retarget_rule(app, 1, 1, 12345);
  EXPECT_FALSE(fs::exists(data() / "rules.json")) << "nothing is written";

  // The controller works from the rules in memory, so a valid retarget writes the complete file
  // again.
  retarget_rule(app, 1, 1, luid_of("Ethernet"));
  const auto retargeted = on_disk();
  const auto& action =
      std::get<rules::DivertAction>(retargeted.rule_groups[0].rules[0].action_type);
  EXPECT_EQ(action.target_interface_ipv4->adapter, identity_of("Ethernet"));
  EXPECT_EQ(action.target_interface_ipv6, std::nullopt);
}

TEST_F(RuleEdits, AddGroupGoesBeforeTheCatchAllAndKeepsNothingItCouldNotSave) {
  // Starts with the catch-all group alone, so the first added group gets id 1 and goes in front of
  // it.
  store(rules::bootstrap_rules_config());
  auto id = add_group(app, MatchTypeWire::AppPath, kSteamExe, "", "", "  Steam ");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 1u);
  auto stored = on_disk();
  ASSERT_EQ(stored.rule_groups.size(), 2u);
  EXPECT_EQ(stored.rule_groups[0].name, "Steam");
  EXPECT_EQ(stored.rule_groups[0].group_match_type,
            rules::GroupMatchType(rules::AppPath{kSteamExe}));

  // The refusal quotes the name of the group that has the path, here the trimmed "Steam", not the
  // empty name of the request.
  auto again = add_group(app, MatchTypeWire::AppPath, kSteamExe, "", "", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "\"Steam\" already has a rule group for this path.");
  auto missing = add_group(app, MatchTypeWire::AppPath, "", "", "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Select an app to continue.");

  // The file cannot be replaced: the page hears of it and the group is not kept.
  fs::create_directories(data() / "rules.json.tmp");
  // A directory now has the name of the temporary file, so the save cannot write it and fails on
  // any platform.
  auto unsaved = add_group(app, MatchTypeWire::FolderPath, R"(C:\Program Files\Git)", "", "", "");
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().starts_with("The new group could not be saved: ")) << unsaved.error();
  // Two groups are Steam and the catch-all: the one that failed to save was taken out of memory
  // again.
  EXPECT_EQ(held().rule_groups.size(), 2u);
  // Clears the obstacle, otherwise the next add_group would fail for the same reason.
  fs::remove(data() / "rules.json.tmp");

  // At the top of the id range the smallest free id is taken.
  app.rules_config->config.rule_groups[0].id = 4294967295u;
  // 4294967295 is the largest 32-bit id, so one more would wrap to 0. Id 1 became free when the
  // Steam group was renumbered.
  auto top = add_group(app, MatchTypeWire::FolderPath, R"(C:\Program Files\Git)", "", "", "");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(*top, 1u);
}

TEST_F(RuleEdits, FeedsToggleAndTheViewStateForgetsGroupsThatAreGone) {
  store(steam_and_catch_all({divert(1, {v4("1.1.1.1")})}));
  // Opening and closing the same feed has to leave no entry behind, in memory or in the state
  // file.
  toggle_rule_feed(app, 1, 1);
  EXPECT_EQ(app.open_feeds, (std::vector<FeedState>{{1, 1}}));
  toggle_rule_feed(app, 1, 1);
  EXPECT_TRUE(app.open_feeds.empty());
  EXPECT_TRUE(load_app_state(app.state_files()).rules_view.open_feeds.empty());

  toggle_rule_feed(app, 1, 1);
  // Pushing to the list writes nothing by itself; the call to persist_rules_view puts it in the
  // file.
  app.sections.push_back({1, RulesSection::catchall(), false});
  persist_rules_view(app);
  EXPECT_EQ(load_app_state(app.state_files()).rules_view.sections.size(), 1u);
  // Group 1 still has an open feed and a section at this point. After its deletion and the next
  // toggle, the saved view holds only the feed of group 0.
  delete_group(app, 1);
  toggle_rule_feed(app, 0, 1099);
  const auto view = load_app_state(app.state_files()).rules_view;
  EXPECT_TRUE(view.sections.empty());
  EXPECT_EQ(view.open_feeds, (std::vector<FeedState>{{0, 1099}}));

  // Blocks the state file in the same way as rules.json above. Toggling the one open feed closes
  // it in memory although the save fails, and the failure is only logged.
  fs::create_directories(data() / "app-state.json.tmp");
  toggle_rule_feed(app, 0, 1099);
  EXPECT_TRUE(app.open_feeds.empty()) << "the controller keeps its lists";
  EXPECT_TRUE(
      logged("WARN pivane::core::app: Failed to persist the rules page view "
             "state: "));
}

}  // namespace
}  // namespace pivane::core::testing
