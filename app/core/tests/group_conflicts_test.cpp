/*
 * Checks the sentence find_group_conflicts returns when a new target is already covered by an
 * existing group, or none when it is free. Tests build groups with `group` and pass them along
 * with the fixture's files and its `conflicts` cache. The cache size is also checked, to show
 * which targets get an entry. The last test covers the service lookup by name.
 */
#include "app/core/group_conflicts.hpp"

#include <gtest/gtest.h>

#include "app/core/tests/targets_machine.hpp"

namespace pivane::core {
namespace {

rules::RuleGroup group(std::uint32_t id, std::optional<std::string> name,
                       rules::GroupMatchType target) {
  return rules::RuleGroup{id, std::move(name), true, std::move(target), {}};
}

class Conflicts : public testing::TargetsMachine {};

TEST_F(Conflicts, NothingConflictsWithTheCatchAllGroupAlone) {
  // The catch-all group covers the apps no other group names, so it must not block a new group,
  // not even one for all of C:\.
  const std::vector<rules::RuleGroup> groups{group(1, std::nullopt, rules::AllOtherApps{})};
  for (const GroupCandidate& candidate :
       std::vector<GroupCandidate>{AppPathChoice{R"(C:\Tools\app.exe)"}, FolderPathChoice{R"(C:\)"},
                                   PackageInfo{"A_b", "A", "", false, false}})
    EXPECT_EQ(find_group_conflicts(files, groups, candidate, {}, conflicts), std::nullopt);
}

TEST_F(Conflicts, LabelsOfUnnamedGroups) {
  // The footer belongs to the overlap of a folder and a program inside it. An identical target
  // gets the short sentence without it.
  const std::string footer = " Pivane doesn't rank one rule above another, so it can't have both.";
  struct Case {
    rules::GroupMatchType target;
    GroupCandidate candidate;
    std::string answer;
  };
  // An unnamed group is labelled by its target: a folder's last component, or the full "D:\" for a
  // root, which has none. An app with an empty display name falls back on its family name. Names
  // match ignoring case, but the label keeps the group's spelling.
  const std::vector<Case> cases{
      {rules::FolderPath{R"(D:\)"}, AppPathChoice{R"(D:\x.exe)"},
       R"(This runs from inside the folder "D:\", which already covers it.)" + footer},
      {rules::FolderPath{R"(D:\Games\)"}, AppPathChoice{R"(D:\Games\x.exe)"},
       R"(This runs from inside the folder "Games", which already covers it.)" + footer},
      {rules::PackagedApp{"A_b", ""}, PackageInfo{"a_B", "A", "", false, false},
       R"("A_b" already has a rule group for this app.)"},
      {rules::Service{"Dnscache", "DNS Client"},
       windows_services::ServiceEntry{"DNSCACHE", "DNS Client"},
       R"("Dnscache" already has a rule group for this service.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::vector<rules::RuleGroup> groups{group(2, std::nullopt, c.target)};
    EXPECT_EQ(find_group_conflicts(files, groups, c.candidate, {}, conflicts), c.answer);
  }
}

// A target that has no JSON form is never cached, so two of them cannot share a scope.
TEST_F(Conflicts, TargetsWithoutAJsonFormAreWorkedOutEachTime) {
  // The bytes 0xff and 0xfe are not valid UTF-8, so these paths cannot be written as JSON.
  const std::vector<rules::RuleGroup> groups{group(2, "One", rules::AppPath{"C:\\A\\\xff.exe"}),
                                             group(3, "Two", rules::AppPath{"C:\\B\\\xfe.exe"}),
                                             group(4, "Three", rules::FolderPath{R"(C:\Three)"})};
  EXPECT_EQ(conflict_cache_key(groups[0].group_match_type), std::nullopt);
  EXPECT_EQ(conflict_cache_key(groups[2].group_match_type), R"({"FolderPath":"C:\\Three"})");
  // The second round would show a wrong answer if the first had stored one target's scope for the
  // other.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(find_group_conflicts(files, groups, AppPathChoice{"C:\\B\\\xfe.exe"}, {}, conflicts),
              R"("Two" already has a rule group for this path.)");
    EXPECT_EQ(find_group_conflicts(files, groups, AppPathChoice{"c:\\a\\\xff.EXE"}, {}, conflicts),
              R"("One" already has a rule group for this path.)");
  }
  EXPECT_EQ(conflicts.size(), 0u);
  EXPECT_EQ(find_group_conflicts(files, groups, AppPathChoice{R"(C:\Three\x.exe)"}, {}, conflicts),
            "This runs from inside the folder \"Three\", which already covers it. Pivane doesn't "
            "rank one rule above "
            "another, so it can't have both.");
  // Of the three groups just the folder has a key, so one entry is added.
  EXPECT_EQ(conflicts.size(), 1u);
}

TEST(ServiceIdentities, TheFirstOfThatNameIgnoringCase) {
  using windows_services::OwnProcess;
  const std::vector<windows_services::ServiceEntry> services{
      {"Alpha", "Alpha", {}, R"(C:\a.exe)", OwnProcess{R"(C:\a.exe)"}, true},
      {"ALPHA", "Alpha 2", {}, R"(C:\b.exe)", windows_services::OwnSid{}, true}};
  // Both entries match "alpha", and the expected path shows that the earlier one wins.
  EXPECT_EQ(lookup_service_identity(services, "alpha"),
            (windows_services::ServiceConfig{R"(C:\a.exe)", OwnProcess{R"(C:\a.exe)"}}));
  EXPECT_EQ(lookup_service_identity(services, "beta"), std::nullopt);
}

}  // namespace
}  // namespace pivane::core
