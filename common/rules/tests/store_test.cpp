/*
 * Runs the rules store against a temporary disk and compares files byte for byte and log lines
 * word for word. The loading tests plant a rules.json, call load_or_bootstrap_rules and look at
 * three things together: the configuration returned, what is now on disk, and what was logged.
 * Loading gives a usable configuration in each of these cases, so the log and the kept copy are
 * how a problem shows. Later tests cover saving and its size limit, the handing out of rule and
 * group ids, and the paths of the data folder.
 */
#include "common/rules/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "common/data_paths.hpp"
#include "common/rules/tests/golden.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/testing/pass_through_files.hpp"

namespace pivane::rules {
namespace {

namespace fs = std::filesystem;
using testing::golden;
using testing::RulesStoreTest;

constexpr const char* kPath = R"(C:\ProgramData\Pivane\rules.json)";
// The stamp is the time of FixedClock, 2026-12-15 19:36:45, so the name of the kept copy is known
// in advance.
constexpr const char* kBackup = R"(C:\ProgramData\Pivane\rules.json.bad-20261215-193645)";
// The log target, which is part of every line compared below.
constexpr const char* kModel = "pivane_common::rules::model";

// A first start is normal: it gives one INFO line and no warning, and writes the fresh document at
// once.
TEST_F(RulesStoreTest, MissingFileBootstrapsAndWritesTheFreshDocument) {
  RulesConfig c = load_or_bootstrap_rules(where());
  EXPECT_EQ(c, bootstrap_rules_config());
  EXPECT_EQ(read("rules.json"), golden("fresh.json"));
  // The document is written under this temporary name and then renamed, so a leftover would mean
  // the rename did not happen.
  EXPECT_FALSE(fs::exists(data("rules.json.tmp")));
  EXPECT_EQ(logs(), std::vector<std::string>{fmt::format(
                        "INFO {}: {} not found - bootstrapping fresh config.", kModel, kPath)});
}

// A file that can be read but not used is copied aside with its exact bytes, then replaced by the
// fresh document.
TEST_F(RulesStoreTest, UnusableFilesAreKeptBesideTheFreshOne) {
  struct Case {
    std::string content;
    std::string log;
  };
  // Content that cannot be parsed, here cut-off JSON and a lone \xE9 byte that is not valid UTF-8,
  // is a warning. Another schema version is just information, whether older, newer or absent; a
  // document without a version counts as v0.
  const Case cases[] = {
      {"{", fmt::format("WARN {}: Failed to load {}: EOF while parsing an object at line 1 column "
                        "1. Bootstrapping fresh "
                        "config. The old file is kept as {}.",
                        kModel, kPath, kBackup)},
      {"{\"version\": 4, \"rule_groups\": [{\"id\": 1, \"name\": \"caf\xE9\"}]}",
       fmt::format("WARN {}: Failed to load {}: stream did not contain valid UTF-8. Bootstrapping "
                   "fresh config. The old "
                   "file is kept as {}.",
                   kModel, kPath, kBackup)},
      {R"({"version": 2, "rule_groups": []})",
       fmt::format("INFO {}: rules.json is schema v2 (current is v4) - discarding and "
                   "bootstrapping fresh. The old file "
                   "is kept as {}.",
                   kModel, kBackup)},
      {R"({"rule_groups": []})", fmt::format("INFO {}: rules.json is schema v0 (current is v4) - "
                                             "discarding and bootstrapping fresh. The old file "
                                             "is kept as {}.",
                                             kModel, kBackup)},
      {R"({"version": 5, "rule_groups": [], "from": "a newer build"})",
       fmt::format("INFO {}: rules.json is schema v5 (current is v4) - discarding and "
                   "bootstrapping fresh. The old file "
                   "is kept as {}.",
                   kModel, kBackup)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Removes the copy kept by the previous case too; otherwise the next one would get a name
    // ending in -2.
    fs::remove_all(data(""));
    // A new capture for each case, so that the log holds the lines of this load alone.
    capture = std::make_shared<testing::LogCapture>();
    log::install(capture, log::Filter::parse("info"));
    put("rules.json", c.content);
    EXPECT_EQ(load_or_bootstrap_rules(where()), bootstrap_rules_config());
    EXPECT_EQ(logs(), std::vector<std::string>{c.log});
    EXPECT_EQ(read("rules.json"), golden("fresh.json"));
    EXPECT_EQ(read("rules.json.bad-20261215-193645"), c.content);
  }
}

TEST_F(RulesStoreTest, ALaterFailureDoesNotOverwriteAnEarlierBackup) {
  // The clock stands still, so both failures want the same backup name. The second one has to
  // notice the existing file and add -2.
  put("rules.json", "first {");
  load_or_bootstrap_rules(where());
  put("rules.json", "second {");
  load_or_bootstrap_rules(where());
  EXPECT_EQ(read("rules.json.bad-20261215-193645"), "first {");
  EXPECT_EQ(read("rules.json.bad-20261215-193645-2"), "second {");
}

TEST_F(RulesStoreTest, CurrentFileIsReturnedAsReadAndNotRewritten) {
  // Compact, and with an unknown key: a rewrite would change the bytes.
  const std::string compact =
      R"({"version":4,"extra":1,"rule_groups":[{"id":0,"name":"All Other Apps","is_deletable":false,"group_match_type":"AllOtherApps","rules":[]}]})";
  // The unknown key is ignored when the document is compared as a configuration, which is why the
  // result can equal the bootstrap one.
  put("rules.json", compact);
  // Taken before the load, to show that the file was not even written again with the same content.
  auto before = fs::last_write_time(data("rules.json"));
  EXPECT_EQ(load_or_bootstrap_rules(where()), bootstrap_rules_config());
  EXPECT_EQ(read("rules.json"), compact);
  EXPECT_EQ(fs::last_write_time(data("rules.json")), before);
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(captures, 0);  // no network capture for a current file
}

// Schema 3 is the one older version that is converted instead of discarded. The result is saved as
// v4, and the original is kept under the usual backup name.
TEST_F(RulesStoreTest, SchemaThreeIsCarriedForwardSavedAndKept) {
  put("rules.json", golden("schema3.json"));
  // The key is the LUID of an interface of type 71 with index 2. The fixture's snapshot contains
  // just the Ethernet adapter, so the name Wi-Fi can come from this file but not from the
  // snapshot.
  put("interfaces.json",
      R"({"version": 1, "interfaces": {"19984723380011008": {"observed_name": "Wi-Fi"}}})");
  RulesConfig c = load_or_bootstrap_rules(where());
  EXPECT_EQ(c.version, 4u);
  EXPECT_EQ(read("rules.json"), golden("schema3-carried.json"));
  EXPECT_EQ(read("rules.json.bad-20261215-193645"), golden("schema3.json"));
  EXPECT_EQ(
      logs(),
      std::vector<std::string>{fmt::format(
          "INFO {}: Carried rules.json forward to schema v4. The schema-3 file is kept as {}.",
          kModel, kBackup)});
  // The carried file is now current: the next load leaves it alone.
  capture = std::make_shared<testing::LogCapture>();
  // Starts an empty log, so the check below sees the second load alone.
  log::install(capture, log::Filter::parse("info"));
  EXPECT_EQ(load_or_bootstrap_rules(where()), c);
  EXPECT_TRUE(logs().empty());
}

// Here the content is unknown, so unlike a file that was read and found unusable, nothing is
// copied or replaced. The fresh configuration is used in memory and the disk stays as it is.
TEST_F(RulesStoreTest, AFileThatCannotBeReadIsNeverOverwritten) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string error;
  };
  // Each case plants an object that fails in its own way, and the error text shows that it was
  // refused for that reason and not for another.
  const Case cases[] = {
      {"a folder where the file should be",
       [&] { fs::create_directories(data("rules.json") / "keep"); },
       "Access is denied. (os error 5)"},
      {"a FIFO, which is never waited on",
       [&] { ASSERT_EQ(::mkfifo(data("rules.json").c_str(), 0644), 0); },
       "The file is not a regular file on the disk. (os error 222)"},
      {"a sparse file far beyond any rules file",
       [&] {
         // 64 << 30 bytes is 64 GiB, far over the 64 MiB limit. Growing an empty file leaves a
         // hole, so on a file system with sparse files this takes almost no space.
         put("rules.json", "");
         fs::resize_file(data("rules.json"), std::uint64_t{64} << 30);
       },
       "The file is larger than 64 MiB. (os error 223)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data(""));
    // Recreated empty because mkfifo does not create parent folders.
    fs::create_directories(data(""));
    capture = std::make_shared<testing::LogCapture>();
    log::install(capture, log::Filter::parse("info"));
    c.plant();
    // Only the type is looked up, which does not open the object; opening the FIFO could block. If
    // a fresh file had taken the place of the folder or the FIFO, the type would have changed.
    const auto planted = fs::status(data("rules.json")).type();
    EXPECT_EQ(load_or_bootstrap_rules(where()), bootstrap_rules_config());
    EXPECT_EQ(fs::status(data("rules.json")).type(), planted);
    EXPECT_FALSE(fs::exists(data("rules.json.bad-20261215-193645")));
    EXPECT_EQ(logs(), std::vector<std::string>{
                          fmt::format("WARN {}: Failed to load {}: {}. Bootstrapping fresh "
                                      "config. The file is left unchanged.",
                                      kModel, kPath, c.error)});
  }
}

// Records the calls that change the disk, in order.
class RecordingFiles final : public platform::sim::testing::PassThroughFiles {
 public:
  using PassThroughFiles::PassThroughFiles;
  // Each override notes the call before passing it on, so a call that fails is listed too. The
  // work is really done, so the files can be checked afterwards.
  Result<> write(std::string_view p, std::string_view bytes) override {
    calls.push_back(fmt::format("write {}", p));
    return real_.write(p, bytes);
  }
  Result<> replace(std::string_view from, std::string_view to) override {
    calls.push_back(fmt::format("replace {} {}", from, to));
    return real_.replace(from, to);
  }
  Result<> copy(std::string_view from, std::string_view to) override {
    calls.push_back(fmt::format("copy {} {}", from, to));
    return real_.copy(from, to);
  }
  Result<> flush_folder(std::string_view p) override {
    calls.push_back(fmt::format("flush {}", p));
    return real_.flush_folder(p);
  }
  std::vector<std::string> calls;
};

// A power cut right after a bootstrap must not leave the fresh file with an empty copy: the
// copy (flushed by the port) and its folder entry reach the disk before the rename.
TEST_F(RulesStoreTest, TheKeptCopyAndItsFolderAreFlushedBeforeTheFreshFileReplacesTheOriginal) {
  put("rules.json", "{");
  RecordingFiles recording(files);
  // The snapshot function is left empty, so this bootstrap has to get by without a network
  // capture.
  const RulesFiles at{recording, env, clock, {}};
  EXPECT_EQ(load_or_bootstrap_rules(at), bootstrap_rules_config());
  // The whole list is compared, so an extra call that changes the disk fails the test just as a
  // wrong order does. The rename comes last: until then the original is still in place under its
  // own name.
  EXPECT_EQ(recording.calls,
            (std::vector<std::string>{
                fmt::format("copy {} {}", kPath, kBackup),
                R"(flush C:\ProgramData\Pivane)",
                R"(write C:\ProgramData\Pivane\rules.json.tmp)",
                fmt::format(R"(replace C:\ProgramData\Pivane\rules.json.tmp {})", kPath),
            }));
  EXPECT_EQ(read("rules.json.bad-20261215-193645"), "{");
}

TEST_F(RulesStoreTest, ADataFolderThatCannotBeCreatedIsLoggedAndTheFreshConfigUsed) {
  // Puts a regular file where the ProgramData folder belongs, so the data folder below it cannot
  // be created.
  fs::remove_all(sim.c("ProgramData"));
  std::ofstream(sim.c("ProgramData")) << "a file where the folder should be";
  EXPECT_EQ(load_or_bootstrap_rules(where()), bootstrap_rules_config());
  auto lines = logs();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            fmt::format("INFO {}: {} not found - bootstrapping fresh config.", kModel, kPath));
  // Just the start is compared, since the rest of the line is the text of the underlying error.
  EXPECT_TRUE(lines[1].starts_with(fmt::format("WARN {}: Failed to write rules.json: ", kModel)))
      << lines[1];
  std::ifstream in(sim.c("ProgramData"));
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The obstacle must survive: it is somebody's file, and the store may not remove it to make
  // room.
  EXPECT_EQ(kept, "a file where the folder should be");
}

TEST_F(RulesStoreTest, SaveThenReadRoundTripsAndLeavesNoTemporaryFile) {
  // This document goes through parsing, saving and reading again, and both its bytes and its value
  // must come back the same.
  auto c = parse_rules_document(golden("every-match.json")).value();
  ASSERT_TRUE(save_rules_config(where(), c));
  EXPECT_EQ(read("rules.json"), golden("every-match.json"));
  EXPECT_FALSE(fs::exists(data("rules.json.tmp")));
  EXPECT_EQ(read_rules_config(where()).value(), c);
  // The plain reader never judges the version.
  put("rules.json", R"({"version": 2, "rule_groups": []})");
  // load_or_bootstrap_rules would discard this v2 document; the plain reader returns it with its
  // version, and leaves the decision to the caller.
  EXPECT_EQ(read_rules_config(where()).value().version, 2u);
  EXPECT_FALSE(read_rules_file(where()).value().carried_forward);
  // Its failures carry their own text only.
  fs::remove(data("rules.json"));
  EXPECT_EQ(read_rules_config(where()).error().message(),
            "The system cannot find the file specified. (os error 2)");
}

// The writer never writes what the reader refuses: a document of exactly the reader's bound
// is saved and read back, one byte more is refused and leaves the file as it was.
TEST_F(RulesStoreTest, TheWriterKeepsToTheReadersBound) {
  RulesConfig c = bootstrap_rules_config();
  // An extra group whose name serves as padding. It starts out empty so that base is the size of
  // everything else in the document.
  c.rule_groups.insert(c.rule_groups.begin(), RuleGroup{.id = 1,
                                                        .name = "",
                                                        .is_deletable = true,
                                                        .group_match_type = AllOtherApps{},
                                                        .rules = {}});
  const std::size_t base = rules_document_text(c).size();
  // Puts a small valid file on disk first, so the refused save has something it could damage.
  ASSERT_TRUE(save_rules_config(where(), bootstrap_rules_config()));
  const std::string before = read("rules.json");
  struct Case {
    const char* name;
    std::size_t bytes;
    bool saved;
  };
  // The refused size comes first, while the file on disk is still the small one held in before. In
  // the other order the accepted save would have replaced it.
  const Case cases[] = {
      {"one byte over the bound", kMaxRulesFileBytes + 1, false},
      {"exactly the bound", kMaxRulesFileBytes, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The letter n needs no escaping in JSON, so each one adds exactly one byte. The assertion
    // that follows confirms the total before the save is judged.
    c.rule_groups[0].name = std::string(k.bytes - base, 'n');
    ASSERT_EQ(rules_document_text(c).size(), k.bytes);
    auto saved = save_rules_config(where(), c);
    EXPECT_EQ(saved.has_value(), k.saved);
    if (k.saved) {
      EXPECT_EQ(read_rules_config(where()).value(), c);
    } else {
      // The writer reports the same error code, 223, that the reader gives for a file that is too
      // large.
      EXPECT_EQ(saved.error().os_code(), win32::kFileTooLarge);
      EXPECT_EQ(saved.error().message(),
                "The rules are too many to save: rules.json would be larger than 64 MiB. Remove "
                "some groups or rules first. (os error 223)");
      EXPECT_EQ(read("rules.json"), before);
    }
  }
}

// Builds one group per inner list, with group ids counting from 0. A rule id of 0 stands for one
// that has not been assigned yet.
RulesConfig with_rule_ids(std::vector<std::vector<std::uint32_t>> groups) {
  RulesConfig c;
  std::uint32_t gid = 0;
  for (const auto& ids : groups) {
    RuleGroup g{.id = gid++, .group_match_type = AllOtherApps{}};
    for (auto id : ids) g.rules.push_back(Rule{.id = id, .action_type = DivertAction{}});
    c.rule_groups.push_back(g);
  }
  return c;
}

// Ids from 1000 up belong to automatic rules. A new stored rule gets the highest id below 1000
// plus one; when that would reach 1000, it gets the smallest free id instead.
TEST(RuleIds, NextRuleIdStaysBelowTheAutomaticRange) {
  struct Case {
    std::vector<std::vector<std::uint32_t>> ids;
    std::optional<std::uint32_t> next;
  };
  // 998 ids with a single gap, so the search for a free one has exactly one right answer. Adding
  // 500 afterwards closes the gap.
  std::vector<std::uint32_t> all_but_500;
  for (std::uint32_t i = 1; i < 1000; ++i)
    if (i != 500) all_but_500.push_back(i);
  std::vector<std::uint32_t> all(all_but_500);
  all.push_back(500);
  // In the first case 1003 is ignored and 5 is the highest, which gives 6. In the last one ids
  // above 999 would be free, but the answer is still none.
  const Case cases[] = {
      {{{1, 5}, {1003}}, 6},
      {{}, 1},
      {{{}}, 1},
      {{{0}}, 1},
      {{{1, 2, 999}}, 3},  // 1000 would be an automatic id: the smallest free one instead
      {{all_but_500}, 500},
      {{all, {1042}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto next = next_rule_id(with_rule_ids(c.ids));
    if (c.next) {
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_EQ(*next, *c.next);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().message(),
                "Every rule id below 1000 is in use; delete a rule before adding another.");
    }
  }
}

TEST(RuleIds, AssignMissingIdsAndGroupIds) {
  // The highest id present is 7, so the two zeros become 8 and 9 in order, and the rule that
  // already has an id keeps it.
  auto c = with_rule_ids({{0, 7, 0}});
  ASSERT_TRUE(assign_missing_rule_ids(c));
  EXPECT_EQ(c.rule_groups[0].rules[0].id, 8u);
  EXPECT_EQ(c.rule_groups[0].rules[1].id, 7u);
  EXPECT_EQ(c.rule_groups[0].rules[2].id, 9u);

  // The first zero gets 999. The second cannot get 1000, so it takes the smallest free id, 1. Ids
  // are unique across groups, so the 2 in the other group counts as used.
  auto near_top = with_rule_ids({{998, 0, 0}, {2}});
  ASSERT_TRUE(assign_missing_rule_ids(near_top));
  EXPECT_EQ(near_top.rule_groups[0].rules[1].id, 999u);
  EXPECT_EQ(near_top.rule_groups[0].rules[2].id, 1u);

  RulesConfig groups;
  // An empty configuration starts at 1, not 0; 0 is the id of the bootstrap group.
  EXPECT_EQ(next_group_id(groups).value(), 1u);
  EXPECT_EQ(next_group_id(bootstrap_rules_config()).value(), 1u);
  for (auto id : {0u, 4u, 2u}) groups.rule_groups.push_back({.id = id});
  EXPECT_EQ(next_group_id(groups).value(), 5u);
  groups.rule_groups.push_back({.id = UINT32_MAX});
  groups.rule_groups.push_back({.id = 1});
  // With 0, 1, 2, 4 and the highest 32-bit number in use, there is no room above, so the smallest
  // gap is taken.
  EXPECT_EQ(next_group_id(groups).value(), 3u);  // no wrap to 0 at the top of the range
}

TEST(DataPaths, FollowProgramDataAndTreatUnusableValuesAsUnset) {
  struct Case {
    std::optional<std::string> program_data;
    std::string rules;
  };
  // A trailing backslash is not doubled. An empty value and a relative one such as Data fall back
  // to C:\ProgramData, the same as a variable that is not set.
  const Case cases[] = {
      {std::nullopt, R"(C:\ProgramData\Pivane\rules.json)"},
      {R"(D:\Shared)", R"(D:\Shared\Pivane\rules.json)"},
      {R"(D:\Shared\)", R"(D:\Shared\Pivane\rules.json)"},
      {"", R"(C:\ProgramData\Pivane\rules.json)"},
      {"Data", R"(C:\ProgramData\Pivane\rules.json)"},
  };
  for (const auto& c : cases) {
    testing::MapEnvironment env;
    // The unset case adds no entry at all, which keeps it apart from the case with an empty value.
    if (c.program_data) env.values["ProgramData"] = *c.program_data;
    SCOPED_TRACE(c.program_data.value_or("(unset)"));
    EXPECT_EQ(rules_path(env), c.rules);
  }
  testing::MapEnvironment env;
  env.values["ProgramData"] = R"(D:\Shared)";
  EXPECT_EQ(data_folder_path(env), R"(D:\Shared\Pivane)");
  EXPECT_EQ(interfaces_path(env), R"(D:\Shared\Pivane\interfaces.json)");
  EXPECT_EQ(settings_path(env), R"(D:\Shared\Pivane\settings.json)");
  // All four files share the one data folder, so a changed ProgramData moves them together.
  EXPECT_EQ(app_state_path(env), R"(D:\Shared\Pivane\app-state.json)");
}

// The environment is empty, so the default folder is used, and neither ProgramData nor Pivane has
// been made by the test beforehand.
TEST(DataPaths, EnsureDataDirCreatesEveryLevelAndKeepsWhatIsThere) {
  platform::sim::testing::TempRoot sim;
  platform::sim::SimFiles files(sim.root());
  testing::MapEnvironment env;
  auto made = ensure_data_dir(env, files);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(*made, R"(C:\ProgramData\Pivane)");
  EXPECT_TRUE(fs::is_directory(sim.c("ProgramData/Pivane")));
  std::ofstream(sim.c("ProgramData/Pivane/keep.txt")) << "x";
  // The second call finds the folder in place and must count that as success, without clearing
  // what it contains.
  EXPECT_TRUE(ensure_data_dir(env, files));
  EXPECT_TRUE(fs::exists(sim.c("ProgramData/Pivane/keep.txt")));
}

}  // namespace
}  // namespace pivane::rules
