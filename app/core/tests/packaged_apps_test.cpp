/*
 * Checks how PackagedApps turns the packages of a simulated machine into sorted, cached and
 * choosable app entries. A test writes package records and manifests to a temporary machine, calls
 * `apps`, then compares the returned packages, the PackagedAppCache and the captured log lines.
 * The simulated manager, version source and files all read that machine, so an edit between two
 * calls acts as an install, a removal or a failing system call. The path, manifest and choice
 * functions need no machine and run on tables of literals.
 */
#include "app/core/packaged_apps.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_os_version.hpp"
#include "platform/sim/sim_packages.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core {
namespace {

namespace sim = platform::sim;
using json::Json;

// The Name attribute in here is what marks a package as full trust. kPlainManifest is the same
// document without it, and as a missing manifest counts as full trust too, a test needs
// kPlainManifest to get a false.
constexpr const char* kFullTrustManifest =
    "<Package><Capabilities><rescap:Capability Name=\"runFullTrust\" /></Capabilities></Package>";
constexpr const char* kPlainManifest = "<Package><Capabilities></Capabilities></Package>";

// One package of machine.json, in the folder "C:\Apps\<family>".
Json package_record(const std::string& family, const std::string& display_name,
                    Json extra = Json::object()) {
  Json p = {{"family_name", family},
            {"display_name", display_name},
            {"publisher_display_name", "Contoso"},
            {"installed_path", "C:\\Apps\\" + family},
            {"app_list_entries", Json::array({family + "!App"})}};
  // Merged last so that the keys of `extra` win: an empty "app_list_entries" takes the place of
  // the one default entry and makes a package without an app.
  p.update(extra);
  return p;
}

// Keeps the order of the packages, so comparing the result checks the sorting as well as the
// content.
std::vector<std::string> families(const std::vector<PackageInfo>& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) out.push_back(p.family_name);
  return out;
}

class PackagedAppsTest : public ::testing::Test {
 protected:
  // Debug is needed because the line about a skipped package is logged at that level; a higher
  // filter would leave the capture empty.
  void SetUp() override { log::install(capture, log::Filter(log::Level::Debug)); }
  void TearDown() override { log::uninstall(); }

  // Replaces the whole package list instead of adding to it. Calling it again in mid-test
  // therefore removes the packages that aren't named again, and `apps` sees the change at its next
  // listing.
  void install(const Json& apps) {
    sim::testing::edit_machine(sim.root(), [&](Json& m) { m["packaged_apps"] = apps; });
  }
  void write_manifest(const std::string& family, const std::string& text) {
    // An output stream doesn't create folders, so this comes first. The folder is the one
    // package_record names as installed_path; if the two differ, the manifest isn't found and the
    // package turns into full trust.
    std::filesystem::create_directories(sim.c("Apps/" + family));
    std::ofstream(sim.c("Apps/" + family + "/AppxManifest.xml")) << text;
  }
  void set_machine(const char* key, Json value) {
    sim::testing::edit_machine(sim.root(), [&](Json& m) { m[key] = value; });
  }

  // Declared before the members that are built from its root, and `apps` comes last because it
  // takes manager, os and files. Members are constructed in the order of declaration, so moving
  // one up would hand out something not yet built.
  sim::testing::TempRoot sim;
  std::shared_ptr<rules::testing::LogCapture> capture =
      std::make_shared<rules::testing::LogCapture>();
  sim::SimPackageManager manager{sim.root().machine_file()};
  sim::SimOsVersion os{sim.root().machine_file()};
  sim::SimFiles files{sim.root()};
  PackagedApps apps{manager, os, files};
};

TEST_F(PackagedAppsTest, ListingReadsEachPackagesFactsAndLeavesOutWhatIsNoApp) {
  install(Json::array({
      package_record("B.Notes_p1", "Notes", {{"signature_kind", 4}}),
      package_record("A.Frame_p1", "Framework", {{"is_framework", true}}),
      package_record("A.Res_p1", "Resources", {{"is_resource_package", true}}),
      package_record("A.Hidden_p1", "Hidden", {{"app_list_entries", Json::array()}}),
      package_record("A.Broken_p1", "Broken", {{"faults", {{"id", 0x80070005u}}}}),
      package_record(
          "A.NoName_p1", "unreadable",
          {{"faults", {{"publisher_display_name", 0x80004005u}, {"signature_kind", 0x80004005u}}}}),
      package_record("A.Empty_p1", "", {{"faults", {{"installed_path", 0x80004005u}}}}),
      package_record("C.Tool_p1", "Tool"),
  }));
  // B.Notes_p1 is the one listed package whose manifest is read and lacks the capability, hence
  // the single false in the fourth field below. An unreadable install path (A.Empty_p1) and an
  // absent manifest (C.Tool_p1) both give true.
  write_manifest("B.Notes_p1", kPlainManifest);
  write_manifest("A.NoName_p1", kFullTrustManifest);
  // C.Tool_p1 has no manifest at all.

  auto listed = apps.list_installed_packages_logged();
  EXPECT_EQ(listed, (std::vector<PackageInfo>{
                        {"A.Empty_p1", "A.Empty", "Contoso", true, false},
                        {"A.NoName_p1", "A.NoName", "", true, false},
                        {"B.Notes_p1", "Notes", "Contoso", false, true},
                        {"C.Tool_p1", "Tool", "Contoso", true, false},
                    }));
  // Exactly one line: frameworks, resource packages and packages without entries are left out
  // silently, and so are the faults that merely blank a fact.
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{
                "DEBUG pivane::core::packaged_apps::imp: Skipping a package that can't be "
                "read: reading the package's family name failed (HRESULT 0x80070005)"}));
}

// The three spellings of "notes" come in the order Z, Y, V, the reverse of their family names, so
// neither an unstable sort nor a tie broken by family passes. "Äpfel" lands after "notes" because
// letters compare by code, not by alphabet.
TEST_F(PackagedAppsTest, ListingSortsByLowerCaseDisplayNameKeepingTheManagersOrderForEqualNames) {
  install(Json::array({package_record("Z.Second_p", "notes"), package_record("Y.First_p", "Notes"),
                       package_record("X.Apple_p", "Äpfel"), package_record("W.Banana_p", "banana"),
                       package_record("V.Notes_p", "NOTES")}));
  EXPECT_EQ(families(apps.list_installed_packages_logged()),
            (std::vector<std::string>{"W.Banana_p", "Z.Second_p", "Y.First_p", "V.Notes_p",
                                      "X.Apple_p"}));
}

TEST_F(PackagedAppsTest, AFailedListingIsLoggedAndKeepsTheCachesLastGoodListing) {
  install(Json::array({package_record("A.Notes_p", "Notes"), package_record("B.Tool_p", "Tool")}));
  PackagedAppCache cache;
  ASSERT_EQ(families(apps.build_packaged_app_list(cache, std::nullopt)),
            (std::vector<std::string>{"A.Notes_p", "B.Tool_p"}));

  set_machine("package_manager_faults", {{"find_error", 0x80070005u}});
  // The caller gets an empty list for this failure, while the cache still holds the two packages.
  // The return value and the cache part ways only when the listing fails.
  EXPECT_TRUE(apps.build_packaged_app_list(cache, std::nullopt).empty());
  EXPECT_EQ(families(cache.copy()), (std::vector<std::string>{"A.Notes_p", "B.Tool_p"}));
  // Compared before the next failing call, so the one warning belongs to build_packaged_app_list
  // alone.
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{
                "WARN pivane::core::packaged_apps: Could not list the installed packaged apps: "
                "finding the current user's packages failed (HRESULT 0x80070005)"}));
  EXPECT_TRUE(apps.list_installed_packages_logged().empty());

  // The next good listing replaces it whole.
  set_machine("package_manager_faults", Json::object());
  install(Json::array({package_record("B.Tool_p", "Tool")}));
  apps.build_packaged_app_list(cache, std::nullopt);
  EXPECT_EQ(families(cache.copy()), (std::vector<std::string>{"B.Tool_p"}));
}

// B.Beta_p has no list entries, so the listing drops it and just the seed can bring it in.
TEST_F(PackagedAppsTest, ASeededFamilyTheListingLacksIsAddedInSortedPosition) {
  install(Json::array({package_record("A.Alpha_p", "Alpha"), package_record("C.Gamma_p", "Gamma"),
                       package_record("B.Beta_p", "beta", {{"app_list_entries", Json::array()}})}));
  struct Case {
    std::optional<std::string_view> seeded;
    std::vector<std::string> expected;
  };
  // The seed matches whatever its case, and the result carries the manager's spelling: "b.beta_P"
  // yields B.Beta_p, placed between Alpha and Gamma by its display name. A seed already listed
  // adds no duplicate, and one that isn't installed is ignored.
  const Case cases[] = {
      {std::nullopt, {"A.Alpha_p", "C.Gamma_p"}},
      {"b.beta_P", {"A.Alpha_p", "B.Beta_p", "C.Gamma_p"}},
      {"A.ALPHA_p", {"A.Alpha_p", "C.Gamma_p"}},
      {"D.Missing_p", {"A.Alpha_p", "C.Gamma_p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seeded.value_or("(none)"));
    // A new cache for each case, so that no earlier seed can show up in a later result.
    PackagedAppCache cache;
    EXPECT_EQ(families(apps.build_packaged_app_list(cache, c.seeded)), c.expected);
    EXPECT_EQ(families(cache.copy()), c.expected);
  }
}

TEST_F(PackagedAppsTest, CachedLookupsStoreFoundPackagesOnly) {
  // A lookup by family also finds a package without list entries, which the listing would leave
  // out.
  install(
      Json::array({package_record("A.Notes_p", "Notes", {{"app_list_entries", Json::array()}})}));
  PackagedAppCache cache;
  EXPECT_EQ(apps.find_packaged_app_cached(cache, ""), std::nullopt);
  EXPECT_EQ(apps.find_packaged_app_cached(cache, "Other_p"), std::nullopt);
  // Misses aren't stored. A remembered miss would hide a package installed afterwards.
  EXPECT_TRUE(cache.copy().empty());
  auto found = apps.find_packaged_app_cached(cache, "a.notes_P");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->display_name, "Notes");
  // Now answered from the cache, even once the package is gone.
  install(Json::array());
  // A third spelling gets the same answer, and the size below stays 1: the spellings share one
  // entry.
  EXPECT_EQ(apps.find_packaged_app_cached(cache, "A.NOTES_p"), found);
  EXPECT_EQ(cache.copy().size(), 1u);
}

TEST_F(PackagedAppsTest, AFailedLookupIsLoggedAndCountsAsNotInstalled) {
  install(Json::array(
      {package_record("A.Notes_p", "Notes", {{"faults", {{"is_framework", 0x8000FFFFu}}}})}));
  EXPECT_EQ(apps.look_up_packaged_app("A.Notes_p"), std::nullopt);
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{
                "WARN pivane::core::packaged_apps: Could not look up the packaged app "
                "A.Notes_p: reading whether the package is a framework failed (HRESULT "
                "0x8000ffff)"}));
}

TEST(PackageFamilyFromPath, TakesNameAndPublisherOfTheFolderAfterWindowsApps) {
  struct Case {
    std::string_view path;
    std::optional<std::string> family;
  };
  const Case cases[] = {
      {R"(C:\Program Files\WindowsApps\Name_1.2.3.0_x64__publisherid\app.exe)", "Name_publisherid"},
      {R"(C:/Program Files/windowsapps/Name_1.2.3.0_x64_res_pub/sub/app.exe)", "Name_pub"},
      {R"(C:\Program Files\WindowsApps\Name_1.2.3.0_x64_publisherid\app.exe)", std::nullopt},
      {R"(C:\Program Files\WindowsApps\Name_1.2.3.0_x64___publisherid\app.exe)", std::nullopt},
      {R"(C:\Program Files\WindowsApps\_1.2.3.0_x64__publisherid\app.exe)", std::nullopt},
      {R"(C:\Program Files\WindowsApps\Name_1.2.3.0_x64__\app.exe)", std::nullopt},
      {R"(C:\Program Files\WindowsApps)", std::nullopt},
      {R"(C:\Program Files\WindowsApps\)", std::nullopt},
      {R"(C:\Program Files\Contoso\app.exe)", std::nullopt},
      {R"(D:\WindowsApps\A_1_x86__p\WindowsApps\B_1_x64__q\x.exe)", "A_p"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_family_from_path(c.path), c.family) << c.path;
}

TEST_F(PackagedAppsTest, NameForAPathIsTheDisplayNameOrTheFoldersNamePartAndIsRemembered) {
  install(Json::array({package_record("A.Notes_p", "Notes")}));
  EXPECT_EQ(
      apps.packaged_app_for_path(R"(C:\Program Files\WindowsApps\A.Notes_1.0_x64__p\notes.exe)"),
      "Notes");
  // B.Tool_p isn't installed here, so the name part of its folder stands in. That fallback is
  // remembered just like a real display name, which is why the later install of "Tool" doesn't
  // show.
  EXPECT_EQ(
      apps.packaged_app_for_path(R"(C:\Program Files\WindowsApps\B.Tool_1.0_x64__p\tool.exe)"),
      "B.Tool");
  EXPECT_EQ(apps.packaged_app_for_path(R"(C:\Program Files\Contoso\app.exe)"), std::nullopt);
  // Remembered per family: a later install or removal changes nothing.
  install(Json::array({package_record("B.Tool_p", "Tool")}));
  EXPECT_EQ(
      apps.packaged_app_for_path(R"(C:\Program Files\WindowsApps\b.tool_2.0_x64__P\tool.exe)"),
      "B.Tool");
  EXPECT_EQ(
      apps.packaged_app_for_path(R"(C:\Program Files\WindowsApps\A.Notes_1.0_x64__p\other.exe)"),
      "Notes");
}

TEST_F(PackagedAppsTest, BuildFlagIsBuild26100OrLaterComputedOnce) {
  struct Case {
    Json version;
    bool expected;
  };
  const Case cases[] = {
      {{{"major", 10}, {"build", 22631}}, false},
      {{{"major", 10}, {"build", 26100}}, true},
      {{{"major", 11}, {"build", 26200}}, true},
      {{{"major", 10}, {"build", 26100}, {"error", 0xC0000001u}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    set_machine("windows_version", c.version);
    // The answer is kept in the object, so each version needs a new one; the fixture's `apps`
    // would repeat its first answer for all cases.
    PackagedApps fresh{manager, os, files};
    EXPECT_EQ(fresh.is_windows_24h2_or_later(), c.expected);
    // Once per process: a later answer of the system is not asked for.
    set_machine("windows_version", {{"build", c.expected ? 19045 : 26100}});
    EXPECT_EQ(fresh.is_windows_24h2_or_later(), c.expected);
  }
}

TEST(PackagedAppChoices, FullTrustAppsBefore24H2AreNotTargetable) {
  const std::vector<PackageInfo> packages = {{"A_p", "A", "Pub", true, false},
                                             {"B_p", "B \"quoted\"", "", false, true}};
  std::string before;
  // Both packages stay in the list, the full trust one just marked as not targetable. The appended
  // objects follow one another without a comma, so separators and brackets are up to the caller.
  for (const auto& c : mark_unchoosable_packaged_apps(packages, false))
    append_packaged_app_choice(before, c);
  EXPECT_EQ(
      before,
      R"({"familyName":"A_p","displayName":"A","publisher":"Pub","targetable":false,"caveat":"Needs Windows 11 24H2 or later"})"
      R"({"familyName":"B_p","displayName":"B \"quoted\"","publisher":"","targetable":true,"caveat":null})");
  for (const auto& c : mark_unchoosable_packaged_apps(packages, true)) {
    EXPECT_TRUE(c.targetable);
    EXPECT_EQ(c.caveat, std::nullopt);
  }
}

TEST(ManifestRunFullTrust, IsTheExactAttributeAnywhere) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // The text is searched, not parsed as XML: the element's prefix doesn't matter, but other letter
  // case, single quotes or spaces around the equals sign make it a different text.
  const Case cases[] = {
      {R"(<rescap:Capability Name="runFullTrust" />)", true},
      {R"(<uap10:Capability Name="runFullTrust"/>)", true},
      {R"(<Capability Name="runfulltrust" />)", false},
      {R"(<Capability Name='runFullTrust' />)", false},
      {R"(<Capability Name = "runFullTrust" />)", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manifest_declares_run_full_trust(c.text), c.expected) << c.text;
}

TEST_F(PackagedAppsTest, ASimCreatedMachinesManifestsDecideFullTrust) {
  sim::testing::TempRoot sample(sim::testing::sample_fixture());
  sim::SimPackageManager sample_manager{sample.root().machine_file()};
  sim::SimFiles sample_files{sample.root()};
  PackagedApps sample_apps{sample_manager, os, sample_files};
  auto listed = sample_apps.list_installed_packages_logged();
  std::map<std::string, bool> full_trust;
  // Keyed by family, so the comparison doesn't depend on the order of the listing. The false for
  // the calculator shows that its manifest was found, since a missing one would give true.
  for (const auto& p : listed) full_trust[p.family_name] = p.run_full_trust;
  EXPECT_EQ(full_trust,
            (std::map<std::string, bool>{{"Microsoft.WindowsCalculator_8wekyb3d8bbwe", false},
                                         {"Microsoft.WindowsTerminal_8wekyb3d8bbwe", true},
                                         {"SpotifyAB.SpotifyMusic_zpdnekdrzrea0", true}}));
}

}  // namespace
}  // namespace pivane::core
