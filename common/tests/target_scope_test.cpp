/*
 * Pins how the target of a rule is reduced to a comparable scope and how two scopes relate. Typed
 * paths are first resolved through the simulated files into a lower-case key with forward slashes,
 * and the scope builders wrap such keys, service names or package names. compare_scopes then
 * judges a pair, and related_pairs has to find the same pairs over a long list. The last test
 * therefore leans on compare_scopes being right, which the Relations test establishes case by
 * case.
 */
#include "common/target_scope.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/sim/sim_files.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::scope {
namespace {

namespace fs = std::filesystem;

// Gives the tests a small simulated C: drive with folders, two program files and a link. Apps and
// Apps2 differ by one trailing character, to catch a folder match that stops in the middle of a
// name.
class Scopes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d :
         {"Program Files/App", "Program Files (x86)", "ProgramData", "Apps", "Apps2", "Tools"})
      fs::create_directories(sim.c(d));
    std::ofstream(sim.c("Program Files/App/App.exe")) << "x";
    std::ofstream(sim.c("Apps/a.exe")) << "x";
    // A second way to the same program: a path through Junction must end as the Program Files
    // path.
    fs::create_directory_symlink(sim.c("Program Files/App"), sim.c("Junction"));
  }
  // Declared before files, which is built from its root; members are initialised in the order of
  // declaration.
  platform::sim::testing::TempRoot sim;
  platform::sim::SimFiles files{sim.root()};
};

TEST_F(Scopes, FinalPathsFollowLinksShortNamesAndCase) {
  // The first four spellings name one file and must give one key. Where the path cannot be
  // resolved, normalise_app_path falls back on the typed text, still trimmed, lower-cased and with
  // its slashes turned, so it yields a key even for a program that is not installed.
  struct Case {
    const char* typed;
    const char* normalised;
  };
  const Case cases[] = {
      {R"(C:\Program Files\App\App.exe)", "c:/program files/app/app.exe"},
      {R"(c:\PROGRAM FILES\app\APP.EXE)", "c:/program files/app/app.exe"},
      {R"(C:\PROGRA~1\App\App.exe)", "c:/program files/app/app.exe"},
      {R"(C:\Junction\App.exe)", "c:/program files/app/app.exe"},
      {R"(C:/Program Files/App/)", "c:/program files/app"},
      {R"(C:\Missing\Thing.exe )", "c:/missing/thing.exe"},  // not there: the typed text, trimmed
      {R"(\\server\share\tool.exe)", "//server/share/tool.exe"},  // never opened
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(normalise_app_path(files, c.typed), c.normalised);
  }
  // final_path_of keeps the case stored on disk, unlike the key above. Its last argument chooses
  // between the drive-letter form and the device form.
  EXPECT_EQ(final_path_of(files, R"(C:\PROGRA~2)", false).value(), R"(C:\Program Files (x86))");
  EXPECT_EQ(final_path_of(files, R"(c:\junction\app.exe)", false).value(),
            R"(C:\Program Files\App\App.exe)");
  EXPECT_EQ(final_path_of(files, R"(C:\Program Files\App\App.exe)", true).value(),
            R"(\Device\HarddiskVolume3\Program Files\App\App.exe)");
  // Here a missing file is an error, where normalise_app_path would fall back on the text.
  EXPECT_EQ(
      final_path_of(files, R"(C:\Missing.exe)", false).error().message(),
      "Can't open 'C:\\Missing.exe': The system cannot find the file specified. (os error 2)");
  // Network, pipe and device paths are turned down by their form. Opening one could reach another
  // machine or something that is not a file.
  for (const char* remote : {R"(\\host\share\x.exe)", R"(\\.\pipe\pivane-service)",
                             R"(\\?\GLOBALROOT\Device\X)", R"(\\?\UNC\host\share\x)"}) {
    SCOPED_TRACE(remote);
    auto r = final_path_of(files, remote, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("only paths on local drives are resolved"),
              std::string::npos);
  }
}

TEST_F(Scopes, Relations) {
  using R = ScopeRelation;
  const TargetScope app = app_path_scope(files, R"(C:\Apps\a.exe)");
  const TargetScope app_other_case = app_path_scope(files, R"(c:/APPS/A.EXE)");
  // A folder key ends in a slash whether or not one was typed. With it, c:/apps/ is a prefix of
  // c:/apps/a.exe but not of c:/apps2/a.exe; without it both would match.
  const TargetScope apps = folder_scope(files, R"(C:\Apps\)");
  const TargetScope apps2 = folder_scope(files, R"(C:\Apps2)");
  const TargetScope drive = folder_scope(files, R"(C:\)");
  const TargetScope app2 = app_path_scope(files, R"(C:\Apps2\a.exe)");
  const TargetScope dns =
      service_scope(files, "Dnscache",
                    windows_services::ServiceConfig{R"(C:\Windows\system32\svchost.exe)",
                                                    windows_services::OwnSid{}});
  // With no configuration the service has a name but no known program, so it can match by name
  // alone.
  const TargetScope dns_upper = service_scope(files, "DNSCACHE", std::nullopt);
  const TargetScope alone =
      service_scope(files, "ContosoSync",
                    windows_services::ServiceConfig{
                        R"(C:\Apps\a.exe)", windows_services::OwnProcess{R"(C:\Apps\a.exe)"}});
  const TargetScope svchost = app_path_scope(files, R"(C:\Windows\System32\SVCHOST.EXE)");
  const TargetScope pkg = PackagedAppScope{"Microsoft.WindowsCalculator_8wekyb3d8bbwe"};
  const TargetScope pkg_case = PackagedAppScope{"microsoft.windowscalculator_8WEKYB3D8BBWE"};
  const TargetScope all = AllOtherAppsScope{};
  EXPECT_EQ(std::get<FolderPathScope>(drive).path, "c:/");
  EXPECT_EQ(std::get<FolderPathScope>(apps).path, "c:/apps/");
  EXPECT_EQ(alone, app);  // alone in its process, no SID: known by its program file

  struct Case {
    const TargetScope* a;
    const TargetScope* b;
    R relation;
    const char* what;
  };
  // Same is not transitive: dns equals dns_upper by name and svchost by program, yet dns_upper and
  // svchost are unrelated. Code that merges scopes into groups by Same would join targets that
  // have nothing in common. Containment is checked in both directions, since swapping the
  // arguments must turn Contains into ContainedBy.
  const Case cases[] = {
      {&app, &app_other_case, R::Same, "one file, other case and separators"},
      {&apps, &app, R::Contains, "file inside folder"},
      {&app, &apps, R::ContainedBy, "file inside folder, swapped"},
      {&apps, &app2, R::Unrelated, "a folder sharing only a name prefix"},
      {&apps, &apps2, R::Unrelated, "folders sharing only a name prefix"},
      {&drive, &apps, R::Contains, "folder inside folder"},
      {&apps, &drive, R::ContainedBy, "folder inside folder, swapped"},
      {&apps, &apps, R::Same, "one folder"},
      {&dns, &dns_upper, R::Same, "service names ignore case"},
      {&dns, &svchost, R::Same, "a service and its shared host program"},
      {&svchost, &dns, R::Same, "the host program and the service"},
      {&dns_upper, &svchost, R::Unrelated, "a service without a known program"},
      {&alone, &app, R::Same, "a service alone in its process and its program file"},
      {&drive, &dns, R::Contains, "a folder holding a service's program"},
      {&pkg, &pkg_case, R::Same, "family names ignore case"},
      {&pkg, &app, R::Unrelated, "a package and a program"},
      {&all, &all, R::Unrelated, "all other apps against itself"},
      {&all, &app, R::Unrelated, "all other apps against a program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compare_scopes(*c.a, *c.b), c.relation);
  }
}

TEST_F(Scopes, NonAsciiLettersAreNotFolded) {
  // PP and .EXE style ASCII letters fold, but Ä and ä keep their different bytes, so the two keys
  // differ in that one letter.
  auto upper = app_path_scope(files, R"(C:\Tools\ÄPP.exe)");
  auto lower = app_path_scope(files, R"(C:\Tools\äpp.exe)");
  EXPECT_EQ(compare_scopes(upper, lower), ScopeRelation::Unrelated);
}

// The indexed search finds exactly the pairs, and in the order, that comparing every scope
// with every later one does, over a long list mixing every kind of scope and near misses.
TEST(RelatedPairs, AreThosePairwiseComparisonFinds) {
  // An empty optional stands for an entry without a scope. It takes part in no pair but still
  // holds its place, so the indexes in the result are positions in the whole list.
  const std::vector<std::optional<TargetScope>> pool = {
      std::nullopt,
      AllOtherAppsScope{},
      FolderPathScope{"c:/"},
      FolderPathScope{"c:/apps/"},
      FolderPathScope{"c:/apps/tools/"},
      FolderPathScope{"c:/apps2/"},
      FolderPathScope{"d:/apps/"},
      AppPathScope{"c:/apps"},
      AppPathScope{"c:/apps/a.exe"},
      AppPathScope{"c:/apps/tools/t.exe"},
      AppPathScope{"c:/apps2/a.exe"},
      AppPathScope{"c:/appsx.exe"},
      AppPathScope{"d:/apps/a.exe"},
      ServiceScope{"Dnscache", "c:/apps/a.exe"},
      ServiceScope{"DNSCACHE", std::nullopt},
      ServiceScope{"Other", "c:/apps/a.exe"},
      ServiceScope{"Lone", std::nullopt},
      PackagedAppScope{"Contoso.App_8wekyb3d8bbwe"},
      PackagedAppScope{"contoso.app_8WEKYB3D8BBWE"},
      PackagedAppScope{"Contoso.Other_8wekyb3d8bbwe"},
  };
  // Every scope of the pool several times, in an order that mixes them.
  std::vector<std::optional<TargetScope>> scopes;
  // A fixed seed and wrapping 32-bit arithmetic give the same list on each run, so a failure can
  // be repeated. The shift drops the low bits, which repeat with short periods in this kind of
  // generator.
  std::uint32_t x = 12345;
  for (int n = 0; n < 300; ++n) {
    x = x * 1103515245u + 12345u;
    scopes.push_back(pool[(x >> 8) % pool.size()]);
  }
  // The plain double loop compares up to 300 * 299 / 2 = 44,850 pairs. It yields them with the
  // smaller index first and sorted by first then second index, and related_pairs must keep that
  // order too.
  std::vector<std::pair<std::size_t, std::size_t>> expected;
  for (std::size_t i = 0; i < scopes.size(); ++i)
    for (std::size_t j = i + 1; j < scopes.size(); ++j)
      if (scopes[i] && scopes[j] &&
          compare_scopes(*scopes[i], *scopes[j]) != ScopeRelation::Unrelated)
        expected.emplace_back(i, j);
  // Two empty lists would agree without proving anything.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(related_pairs(scopes), expected);
  EXPECT_TRUE(related_pairs({}).empty());
}

}  // namespace
}  // namespace pivane::scope
