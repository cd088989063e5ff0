/*
 * Checks how the facts sent along with feedback are gathered and written out. The fixture tests
 * first shape a simulated PC by installing files with versions, writing rules, editing the Windows
 * version or setting the clock. They then call gather_feedback_details and compare the resulting
 * struct. That struct goes on to three writers: text lines for people, a compact line of key=value
 * pairs, and JSON. Other tests call the version shortener and the writers directly, with no
 * simulated PC, and the last one writes the compact line to a file and reads it back.
 */
#include "app/feedback/details.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/app_state.hpp"
#include "app/feedback/tests/feedback_machine.hpp"
#include "platform/sim/testing/build_paths.hpp"

namespace pivane::feedback {
namespace {

// FileTime counts ticks of 100 ns, so ten million make one second.
constexpr FileTime kSecond = 10'000'000;
constexpr FileTime kDay = 86'400 * kSecond;
// Expected texts are built from the app's own version constant, so they stay right when that
// version changes.
const std::string kApp(updates::kAppVersion);

class Details : public testing::FeedbackMachine {
 protected:
  // The fixture's update context carries the files, clock and file versions, while the Windows
  // version is handed over separately.
  DetailsSources sources() { return DetailsSources{.updates = updates, .os_version = os_version}; }
  FeedbackDetails gather() { return gather_feedback_details(sources()); }

  // The data folder, made now; the clock then reads `age` after its creation.
  void installed_for(FileTime age) {
    // The folder has to exist before the stat below, because its creation time is what the age is
    // measured from. An existing folder is left as it is, so this also works after rules_of has
    // made it.
    std::filesystem::create_directories(data(""));
    auto info = files.stat(R"(C:\ProgramData\Pivane)");
    // A failed ASSERT here returns from this helper only, and the test that called it carries on
    // with its clock unset.
    ASSERT_TRUE(info && info->created);
    clock.set(*info->created + age);
  }
  // rules.json with groups of these many rules each.
  void rules_of(const std::vector<int>& counts) {
    std::ifstream in(::pivane::platform::sim::testing::source_dir() /
                     "platform/sim/fixtures/home-pc-rules.json");
    json::Json doc = json::Json::parse(in);
    // This must be a copy: the next line replaces the array, and a reference into it would dangle.
    const json::Json group = doc["rule_groups"][0];
    doc["rule_groups"] = json::Json::array();
    // The id runs on across groups, so no two rules share one: counts {3, 1} give rules 1 to 3 in
    // the first group and rule 4 in the second.
    std::uint32_t rule_id = 1;
    for (std::size_t g = 0; g < counts.size(); ++g) {
      json::Json next = group;
      next["id"] = g + 1;
      // Each group gets a program path of its own, app0.exe, app1.exe and so on, so the copies
      // don't all match the same app.
      next["group_match_type"] = {{"AppPath", fmt::format(R"(C:\Apps\app{}.exe)", g)}};
      // A count of 0 leaves this array empty, which yields a group without rules.
      next["rules"] = json::Json::array();
      for (int r = 0; r < counts[g]; ++r) {
        json::Json rule = group["rules"][0];
        rule["id"] = rule_id++;
        next["rules"].push_back(rule);
      }
      doc["rule_groups"].push_back(next);
    }
    put("rules.json", doc.dump(2));
  }
  // Major 10 and minor 0 stay fixed for Windows 11 too, so the build number alone can tell the two
  // apart.
  void set_build(std::uint32_t build) {
    platform::sim::testing::edit_machine(sim.root(), [&](json::Json& m) {
      m["windows_version"] = {{"major", 10}, {"minor", 0}, {"build", build}};
    });
  }
};

TEST(ShortFileVersion, TakesThreeShortNumbers) {
  // Numbers of up to four digits pass, as in 9999.0.1, while the five digits of 22621 refuse the
  // whole version. Anything after a third dot is dropped, even if it isn't a number, but a
  // trailing space with no dot before it is refused. Leading zeros are kept as written, and digits
  // outside ASCII don't count as digits.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1.3.0.0", "1.3.0"},       {"1.3.0", "1.3.0"},
      {"1.3.0.beta.7", "1.3.0"},  {"9999.0.1", "9999.0.1"},
      {"0001.02.3", "0001.02.3"}, {"1.3", std::nullopt},
      {"1.3.beta", std::nullopt}, {"10.0.22621.1", std::nullopt},
      {"1..3", std::nullopt},     {"", std::nullopt},
      {"1.3.0 ", std::nullopt},   {"+1.3.0", std::nullopt},
      {"١.٣.٠", std::nullopt}};
  for (const auto& [version, expected] : cases)
    EXPECT_EQ(short_file_version(version), expected) << version;
}

TEST_F(Details, OnASimulatedPcEveryFactIsGatheredAndWritten) {
  install_file("pivane-service.exe", "1.3.0.0");
  install_file("pivane.sys", "1.3.0.12");
  rules_of({3, 1});
  core::AppState state;
  state.onboarding_complete = true;
  ASSERT_TRUE(core::save_app_state(core::StateFiles{files, env, clock}, state));
  // The five extra seconds show that a part of a day is dropped and the result stays 12.
  installed_for(12 * kDay + 5 * kSecond);

  const FeedbackDetails details = gather();
  EXPECT_EQ(details, (FeedbackDetails{.app_version = kApp,
                                      .service_version = "1.3.0",
                                      .driver_version = "1.3.0",
                                      .architecture = "x64",
                                      .windows = "11",
                                      .windows_build = 22631,
                                      .days_installed = 12,
                                      .onboarding_finished = true,
                                      .rule_count = 4}));
  EXPECT_EQ(
      format_feedback_details_text(details),
      (std::vector<std::string>{fmt::format("Pivane {} (service 1.3.0, driver 1.3.0), x64", kApp),
                                "Windows 11, build 22631", "Installed 12 days ago",
                                "Finished setting up", "4 rules made"}));
  EXPECT_EQ(
      format_feedback_details_compact(details),
      fmt::format("app={}&svc=1.3.0&drv=1.3.0&arch=x64&win=11&build=22631&days=12&setup=1&rules=4",
                  kApp));
  // The dumped text is compared as a string, so key order and spacing matter; keys come out in
  // alphabetical order. Doubled braces are fmt's way of writing a single one.
  EXPECT_EQ(
      feedback_details_to_json(details).dump(),
      fmt::format(
          R"({{"appVersion":"{}","architecture":"x64","daysInstalled":12,"driverVersion":"1.3.0",)"
          R"("onboardingFinished":true,"ruleCount":4,"serviceVersion":"1.3.0","windows":"11",)"
          R"("windowsBuild":22631}})",
          kApp));
}

TEST_F(Details, AFreshMachineLeavesOutWhatItCannotTell) {
  // No service program, no driver, no data folder, no state or rules, and the version query fails.
  platform::sim::testing::edit_machine(sim.root(), [](json::Json& m) {
    m["windows_version"] = {{"error", platform::sim::kStatusUnsuccessful}};
  });
  const FeedbackDetails details = gather();
  // Facts not named here keep their defaults: the optional ones are empty, onboarding is
  // unfinished and the rule count is 0.
  EXPECT_EQ(details, (FeedbackDetails{.app_version = kApp, .architecture = "x64"}));
  EXPECT_EQ(format_feedback_details_text(details),
            (std::vector<std::string>{fmt::format("Pivane {}, x64", kApp),
                                      "Didn't finish setting up", "No rules made"}));
  EXPECT_EQ(format_feedback_details_compact(details),
            fmt::format("app={}&arch=x64&setup=0&rules=0", kApp));
  // Unlike the text and compact forms, which leave out an unknown fact, the JSON keeps its key and
  // writes null.
  EXPECT_EQ(
      feedback_details_to_json(details).dump(),
      fmt::format(
          R"({{"appVersion":"{}","architecture":"x64","daysInstalled":null,"driverVersion":null,)"
          R"("onboardingFinished":false,"ruleCount":0,"serviceVersion":null,"windows":null,)"
          R"("windowsBuild":null}})",
          kApp));
}

TEST_F(Details, TheWindowsBuildDecidesBetween10And11) {
  // The switch lies exactly at 22000: 21999 is still Windows 10.
  for (auto [build, windows] : std::vector<std::pair<std::uint32_t, std::string>>{
           {19045, "10"}, {21999, "10"}, {22000, "11"}, {26100, "11"}}) {
    set_build(build);
    const auto details = gather();
    EXPECT_EQ(details.windows, windows) << build;
    EXPECT_EQ(details.windows_build, build);
    // The Windows line is second, straight after the line with the versions.
    EXPECT_EQ(format_feedback_details_text(details)[1],
              fmt::format("Windows {}, build {}", windows, build));
  }
}

TEST_F(Details, DaysCountWholeDaysSinceTheDataFolderWasMade) {
  struct Case {
    FileTime age;
    // When true, the clock is set to `age` before the folder's creation instead of after it.
    bool future;
    std::optional<std::uint64_t> days;
  };
  // One tick short of a day still gives 0 and one tick short of two days gives 1. A clock behind
  // the creation time gives no value at all, not 0, even when it is only a tenth of a second
  // behind.
  for (const Case& c : std::vector<Case>{{0, false, 0},
                                         {kDay - 1, false, 0},
                                         {kDay - kSecond, false, 0},
                                         {kDay, false, 1},
                                         {2 * kDay - 1, false, 1},
                                         {2 * kDay, false, 2},
                                         {kSecond / 10, true, std::nullopt},
                                         {30 * kDay, true, std::nullopt}}) {
    SCOPED_TRACE(fmt::format("age {} future {}", c.age, c.future));
    std::filesystem::create_directories(data(""));
    const FileTime created = *files.stat(R"(C:\ProgramData\Pivane)")->created;
    clock.set(c.future ? created - c.age : created + c.age);
    EXPECT_EQ(gather().days_installed, c.days);
  }
}

TEST_F(Details, RulesAreCountedFromTheFileOnDisk) {
  // The count adds up rules, not groups: {2, 0, 5} gives 7 and two empty groups give 0.
  for (auto [counts, expected] : std::vector<std::pair<std::vector<int>, std::uint32_t>>{
           {{1}, 1}, {{0, 0}, 0}, {{2, 0, 5}, 7}}) {
    rules_of(counts);
    EXPECT_EQ(gather().rule_count, expected);
  }
  // A file that can't be parsed gives 0, the same result as having no file.
  put("rules.json", "{ not json");
  EXPECT_EQ(gather().rule_count, 0u);
}

TEST(DetailsText, EachLineFollowsItsFacts) {
  const FeedbackDetails base{.app_version = "1.3.0", .architecture = "x64", .rule_count = 0};
  struct Case {
    FeedbackDetails details;
    std::vector<std::string> lines;
    std::string compact;
  };
  // Each case starts from a fresh copy of base, so an edit never leaks into the next case.
  auto with = [&](auto edit) {
    FeedbackDetails d = base;
    edit(d);
    return d;
  };
  // Only one version known still gets its brackets, and a Windows name without a build drops the
  // comma part. Zero days reads "today", and 1 takes the singular for both days and rules. The
  // largest 32-bit count must print as unsigned. The text writes ARM64 where the compact line
  // keeps arm64.
  const std::vector<Case> cases = {
      {with([](auto& d) { d.driver_version = "1.2.9"; }),
       {"Pivane 1.3.0 (driver 1.2.9), x64", "Didn't finish setting up", "No rules made"},
       "app=1.3.0&drv=1.2.9&arch=x64&setup=0&rules=0"},
      {with([](auto& d) { d.service_version = "1.2.9"; }),
       {"Pivane 1.3.0 (service 1.2.9), x64", "Didn't finish setting up", "No rules made"},
       "app=1.3.0&svc=1.2.9&arch=x64&setup=0&rules=0"},
      {with([](auto& d) {
         d.architecture = "arm64";
         d.windows = "10";
         d.days_installed = 0;
         d.rule_count = 1;
       }),
       {"Pivane 1.3.0, ARM64", "Windows 10", "Installed today", "Didn't finish setting up",
        "1 rule made"},
       "app=1.3.0&arch=arm64&win=10&days=0&setup=0&rules=1"},
      {with([](auto& d) {
         d.days_installed = 1;
         d.onboarding_finished = true;
         d.rule_count = 4294967295u;
       }),
       {"Pivane 1.3.0, x64", "Installed 1 day ago", "Finished setting up", "4294967295 rules made"},
       "app=1.3.0&arch=x64&days=1&setup=1&rules=4294967295"},
      // Values go out unescaped.
      {with([](auto& d) { d.app_version = "1.3.0 beta&x=1"; }),
       {"Pivane 1.3.0 beta&x=1, x64", "Didn't finish setting up", "No rules made"},
       "app=1.3.0 beta&x=1&arch=x64&setup=0&rules=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_feedback_details_text(c.details), c.lines);
    EXPECT_EQ(format_feedback_details_compact(c.details), c.compact);
  }
}

TEST_F(Details, TheUninstallFileHoldsExactlyTheCompactLine) {
  install_file("pivane-service.exe", "1.3.0.0");
  rules_of({2});
  installed_for(3 * kDay);
  const std::string path = R"(C:\ProgramData\uninstall-details.txt)";
  // The old content is longer than the new line, so any of it left behind by the write would show
  // in the comparison. The temporary stream closes at the end of this statement, before the write
  // below.
  std::ofstream(sim.c("ProgramData/uninstall-details.txt")) << std::string(500, 'x') << "\n";

  ASSERT_TRUE(write_uninstall_feedback_details(sources(), path));
  // Read in binary so that an added line ending would show up too.
  std::ifstream in(sim.c("ProgramData/uninstall-details.txt"), std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  // No driver was installed and no state saved, hence no drv entry and setup=0.
  EXPECT_EQ(text, fmt::format("app={}&svc=1.3.0&arch=x64&win=11&build=22631&days=3&setup=0&rules=2",
                              kApp));

  // The folder doesn't exist, so the write must fail, and the error has to name the path.
  auto failed = write_uninstall_feedback_details(sources(), R"(C:\No\Such\Folder\details.txt)");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), ::testing::HasSubstr(R"(C:\No\Such\Folder\details.txt)"));
}

}  // namespace
}  // namespace pivane::feedback
