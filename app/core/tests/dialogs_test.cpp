/*
 * Checks how a proposed rule group is judged against the stored groups, and which Windows
 * services, store apps and coverage texts are offered. A choice is resolved to a candidate by its
 * kind, refused or compared with the scope of each stored group, and then either reported by
 * validate_group_choice or turned into a match type by check_new_group. The two share a kept list
 * of services and a cache of group scopes. Enumerating the services replaces the first and empties
 * the second, so the order of calls decides what a test finds in them. Reply texts are compared
 * with golden files, and the last test pins which lock is held while a scope is worked out.
 */
#include "app/core/dialogs.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/core/tests/golden.hpp"
#include "app/core/tests/targets_machine.hpp"
#include "common/json_write.hpp"
#include "platform/sim/testing/pass_through_files.hpp"

namespace pivane::core {
namespace {

using testing::golden;
using windows_services::ServiceEntry;
using K = MatchTypeWire;

// The stored groups every check below runs against: the catch-all group, folders, programs,
// a service and a packaged app.
constexpr std::string_view kRules = R"({
  "version": 4,
  "rule_groups": [
    {"id": 1, "name": null, "is_deletable": false, "group_match_type": "AllOtherApps", "rules": []},
    {"id": 2, "name": "Tools", "is_deletable": true, "group_match_type": {"FolderPath": "C:\\Tools"}, "rules": []},
    {"id": 3, "name": null, "is_deletable": true, "group_match_type": {"AppPath": "C:\\Work\\app.exe"}, "rules": []},
    {"id": 4, "name": null, "is_deletable": true, "group_match_type": {"FolderPath": "D:\\Tools"}, "rules": []},
    {"id": 5, "name": null, "is_deletable": true,
     "group_match_type": {"Service": {"name": "Dnscache", "display_name": "DNS Client"}}, "rules": []},
    {"id": 6, "name": "Sync", "is_deletable": true,
     "group_match_type": {"AppPath": "C:\\Program Files\\Contoso\\Sync\\syncsvc.exe"}, "rules": []},
    {"id": 7, "name": null, "is_deletable": true,
     "group_match_type": {"PackagedApp": {"family_name": "Microsoft.WindowsCalculator_8wekyb3d8bbwe",
                                          "display_name": "Calculator"}}, "rules": []},
    {"id": 8, "name": null, "is_deletable": true, "group_match_type": {"FolderPath": "C:\\Games\\Big"}, "rules": []}
  ]
})";

// The two packages differ in trust: Contoso Notes is the full-trust app, Calculator is not. Both
// can be chosen from 24H2 on, but before it only Calculator resolves, so the pair shows which side
// of the version rule a check is on.
const PackageInfo kCalculatorPackage{"Microsoft.WindowsCalculator_8wekyb3d8bbwe", "Calculator",
                                     "CN=Microsoft Corporation", false, true};
const PackageInfo kNotes{"Contoso.Notes_1a2b3c4d5e6f7", "Contoso Notes", "CN=Contoso", true, false};

class Dialogs : public testing::TargetsMachine {
 protected:
  // The base set-up comes first because the files and links are made on the machine it prepares.
  // Each test therefore starts with the eight groups of kRules loaded and with no service list
  // kept yet.
  void SetUp() override {
    TargetsMachine::SetUp();
    for (const char* f : {"Tools/app.exe", "Work/app.exe", "Games/Big/", "Other/app.exe",
                          "Program Files/WindowsApps/",
                          "Program Files/WindowsApps/Foo_1.0_x64__8wekyb3d8bbwe/foo.exe",
                          "Windows/System32/svchost.exe"})
      make(f);
    // BigLink and Links/app.exe lead to the targets of groups 8 and 3, so a conflict with those
    // groups can be found only by following the link. OtherLink leads to a folder that no group
    // names, Dangling.exe to nothing, and Links/host.exe to svchost under a harmless name.
    link("BigLink", sim.c("Games/Big"));
    link("Links/app.exe", sim.c("Work/app.exe"));
    link("Dangling.exe", sim.c("Nowhere/x.exe"));
    link("OtherLink", sim.c("Other"));
    link("Links/host.exe", sim.c("Windows/System32/svchost.exe"));
    packaged_apps.append(kCalculatorPackage);
    packaged_apps.append(kNotes);
    load_rules(kRules);
  }
  // The context is built anew for each call, so a test can change the fixture, such as
  // store_apps_choosable or the kept services, between two validations.
  GroupChoiceCheck validate(K kind, std::string_view path, std::string_view service = "",
                            std::string_view family = "") {
    return validate_group_choice(context(), kind, path, service, family);
  }
  // Goes through the writer of the reply as well, so the golden files pin the written form of a
  // check and not just its fields.
  std::string reply(K kind, std::string_view path, std::string_view service = "",
                    std::string_view family = "") {
    std::string out;
    append_group_choice_check(out, validate(kind, path, service, family));
    return out;
  }
};

// The defaults let a row give only what its kind is identified by: a path for apps and folders, a
// service name, or a package family. The label becomes the start of the row's line in the golden
// file.
struct ReplyCase {
  const char* label;
  K kind;
  const char* path;
  const char* service = "";
  const char* family = "";
};

// Gives one line per case, the label, a colon and the reply, in table order. Renaming, adding or
// moving a row therefore changes the golden text too.
std::string replies(const std::vector<ReplyCase>& cases,
                    const std::function<std::string(const ReplyCase&)>& one) {
  std::string out;
  for (const auto& c : cases) out += std::string(c.label) + ": " + one(c) + "\n";
  return out;
}

TEST_F(Dialogs, ConflictReplies) {
  const std::vector<ReplyCase> cases{
      {"same path", K::AppPath, "c:/work/APP.EXE"},
      {"same service", K::Service, "", "dnscache"},
      {"same app", K::PackagedApp, "", "", "microsoft.windowscalculator_8wekyb3d8bbwe"},
      {"same folder through a link", K::FolderPath, R"(C:\BigLink)"},
      {"same program through a link", K::AppPath, R"(C:\Links\app.exe)"},
      {"a service on a group's program", K::Service, "", "ContosoSync"},
      {"a folder holding a group's folder", K::FolderPath, R"(D:\)"},
      {"a folder holding a group's program", K::FolderPath, R"(C:\Work)"},
      {"a folder holding a group's service program", K::FolderPath, R"(C:\Program Files\Contoso)"},
      {"a folder inside a group's folder", K::FolderPath, R"(C:\Tools\Sub)"},
      {"a program inside a group's folder", K::AppPath, R"(C:\Tools\app.exe)"},
      {"no conflict", K::AppPath, R"(C:\Other\app.exe)"},
  };
  EXPECT_EQ(replies(cases,
                    [&](const ReplyCase& c) { return reply(c.kind, c.path, c.service, c.family); }),
            golden("validate-group-conflicts.txt"));
}

// Refused choices stand beside near misses and accepted ones, so that a rule which refuses too
// much shows up as well. Spooler and the full-trust Notes app, for example, are valid choices
// here, and check_new_group below accepts both.
TEST_F(Dialogs, RefusalAndPathReplies) {
  const std::vector<ReplyCase> cases{
      {"the word System", K::AppPath, "  System  "},
      {"a longer word", K::AppPath, "Systems"},
      {"svchost in SysWOW64", K::AppPath, R"(C:\Windows\SysWOW64\svchost.exe)"},
      {"a bare svchost", K::AppPath, "svchost.exe"},
      {"a link to svchost", K::AppPath, R"(C:\Links\host.exe)"},
      {"the Windows folder", K::FolderPath, R"(C:\Windows)"},
      {"the Windows drive", K::FolderPath, R"(C:\)"},
      {"an app in WindowsApps", K::AppPath,
       R"(C:\Program Files\WindowsApps\Foo_1.0_x64__8wekyb3d8bbwe\foo.exe)"},
      {"a folder in WindowsApps", K::FolderPath,
       R"(C:\Program Files\WindowsApps\Foo_1.0_x64__8wekyb3d8bbwe)"},
      {"Program Files", K::FolderPath, R"(C:\Program Files)"},
      {"an empty app path", K::AppPath, ""},
      {"a blank folder path", K::FolderPath, " \t "},
      {"no drive", K::AppPath, R"(Program Files\foo.exe)"},
      {"drive-relative", K::AppPath, "C:foo.exe"},
      {"a folder as an app", K::AppPath, R"(C:\Other)"},
      {"a file as a folder", K::FolderPath, R"(C:\Other\app.exe)"},
      {"a missing app", K::AppPath, R"(C:\Missing\x.exe)"},
      {"a link to nothing", K::AppPath, R"(C:\Dangling.exe)"},
      {"a folder through a link", K::FolderPath, R"(C:\OtherLink)"},
      {"an indistinguishable service", K::Service, "", "wuauserv"},
      {"an unknown service", K::Service, "", "NoSuchService"},
      {"a service of its own", K::Service, "", "spooler"},
      {"a full-trust app from 24H2 on", K::PackagedApp, "", "", "contoso.notes_1a2b3c4d5e6f7"},
      {"an app the cache does not hold", K::PackagedApp, "", "", "Nobody.Nothing_0"},
  };
  EXPECT_EQ(replies(cases,
                    [&](const ReplyCase& c) { return reply(c.kind, c.path, c.service, c.family); }),
            golden("validate-group-refusals.txt"));
}

TEST_F(Dialogs, RepliesBefore24H2) {
  // Must be set before the first reply, since each validation takes the value from the context
  // built for it.
  store_apps_choosable = false;
  const std::vector<ReplyCase> cases{
      {"an app in WindowsApps", K::AppPath,
       R"(C:\Program Files\WindowsApps\Foo_1.0_x64__8wekyb3d8bbwe\foo.exe)"},
      {"a folder in WindowsApps", K::FolderPath,
       R"(C:\Program Files\WindowsApps\Foo_1.0_x64__8wekyb3d8bbwe)"},
      // Not refused: the search goes on to the group of a program inside it.
      {"Program Files, not refused", K::FolderPath, R"(C:\Program Files)"},
      {"a full-trust app", K::PackagedApp, "", "", "Contoso.Notes_1a2b3c4d5e6f7"},
      {"an app without full trust", K::PackagedApp, "", "",
       "Microsoft.WindowsCalculator_8wekyb3d8bbwe"},
  };
  EXPECT_EQ(replies(cases,
                    [&](const ReplyCase& c) { return reply(c.kind, c.path, c.service, c.family); }),
            golden("validate-group-before-24h2.txt"));
}

TEST_F(Dialogs, ServiceChoices) {
  std::string out;
  // Enumerates the simulated machine's services and writes each as the dialog's choice, so this
  // golden file covers the enumeration, the choice made from each entry and the JSON together.
  json::write::list(out, list_windows_services(context()),
                    [](std::string& o, const ServiceEntry& s) {
                      append_service_choice(o, service_choice_of(s));
                    });
  EXPECT_EQ(out + "\n", golden("service-choices.json"));
}

// The identity is looked at before the sharing. A service with its own SID gets no caveat although
// it shares with B, and an indistinguishable one is told it can't be chosen although its list of
// sharers is empty. For the rest the number of sharers decides: two are both named, while four
// give the first name and 4 - 1 = 3 more.
TEST(ServiceCaveats, ByIdentityAndSharing) {
  using windows_services::Indistinguishable;
  using windows_services::OwnProcess;
  using windows_services::OwnSid;
  // Varies just the two inputs the caveat depends on in these cases and keeps the names, program
  // and last flag fixed.
  auto entry = [](windows_services::ServiceIdentity identity, std::vector<std::string> shares) {
    return ServiceEntry{"A", "A", std::move(shares), R"(C:\a.exe)", std::move(identity), true};
  };
  struct Case {
    ServiceEntry service;
    std::optional<std::string> caveat;
  };
  const Case cases[] = {
      {entry(OwnSid{}, {"B"}), std::nullopt},
      {entry(Indistinguishable{}, {}), "Shares its app with other services, so it can't be chosen"},
      {entry(OwnProcess{R"(C:\a.exe)"}, {}), std::nullopt},
      {entry(OwnProcess{R"(C:\a.exe)"}, {"B", "C"}), "also covers B and C"},
      {entry(OwnProcess{R"(C:\a.exe)"}, {"B", "C", "D", "E"}), "also covers B and 3 more"},
  };
  for (const auto& c : cases) EXPECT_EQ(shared_service_caveat(c.service), c.caveat);
}

// The note begins with a space because it is appended to the ordinary detail text.
TEST(CoverageLines, TheStoreNoteOnlyBefore24H2) {
  const std::string note =
      " On this version of Windows, some Microsoft Store apps can't be chosen. You can choose any "
      "of them on Windows "
      "11 version 24H2 or later.";
  const CoverageLine cards = coverage_line_for_kind(K::PackagedApp, true);
  const CoverageLine older = coverage_line_for_kind(K::PackagedApp, false);
  // Equality alone would also hold if the ordinary text already ended with the note and the older
  // one repeated it, so the next check rules that out.
  EXPECT_EQ(older.detail, cards.detail + note);
  EXPECT_FALSE(cards.detail.ends_with(note));
  for (K kind : {K::AppPath, K::FolderPath, K::Service})
    EXPECT_EQ(coverage_line_for_kind(kind, false), coverage_line_for_kind(kind, true));
}

// The kind alone selects which argument counts; the others may be filled in from an earlier choice
// and must not leak into the result.
TEST(GroupChoices, ResolveAndIntoMatchTypes) {
  const ServiceEntry sync{
      "ContosoSync", "Contoso Sync", {}, R"(C:\s.exe)", windows_services::OwnProcess{R"(C:\s.exe)"},
      true};
  // A service and a package are passed too, yet the app path wins, trimmed of its spaces and
  // newline.
  EXPECT_EQ(resolve_group_choice(K::AppPath, "  C:\\a.exe\n", sync, kNotes, true),
            GroupCandidate{AppPathChoice{R"(C:\a.exe)"}});
  // A no-break space counts as white space, so nothing is left of this path and no candidate
  // results.
  EXPECT_EQ(resolve_group_choice(K::FolderPath, "\u00a0", std::nullopt, std::nullopt, true),
            std::nullopt);
  EXPECT_EQ(resolve_group_choice(K::Service, R"(C:\a.exe)", sync, std::nullopt, true),
            GroupCandidate{sync});
  EXPECT_EQ(resolve_group_choice(K::Service, "", std::nullopt, std::nullopt, true), std::nullopt);
  EXPECT_EQ(resolve_group_choice(K::PackagedApp, "", std::nullopt, kNotes, true),
            GroupCandidate{kNotes});
  // With the flag off, the full-trust package resolves to nothing while the other package still
  // does.
  EXPECT_EQ(resolve_group_choice(K::PackagedApp, "", std::nullopt, kNotes, false), std::nullopt);
  EXPECT_EQ(resolve_group_choice(K::PackagedApp, "", std::nullopt, kCalculatorPackage, false),
            GroupCandidate{kCalculatorPackage});

  // The conversion keeps what a rule group stores: the path, a service's name and display name, or
  // a package's family and display name. Details used just for choosing, such as the sharers or
  // the publisher, are dropped.
  EXPECT_EQ(group_choice_into_match_type(AppPathChoice{R"(C:\a.exe)"}),
            rules::GroupMatchType{rules::AppPath{R"(C:\a.exe)"}});
  EXPECT_EQ(group_choice_into_match_type(FolderPathChoice{R"(C:\A)"}),
            rules::GroupMatchType{rules::FolderPath{R"(C:\A)"}});
  EXPECT_EQ(group_choice_into_match_type(sync),
            (rules::GroupMatchType{rules::Service{"ContosoSync", "Contoso Sync"}}));
  EXPECT_EQ(
      group_choice_into_match_type(kNotes),
      (rules::GroupMatchType{rules::PackagedApp{"Contoso.Notes_1a2b3c4d5e6f7", "Contoso Notes"}}));
}

// The sizes of the two caches show when work was done: the service list is filled by the first
// validation that finds it empty, and the conflict cache gets one entry per stored group.
TEST_F(Dialogs, AServiceListIsEnumeratedOnceAndEveryEnumerationEmptiesTheConflictCache) {
  EXPECT_TRUE(services_cache.copy().empty());
  // A path that conflicts with no group makes the search go through them all, which is why the
  // cache holds eight scopes afterwards, the catch-all group's included.
  EXPECT_EQ(validate(K::AppPath, R"(C:\Other\app.exe)").ok, true);
  const auto listed = services_cache.copy();
  EXPECT_EQ(listed.size(), 10u);
  EXPECT_EQ(conflicts.size(), 8u);

  // A validation reads the kept list; it does not enumerate again.
  services_cache.replace(
      {ServiceEntry{"OnlyKept", "Only kept", {}, std::nullopt, windows_services::OwnSid{}, false}});
  // The machine has no such service, so this succeeds only if the kept list was read. The
  // differing letter case shows that names are matched without regard to it.
  EXPECT_TRUE(validate(K::Service, "", "onlykept").ok);
  EXPECT_EQ(conflicts.size(), 8u);

  // Listing always asks the machine: the planted entry is gone, the ten services are back, and the
  // scopes worked out under the old list are dropped with it.
  EXPECT_EQ(list_windows_services(context()), listed);
  EXPECT_EQ(services_cache.copy(), listed);
  EXPECT_EQ(conflicts.size(), 0u);
  // The next validation works every stored group's scope out again.
  EXPECT_EQ(validate(K::AppPath, R"(C:\Other\app.exe)").ok, true);
  EXPECT_EQ(conflicts.size(), 8u);
  // Adding a group enumerates again, so stale entries go as well.
  conflicts.store("stale", scope::AllOtherAppsScope{});
  // The planted entry makes the cache nine strong. A size of eight afterwards means it was emptied
  // and then filled again by the conflict search.
  EXPECT_TRUE(check_new_group(context(), K::AppPath, R"(C:\Other\app.exe)", "", ""));
  EXPECT_EQ(conflicts.find("stale"), std::nullopt);
  EXPECT_EQ(conflicts.size(), 8u);
  EXPECT_TRUE(logs_of("pivane::core::dialogs").empty());
}

TEST_F(Dialogs, AFailedEnumerationIsAWarningAndNoServices) {
  // The temporary stream is closed at the end of this statement, so the broken text is on disk
  // before the validation reads it. No list is kept yet, so that validation has to enumerate.
  std::ofstream(sim.root().path() / "scm.json") << "{ broken";
  conflicts.store("stale", scope::AllOtherAppsScope{});
  const GroupChoiceCheck check = validate(K::Service, "", "Spooler");
  // A failure reads as a machine without services: Spooler is not found, and the reply is the
  // ordinary hint to choose one instead of an error.
  EXPECT_FALSE(check.chosen);
  EXPECT_EQ(check.hint, "Select a Windows service to continue.");
  // The cache is emptied even though the enumeration failed, and it stays empty because without a
  // candidate no stored group is compared.
  EXPECT_EQ(conflicts.size(), 0u);
  const auto logs = logs_of("pivane::core::dialogs");
  ASSERT_EQ(logs.size(), 1u);
  // Only the start is compared, as the detail of the failure follows it.
  EXPECT_TRUE(
      logs[0].starts_with("WARN pivane::core::dialogs: Could not enumerate Windows services: "
                          "Could not open the service control manager: "))
      << logs[0];
}

// C:\Tools\missing.exe has two faults: it does not exist, and it lies inside group 2's folder.
// Adding reports the missing file, while validation of the same path reports the conflict.
TEST_F(Dialogs, AddingAGroupChecksThePathBeforeTheConflicts) {
  services_cache.replace(
      {ServiceEntry{"OnlyKept", "Only kept", {}, std::nullopt, windows_services::OwnSid{}, false}});
  struct Case {
    K kind;
    const char* path;
    const char* service;
    const char* family;
    // Holds the match type to be stored on success, or else the text shown to the user.
    std::expected<rules::GroupMatchType, std::string> expected;
  };
  const Case cases[] = {
      {K::AppPath, R"(C:\Tools\missing.exe)", "", "",
       std::unexpected("No app found at this path.")},
      {K::AppPath, R"(C:\Tools\app.exe)", "", "",
       std::unexpected("This runs from inside the folder \"Tools\", which already covers it. "
                       "Pivane doesn't rank one "
                       "rule above another, so it can't have both.")},
      {K::AppPath, "  svchost.exe", "", "",
       std::unexpected("Windows services run inside svchost.exe, so a rule here would cover all of "
                       "them. Choose "
                       "Windows service instead to pick just one.")},
      {K::FolderPath, " ", "", "", std::unexpected("Select a folder to continue.")},
      // Services are enumerated afresh: the kept list is not used.
      {K::Service, "", "OnlyKept", "", std::unexpected("Select a Windows service to continue.")},
      {K::Service, "", "spooler", "", rules::Service{"Spooler", "Print Spooler"}},
      {K::PackagedApp, "", "", "CONTOSO.NOTES_1a2b3c4d5e6f7",
       rules::PackagedApp{"Contoso.Notes_1a2b3c4d5e6f7", "Contoso Notes"}},
      {K::AppPath, "  C:\\Other\\app.exe ", "", "", rules::AppPath{R"(C:\Other\app.exe)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_new_group(context(), c.kind, c.path, c.service, c.family), c.expected);
  }
  // Only the validation looks for conflicts first.
  EXPECT_EQ(validate(K::AppPath, R"(C:\Tools\missing.exe)").error, cases[1].expected.error());
}

// While a stored group's scope is worked out, the rules lock is held and the conflict
// cache's lock is free: another thread can use the cache meanwhile.
class WatchingFiles final : public platform::sim::testing::PassThroughFiles {
 public:
  // Keeps references, so the files, rules and cache must outlive this object.
  WatchingFiles(platform::Files& real, SharedRules& rules, ConflictCache& cache)
      : PassThroughFiles(real), rules_(rules), cache_(cache) {}
  // Probes the locks when the program of stored group 3 is resolved, which happens while its scope
  // is worked out and not for the candidate path. Each probe runs on another thread, because the
  // calling thread may hold the lock itself, and trying a plain mutex twice on one thread is
  // undefined.
  Result<std::string> final_path(std::string_view p, bool nt) override {
    if (p == R"(C:\Work\app.exe)") {
      auto rules_free = std::async(std::launch::async, [this] {
        const bool free = rules_.mutex.try_lock();
        // The thread that took the mutex has to release it, so the unlock belongs inside the task.
        if (free) rules_.mutex.unlock();
        return free;
      });
      rules_free_while_resolving = rules_free.get();
      // Kept until the end, so a cache lock held here by mistake fails the check instead of
      // hanging in the future's destructor.
      cache_used_.push_back(
          std::async(std::launch::async, [this] { return cache_.find("probe").has_value(); }));
      // A free cache answers at once. If its lock were held, the lookup would block until this
      // call had returned, so the wait is bounded and a timeout is recorded as not free.
      cache_free_while_resolving =
          cache_used_.back().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      ++resolved;
    }
    return real_.final_path(p, nt);
  }
  // Empty until the probe has run, so a test can tell a lock that was held from a path that was
  // never resolved.
  std::optional<bool> rules_free_while_resolving;
  bool cache_free_while_resolving = false;
  int resolved = 0;

 private:
  SharedRules& rules_;
  ConflictCache& cache_;
  // These futures come from std::async, so destroying one waits for its task. As a member, the
  // vector is destroyed after the validation has given up its locks.
  std::vector<std::future<bool>> cache_used_;
};

TEST_F(Dialogs, TheRulesLockIsTakenBeforeTheCacheLock) {
  WatchingFiles watching(files, rules, conflicts);
  TargetContext with_watch = context();
  // The same context with its third member, the files, replaced by the watching ones. The values
  // are positional and must follow the order in which TargetContext declares its members.
  TargetContext ctx{
      with_watch.services,       with_watch.environment, watching,
      with_watch.services_cache, with_watch.conflicts,   with_watch.rules,
      with_watch.packaged_apps,  with_watch.folders,     with_watch.every_store_app_choosable};
  EXPECT_TRUE(validate_group_choice(ctx, K::AppPath, R"(C:\Other\app.exe)", "", "").ok);
  EXPECT_EQ(watching.resolved, 1);
  // An empty optional is not equal to false, so this also fails if the probe never ran.
  EXPECT_EQ(watching.rules_free_while_resolving, false);
  EXPECT_TRUE(watching.cache_free_while_resolving);
  // A second validation takes the group's scope from the cache.
  EXPECT_TRUE(validate_group_choice(ctx, K::AppPath, R"(C:\Other\app.exe)", "", "").ok);
  // The count stays at one because group 3's path was not resolved again.
  EXPECT_EQ(watching.resolved, 1);
}

}  // namespace
}  // namespace pivane::core
