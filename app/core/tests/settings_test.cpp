/*
 * Checks how settings.json is read and written, against the AppSettings value that should come out
 * and the text that should land on disk. Loading gives a usable value even for a missing or
 * damaged file and pulls the two activity limits into range, while the parser alone returns the
 * numbers as written. Saving clamps as well, leaves no temporary file behind, and keeps a copy of
 * a damaged file before replacing it. A test plants text through the fixture, loads or saves, then
 * looks at the value, the folder or the log.
 */
#include "app/core/settings.hpp"

#include <gtest/gtest.h>

#include "common/rules/tests/store_fixture.hpp"

namespace pivane::core {
namespace {

// Compared with the saved file character for character, so key order, the two-space indent and the
// lack of a final newline all count. A changed default has to be changed here too.
constexpr std::string_view kDefaultsText = R"({
  "activity_retention_secs": 600,
  "activity_max_records": 5000,
  "start_with_windows": false,
  "theme": "system",
  "close_behavior": "minimize_to_tray",
  "hide_system_rules": false,
  "update_channel": "stable"
})";

class SettingsFile : public rules::testing::RulesStoreTest {
 protected:
  AppSettings load() { return load_settings(files, env); }
  // A failed ASSERT leaves only this helper, so the calling test carries on with its next line.
  void save(const AppSettings& s) { ASSERT_TRUE(save_settings(files, env, clock, s)); }
};

TEST_F(SettingsFile, NoFileGivesTheDefaults) {
  AppSettings s = load();
  EXPECT_EQ(s, AppSettings{});
  EXPECT_EQ(s.activity_retention_secs, 600u);
  EXPECT_EQ(s.activity_max_records, 5000u);
  // A missing file is a normal state and logs nothing, unlike a file with a fault in it.
  EXPECT_TRUE(logs().empty());
}

TEST_F(SettingsFile, TheDefaultsAreWrittenInTheFileForm) {
  save(AppSettings{});
  EXPECT_EQ(read("settings.json"), kDefaultsText);
  EXPECT_FALSE(std::filesystem::exists(data("settings.json.tmp")));
}

TEST_F(SettingsFile, ReadsEveryFieldAndClamps) {
  struct Case {
    std::string text;
    AppSettings expected;
  };
  // Retention is held to 60..86400 and the record count to 100..200000, so 5 becomes 60 and
  // 10000000 becomes 200000. The largest 64-bit number must be read without wrapping before it is
  // clamped. An unknown key is skipped together with its nested value, and a field the text leaves
  // out keeps its default.
  const Case cases[] = {
      {R"({"theme": "dark"})", {.theme = ThemeWire::Dark}},
      {R"({"activity_retention_secs": 5})", {.activity_retention_secs = 60}},
      {R"({"activity_retention_secs": 100000})", {.activity_retention_secs = 86400}},
      {R"({"activity_max_records": 50})", {.activity_max_records = 100}},
      {R"({"activity_max_records": 10000000})", {.activity_max_records = 200000}},
      {R"({"activity_max_records": 18446744073709551615})", {.activity_max_records = 200000}},
      {R"({"foo": [1, {"x": null}], "hide_system_rules": true})", {.hide_system_rules = true}},
      {R"({"update_channel": "beta", "close_behavior": "stop_service_and_exit", "start_with_windows": true,
           "theme": "light", "activity_retention_secs": 3600, "activity_max_records": 20000})",
       {3600, 20000, true, ThemeWire::Light, CloseBehavior::StopServiceAndExit, false,
        Channel::Beta}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put("settings.json", c.text);
    EXPECT_EQ(load(), c.expected);
  }
}

// The held value must survive its Result: libc++ 16's std::expected once kept its flag in
// the settings' tail padding, and every read then looked like a fault.
TEST(ParseAppSettings, ReturnsTheLimitsAsWritten) {
  struct Case {
    std::string text;
    AppSettings expected;
  };
  // The parser does not clamp: 5 stays 5 here, where load_settings gives 60.
  const Case cases[] = {
      {"{}", {}},
      {R"({"activity_max_records": 18446744073709551615})",
       {.activity_max_records = 18446744073709551615ULL}},
      {R"({"activity_retention_secs": 5, "update_channel": "beta"})",
       {.activity_retention_secs = 5, .update_channel = Channel::Beta}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_app_settings(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST_F(SettingsFile, AnyFaultGivesTheDefaultsAndIsLogged) {
  // One fault discards the whole file, so a valid theme beside it is lost too. Names are
  // case-sensitive, 1e3 is refused though it equals 1000, a repeated key is refused even with the
  // same value, and a byte order mark or a lone \xE9, which is not valid UTF-8, counts as a fault.
  const std::string cases[] = {
      R"({"theme": "Dark"})",
      R"({"theme": {"dark": null}})",
      R"({"activity_max_records": -1})",
      R"({"activity_max_records": 1.5})",
      R"({"activity_max_records": 1e3})",
      R"({"activity_max_records": "100"})",
      R"({"hide_system_rules": 1})",
      R"({"theme": "dark", "theme": "dark"})",
      R"({"theme": "dark"} {})",
      R"({"theme": "dark")",
      R"(["dark"])",
      "\xEF\xBB\xBF{\"theme\": \"dark\"}",
      "{\"theme\": \"caf\xE9\"}",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    put("settings.json", text);
    EXPECT_EQ(load(), AppSettings{});
    ASSERT_FALSE(logs().empty());
    EXPECT_TRUE(logs().back().starts_with("WARN pivane::core::settings: ")) << logs().back();
    EXPECT_EQ(read("settings.json"), text);  // reading never touches the file
  }
}

TEST_F(SettingsFile, SaveClampsAndDropsUnknownKeys) {
  put("settings.json", R"({"foo": 1, "theme": "dark"})");
  AppSettings s = load();
  s.activity_retention_secs = 5;
  s.activity_max_records = 10000000;
  save(s);
  const std::string text = read("settings.json");
  EXPECT_EQ(text.find("foo"), std::string::npos);
  // The comma ends the number; without it, a search for 60 would also match 600.
  EXPECT_NE(text.find(R"("activity_retention_secs": 60,)"), std::string::npos);
  EXPECT_NE(text.find(R"("activity_max_records": 200000,)"), std::string::npos);
  EXPECT_EQ(load().theme, ThemeWire::Dark);
}

TEST_F(SettingsFile, SavingOverADamagedFileKeepsItFirst) {
  put("settings.json", R"({"theme": "dark",)");
  AppSettings s = load();
  s.theme = ThemeWire::Light;
  save(s);
  EXPECT_EQ(load().theme, ThemeWire::Light);
  EXPECT_EQ(read("settings.json.bad-20261215-193645"), R"({"theme": "dark",)");
  // A good file is replaced without a copy.
  save(s);
  EXPECT_FALSE(std::filesystem::exists(data("settings.json.bad-20261215-193645-2")));
}

TEST_F(SettingsFile, TheServiceReadsTheAppsFile) {
  // Both limits lie inside their ranges, so the save leaves them unclamped and the second reader
  // must return the same numbers.
  save({.activity_retention_secs = 3600, .activity_max_records = 150, .start_with_windows = true});
  const std::string text = read("settings.json");
  EXPECT_EQ(settings::parse_start_with_windows(text).value(), true);
  EXPECT_EQ(settings::parse_activity_limits(text).value(), (settings::ActivityLimits{3600, 150}));
}

TEST_F(SettingsFile, ASaveThatCannotWriteReportsIt) {
  put("settings.json", "{}");
  // create_directories reports an error when a plain file already has the name, so the file has to
  // go first.
  std::filesystem::remove(data("settings.json"));
  std::filesystem::create_directories(data("settings.json"));  // a folder where the file should be
  auto saved = save_settings(files, env, clock, AppSettings{});
  EXPECT_FALSE(saved);
}

}  // namespace
}  // namespace pivane::core
