/*
 * Checks how the list of running apps is built, from hand-made entries and without looking at real
 * processes. Entries get a normalised key, are ordered, are merged into a remembered list that
 * marks missing apps as gone, and are then turned into rows and written as JSON. Further tests
 * cover which apps a rule's target matches and whether merges from several threads lose anything.
 * The key ties the steps together, since a fresh entry replaces the remembered one with the same
 * key.
 */
#include "app/core/running_apps/listing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace pivane::core {
namespace {

RunningAppEntry program(std::string path, std::string name, AppSection section = AppSection::Open) {
  return {.key = "program:" + normalize_app_key(path),
          .name = std::move(name),
          .detail = path.substr(path.find_last_of("\\/") + 1),
          .value = path,
          .icon_key = "program:" + path,
          .kind = TargetKind::AppPath,
          .section = section};
}
// The name goes into the key as given, so tests that expect a lower-case key have to pass a
// lower-case name. No icon key is set.
RunningAppEntry service(std::string name, std::string display,
                        AppSection section = AppSection::Services) {
  return {.key = "service:" + name,
          .name = std::move(display),
          .detail = name,
          .value = name,
          .kind = TargetKind::Service,
          .section = section};
}
RunningAppEntry package(std::string family, std::string name,
                        AppSection section = AppSection::Open) {
  return {.key = "package:" + family,
          .name = std::move(name),
          .detail = "Microsoft Store app",
          .value = family,
          .icon_key = "package:" + family,
          .kind = TargetKind::PackagedApp,
          .section = section};
}

// Flattens a list to its keys, with " gone" added where the flag is set, so one comparison checks
// order, membership and the flag together.
std::vector<std::string> keys(const std::vector<RememberedApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.entry.key + (a.gone ? " gone" : ""));
  return out;
}

TEST(RunningAppKey, IsTrimmedWithBackslashesInUnicodeLowerCase) {
  // The rows go beyond ASCII on purpose: Ä must become ä, the ideographic space U+3000 must be
  // trimmed like a blank, and İ grows into two code points, i and the combining dot U+0307.
  // Lower-casing byte by byte would fail these. An empty path stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Program Files\App\App.exe)", R"(c:\program files\app\app.exe)"},
      {"  C:/Tools/ÄRGER.exe\u3000", R"(c:\tools\ärger.exe)"},
      {"\tC:\\İ\\Σ.EXE ", "c:\\i\u0307\\σ.exe"},
      {"", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(normalize_app_key(path), key) << path;
}

// The three entries named beta show the last tie-break: their lower-case names are equal, so
// package:B.App_1 comes before program:c:\b\beta.exe, and that before program:c:\c\beta2.exe. In
// the closing check "App" wins although its path sorts later, because the name decides before the
// key.
TEST(RunningAppOrder, IsSectionThenServicesLastThenLowerCaseNameThenKey) {
  // In the expected order.
  const std::vector<RunningAppEntry> sorted{
      program(R"(C:\a\alpha.exe)", "alpha"),
      package("B.App_1", "Beta"),
      program(R"(C:\b\beta.exe)", "beta"),  // equal lower-case names fall back to the key
      program(R"(C:\c\beta2.exe)", "Beta"),
      program(R"(C:\z\zed.exe)", "Zed"),
      program(R"(C:\ae\ae.exe)", "Ärger"),               // bytes of "ä" come after ASCII
      service("AService", "Another", AppSection::Open),  // services last within a section
      program(R"(C:\a\b.exe)", "B", AppSection::Background),
      service("Svc", "A service"),
      service("Svc2", "A service"),
      program(R"(C:\w\sys.exe)", "System", AppSection::PartOfWindows),
      service("Dnscache", "DNS Client", AppSection::PartOfWindows),
  };
  // Compares every pair in both directions and each entry with itself, so the 12 entries give 144
  // checks. This also catches an order that is not symmetric or not transitive, which sorting the
  // list once could miss.
  for (std::size_t i = 0; i < sorted.size(); ++i)
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].key + " vs " + sorted[j].key);
      // The positions give the expected result: entry 0 against entry 1 must be less, 1 against 0
      // greater, and 1 against 1 equal.
      EXPECT_EQ(compare_running_apps(sorted[i], sorted[j]), i <=> j);
    }
  // A shorter name on a common prefix first.
  EXPECT_TRUE(
      compare_running_apps(program("C:\\z.exe", "App"), program("C:\\a.exe", "App Helper")) < 0);
}

TEST(RememberedApps, MergeKeepsSectionsAndGoneAppsUntilAStartOver) {
  struct Step {
    const char* name;
    std::vector<RunningAppEntry> fresh;
    bool start_over;
    std::vector<std::string> keys;
  };
  auto steam = program(R"(C:\Steam\steam.exe)", "Steam", AppSection::Background);
  // Same key as steam but another section and name, so a merge sees the same app with changed
  // data.
  auto steam_open = steam;
  steam_open.section = AppSection::Open;
  steam_open.name = "Steam client";
  auto git = program(R"(C:\Git\git.exe)", "git", AppSection::Background);
  auto code = program(R"(C:\Code\Code.exe)", "Code");
  auto dns = service("dnscache", "DNS Client", AppSection::PartOfWindows);
  std::vector<RememberedApp> remembered;
  // The steps build on one another through the shared remembered list, so their order matters.
  // Code, for example, is listed in step 1, gone in steps 2 and 3, back without the mark in step
  // 4, and dropped in step 5, where starting over removes what is not in the fresh listing instead
  // of marking it gone.
  const Step steps[] = {
      {"first listing",
       {steam, code, dns},
       true,
       {"program:c:\\code\\code.exe", "program:c:\\steam\\steam.exe", "service:dnscache"}},
      {"steam opens a window, code closes, git starts",
       {steam_open, git, dns},
       false,
       {"program:c:\\code\\code.exe gone", "program:c:\\git\\git.exe",
        "program:c:\\steam\\steam.exe", "service:dnscache"}},
      {"a later duplicate key replaces an earlier one",
       {git, dns, dns},
       false,
       {"program:c:\\code\\code.exe gone", "program:c:\\git\\git.exe",
        "program:c:\\steam\\steam.exe gone", "service:dnscache"}},
      {"code comes back",
       {code, git, dns},
       false,
       {"program:c:\\code\\code.exe", "program:c:\\git\\git.exe",
        "program:c:\\steam\\steam.exe gone", "service:dnscache"}},
      {"a start over forgets", {steam_open}, true, {"program:c:\\steam\\steam.exe"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto copy = merge_remembered_apps(remembered, s.fresh, s.start_over);
    // The merge changes the list passed in and also returns its new content; both must agree.
    EXPECT_EQ(copy, remembered);
    EXPECT_EQ(keys(remembered), s.keys);
  }
  // After the start over steam is open; before it, it stayed in the background with its
  // fresh name.
  EXPECT_EQ(remembered[0].entry, steam_open);
  // Replays the first two sightings of steam on a list of its own, because the steps above compare
  // keys and would not show the name or section.
  std::vector<RememberedApp> before;
  (void)merge_remembered_apps(before, {steam}, true);
  (void)merge_remembered_apps(before, {steam_open}, false);
  // The expected mix is the name from the newer listing with the section from the first one, so an
  // app does not jump between sections while the list is kept.
  auto kept = steam_open;
  kept.section = AppSection::Background;
  EXPECT_EQ(before, (std::vector<RememberedApp>{{kept, false}}));
}

TEST(RunningAppRows, TellCaveatThenGoneThenDetail) {
  auto app = program(R"(C:\Steam\steam.exe)", "Steam");
  auto added = app;
  // A caveat takes the detail text and makes the row unavailable. It does not hide that the app
  // ended: the last case shows "Already added" and is still closed.
  added.caveat = "Already added";
  added.folder = FolderOffer{.path = R"(C:\Steam)", .name = "Steam"};
  struct Case {
    RememberedApp app;
    std::string detail;
    bool closed, available;
  };
  const Case cases[] = {
      {{app, false}, "steam.exe", false, true},
      {{app, true}, "No longer running", true, true},
      {{added, false}, "Already added", false, false},
      {{added, true}, "Already added", true, false},
  };
  for (const auto& c : cases) {
    const auto row = running_app_row_from_entry(c.app);
    // Fields common to all cases are written out, while folder is taken from the entry, so it is
    // checked both when absent and when set.
    EXPECT_EQ(row, (RunningAppRow{.key = c.app.entry.key,
                                  .section = AppSection::Open,
                                  .name = "Steam",
                                  .detail = c.detail,
                                  .closed = c.closed,
                                  .available = c.available,
                                  .target = TargetKind::AppPath,
                                  .value = R"(C:\Steam\steam.exe)",
                                  .folder = c.app.entry.folder,
                                  .icon_key = R"(program:C:\Steam\steam.exe)"}));
  }
}

TEST(RunningAppRows, AreWrittenWithTheirMembersInOrder) {
  struct Case {
    RunningAppRow row;
    std::string json;
  };
  // The expected strings fix the member order as well as the values. Quotes and backslashes are
  // escaped, the typographic apostrophe U+2019 is written as itself, and an unset folder or icon
  // key becomes null instead of being left out. The last row leaves closed and target unset, which
  // pins their defaults to false and appPath.
  const Case cases[] = {
      {{.key = "program:c:\\a\\a.exe",
        .section = AppSection::Background,
        .name = "A \"app\"",
        .detail = "a.exe",
        .closed = true,
        .available = true,
        .target = TargetKind::AppPath,
        .value = "C:\\a\\a.exe",
        .folder = FolderOffer{.path = "C:\\a", .name = "a", .preselected = true},
        .icon_key = "program:C:\\a\\a.exe"},
       R"({"key":"program:c:\\a\\a.exe","section":"background","name":"A \"app\"","detail":"a.exe","closed":true,)"
       R"("available":true,"target":"appPath","value":"C:\\a\\a.exe","folder":{"path":"C:\\a","name":"a",)"
       R"("refusal":null,"preselected":true,"whenFolder":null,"whenApp":null},"iconKey":"program:C:\\a\\a.exe"})"},
      {{.key = "service:dnscache",
        .section = AppSection::PartOfWindows,
        .name = "DNS Client",
        .detail = "Shares its app with other services, so it can\u2019t be chosen",
        .available = false,
        .target = TargetKind::Service,
        .value = "Dnscache"},
       "{\"key\":\"service:dnscache\",\"section\":\"partOfWindows\",\"name\":\"DNS "
       "Client\",\"detail\":\"Shares its "
       "app with other services, so it can\u2019t be "
       "chosen\",\"closed\":false,\"available\":false,\"target\":"
       "\"service\",\"value\":\"Dnscache\",\"folder\":null,\"iconKey\":null}"},
      {{.key = "package:b_1",
        .section = AppSection::Services,
        .name = "B",
        .detail = "Microsoft Store app",
        .available = true,
        .target = TargetKind::PackagedApp,
        .value = "B_1",
        .icon_key = "package:B_1"},
       R"({"key":"package:b_1","section":"services","name":"B","detail":"Microsoft Store app","closed":false,)"
       R"("available":true,"target":"packagedApp","value":"B_1","folder":null,"iconKey":"package:B_1"})"},
      {{.key = "program:o",
        .section = AppSection::Open,
        .name = "O",
        .detail = "o",
        .available = true,
        .value = "o"},
       R"({"key":"program:o","section":"open","name":"O","detail":"o","closed":false,"available":true,)"
       R"("target":"appPath","value":"o","folder":null,"iconKey":null})"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Appends to the string it is given, so each case starts with an empty one.
    append_running_app_row(out, c.row);
    EXPECT_EQ(out, c.json);
  }
}

TEST(RuleTargetMatchesApp, ComparesNormalisedPathsFolderBoundariesServicesAndFamilies) {
  using rules::GroupMatchType;
  // The folder holds the package's full name, with version and architecture between name and
  // publisher id, while a rule stores the family name, Microsoft.WindowsCalculator_8wekyb3d8bbwe.
  // Matching has to drop the middle parts.
  const std::string calculator =
      "C:\\Program "
      "Files\\WindowsApps\\Microsoft.WindowsCalculator_11.2405.2.0_x64__"
      "8wekyb3d8bbwe\\CalculatorApp.exe";
  struct Case {
    GroupMatchType target;
    std::string app;
    std::optional<std::string> service;
    bool matches;
  };
  // A service name rules out path and folder targets even where the path fits, and a service
  // target ignores the path altogether. C:\Tools covers itself and what lies below it but not
  // C:\Toolsmith, which merely starts with the same letters. Empty or blank targets match nothing;
  // otherwise a blank folder would be a prefix of every path.
  const std::vector<Case> cases{
      {rules::AllOtherApps{}, "C:\\Tools\\app.exe", std::nullopt, false},
      {rules::AppPath{"C:\\Tools\\app.exe"}, " c:/tools/APP.EXE ", std::nullopt, true},
      {rules::AppPath{"C:\\Tools\\app.exe"}, "C:\\Tools\\app.exe", std::string("svc"), false},
      {rules::AppPath{""}, "", std::nullopt, false},
      {rules::FolderPath{"C:\\Tools\\"}, "c:/tools/sub/app.exe", std::nullopt, true},
      {rules::FolderPath{"C:\\Tools"}, "C:\\Tools", std::nullopt, true},
      {rules::FolderPath{"C:\\Tools"}, "C:\\Toolsmith\\app.exe", std::nullopt, false},
      {rules::FolderPath{"  "}, "C:\\app.exe", std::nullopt, false},
      {rules::FolderPath{"C:\\Tools"}, "C:\\Tools\\app.exe", std::string("svc"), false},
      {rules::Service{"Dnscache", "DNS Client"}, "", std::string("DNSCACHE"), true},
      {rules::Service{"Dnscache", "DNS Client"}, "C:\\Windows\\System32\\svchost.exe", std::nullopt,
       false},
      {rules::PackagedApp{"microsoft.windowscalculator_8wekyb3d8bbwe", "Calculator"}, calculator,
       std::nullopt, true},
      {rules::PackagedApp{"Microsoft.WindowsCalculator_8wekyb3d8bbwe", "Calculator"},
       "C:\\Tools\\app.exe", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const rules::RuleGroup group{.id = 1, .group_match_type = c.target};
    // The group has no rules, so the answer rests on its target alone.
    EXPECT_EQ(rule_target_matches_app(group, c.app, c.service), c.matches);
  }
}

TEST(RememberedRunningApps, OverlappingListingsMergeOneAfterTheOther) {
  RememberedRunningApps shared;
  (void)shared.merge_into_rows({}, true);
  std::vector<std::thread> workers;
  // Four threads make 50 merges each, with a different path every time, so 200 distinct keys are
  // due. The thread number is captured by value because the loop variable changes while the
  // workers run.
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        (void)shared.merge_into_rows({program(fmt::format("C:\\t{}\\p{}.exe", t, i), "p")}, false);
    });
  // The workers use the shared object by reference, so they must end before the totals are read.
  for (auto& w : workers) w.join();
  // Every app any listing saw is remembered once, all but the latest gone.
  const auto apps = shared.copy();
  // If two merges overlapped and one overwrote the other's result, fewer than 200 would remain.
  EXPECT_EQ(apps.size(), 200u);
  // Each listing names a single app and marks the others gone, so whichever merge came last leaves
  // exactly one running. Which one it is depends on scheduling and is not checked.
  EXPECT_EQ(std::count_if(apps.begin(), apps.end(), [](const auto& a) { return !a.gone; }), 1);
  auto rows = shared.merge_into_rows({program("C:\\x.exe", "x")}, true);
  // Stops the test here on a wrong count, since rows[0] below must exist.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "program:c:\\x.exe");
}

}  // namespace
}  // namespace pivane::core
