/*
 * Runs address rule evaluation against a simulated PC and checks the verdict, the hints, the
 * interface list and the preselected interface. Fixture files become a network snapshot and a
 * golden document becomes the rules; both go into the KnownNetwork and SharedRules that
 * evaluate_address_rule reads. Some tests compare the whole JSON reply with golden files, a table
 * of rows compares the result member by member, and the last tests call the smaller helpers
 * directly. One test leaves the results mostly aside and checks the order in which evaluations and
 * rule edits take their two locks.
 */
#include "app/core/address_evaluation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/tests/golden.hpp"
#include "common/network/adapters.hpp"
#include "platform/sim/sim_ip_helper.hpp"
#include "platform/sim/sim_registry.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::core {
namespace {

using testing::golden;

// Key under which the row test files a custom name for "Work VPN". It has to equal that adapter's
// GUID in the sample machine, or the row expecting "Office tunnel" in the hint would still get the
// adapter's own name.
constexpr std::string_view kVpnGuid = "{F0E1D2C3-B4A5-4968-8776-655443322110}";

// The sample PC's network as the service would report it, after an optional edit of its
// machine.json.
network::NetworkSnapshot sample_network(const std::function<void(json::Json&)>& edit = {}) {
  // Each call starts from the fixture in a root of its own, so an adapter disabled for one case is
  // enabled again in the next.
  platform::sim::testing::TempRoot sim{platform::sim::testing::sample_fixture()};
  // The edit has to be in the machine file before the snapshot is captured from it.
  if (edit) platform::sim::testing::edit_machine(sim.root(), edit);
  platform::sim::SimIpHelper ip(sim.root().machine_file());
  platform::sim::SimRegistry registry(sim.root().registry_file());
  auto snapshot = network::capture_network_snapshot(ip, registry);
  // Thrown because the gtest ASSERT macros only work in functions returning void; an exception
  // that leaves a test body fails that test.
  if (!snapshot) throw std::runtime_error(snapshot.error().display());
  return *snapshot;
}

// Gives the adapter an oper_status that evaluation counts as not usable: it drops out of the
// interface list, though its name can still appear in a hint. A name that matches no adapter
// changes nothing and reports nothing, so the spelling has to match the machine file.
void disable_adapter(json::Json& machine, std::string_view friendly) {
  for (auto& a : machine["adapters"])
    if (a["friendly_name"] == friendly) a["oper_status"] = 2;
}

// Lets the tests name interfaces instead of repeating their LUIDs. The first match wins, and an
// unknown name throws, so a lookup that finds nothing fails the test rather than comparing against
// a made-up number.
std::uint64_t luid_of(const network::NetworkSnapshot& snapshot, std::string_view name) {
  for (const auto& i : snapshot.interfaces)
    if (i.adapter.name == name) return i.adapter.luid;
  throw std::runtime_error("no such interface");
}

// The group and rule ids in the queries below refer to this document. Group 77 is the exception:
// one row uses it as a group that is not stored.
rules::RulesConfig sample_rules() {
  return rules::parse_rules_document(golden("address-rules.json")).value();
}

// Holds the two inputs of an evaluation. gtest builds a new fixture object for each test, so a
// test may change or reset them without affecting the next one.
class AddressEvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    known.network = sample_network();
    rules.config = sample_rules();
  }
  // Evaluates and then serializes, so a comparison with a golden file covers both steps. The
  // writer appends, which is why it starts from an empty string.
  std::string reply(const AddressQuery& query) {
    std::string out;
    append_address_evaluation(out, evaluate_address_rule(known, rules, query));
    return out;
  }
  // Dereferences the optional snapshot, so it must not be called once known.network has been
  // reset.
  std::uint64_t luid(std::string_view name) { return luid_of(*known.network, name); }

  KnownNetwork known;
  SharedRules rules;
};

// ---- Whole replies, byte for byte.

TEST_F(AddressEvaluationTest, TrafficAnInterfaceCannotCarryIsNamedPerFamily) {
  EXPECT_EQ(reply({.text = "8.8.8.8, fd00:8::5", .group_id = 2}),
            golden("address-evaluation-blocked.json"));
}

TEST_F(AddressEvaluationTest, AWholeFamilyIsRefused) {
  // A prefix length of zero fixes no bits, so this one entry spans the complete IPv4 range.
  EXPECT_EQ(reply({.text = "0.0.0.0/0", .group_id = 2}),
            golden("address-evaluation-whole-family.json"));
}

TEST_F(AddressEvaluationTest, AnAddressAnotherRuleOfTheGroupHoldsIsRefused) {
  // The covering rule is rule 1: the rows below send the same text with edited_rule_id 1 and it is
  // accepted.
  EXPECT_EQ(reply({.text = "10.1.2.3", .group_id = 1}), golden("address-evaluation-covered.json"));
}

TEST_F(AddressEvaluationTest, AMalformedPieceMakesTheTextInvalid) {
  // 300 is more than an IPv4 octet can hold. The good first entry does not rescue the text, as one
  // bad piece refuses the whole.
  EXPECT_EQ(reply({.text = "10.0.0.1, 10.0.0.300", .group_id = 2}),
            golden("address-evaluation-invalid.json"));
}

TEST_F(AddressEvaluationTest, ABlankTextAsksForAnAddress) {
  // Spaces and a line break count as no text at all, so the reply asks for input instead of
  // reporting an invalid entry.
  EXPECT_EQ(reply({.text = " \n ", .group_id = 2}), golden("address-evaluation-blank.json"));
}

TEST_F(AddressEvaluationTest, TheEditedRulesUsableInterfaceIsPreselected) {
  // Both queries are held to the same bytes, so the two ways of finding the target cannot drift
  // apart.
  const std::string expected = golden("address-evaluation-preselect.json");
  EXPECT_EQ(reply({.text = "10.20.1.0/24",
                   .group_id = 1,
                   .edited_rule_id = 1,
                   .edit_target = luid("Work VPN")}),
            expected);
  // Without the LUID the page showed, the rule's stored target finds the same interface.
  EXPECT_EQ(reply({.text = "10.20.1.0/24", .group_id = 1, .edited_rule_id = 1}), expected);
}

TEST_F(AddressEvaluationTest, NoNetworkPictureListsNoInterfaces) {
  // The text is judged without the network, so it stays valid. Only what depends on the picture is
  // lost: the list is empty, and edit target 5 has no name to look up, which is where "Unknown
  // interface" comes from.
  known.network.reset();
  const auto e = evaluate_address_rule(known, rules,
                                       {.text = "10.20.1.0/24", .group_id = 2, .edit_target = 5});
  EXPECT_TRUE(e.valid);
  EXPECT_TRUE(e.interfaces.empty());
  EXPECT_EQ(e.preselect, std::nullopt);
  EXPECT_EQ(e.interfaces_hint, (HintText{"This rule routed via Unknown interface, which isn't "
                                         "available right now. Pick a connection to save.",
                                         false}));
}

// A rule edit takes the rules lock and then the KnownNetwork lock. Edits and evaluations side
// by side must all finish: an evaluation that held the KnownNetwork lock while it waited for
// the rules lock would deadlock with an edit sooner or later.
TEST_F(AddressEvaluationTest, EvaluationsAndRuleEditsSideBySideNeverDeadlock) {
  // Shared with the threads, which keep it alive should they hang.
  struct Shared {
    KnownNetwork known;
    SharedRules rules;
    // Guards finished and valid. It is separate from the two locks under test, so the waiting main
    // thread takes no part in their order.
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    int valid = 0;
    // Atomic because the editing thread polls it without holding the mutex above.
    std::atomic<bool> evaluating_done = false;
    // Counts under the lock the waiter uses for its predicate, so the wake-up cannot slip in
    // between the waiter's check and its sleep.
    void finish() {
      std::lock_guard lock(mutex);
      ++finished;
      done.notify_all();
    }
  };
  auto shared = std::make_shared<Shared>();
  // Copied out of the fixture: after a timeout the test returns and the fixture is destroyed while
  // hung threads may still be using their data.
  shared->known.network = known.network;
  shared->rules.config = rules.config;
  constexpr int kRounds = 2000;
  // Edits go on for as long as the evaluations do.
  std::thread([shared] {
    // Takes the locks of an edit and changes nothing, since only the order matters here.
    while (!shared->evaluating_done) {
      std::lock_guard rules_lock(shared->rules.mutex);
      // Taken while the rules lock is still held. With the two lines swapped, the loop would no
      // longer imitate a rule edit.
      std::lock_guard network_lock(shared->known.mutex);
    }
    shared->finish();
  }).detach();
  std::thread([shared] {
    // Counted locally and published once at the end. Each valid result adds 1, so the total is
    // kRounds only if no evaluation went wrong under contention.
    int valid = 0;
    for (int i = 0; i < kRounds; ++i)
      valid += evaluate_address_rule(shared->known, shared->rules,
                                     {.text = "10.20.1.0/24", .group_id = 2})
                   .valid;
    {
      // The inner block has to end before finish() is called: finish() locks the same mutex, which
      // is not recursive, so the thread would block on itself.
      std::lock_guard lock(shared->mutex);
      shared->valid = valid;
    }
    // Releases the editing thread from its loop. Without it that thread would run for ever and
    // finished would stop at 1.
    shared->evaluating_done = true;
    shared->finish();
  }).detach();
  // The threads are detached and awaited with a time limit because joining a deadlocked thread
  // would hang the whole test run. With the limit, a deadlock becomes an ordinary failure after 60
  // seconds.
  std::unique_lock lock(shared->mutex);
  ASSERT_TRUE(shared->done.wait_for(lock, std::chrono::seconds(60), [&] {
    return shared->finished == 2;
  })) << "an evaluation and a rule edit wait for each other";
  EXPECT_EQ(shared->valid, kRounds);
}

// ---- The edge cases.

struct Row {
  const char* name;
  AddressQuery query;
  // When empty, the row uses the unedited sample machine.
  std::function<void(json::Json&)> machine;
  // When set, it is stored as the user's name for the Work VPN adapter before the evaluation.
  std::optional<std::string> custom_vpn_name;
  bool valid;
  HintText ip_hint;
  // Ethernet, Wi-Fi, Work VPN: whether each carries every entry, and its blocked text.
  std::vector<bool> available;
  // Runs parallel to available. A disabled adapter is not listed at all, so the rows that disable
  // Work VPN hold two elements here instead of three.
  std::vector<std::optional<std::string>> blocked;
  // Only the text; the error flag is checked separately, because it has to be false whenever this
  // hint is present.
  std::optional<std::string> interfaces_hint;
  // A name here is turned into LUID text by the test, as the evaluation answers with the LUID.
  std::optional<std::string> preselect;  // the name of the interface
};

// The neutral hint. It goes with valid text and also with blank text, which is not valid but not
// an error either.
const HintText kSeparate{
    "Separate multiple with commas. IPv4 or IPv6 addresses, CIDR, or start-end ranges.", false};
const HintText kWholeFamily{
    "All addresses of that family are already handled by the \u201CAll Traffic\u201D rule.", true};
const HintText kInvalid{
    "One or more entries are invalid. Use IPv4 or IPv6 addresses, CIDR, or start-end ranges.",
    true};
const std::string kEnter = "Enter an IP address above to see which interfaces can route it.";
// Text that is not valid still gets the interfaces listed, but with none available and no reason
// given for any of them.
const std::vector<bool> kNoneAvailable{false, false, false};
const std::vector<std::optional<std::string>> kNoneBlocked{std::nullopt, std::nullopt,
                                                           std::nullopt};
const std::string kV4Blocked = "IPv4 would be blocked";
const std::string kV6Blocked = "IPv6 would be blocked";
const std::string kNoRoute = "No route for this traffic";

// The hint for a rule whose target is not among the listed interfaces. The name may be the
// adapter's own, one the user gave it, one stored with the rule, or "Unknown interface" when none
// is known.
std::string away(std::string_view name) {
  return "This rule routed via " + std::string(name) +
         ", which isn't available right now. Pick a connection to save.";
}

// The rows also fix which target counts. The edit target sent with the query goes before the one
// stored in the rule: rule 3 alone names "Old Dock", but with the LUID of Wi-Fi it preselects
// Wi-Fi.
TEST(AddressEvaluationCases, EachCaseGivesItsVerdictHintsAndPreselection) {
  const std::vector<Row> rows{
      {"blank",
       {.text = "", .group_id = 2},
       {},
       {},
       false,
       kSeparate,
       kNoneAvailable,
       kNoneBlocked,
       kEnter,
       {}},
      {"private ranges of both families",
       {.text = "10.20.0.0/16, fd00::/8", .group_id = 2},
       {},
       {},
       true,
       kSeparate,
       {true, false, false},
       {std::nullopt, kV6Blocked, kV6Blocked},
       {},
       {}},
      {"IPv6 nobody but the default route carries",
       {.text = "2001:db8::1", .group_id = 2},
       {},
       {},
       true,
       kSeparate,
       {true, false, false},
       {std::nullopt, kNoRoute, kNoRoute},
       {},
       {}},
      {"the prefix-zero IPv4 subnet",
       {.text = "0.0.0.0/0", .group_id = 2},
       {},
       {},
       false,
       kWholeFamily,
       kNoneAvailable,
       kNoneBlocked,
       {},
       {}},
      {"the prefix-zero IPv6 subnet",
       {.text = "::/0", .group_id = 1},
       {},
       {},
       false,
       kWholeFamily,
       kNoneAvailable,
       kNoneBlocked,
       {},
       {}},
      {"the unspecified address",
       {.text = "::", .group_id = 2},
       {},
       {},
       false,
       kWholeFamily,
       kNoneAvailable,
       kNoneBlocked,
       {},
       {}},
      {"two halves of IPv4 together",
       {.text = "0.0.0.0-127.255.255.255, 128.0.0.0/1", .group_id = 2},
       {},
       {},
       false,
       kWholeFamily,
       kNoneAvailable,
       kNoneBlocked,
       {},
       {}},
      {"one good and one malformed piece",
       {.text = "10.0.0.1, 10.0.0.300", .group_id = 2},
       {},
       {},
       false,
       kInvalid,
       kNoneAvailable,
       kNoneBlocked,
       {},
       {}},
      {"inside another rule of the group",
       {.text = "10.1.2.3", .group_id = 1},
       {},
       {},
       false,
       {"Already covered by an existing rule in this group: 10.1.2.3", true},
       kNoneAvailable,
       kNoneBlocked,
       {},
       {}},
      {"covered by two rules, each text once",
       {.text = "10.1.2.3, 192.0.2.9, 10.1.2.3", .group_id = 1},
       {},
       {},
       false,
       {"Already covered by an existing rule in this group: 10.1.2.3, 192.0.2.9", true},
       kNoneAvailable,
       kNoneBlocked,
       {},
       {}},
      {"editing the covering rule itself",
       {.text = "10.1.2.3", .group_id = 1, .edited_rule_id = 1},
       {},
       {},
       true,
       kSeparate,
       {true, true, false},
       {std::nullopt, std::nullopt, kNoRoute},
       {},
       "Work VPN"},
      {"the catch-all of the group covers nothing",
       {.text = "203.0.113.5", .group_id = 1},
       {},
       {},
       true,
       kSeparate,
       {true, true, false},
       {std::nullopt, std::nullopt, kNoRoute},
       {},
       {}},
      {"a group that is not stored",
       {.text = "10.1.2.3", .group_id = 77},
       {},
       {},
       true,
       kSeparate,
       {true, true, false},
       {std::nullopt, std::nullopt, kNoRoute},
       {},
       {}},
      {"the edited rule's adapter is disabled",
       {.text = "10.20.1.0/24", .group_id = 1, .edited_rule_id = 1},
       [](json::Json& m) { disable_adapter(m, "Work VPN"); },
       {},
       true,
       kSeparate,
       {true, true},
       {std::nullopt, std::nullopt},
       away("Work VPN"),
       {}},
      {"a disabled adapter goes by the name the user gave it",
       {.text = "10.20.1.0/24", .group_id = 1, .edited_rule_id = 1},
       [](json::Json& m) { disable_adapter(m, "Work VPN"); },
       "Office tunnel",
       true,
       kSeparate,
       {true, true},
       {std::nullopt, std::nullopt},
       away("Office tunnel"),
       {}},
      {"the edited rule's adapter is gone",
       {.text = "198.51.100.7", .group_id = 1, .edited_rule_id = 3},
       {},
       {},
       true,
       kSeparate,
       {true, true, false},
       {std::nullopt, std::nullopt, kNoRoute},
       away("Old Dock"),
       {}},
      {"a gone adapter without a stored name and an unknown LUID",
       {.text = "2001:db8:4::1", .group_id = 1, .edited_rule_id = 4, .edit_target = 12345},
       {},
       {},
       true,
       kSeparate,
       {true, false, false},
       {std::nullopt, kNoRoute, kNoRoute},
       away("Unknown interface"),
       {}},
      {"an edit target that is in the picture but not usable",
       {.text = "2001:db8:4::1",
        .group_id = 1,
        .edited_rule_id = 4,
        .edit_target = 0x18000001000000ULL},
       {},
       {},
       true,
       kSeparate,
       {true, false, false},
       {std::nullopt, kNoRoute, kNoRoute},
       away("Loopback Pseudo-Interface 1"),
       {}},
      {"the IPv6 target when no IPv4 target is set",
       {.text = "192.0.2.200", .group_id = 1, .edited_rule_id = 2},
       {},
       {},
       true,
       kSeparate,
       {true, true, false},
       {std::nullopt, std::nullopt, kNoRoute},
       {},
       "Wi-Fi"},
      {"a usable edit target is kept even when it cannot carry the text",
       {.text = "2001:db8::1",
        .group_id = 1,
        .edited_rule_id = 3,
        .edit_target = 0x47000002000000ULL},
       {},
       {},
       true,
       kSeparate,
       {true, false, false},
       {std::nullopt, kNoRoute, kNoRoute},
       {},
       "Wi-Fi"},
      {"a system-routed rule has no target to name",
       {.text = "", .group_id = 1, .edited_rule_id = 1000},
       {},
       {},
       false,
       kSeparate,
       kNoneAvailable,
       kNoneBlocked,
       kEnter,
       {}},
  };
  // Captured once and copied into the rows that edit nothing, which saves building a simulated
  // machine for each of them.
  const auto unedited = sample_network();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KnownNetwork known;
    known.network = row.machine ? sample_network(row.machine) : unedited;
    // The entry keeps both names, and the one the user gave has to win over the observed one in
    // the hint.
    if (row.custom_vpn_name)
      known.registry.interfaces[std::string(kVpnGuid)] = {.observed_name = "Work VPN",
                                                          .custom_name = row.custom_vpn_name};
    SharedRules rules;
    rules.config = sample_rules();
    const auto e = evaluate_address_rule(known, rules, row.query);
    EXPECT_EQ(e.valid, row.valid);
    EXPECT_EQ(e.ip_hint, row.ip_hint);
    // Flattened into plain lists so that one comparison checks the number of interfaces and their
    // order along with the values.
    std::vector<bool> available;
    std::vector<std::optional<std::string>> blocked;
    for (const auto& i : e.interfaces) {
      available.push_back(i.available);
      blocked.push_back(i.blocked);
    }
    EXPECT_EQ(available, row.available);
    EXPECT_EQ(blocked, row.blocked);
    // Kept optional for the comparison, so that a missing hint and a hint with empty text are told
    // apart.
    std::optional<std::string> hint;
    if (e.interfaces_hint) {
      EXPECT_FALSE(e.interfaces_hint->error);
      hint = e.interfaces_hint->text;
    }
    EXPECT_EQ(hint, row.interfaces_hint);
    std::optional<std::string> preselect;
    // The LUID is expected as decimal text: 0x47000002000000, the LUID of Wi-Fi, becomes
    // "19984723380011008". That is above 2^53, past which a JavaScript number no longer holds each
    // integer exactly.
    if (row.preselect) preselect = std::to_string(luid_of(*known.network, *row.preselect));
    EXPECT_EQ(e.preselect, preselect);
  }
}

// ---- The parts.

TEST(AddressEvaluationParts, OnlyEnabledNonLoopbackAdaptersWithAUsableAddressAreListed) {
  auto snapshot = sample_network([](json::Json& m) { disable_adapter(m, "Wi-Fi"); });
  std::vector<std::string> names;
  for (const auto& i : collect_usable_adapters(snapshot.interfaces))
    names.push_back(i.adapter.name);
  // Wi-Fi is absent because it was disabled. The loopback interface is absent too, although it is
  // part of the snapshot.
  EXPECT_EQ(names, (std::vector<std::string>{"Ethernet", "Work VPN"}));

  // An enabled adapter whose only addresses are link-local is left out too.
  auto link_local = sample_network();
  for (auto& i : link_local.interfaces)
    if (i.adapter.name == "Work VPN") {
      i.adapter.ipv4_addresses = {*rules::parse_ipv4("169.254.10.1")};
      i.adapter.ipv6_addresses = {{.addr = *rules::parse_ipv6("fe80::1"), .preferred = true}};
    }
  // The list is reused, so the names from the first half have to go.
  names.clear();
  for (const auto& i : collect_usable_adapters(link_local.interfaces))
    names.push_back(i.adapter.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ethernet", "Wi-Fi"}));
}

TEST(AddressEvaluationParts, RoutesAreWrittenIpv4First) {
  const auto snapshot = sample_network();
  for (const auto& i : snapshot.interfaces) {
    if (i.adapter.name == "Work VPN") {
      EXPECT_EQ(format_route_prefixes(i),
                (std::vector<std::string>{"10.8.0.0/24", "10.8.0.17/32", "10.20.0.0/16",
                                          "172.16.40.0/22", "fd00:8::/32"}));
    }
  }
}

TEST(AddressEvaluationParts, AllOtherTrafficCountsForBothFamilies) {
  const auto snapshot = sample_network();
  // This entry holds no address range of its own and stands for IPv4 and IPv6 at once. Work VPN
  // has only specific routes, so neither family gets through and the text is the general one, not
  // one naming a family.
  const std::vector<rules::AddressEntry> all{{"all", rules::AllOtherTraffic{}}};
  for (const auto& i : snapshot.interfaces) {
    SCOPED_TRACE(i.adapter.name);
    if (i.adapter.name == "Ethernet") {
      EXPECT_EQ(describe_blocked_families(i, all), std::nullopt);
    }
    if (i.adapter.name == "Work VPN") {
      EXPECT_EQ(describe_blocked_families(i, all), kNoRoute);
    }
  }
  // With no entries there is nothing to block.
  EXPECT_EQ(describe_blocked_families(snapshot.interfaces[0], {}), std::nullopt);
}

TEST(AddressEvaluationParts, TheRecordsAreWrittenInTheirMemberOrder) {
  std::string out;
  append_hint_text(out, {"a \"b\"", true});
  EXPECT_EQ(out, R"({"text":"a \"b\"","error":true})");
  out.clear();
  // An empty route list is written as [] and not left out.
  append_interface_route_check(
      out, {.luid = "1", .name = "n", .available = false, .blocked = "x", .routes = {}});
  EXPECT_EQ(out, R"({"luid":"1","name":"n","available":false,"blocked":"x","routes":[]})");
  out.clear();
  // Only the hint is set, so this shows the defaults: not valid, no interfaces, and null for the
  // two absent optionals, whose keys are still written.
  append_address_evaluation(out, {.ip_hint = {"h", false}});
  EXPECT_EQ(
      out,
      R"({"ipHint":{"text":"h","error":false},"interfaces":[],"interfacesHint":null,"valid":false,)"
      R"("preselect":null})");
}

}  // namespace
}  // namespace pivane::core
