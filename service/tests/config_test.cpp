/*
 * Checks how the settings text becomes the start flag and the activity limits, first by parsing a
 * table of texts, then through SettingsReader on a real file. The two settings are judged apart: a
 * bad value for one leaves the other usable, while text that is broken as a whole gives neither.
 * SettingsReader adds memory to this, so a broken file yields the values of the last good read, or
 * the defaults if there was none.
 */
#include "service/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/rules/tests/store_fixture.hpp"

namespace pivane::service {
namespace {

TEST(ServiceSettings, StrictReadsAndClamps) {
  struct Case {
    std::string text;
    bool start;
    ActivityLimits limits;
  };
  const ActivityLimits defaults = kDefaultActivityLimits;
  // In the first case 5 seconds is raised to 60 and 1000000 records are cut to 200000. A missing
  // key takes its default (600 or 5000), but a bad one discards both limits: 700 with -1 gives 600
  // and 5000, not 700 and 5000. A repeated key is refused even when both values agree, and an
  // overlong number does harm only under a key that is being read.
  const Case cases[] = {
      {R"({"activity_retention_secs": 5, "activity_max_records": 1000000})", false, {60, 200000}},
      {R"({"activity_retention_secs": 86400})", false, {86400, 5000}},
      {R"({"activity_retention_secs": 700, "activity_max_records": -1})", false, defaults},
      {R"({"activity_retention_secs": 60.0})", false, defaults},
      {R"({"activity_retention_secs": "60"})", false, defaults},
      {R"({"activity_retention_secs": null})", false, defaults},
      {R"({"activity_retention_secs": 700, "activity_retention_secs": 800})", false, defaults},
      {R"({"start_with_windows": "true"})", false, defaults},
      {R"({"theme": 7, "start_with_windows": true, "close_behavior": {"x": [1, 2]}})", true,
       defaults},
      {R"({"window": {"x": 1e999999, "y": [-1e999999]}, "start_with_windows": true, "zoom": 1E400})",
       true, defaults},
      {R"({"activity_max_records": 1e999999, "start_with_windows": true})", true, defaults},
      {R"({"start_with_windows": 1e999999, "activity_max_records": 150})", false, {600, 150}},
      {R"({"start_with_windows": true, "start_with_windows": true})", false, defaults},
      {R"({"start_with_windows": true, "activity_max_records": 150})", true, {600, 150}},
      {R"({"start_with_windows": true} trailing)", false, defaults},
      {R"({"start_with_windows": true, "activity_ret)", false, defaults},
      {"\xEF\xBB\xBF{\"start_with_windows\": true}", false, defaults},
      {R"([true])", false, defaults},
      {"", false, defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto start = parse_start_with_windows(c.text);
    EXPECT_EQ(start.value_or(false), c.start);
    auto limits = parse_activity_limits(c.text);
    // Clamping is a separate step after parsing, and a refused text skips it and takes the
    // defaults.
    EXPECT_EQ(limits ? clamp_activity_limits(*limits) : kDefaultActivityLimits, c.limits);
  }
}

class SettingsFile : public rules::testing::RulesStoreTest {
 protected:
  // Remembers good values between reads, so the order of put and read within a test matters; every
  // test starts with a new reader.
  SettingsReader reader{files, env};
};

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
  EXPECT_FALSE(reader.read_start_with_windows());
  EXPECT_EQ(reader.read_activity_limits(), kDefaultActivityLimits);
}

TEST_F(SettingsFile, AHalfWrittenFileKeepsTheLastGoodValues) {
  // These values are within the limits and differ from the defaults, so a wrong fall-back to
  // false, 600 or 5000 would show below.
  put("settings.json",
      R"({"start_with_windows": true, "activity_retention_secs": 3600, "activity_max_records": 20000})");
  EXPECT_TRUE(reader.read_start_with_windows());
  EXPECT_EQ(reader.read_activity_limits(), (ActivityLimits{3600, 20000}));
  // The app truncates and rewrites the file in place; a read may meet the middle of it.
  put("settings.json", R"({"start_with_windows": tr)");
  EXPECT_TRUE(reader.read_start_with_windows());
  EXPECT_EQ(reader.read_activity_limits(), (ActivityLimits{3600, 20000}));
  put("settings.json", "");
  EXPECT_TRUE(reader.read_start_with_windows());
  // A finished write is taken up at once.
  put("settings.json", R"({"start_with_windows": false, "activity_retention_secs": 30})");
  EXPECT_FALSE(reader.read_start_with_windows());
  // A good read replaces the remembered limits as a whole: 30 is raised to 60, and the missing
  // record count becomes the default 5000, not the earlier 20000.
  EXPECT_EQ(reader.read_activity_limits(), (ActivityLimits{60, 5000}));
}

TEST_F(SettingsFile, ABrokenFileBeforeAnyGoodReadGivesTheDefaults) {
  put("settings.json", "{\"start_with_windows\": true,,}");
  EXPECT_FALSE(reader.read_start_with_windows());
  EXPECT_EQ(reader.read_activity_limits(), kDefaultActivityLimits);
  // Apart from the lone 0xE9 byte this is well-formed and says true, so the false below comes from
  // the encoding alone.
  put("settings.json", "{\"start_with_windows\": true, \"name\": \"caf\xE9\"}");  // not UTF-8
  EXPECT_FALSE(reader.read_start_with_windows());
}

}  // namespace
}  // namespace pivane::service
