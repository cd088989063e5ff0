/*
 * Checks how the app's state is read from and written to app-state.json. Tests put text in the
 * file or save a state, then compare the loaded state, the exact bytes and the log. Reading never
 * changes the file: unreadable content gives the defaults and is set aside only by the next save.
 * The persist functions load the state, change one field and save the whole again, so they are
 * also tested with two threads, with a failing write and with a process killed in the middle of a
 * save.
 */
#include "app/core/app_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "app/core/tests/golden.hpp"
#include "common/json_write.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/testing/pass_through_files.hpp"

namespace pivane::core {
namespace {

using rules::DestinationCategory;

using core::testing::golden;

// A state far from the defaults, with values that are easy to get wrong in writing: a negative
// coordinate, 0.1f, quotes and non-ASCII letters in a name, and the largest ids.
AppState full_state() {
  AppState s;
  s.window = WindowState{100, -8, 1216.5f, 0.1f};
  s.onboarding_complete = true;
  s.welcome_seen = true;
  s.accepted_terms_version = 3;
  s.start_with_windows_offered = true;
  // 4294967295 is the largest 32-bit value; one more is refused when a selection is read.
  s.selection = AppSelection{4294967295u};
  // The escapes are the two UTF-8 bytes of one letter. The second escape ends where it should
  // because the r after it is not a hex digit.
  s.dismissed_tunnel_contention =
      TunnelContention{{"WireGuard Tunnel", "B\xC3\xBCro \"VPN\""}, true};
  // Group 5 appears twice with different sections: an entry is identified by group and section
  // together.
  s.rules_view.sections = {{5, RulesSection::catchall(), false},
                           {5, RulesSection::of(DestinationCategory::System), true},
                           {7, RulesSection::of(DestinationCategory::LocalNetwork), false}};
  s.rules_view.open_feeds = {{5, 12}};
  s.activity_columns = {{"localPort", true}, {"app", false}, {"egress", true}};
  // UINT64_MAX has no exact double, so the round trip only succeeds if the number is handled as an
  // integer.
  s.feedback_badge = {UINT64_MAX, true};
  return s;
}

// Runs on the files, environment and clock of the rules store fixture, which also captures the
// log.
class AppStateFile : public rules::testing::RulesStoreTest {
 protected:
  StateFiles where() { return {files, env, clock}; }
  AppState load() { return load_app_state(where()); }
  // A failed ASSERT here leaves only this function; the calling test is marked as failed but runs
  // on.
  void save(const AppState& s) { ASSERT_TRUE(save_app_state(where(), s)); }
  bool exists(const std::string& name) { return std::filesystem::exists(data(name)); }
};

TEST_F(AppStateFile, NoFileGivesTheDefaults) {
  EXPECT_EQ(load(), AppState{});
  EXPECT_EQ(load_saved_selection(where()), ShellSelection{ViewSelection{ShellView::Activity}});
  EXPECT_TRUE(load_activity_columns(where()).empty());
  EXPECT_TRUE(logs().empty());
}

TEST_F(AppStateFile, TheRecordsAreWrittenInTheFileForm) {
  save(AppState{});
  EXPECT_EQ(read("app-state.json"), golden("app-state-default.json"));
  // The text goes to a temporary file first, and a completed save must not leave that behind.
  EXPECT_FALSE(exists("app-state.json.tmp"));

  save(full_state());
  const std::string text = read("app-state.json");
  EXPECT_EQ(text, golden("app-state-full.json"));
  EXPECT_TRUE(text.starts_with('{') && text.ends_with('}'));
  EXPECT_EQ(load(), full_state());
  EXPECT_TRUE(logs().empty());
}

TEST_F(AppStateFile, ReadsWhatTheFileHolds) {
  // The expected function edits a default state, so a case names only what differs and anything
  // else is checked to have stayed at its default.
  struct Case {
    std::string text;
    std::function<void(AppState&)> expected;
  };
  // Keys may come in any order, and unknown keys are skipped along with what they hold, even a
  // number too large for a double. A null is accepted for the window, the dismissed contention and
  // first_shown, where it means none.
  const Case cases[] = {
      {"{}", [](AppState&) {}},
      {R"({"accepted_terms_version": 3})", [](AppState& s) { s.accepted_terms_version = 3; }},
      {R"({"window": {"height": 800, "width": 1200, "y": -8, "x": 100}})",
       [](AppState& s) {
         s.window = WindowState{100, -8, 1200, 800};
       }},
      {R"({"window": {"x": 1e2, "y": 0.1, "width": -0.0, "height": 18446744073709551615}})",
       [](AppState& s) {
         // The height is the largest 64-bit integer, read as a float: the nearest float is 2^64,
         // which 1.8446744e19f denotes.
         s.window = WindowState{100, 0.1f, -0.0f, 1.8446744e19f};
       }},
      {R"({"window": null, "dismissed_tunnel_contention": null})", [](AppState&) {}},
      {R"({"selection": {"id": 7, "kind": "app"}})",
       [](AppState& s) { s.selection = AppSelection{7}; }},
      {R"({"selection": {"kind": "app", "id": 7, "view": "nonsense"}})",
       [](AppState& s) { s.selection = AppSelection{7}; }},
      {R"({"selection": {"view": "help", "id": -1, "kind": "view"}})",
       [](AppState& s) { s.selection = ViewSelection{ShellView::Help}; }},
      {R"({"selection": {"kind": "view", "view": "feedback", "id": 1e999}})",
       [](AppState& s) { s.selection = ViewSelection{ShellView::Feedback}; }},
      {R"({"rules_view": {"sections": [{"section": {"category": "local_network"}, "expanded": false,
           "group_id": 2, "note": [1, {"deep": null}]}]}})",
       [](AppState& s) {
         s.rules_view.sections = {{2, RulesSection::of(DestinationCategory::LocalNetwork), false}};
       }},
      {R"({"rules_view": {"open_feeds": [{"rule_id": 4, "group_id": 3}]}})",
       [](AppState& s) {
         s.rules_view.open_feeds = {{3, 4}};
       }},
      {R"({"activity_columns": {"b": true, "a": false, "b": false}})",
       [](AppState& s) {
         // The column "b" comes twice in the text and the last value counts. Column names are
         // data, so a repeat is tolerated here, while a repeated field name makes the file
         // malformed.
         s.activity_columns = {{"a", false}, {"b", false}};
       }},
      {R"({"feedback_badge": {"first_shown": null}})", [](AppState&) {}},
      {R"({"feedback_badge": {"opened": true}})",
       [](AppState& s) { s.feedback_badge.opened = true; }},
      {R"({"dismissed_tunnel_contention": {"looping": false, "tunnels": []}})",
       [](AppState& s) { s.dismissed_tunnel_contention = TunnelContention{}; }},
      {R"({"future": {"nested": [[[{"x": 1.5e400}]]]}, "welcome_seen": true})",
       [](AppState& s) { s.welcome_seen = true; }},
      {" \t\r\n{\"onboarding_complete\": true} \r\n",
       [](AppState& s) { s.onboarding_complete = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put("app-state.json", c.text);
    AppState expected;
    c.expected(expected);
    EXPECT_EQ(load(), expected);
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(AppStateFile, UnknownKeysAreGoneAfterTheNextSave) {
  put("app-state.json",
      R"({"accepted_terms_version": 3, "extra": 1, "feedback_badge": {"colour": "red"}})");
  // The loaded state has no place for unknown keys, so writing it back drops them at the top level
  // and inside nested records.
  AppState s = load();
  s.welcome_seen = true;
  save(s);
  AppState expected;
  expected.accepted_terms_version = 3;
  expected.welcome_seen = true;
  EXPECT_EQ(read("app-state.json"), app_state_text(expected));
  EXPECT_EQ(read("app-state.json").find("extra"), std::string::npos);
  EXPECT_EQ(read("app-state.json").find("colour"), std::string::npos);
}

TEST_F(AppStateFile, AMalformedFileGivesTheDefaultsAndIsKeptWhenReplaced) {
  // One fault anywhere gives up the whole file: a trailing comma after "welcome_seen": true loses
  // that flag too. Skipped keys do not escape this, as their values still need sound JSON, valid
  // UTF-8 and limited nesting. Among the numbers, 4294967296 is one past the 32-bit range, and
  // 3.4028236e38 lies just far enough above the largest float that rounding cannot bring it back.
  const std::string cases[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",
      R"({"welcome_seen": true,})",
      R"("just a string")",
      R"([])",
      R"(null)",
      R"({} {})",
      R"({"welcome_seen": true} // note)",
      R"({"onboarding_complete": null})",
      R"({"onboarding_complete": true, "onboarding_complete": true})",
      R"({"onboarding_complete": 1})",
      R"({"accepted_terms_version": -1})",
      R"({"accepted_terms_version": 4294967296})",
      R"({"accepted_terms_version": 3.0})",
      R"({"accepted_terms_version": "3"})",
      R"({"window": {"x": 1, "y": 2, "width": 3}})",
      R"({"window": {"x": 1, "y": 2, "width": 3, "height": "4"}})",
      R"({"window": {"x": 1, "y": 2, "width": 3, "height": 1e39}})",
      R"({"window": {"x": 1, "y": 2, "width": 3, "height": 3.4028236e38}})",
      R"({"window": [1, 2, 3, 4]})",
      R"({"selection": null})",
      R"({"selection": "activity"})",
      R"({"selection": {"view": "help"}})",
      R"({"selection": {"kind": "view", "view": "Activity"}})",
      R"({"selection": {"kind": "view"}})",
      R"({"selection": {"kind": "app"}})",
      R"({"selection": {"kind": "App", "id": 7}})",
      R"({"selection": {"kind": 1, "id": 7}})",
      R"({"selection": {"kind": "app", "kind": "app", "id": 7}})",
      R"({"selection": {"kind": "app", "id": 7, "id": 8}})",
      R"({"selection": {"kind": "app", "id": -1}})",
      R"({"selection": {"kind": "app", "id": 7.5}})",
      R"({"selection": {"kind": "view", "view": {"help": null}}})",
      R"({"selection": ["app", 7]})",
      R"({"rules_view": null})",
      R"({"rules_view": {"sections": [{"group_id": 1, "section": "category", "expanded": false}]}})",
      R"({"rules_view": {"sections": [{"group_id": 1, "section": {"catchall": null}, "expanded": false}]}})",
      R"({"rules_view": {"sections": [{"group_id": 1, "section": {"category": "Internet"}, "expanded": false}]}})",
      R"({"rules_view": {"sections": [{"group_id": 1, "section": {"category": "system", "x": 1}, "expanded": true}]}})",
      R"({"rules_view": {"sections": [{"group_id": 1, "section": "catchall"}]}})",
      R"({"rules_view": {"sections": [[1, "catchall", false]]}})",
      R"({"rules_view": {"open_feeds": [{"group_id": 1}]}})",
      R"({"rules_view": {"sections": null}})",
      R"({"activity_columns": null})",
      R"({"activity_columns": {"app": 1}})",
      R"({"dismissed_tunnel_contention": {"tunnels": ["a"]}})",
      R"({"dismissed_tunnel_contention": {"tunnels": [1], "looping": true}})",
      R"({"feedback_badge": null})",
      R"({"feedback_badge": {"first_shown": -1}})",
      R"({"feedback_badge": {"first_shown": 1.5}})",
      R"({"feedback_badge": {"opened": null}})",
      R"({"extra": [1,], "welcome_seen": true})",
      "{\"extra\": \"caf\xE9\"}",
      "{\"extra\": \"\\ud800\"}",
      std::string(200, '[') + std::string(200, ']'),
      "{\"extra\": " + std::string(200, '[') + std::string(200, ']') + "}",
  };
  // Differs from the defaults, so a successful load after the save cannot be confused with falling
  // back once more.
  AppState changed;
  changed.accepted_terms_version = 3;
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    put("app-state.json", text);
    EXPECT_EQ(load(), AppState{});
    EXPECT_EQ(read("app-state.json"), text);  // loading never touches the file
    EXPECT_TRUE(logs().empty());
    // Saving is the step that notices the unreadable file, copies it aside and logs; the load
    // before it was silent.
    save(changed);
    EXPECT_EQ(load(), changed);
    EXPECT_EQ(read("app-state.json.bad-20261215-193645"), text);
    // The fixture's clock gives the same time on each pass and so the same name. Removing the copy
    // makes sure the next pass finds its own.
    std::filesystem::remove(data("app-state.json.bad-20261215-193645"));
    // Exactly one warning for the load, the save and the second load together.
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_TRUE(logs().back().starts_with("WARN pivane::core::app_state: ")) << logs().back();
    // A new capture sets the log back to empty, so the count in the next pass starts from zero.
    capture = std::make_shared<rules::testing::LogCapture>();
    log::install(capture, log::Filter::parse("info"));
  }
  // A file that reads is replaced without a copy.
  save(changed);
  EXPECT_FALSE(exists("app-state.json.bad-20261215-193645"));
}

TEST(AppStateFloats, AreWrittenShortestAndPlain) {
  struct Case {
    float value;
    std::optional<std::string> text;
  };
  // The text has the fewest digits that still read back as the same float, with no exponent and at
  // least one digit after the point: 0.1f is written "0.1", although the stored value is slightly
  // larger, and 1.0f is "1.0". JSON has no form for NaN or the infinities, so they give no text.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {1216.0f, "1216.0"},
      {-8.0f, "-8.0"},
      {1216.5f, "1216.5"},
      {123456.79f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {1e-7f, "0.0000001"},
      {1.17549435e-38f, "0.000000000000000000000000000000000000011754944"},
      {3.4028235e38f, "340282350000000000000000000000000000000.0"},
      {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<float>::infinity(), std::nullopt},
      {-std::numeric_limits<float>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto text = json::write::plain_decimal(c.value);
    EXPECT_EQ(text, c.text);
    if (!text) continue;
    EXPECT_EQ(text->find_first_of("eE"), std::string::npos);
    float back = 0;
    // Parsed straight into a float, the type the digits were chosen for.
    std::from_chars(text->data(), text->data() + text->size(), back);
    // Compared separately because -0.0f == 0.0f is true, so the next check alone would miss a lost
    // sign.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value));
    EXPECT_EQ(back, c.value);
  }
}

TEST(AppStateFloats, AWindowThatIsNotFiniteIsWrittenAsNone) {
  AppState s;
  // One coordinate that is not finite drops the whole window, and as nothing else is set the text
  // equals the default file.
  s.window = WindowState{0, std::numeric_limits<float>::quiet_NaN(), 10, 10};
  EXPECT_EQ(app_state_text(s), golden("app-state-default.json"));
  // Finite extremes do survive the round trip, including the largest float.
  s.window = WindowState{3.4028235e38f, 1e-7f, -0.0f, 0.1f};
  EXPECT_EQ(parse_app_state(app_state_text(s)).value(), s);
}

TEST(AppStateSections, ToggleFlipsAgainstTheDefault) {
  // Without an entry, the catch-all and Internet sections are expanded and System is collapsed.
  const auto catchall = RulesSection::catchall();
  const auto system = RulesSection::of(DestinationCategory::System);
  const auto internet = RulesSection::of(DestinationCategory::Internet);
  struct Case {
    std::string name;
    std::vector<SectionState> before;
    std::uint32_t group;
    RulesSection section;
    std::vector<SectionState> after;
  };
  // An entry exists only while a section differs from its default; toggling back removes it. New
  // entries go to the end and the others keep their order. For a duplicate {internet, false},
  // {internet, true}, the first says collapsed, so the toggle expands it; that is the default, and
  // both entries go.
  const Case cases[] = {
      {"catch-all collapses", {}, 5, catchall, {{5, catchall, false}}},
      {"catch-all back to its default", {{5, catchall, false}}, 5, catchall, {}},
      {"system opens", {}, 5, system, {{5, system, true}}},
      {"system back to its default", {{5, system, true}}, 5, system, {}},
      {"internet collapses",
       {{4, internet, false}},
       5,
       internet,
       {{4, internet, false}, {5, internet, false}}},
      {"others keep their order",
       {{1, catchall, false}, {5, internet, false}, {2, system, true}},
       5,
       internet,
       {{1, catchall, false}, {2, system, true}}},
      // A hand-edited file with two entries for one section: the first one counts.
      {"twice, first collapsed", {{5, internet, false}, {5, internet, true}}, 5, internet, {}},
      {"twice, first expanded",
       {{5, internet, true}, {5, internet, false}},
       5,
       internet,
       {{5, internet, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the toggle changes the list in place.
    auto list = c.before;
    toggle_section_state(list, c.group, c.section);
    EXPECT_EQ(list, c.after);
  }
}

TEST(AppStateSelection, ReadsThePayloadsAndWritesTheCompactForm) {
  struct Case {
    std::string text;
    std::variant<ShellSelection, std::string> expected;  // the selection or the fault
  };
  // The column counts characters from 1 up to where the reader noticed the fault. A missing field
  // shows only at the closing brace, so {"id":7}, eight characters long, reports column 8. A wrong
  // value is reported where it ends: the 5 in {"kind":5} is column 9.
  const Case cases[] = {
      {R"({"kind":"view","view":"settings"})", ViewSelection{ShellView::Settings}},
      {R"({"id":7,"kind":"app"})", AppSelection{7}},
      {R"({"kind":"app","id":7,"view":"help"})", AppSelection{7}},
      {R"({"id":7})", "missing field `kind` at line 1 column 8"},
      {R"({"kind":"app"})", "missing field `id` at line 1 column 14"},
      {R"({"kind":"view"})", "missing field `view` at line 1 column 15"},
      {R"({"kind":"app","id":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"kind":"app","id":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"kind":"app","id":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 22"},
      {R"({"kind":"App","id":7})",
       "unknown variant `App`, expected `view` or `app` at line 1 column 13"},
      {R"({"kind":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"view","view":"Activity"})",
       "unknown variant `Activity`, expected one of `activity`, `settings`, `help`, `feedback` at "
       "line 1 column 32"},
      {R"({"kind":"view","kind":"view"})", "duplicate field `kind` at line 1 column 21"},
      {R"(null)",
       "invalid type: null, expected internally tagged enum ShellSelection at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_shell_selection(c.text);
    // The alternative held by expected decides whether the text should be read or refused.
    if (const auto* selection = std::get_if<ShellSelection>(&c.expected)) {
      ASSERT_TRUE(read) << read.error().chain();
      EXPECT_EQ(*read, *selection);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().chain(), std::get<std::string>(c.expected));
    }
  }
  std::string out;
  append_shell_selection(out, ViewSelection{ShellView::Feedback});
  // Goes into the same string: the writer adds to what is there and puts no separator between.
  append_shell_selection(out, AppSelection{7});
  EXPECT_EQ(out, R"({"kind":"view","view":"feedback"}{"kind":"app","id":7})");
}

TEST_F(AppStateFile, EachFieldWriterChangesItsField) {
  // The groups that still exist. The rules view case stores entries for groups 5 and 6, and those
  // of group 6 have to be dropped.
  const std::uint32_t groups[] = {5};
  struct Case {
    std::string name;
    // Called in the loop after the starting state has been saved, not when the table is built.
    std::function<Result<>()> write;
    std::function<void(AppState&)> expected;
  };
  const Case cases[] = {
      {"window",
       [&] {
         return persist_window_bounds(where(), {1, 2, 3, 4});
       },
       [](AppState& s) {
         s.window = WindowState{1, 2, 3, 4};
       }},
      {"onboarding", [&] { return persist_onboarding_complete(where()); },
       [](AppState& s) { s.onboarding_complete = true; }},
      {"welcome", [&] { return persist_welcome_seen(where()); },
       [](AppState& s) { s.welcome_seen = true; }},
      {"terms", [&] { return persist_terms_accepted(where()); },
       [](AppState& s) { s.accepted_terms_version = 3; }},
      {"start with Windows", [&] { return persist_start_with_windows_answer(where()); },
       [](AppState& s) { s.start_with_windows_offered = true; }},
      {"selection", [&] { return persist_selection(where(), AppSelection{9}); },
       [](AppState& s) { s.selection = AppSelection{9}; }},
      {"rules view, pruned",
       [&] {
         RulesViewState v;
         v.sections = {{5, RulesSection::catchall(), false}, {6, RulesSection::catchall(), false}};
         v.open_feeds = {{6, 1}, {5, 2}};
         return persist_rules_view(where(), v, groups);
       },
       [](AppState& s) {
         s.rules_view.sections = {{5, RulesSection::catchall(), false}};
         s.rules_view.open_feeds = {{5, 2}};
       }},
      {"activity columns",
       [&] {
         return persist_activity_columns(where(), {{"seen", false}});
       },
       [](AppState& s) {
         s.activity_columns = {{"seen", false}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two fields start away from their defaults, so a writer that saved a fresh state instead of
    // the loaded one would be caught. The columns case replaces its list as a whole, so "old" must
    // be gone.
    AppState before;
    before.activity_columns = {{"old", true}};
    before.feedback_badge.opened = true;
    save(before);
    ASSERT_TRUE(c.write());
    AppState expected = before;
    c.expected(expected);
    EXPECT_EQ(load(), expected);
  }
}

TEST_F(AppStateFile, AnAnswerOnFileAlreadyIsNotSavedAgain) {
  // The unknown key gives a save away: writing would drop it, so unchanged text proves that the
  // file was not written.
  const std::string text = R"({"start_with_windows_offered": true, "extra": 1})";
  put("app-state.json", text);
  ASSERT_TRUE(persist_start_with_windows_answer(where()));
  EXPECT_EQ(read("app-state.json"), text);
}

// Writers on two threads (the page's handlers and the window, say) each change their own
// field many times; every change of both is in the file at the end.
TEST_F(AppStateFile, WritersOnTwoThreadsKeepEachOthersChanges) {
  constexpr std::uint32_t kRounds = 150;
  // Each call reads the whole state, changes one field and writes it all back. If two such cycles
  // could overlap, the later write would put back the other thread's old value.
  std::thread windows([&] {
    for (std::uint32_t i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(persist_window_bounds(where(), {.x = static_cast<float>(i), .width = 800}));
  });
  std::thread selections([&] {
    for (std::uint32_t i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(persist_selection(where(), AppSelection{.id = i}));
  });
  windows.join();
  selections.join();
  const AppState state = load();
  ASSERT_TRUE(state.window);
  // The last round of each thread must survive whichever finished first: x and the selected id are
  // both 150.
  EXPECT_EQ(state.window->x, static_cast<float>(kRounds));
  EXPECT_EQ(state.selection, ShellSelection(AppSelection{.id = kRounds}));
}

TEST_F(AppStateFile, AFailedSaveReportsItAndKeepsTheOldFile) {
  AppState old;
  old.accepted_terms_version = 3;
  save(old);
  std::filesystem::create_directories(
      data("app-state.json.tmp"));  // a folder where the temporary file goes
  auto saved = persist_onboarding_complete(where());
  ASSERT_FALSE(saved);
  // The error names the path that could not be written.
  EXPECT_NE(saved.error().chain().find("app-state.json.tmp"), std::string::npos)
      << saved.error().chain();
  EXPECT_EQ(load(), old);
  // The failure is only returned to the caller at this level; logging it is left to the caller.
  EXPECT_TRUE(logs().empty());
}

// Files whose write stops half-way and tells the parent, as a process killed mid-write does.
class StoppingFiles final : public platform::sim::testing::PassThroughFiles {
 public:
  // Takes the write end of a pipe for the signal to the parent. The descriptor is borrowed and not
  // closed here.
  StoppingFiles(platform::Files& real, int tell) : PassThroughFiles(real), tell_(tell) {}
  // Writes the first half through the real files, sends one byte and never returns, so a save
  // stays stuck between starting its write and whatever follows. If the half write fails, it
  // returns that error and sends nothing.
  Result<> write(std::string_view path, std::string_view bytes) override {
    if (auto half = real_.write(path, bytes.substr(0, bytes.size() / 2)); !half) return half;
    (void)::write(tell_, "w", 1);
    // pause() returns after a signal handler has run, so the loop is what keeps the process here
    // until it is killed.
    for (;;) ::pause();
  }

 private:
  int tell_;
};

TEST_F(AppStateFile, ACrashWhileSavingLeavesTheOldFileWhole) {
  AppState old = full_state();
  save(old);
  const std::string before = read("app-state.json");

  // tell[0] is the end to read from and tell[1] the end to write to.
  int tell[2];
  ASSERT_EQ(::pipe(tell), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child works on the same files as the parent but must never get back into gtest, or the
  // remaining tests and the fixture's clean-up would run twice. _exit also skips destructors and
  // exit handlers.
  if (child == 0) {
    ::close(tell[0]);
    StoppingFiles stopping(files, tell[1]);
    (void)persist_selection({stopping, env, clock}, ViewSelection{ShellView::Help});
    ::_exit(1);  // not reached: the write never returns
  }
  ::close(tell[1]);
  // The parent has closed its own write end, so if the child dies early the read returns 0 instead
  // of blocking for ever.
  char mark = 0;
  EXPECT_EQ(::read(tell[0], &mark, 1), 1);  // the child is inside the write
  ::close(tell[0]);
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it is gone before the file is examined.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Shows that the child was killed inside the write and did not reach its _exit(1).
  EXPECT_TRUE(WIFSIGNALED(status));

  // The bytes are unchanged because the interrupted write only touched the temporary file.
  EXPECT_EQ(read("app-state.json"), before);
  EXPECT_EQ(load(), old);
  // The next save goes through over the half-written temporary file.
  ASSERT_TRUE(persist_selection(where(), ViewSelection{ShellView::Help}));
  // The expected state is the old one with just this field changed, so nothing from the
  // interrupted save may have leaked in.
  old.selection = ViewSelection{ShellView::Help};
  EXPECT_EQ(load(), old);
}

}  // namespace
}  // namespace pivane::core
