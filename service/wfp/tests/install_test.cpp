/*
 * Checks how filter specs become engine conditions and how a whole filter set is applied,
 * replaced, rolled back and withdrawn, with the platform simulated and a captured log. Specs come
 * from the rule compiler or from one minimal hand-made spec, go through the install call, and are
 * then compared with both what the engine holds and the service's own record of installed filters.
 * Tests on InstallTest start with an open session whose provider and sublayers are in place, while
 * those on CompileTest open their own sessions because they examine that start-up itself. Log
 * checks read lines from the end, so they must follow directly on the call they test.
 */
#include "service/wfp/engine.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "common/security_descriptor.hpp"
#include "common/steering_keys.hpp"
#include "common/text.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "service/wfp/filters.hpp"
#include "service/wfp/provider.hpp"
#include "service/wfp/rule_compiler/compiler.hpp"
#include "service/wfp/tests/compile_fixture.hpp"
#include "service/wfp/tests/engine_fixture.hpp"

namespace pivane::service::wfp {
namespace {

namespace fwp = platform::fwp;
using testing::CompileTest;

// The smallest spec the tests need: no optional condition is set, so each test adds just the part
// it examines and can count the resulting conditions exactly.
FilterSpec bare_spec() {
  return FilterSpec{.name = "Pivane - Test",
                    .layer = fwp::kLayerAleAuthConnectV4,
                    .sublayer = steering::kSublayerAuthConnect,
                    .weight = 10,
                    .action = Permit{}};
}

TEST(FilterConditions, OnlyWhatTheSpecHolds) {
  auto none = filter_conditions(bare_spec());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The checks below index the conditions by position, so they also fix their order: program,
  // package, remote address, protocol. A condition added between these would shift the later
  // indexes.
  FilterSpec spec = bare_spec();
  spec.app_id = AppIdPrefix{{'\\', 0, 'a', 0, '\\', 0}};
  spec.package_sid = Bytes{1, 1, 0, 0, 0, 0, 0, 15, 2, 0, 0, 0};
  spec.remote_addresses =
      std::vector<AddressCondition>{{fwp::MatchType::Equal, V4AddrMask{0x0A000000, 0xFF000000}}};
  // The value comes before the match type here. Protocol 6 with NotEqual means everything except
  // TCP, so losing the match type would turn the condition into its opposite.
  spec.protocols = std::vector<ByteCondition>{{6, fwp::MatchType::NotEqual}};
  auto c = filter_conditions(spec);
  ASSERT_TRUE(c) << c.error().chain();
  ASSERT_EQ(c->size(), 4u);
  EXPECT_EQ((*c)[0].field, fwp::kConditionAleAppId);
  EXPECT_EQ((*c)[0].match, fwp::MatchType::Range);
  const auto& range = std::get<fwp::RangeValue>((*c)[0].value);
  EXPECT_EQ(std::get<fwp::ByteBlob>(range.low).bytes, (Bytes{'\\', 0, 'a', 0, '\\', 0}));
  // Two bytes longer, ending in 0xFF 0xFF: every id that begins with the prefix is inside.
  EXPECT_EQ(std::get<fwp::ByteBlob>(range.high).bytes,
            (Bytes{'\\', 0, 'a', 0, '\\', 0, 0xFF, 0xFF}));
  EXPECT_EQ((*c)[1].field, fwp::kConditionAlePackageId);
  EXPECT_EQ(std::get<fwp::SidValue>((*c)[1].value).bytes, *spec.package_sid);
  EXPECT_EQ((*c)[2].field, fwp::kConditionIpRemoteAddress);
  EXPECT_EQ(std::get<fwp::V4AddrAndMask>((*c)[2].value),
            (fwp::V4AddrAndMask{0x0A000000, 0xFF000000}));
  EXPECT_EQ((*c)[3].field, fwp::kConditionIpProtocol);
  EXPECT_EQ((*c)[3].match, fwp::MatchType::NotEqual);
  EXPECT_EQ(std::get<std::uint8_t>((*c)[3].value), 6);
}

TEST(FilterConditions, AServiceDescriptorIsBuiltFromItsText) {
  FilterSpec spec = bare_spec();
  spec.user_sddl = "O:SYD:(A;;CCRC;;;S-1-5-80-859482183-879914841-863379149-1145462774-2388618682)";
  auto c = filter_conditions(spec);
  ASSERT_TRUE(c) << c.error().chain();
  ASSERT_EQ(c->size(), 1u);
  // The descriptor is turned back into text and compared with the input, because a round trip
  // shows a lost owner, group or access entry without spelling out the binary layout.
  auto descriptor =
      security::from_self_relative(std::get<fwp::SecurityDescriptorValue>((*c)[0].value).bytes);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(security::to_sddl(*descriptor), *spec.user_sddl);

  // Only the account in the access entry is invalid. The whole conversion has to fail, since a
  // filter that merely dropped its user condition would apply to every account.
  spec.user_sddl = "O:SYD:(A;;CCRC;;;not-a-sid)";
  auto bad = filter_conditions(spec);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Failed to build a security descriptor from 'O:SYD:(A;;CCRC;;;not-a-sid)': The "
            "parameter is incorrect.");
}

using InstallTest = testing::EngineTest;

TEST_F(InstallTest, InstallsEveryFilterWithItsOwnContext) {
  auto specs = compile(browser_via_tunnel());
  auto change = install_filter_set(*engine_, specs);
  ASSERT_TRUE(change) << change.error().chain();
  EXPECT_EQ(change->added, specs.size());
  auto state = engine_state();
  ASSERT_EQ(state.filters.size(), specs.size());
  EXPECT_EQ(state.contexts.size(), 6u);  // the connect-redirect and flow-established filters
  for (const auto& f : state.filters) {
    EXPECT_EQ(f.provider_key, steering::kProviderKey);
    const bool has_context = (f.flags & fwp::kFilterFlagHasProviderContext) != 0;
    // Flag and key must agree in both directions: a filter with the flag names a context, and one
    // without it has a zero key.
    EXPECT_EQ(has_context, !f.provider_context_key.is_zero());
    if (!has_context) continue;
    auto it = std::find_if(state.contexts.begin(), state.contexts.end(),
                           [&](const auto& c) { return c.key == f.provider_context_key; });
    // Fatal rather than an expectation, because the next line dereferences the iterator.
    ASSERT_NE(it, state.contexts.end());
    EXPECT_EQ(it->data.size(), 32u);
  }
  // The same list again changes nothing.
  auto again = install_filter_set(*engine_, specs);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed());
  EXPECT_EQ(log_->lines().back(), fmt::format("INFO pivane_service::wfp::engine: Already up to "
                                              "date - {} filters in place, nothing to change",
                                              specs.size()));
  // Compares the filters and contexts themselves, not just their number, so replacing the set with
  // a different one of equal size would be caught.
  EXPECT_EQ(engine_state(), state);
}

TEST_F(InstallTest, AFailureMidwayLeavesTheEngineAsItWas) {
  auto first = compile(browser_via_tunnel());
  ASSERT_TRUE(install_filter_set(*engine_, first));
  const auto before = engine_state();
  // A copy, taken because the failed install below works on the same record. The engine's contents
  // and this record are separate state, and a rollback has to restore both.
  const auto installed_before = engine_->installed;

  // A different rule set whose last filter the engine refuses, after many were added.
  auto second = compile(program_via_tunnel(R"x(C:\Games\Game.exe)x"));
  FilterSpec refused = bare_spec();
  // A layer key the engine does not know. The spec itself is otherwise ordinary, so the refusal
  // comes from the engine when the filter is added, inside the transaction.
  refused.layer = Guid{0x12345678};
  second.push_back(refused);
  auto change = install_filter_set(*engine_, second);
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().message(),
            "Failed to apply filters (rolled back, previous set intact): Failed to add filter "
            "'Pivane - Test': 0x80320004");
  EXPECT_EQ(engine_state(), before);
  // Equal size together with the lookups below proves the same set of keys. Equal filter ids then
  // show that the earlier filters stayed in place and were not removed and added again.
  ASSERT_EQ(engine_->installed.size(), installed_before.size());
  for (const auto& [h, entry] : installed_before)
    EXPECT_EQ(engine_->installed.at(h).filter_id, entry.filter_id);
}

TEST_F(InstallTest, AFailedCommitDoesNotLeaveTheSessionInATransaction) {
  auto specs = compile(browser_via_tunnel());
  // The mirror cannot be written, so the engine refuses the commit.
  const auto mirror = platform::sim::engine_mirror_folder(sim_.root());
  std::filesystem::remove_all(mirror);
  // The temporary stream closes at the end of this statement, so a plain file already stands at
  // the folder's path when the install runs. The folder has to be removed first, as a file cannot
  // be created over it.
  std::ofstream(mirror) << "not a folder";
  auto change = install_filter_set(*engine_, specs);
  ASSERT_FALSE(change);
  EXPECT_TRUE(change.error().message().starts_with("FwpmTransactionCommit0 failed: 0x"))
      << change.error().chain();
  // The adds succeeded before the commit was refused, yet the record must list only committed
  // filters. Otherwise the next install would take them as present and skip them.
  EXPECT_TRUE(engine_->installed.empty());
  // Aborted, not left open: the next apply begins its own transaction.
  std::filesystem::remove(mirror);
  auto again = install_filter_set(*engine_, specs);
  ASSERT_TRUE(again) << again.error().chain();
  // Exactly one set is in place: leftovers from the failed attempt would push the count above it.
  EXPECT_EQ(engine_state().filters.size(), specs.size());
}

TEST_F(InstallTest, ANewFlowFilterRefreshesTheUnchangedOnes) {
  // Only an auth-connect filter, then the same with the flow-established layer added.
  auto specs = compile(browser_via_tunnel());
  // Relies on the compiler's output order, in which the first three specs belong to the
  // auth-connect layer. If that order changes, the counts below change too.
  std::vector<FilterSpec> auth_only(specs.begin(), specs.begin() + 3);
  ASSERT_TRUE(install_filter_set(*engine_, auth_only));
  // Copied before the second install, which gives the refreshed filters new ids.
  auto old_ids = engine_->installed;
  std::vector<FilterSpec> with_flow = auth_only;
  for (const auto& s : specs)
    if (s.layer == fwp::kLayerAleFlowEstablishedV4) with_flow.push_back(s);
  auto change = install_filter_set(*engine_, with_flow);
  ASSERT_TRUE(change) << change.error().chain();
  EXPECT_EQ(change->added, 1u);
  // The three old filters are unchanged as specs but are put in again, so their record keys stay
  // while their ids differ. They count as refreshed here and not as added.
  EXPECT_EQ(change->refreshed, 3u);
  for (const auto& [h, entry] : old_ids)
    EXPECT_NE(engine_->installed.at(h).filter_id, entry.filter_id);
  auto lines = log_->lines();
  // The summary comes before the re-check line, hence the second from last. Refreshed filters are
  // reported as unchanged: 1 added and 3 unchanged make 4 in place.
  EXPECT_EQ(lines[lines.size() - 2],
            "INFO pivane_service::wfp::engine: Filters updated: 1 added, 0 removed, 3 unchanged (4 "
            "in place)");
  EXPECT_EQ(lines.back(),
            "INFO pivane_service::wfp::engine: Existing UDP flows re-checked against the new rules "
            "(3 refreshed)");
  EXPECT_EQ(engine_state().filters.size(), 4u);
}

TEST_F(InstallTest, CloseWithdrawsEverythingOnce) {
  ASSERT_TRUE(install_filter_set(*engine_, compile(browser_via_tunnel())));
  // Opened before the close so that something can still query the engine once our own session is
  // gone.
  auto other = platform_.filtering->open_engine(fwp::Session{.key = *random_guid(), .name = u"x"},
                                                fwp::kRpcAuthnDefault);
  ASSERT_TRUE(other);
  close_wfp_engine(*engine_);
  // The second call must do nothing, which the single "stopped" line below confirms.
  close_wfp_engine(*engine_);
  EXPECT_FALSE(engine_->is_open());
  EXPECT_FALSE(engine_->provider_added || engine_->sublayers_added);
  auto lines = log_->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO pivane_service::wfp::engine: Traffic steering stopped"),
            1);
  EXPECT_EQ(lines[lines.size() - 2],
            "INFO pivane_service::wfp::engine: Rules withdrawn - 13 filters removed, traffic no "
            "longer steered");
  // Another session sees nothing of ours left.
  EXPECT_TRUE((*other)->filters(std::nullopt)->empty());
  EXPECT_TRUE((*other)->sublayers()->empty());
  EXPECT_TRUE((*other)->providers()->empty());
}

TEST_F(InstallTest, InspectionFiltersAndContexts) {
  auto& session = engine_->session();
  // The context has to exist first, because the filter refers to it by the key returned here.
  auto key = add_provider_context(session, "Pivane explicit binds", "", steering::kProviderKey,
                                  Bytes{1, 2, 3});
  ASSERT_TRUE(key) << key.error().chain();
  auto id = add_inspection_filter(
      session, "Pivane - Resource Assignment IPv4", "", fwp::kLayerAleResourceAssignmentV4,
      steering::kSublayerResourceAssignment, 100, steering::kCalloutResourceAssignmentV4,
      steering::kProviderKey, *key);
  ASSERT_TRUE(id) << id.error().chain();
  auto filters = session.filters(fwp::kLayerAleResourceAssignmentV4);
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 1u);
  const auto& f = (*filters)[0];
  EXPECT_EQ(f.filter_id, *id);
  EXPECT_EQ(f.action, fwp::ActionType::CalloutInspection);
  EXPECT_EQ(f.callout_key, steering::kCalloutResourceAssignmentV4);
  // With no conditions the filter applies to all traffic at its layer, and as an inspection
  // callout it observes without permitting or blocking.
  EXPECT_TRUE(f.conditions.empty());
  EXPECT_EQ(f.provider_context_key, *key);
  EXPECT_NE(f.flags & fwp::kFilterFlagHasProviderContext, 0u);

  // The callout of another layer is refused by the engine, and said so.
  auto wrong = add_inspection_filter(
      session, "Pivane - Endpoint Closure IPv4", "", fwp::kLayerAleEndpointClosureV4,
      steering::kSublayerEndpointClosure, 100, steering::kCalloutResourceAssignmentV4,
      steering::kProviderKey, *key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "Failed to add inspection filter 'Pivane - Endpoint Closure IPv4' with provider "
            "context: 0x80320014");

  const Guid unknown = guid("0BADC0DE-0000-4000-8000-000000000001");
  // The key was never added. The failure shows up as a warning in the log, so that is where the
  // test looks.
  delete_provider_context(session, unknown);
  EXPECT_EQ(
      log_->lines().back(),
      "WARN pivane_service::wfp::provider_context: FwpmProviderContextDeleteByKey0 failed for key "
      "0BADC0DE-0000-4000-8000-000000000001: 0x80320006");
}

TEST_F(CompileTest, AProviderOfAnotherLiveSessionIsNotTakenAsOurs) {
  auto theirs = platform_.filtering->open_engine(
      fwp::Session{.key = *random_guid(), .name = u"theirs", .flags = fwp::kSessionFlagDynamic},
      fwp::kRpcAuthnDefault);
  ASSERT_TRUE(theirs);
  // Takes the very key our start-up uses, so our own add collides with it.
  ASSERT_EQ(
      (*theirs)->add_provider(fwp::Provider{.key = steering::kProviderKey, .name = u"Pivane"}), 0u);
  {
    auto ours = open_wfp_engine(*platform_.filtering);
    ASSERT_TRUE(ours);
    auto added = add_steering_provider((*ours)->session());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(),
              "Another Pivane filtering session is registered - traffic steering is not in force; "
              "restart the machine "
              "if this persists: FwpmProviderAdd0 failed: 0x80320009");
    // The add receives only the session. Setting this flag is the caller's step after success, as
    // in the fixture's set-up, so a refused add leaves it false.
    EXPECT_FALSE((*ours)->provider_added);
  }  // our engine closes here
  auto providers = (*theirs)->providers();
  ASSERT_TRUE(providers);
  EXPECT_EQ(providers->size(), 1u);  // theirs is untouched
}

TEST_F(CompileTest, SublayersStopAtTheFirstFailure) {
  auto theirs = platform_.filtering->open_engine(
      fwp::Session{.key = *random_guid(), .name = u"theirs", .flags = fwp::kSessionFlagDynamic},
      fwp::kRpcAuthnDefault);
  ASSERT_TRUE(theirs);
  // Only this one key is occupied, so creation gets part of the way before it fails.
  ASSERT_EQ((*theirs)->add_sublayer(
                fwp::Sublayer{.key = steering::kSublayerFlowEstablished, .name = u"taken"}),
            0u);
  auto ours = open_wfp_engine(*platform_.filtering);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(add_steering_provider((*ours)->session()));
  auto added = add_steering_sublayers((*ours)->session());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            "Failed to create sublayer 'Pivane - Flow Established Sublayer': 0x80320009");
  auto sublayers = (*ours)->session().sublayers();
  ASSERT_TRUE(sublayers);
  std::set<Guid> keys;
  for (const auto& s : *sublayers) keys.insert(s.key);
  // The first two are ours and remain after the failure, while the flow-established one belongs to
  // the other session. The auth-connect and endpoint-closure sublayers are absent because creation
  // stopped before reaching them.
  EXPECT_EQ(keys, (std::set<Guid>{steering::kSublayerResourceAssignment,
                                  steering::kSublayerConnectRedirect,
                                  steering::kSublayerFlowEstablished}));
}

}  // namespace
}  // namespace pivane::service::wfp

#include "platform/sim/sim_classify.hpp"
#include "service/wfp/process_identity.hpp"

namespace pivane::service::wfp {
namespace {

TEST_F(CompileTest, AFolderRangeHoldsItsProgramsOnly) {
  auto prefix = folder_app_id_prefix(*platform_.files, R"(C:\Apps)");
  ASSERT_TRUE(prefix) << prefix.error().chain();
  FilterSpec spec = bare_spec();
  spec.app_id = AppIdPrefix{*prefix};
  auto conditions = filter_conditions(spec);
  ASSERT_TRUE(conditions);
  ASSERT_EQ(conditions->size(), 1u);
  struct Case {
    const char* program;
    bool inside;
  };
  // The second path differs only in case and must still fall inside. The third shares the letters
  // "Apps" but goes on with "2" where the folder has its separator, so a prefix without the
  // closing backslash would wrongly include it.
  const Case cases[] = {{R"(C:\Apps\Tool.exe)", true},
                        {R"(C:\APPS\TOOL.EXE)", true},
                        {R"(C:\Apps2\Other.exe)", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto id = app_id_from_file_name(*platform_.filtering, c.program);
    ASSERT_TRUE(id) << id.error().chain();
    EXPECT_EQ(platform::sim::condition_matches((*conditions)[0], fwp::ByteBlob{*id}), c.inside);
  }
}

TEST(AppIds, LowerCasedPerUnitWithTheSimpleMapping) {
  // "C:\ÄÖ\İ.EXE" with a surrogate pair kept as it is.
  std::u16string units = u"\\Device\\HarddiskVolume3\\\u00C4\u00D6\\\u0130X\U0001F600.EXE";
  Bytes in = text::utf16le_bytes(units);
  std::u16string expected = u"\\device\\harddiskvolume3\\\u00E4\u00F6\\ix\U0001F600.exe";
  Bytes out = downcase_app_id(in);
  // The mapping works unit by unit, so the length cannot change. The dotted capital I (U+0130)
  // shows this: it becomes a plain "i", where full case mapping would give two units, an "i" and a
  // combining dot.
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(text::utf16_from_le_bytes(out), expected);
}

}  // namespace
}  // namespace pivane::service::wfp

#include "platform/sim/sim_services.hpp"

namespace pivane::service::wfp {
namespace {

TEST(PackageSids, DerivedAsWindowsDerivesThem) {
  platform::sim::testing::TempRoot sim;
  platform::sim::SimAccounts accounts(sim.root());
  // The value published for the Edge package family; the name is taken without regard to case.
  for (const char* name :
       {"Microsoft.MicrosoftEdge_8wekyb3d8bbwe", "MICROSOFT.MICROSOFTEDGE_8WEKYB3D8BBWE"}) {
    auto sid = derive_package_sid(accounts, name);
    ASSERT_TRUE(sid) << sid.error().chain();
    EXPECT_EQ(
        security::sid_from_bytes(*sid).value_or(""),
        "S-1-15-2-3624051433-2125758914-1423191267-1740899205-1073925389-3782572162-737981194");
  }
  // Names of one character and of 65 characters give an error instead of a SID. The accepted name
  // above has 37.
  EXPECT_FALSE(derive_package_sid(accounts, "x"));
  EXPECT_FALSE(derive_package_sid(accounts, std::string(65, 'a')));
}

}  // namespace
}  // namespace pivane::service::wfp
