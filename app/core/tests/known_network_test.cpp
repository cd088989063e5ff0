/*
 * Drives two reactions to a fresh network snapshot against a store in the fixture's data folder:
 * taking it into the remembered network, which saves interfaces.json, and making rules follow a
 * renamed adapter, which saves rules.json. State carries over from call to call within a test, so
 * the outcome of a call depends on those before it. Writes are detected by deleting the file and
 * looking whether the next call brings it back, and save failures are provoked by a folder
 * standing at the temporary file's name.
 */
#include <gtest/gtest.h>

#include "app/core/follow_interfaces.hpp"
#include "app/core/network.hpp"
#include "common/rules/tests/store_fixture.hpp"

namespace pivane::core {
namespace {

namespace fs = std::filesystem;

class KnownNetworkTest : public rules::testing::RulesStoreTest {
 protected:
  RegistryFiles where() { return {files, env, clock}; }
  // A call without a mirror passes std::nullopt, which clears a mirror stored earlier instead of
  // leaving it in place.
  void update(network::NetworkSnapshot n, std::optional<network::ResolvedMirror> m = std::nullopt) {
    update_remembered_interfaces(known, where(), std::move(n), std::move(m));
  }
  // Adds each comparison as 0 or 1, so a line holding the text twice still counts once. Counts run
  // on through a test: the second failed save gives 2, not 1.
  std::size_t lines_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : logs()) n += l.find(text) != std::string::npos;
    return n;
  }
  network::NetworkSnapshot renamed(std::string name) {
    auto s = rules::testing::sample_snapshot();
    s.interfaces[0].adapter.name = std::move(name);
    return s;
  }

  KnownNetwork known;
};

TEST_F(KnownNetworkTest, TwoEqualPicturesWriteOnce) {
  update(rules::testing::sample_snapshot());
  ASSERT_TRUE(fs::exists(data("interfaces.json")));
  // at() throws if the identifier is missing, which fails the test, where operator[] would quietly
  // insert an empty entry.
  EXPECT_EQ(known.registry.interfaces.at("{6B1E4C8A-3F2D-4E5B-9A7C-1D2E3F4A5B6C}").observed_name,
            "Ethernet");
  // A write would bring the file back.
  fs::remove(data("interfaces.json"));
  update(rules::testing::sample_snapshot());
  EXPECT_FALSE(fs::exists(data("interfaces.json")));
  EXPECT_EQ(known.network, rules::testing::sample_snapshot());
}

TEST_F(KnownNetworkTest, AMirrorOnlyChangeIsStoredAndWritesOnlyWhatTheRegistryChanged) {
  update(rules::testing::sample_snapshot());
  fs::remove(data("interfaces.json"));
  network::ResolvedMirror mirror{.default_target_v4 = 1688849877041152ULL};
  update(rules::testing::sample_snapshot(), mirror);
  EXPECT_EQ(known.mirror, mirror);
  EXPECT_FALSE(fs::exists(data("interfaces.json")));  // the registry did not change
  // An absent mirror replaces a present one.
  update(rules::testing::sample_snapshot());
  EXPECT_EQ(known.mirror, std::nullopt);
  // The equality of the two parts.
  EXPECT_FALSE(same_network(std::nullopt, network::NetworkSnapshot{}));
  EXPECT_TRUE(same_mirror(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_mirror(mirror, std::nullopt));
  auto other = mirror;
  // One extra IPv6 route while the IPv4 target stays equal, so the comparison has to look into the
  // routes. ~u128{0} has all 128 bits set, the largest value a range can end at.
  other.routes.v6.push_back({.lo = 1, .hi = ~network::u128{0}, .target_luid = 2});
  EXPECT_FALSE(same_mirror(mirror, other));
  auto gateway = rules::testing::sample_snapshot();
  gateway.gateway_v6_luid = 0;
  EXPECT_FALSE(same_network(rules::testing::sample_snapshot(), gateway));
}

TEST_F(KnownNetworkTest, AFailedSaveIsRetriedWithTheNextPictureSoARenameIsNeverLost) {
  update(rules::testing::sample_snapshot());
  // The temporary file's place is taken by a folder: every save fails until it goes.
  fs::create_directories(data("interfaces.json.tmp"));
  update(renamed("Ethernet 2"));
  EXPECT_EQ(lines_with("WARN pivane::core::network: Could not save remembered interface names: "),
            1u);
  EXPECT_EQ(known.network, renamed("Ethernet 2"));  // taken over all the same
  // The flag is what remembers the failure: memory already holds the new name, so comparing
  // pictures can no longer tell that the file is behind.
  EXPECT_TRUE(known.registry_save_pending);
  update(renamed("Ethernet 3"));
  EXPECT_EQ(lines_with("Could not save remembered interface names"), 2u);

  // The folder is writable again: the next line, even one equal to the last, saves.
  fs::remove(data("interfaces.json.tmp"));
  // The picture equals the one in memory, so only the pending flag from the two failures makes
  // this call save.
  update(renamed("Ethernet 3"));
  EXPECT_FALSE(known.registry_save_pending);
  // The quotes are part of the search, so the name has to stand in the file as a whole JSON
  // string.
  EXPECT_NE(read("interfaces.json").find("\"Ethernet 3\""), std::string::npos)
      << read("interfaces.json");
  EXPECT_EQ(lines_with("Could not save remembered interface names"), 2u);
  // And then equal lines write nothing again.
  fs::remove(data("interfaces.json"));
  update(renamed("Ethernet 3"));
  EXPECT_FALSE(fs::exists(data("interfaces.json")));
}

// Holds one rule whose IPv4 target is the sample snapshot's first adapter. It exists in memory
// alone, so rules.json appears only once a follow call saves it.
class FollowInterfacesTest : public rules::testing::RulesStoreTest {
 protected:
  void SetUp() override {
    RulesStoreTest::SetUp();
    rules::AdapterIdentity target =
        network::adapter_identity_of(rules::testing::sample_snapshot().interfaces[0].adapter);
    shared.config.rule_groups.push_back(
        {.id = 1,
         .group_match_type = rules::AppPath{R"(C:\Tools\App.exe)"},
         .rules = {{.id = 1,
                    .action_type =
                        rules::DivertAction{.target_interface_ipv4 = rules::TargetInterface{target},
                                            .matches = {rules::AllOtherTraffic{}}}}}});
  }
  void follow(const network::NetworkSnapshot& snapshot) {
    follow_renamed_interfaces(shared, where(), snapshot);
  }
  // Compares whole lines, so a change to the level, the logger name or the wording makes the count
  // 0.
  std::size_t infos() {
    std::size_t n = 0;
    for (const auto& l : logs())
      n += l ==
           "INFO pivane::core::app: A rule's interface was renamed or recreated - updating "
           "rules.json to "
           "follow it";
    return n;
  }
  SharedRules shared;
};

TEST_F(FollowInterfacesTest, ARenamedTargetRewritesRulesOnceAndLaterEqualLinesWriteNothing) {
  follow(rules::testing::sample_snapshot());
  EXPECT_FALSE(fs::exists(data("rules.json")));
  EXPECT_EQ(infos(), 0u);

  auto snapshot = rules::testing::sample_snapshot();
  // Only the name changes; the adapter's other fields stay as in the identity the rule stored, so
  // it can still be recognised as the same one.
  snapshot.interfaces[0].adapter.name = "Ethernet 2";
  follow(snapshot);
  EXPECT_EQ(infos(), 1u);
  auto saved = rules::read_rules_config(where());
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(*saved, shared.config);
  const auto& divert = std::get<rules::DivertAction>(saved->rule_groups[0].rules[0].action_type);
  EXPECT_EQ(divert.target_interface_ipv4->adapter.name, "Ethernet 2");

  fs::remove(data("rules.json"));
  // The first follow already put "Ethernet 2" into the shared rules, so the same snapshot now
  // matches them and there is nothing to save or log.
  follow(snapshot);
  EXPECT_FALSE(fs::exists(data("rules.json")));
  EXPECT_EQ(infos(), 1u);
}

TEST_F(FollowInterfacesTest, AFailedSaveIsAnErrorWithItsChainAndTheChangeStaysInMemory) {
  fs::create_directories(data("rules.json.tmp"));
  auto snapshot = rules::testing::sample_snapshot();
  snapshot.interfaces[0].adapter.name = "Ethernet 2";
  follow(snapshot);
  EXPECT_EQ(infos(), 1u);
  bool error = false;
  for (const auto& l : logs())
    error |= l.starts_with("ERROR pivane::core::app: Failed to save rules.json: ");
  EXPECT_TRUE(error);
  // Read from the shared rules, not from disk: the new target has to stay in use although the save
  // failed.
  const auto& divert =
      std::get<rules::DivertAction>(shared.config.rule_groups[0].rules[0].action_type);
  EXPECT_EQ(divert.target_interface_ipv4->adapter.name, "Ethernet 2");
}

}  // namespace
}  // namespace pivane::core
