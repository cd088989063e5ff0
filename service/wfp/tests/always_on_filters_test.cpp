/*
 * Exercises the traffic inspection of the engine against a simulated machine: the snapshot of
 * bound sockets read through WMI, the four filters and one provider context that enable_inspection
 * installs, and their removal by disable_inspection or close_wfp_engine. The tests steer the
 * simulation by editing its machine file and its service database, then compare the engine's
 * objects, the bookkeeping in the WfpEngine and the exact log lines. Faults set in the machine
 * file stay until they are replaced or erased, so a test with several cases sets them again for
 * each one. A second session is opened where objects must be observed after the first has closed.
 */
#include "service/wfp/always_on_filters.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/steering_keys.hpp"
#include "common/text.hpp"
#include "platform/sim/sim_filtering.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "service/wfp/tests/engine_fixture.hpp"

namespace pivane::service::wfp {
namespace {

namespace fwp = platform::fwp;
using platform::sim::testing::edit_machine;

constexpr std::string_view kEngineInfo = "INFO pivane_service::wfp::engine: ";
constexpr std::uint64_t kWeight = 3000000000000000;

// The snapshot starts with 12 bytes, and the number of entries sits in the ninth. The expected
// layout is spelled out byte by byte so that a change of the format shows up here.
Bytes header(std::uint8_t count) { return {0x44, 0x4E, 0x42, 0x50, 2, 0, 0, 0, count, 0, 0, 0}; }

// An entry is 24 bytes: 16 for the address, then the port with its high byte first, then six more.
// An IPv4 address fills the first four bytes and zeros pad it to 16; port 500 is 0x01, 0xF4.
Bytes v4_entry(std::initializer_list<std::uint8_t> address, std::uint8_t port_hi,
               std::uint8_t port_lo) {
  Bytes e(address);
  e.resize(16, 0);
  e.insert(e.end(), {port_hi, port_lo, 17, 2, 0, 0, 0, 0});
  return e;
}

// What is expected of one filter; with_snapshot tells whether it must refer to the provider
// context that carries the snapshot.
struct AlwaysOn {
  const char* name;
  Guid layer;
  Guid sublayer;
  Guid callout;
  bool with_snapshot;
};
// The order matters: always_on_filters walks the layers in this order, and the enable test
// compares its result, and the ids the engine recorded, with this table index by index. The
// resource-assignment filters come first and carry the snapshot; the endpoint-closure filters do
// not.
const AlwaysOn kAlwaysOn[] = {
    {"Pivane - Resource Assignment", fwp::kLayerAleResourceAssignmentV4,
     steering::kSublayerResourceAssignment, steering::kCalloutResourceAssignmentV4, true},
    {"Pivane - Resource Assignment (v6)", fwp::kLayerAleResourceAssignmentV6,
     steering::kSublayerResourceAssignment, steering::kCalloutResourceAssignmentV6, true},
    {"Pivane - Endpoint Closure", fwp::kLayerAleEndpointClosureV4,
     steering::kSublayerEndpointClosure, steering::kCalloutEndpointClosureV4, false},
    {"Pivane - Endpoint Closure (v6)", fwp::kLayerAleEndpointClosureV6,
     steering::kSublayerEndpointClosure, steering::kCalloutEndpointClosureV6, false},
};

class InspectionTest : public testing::EngineTest {
 protected:
  platform::Wmi& wmi() { return *platform_.wmi; }
  void set_endpoints(json::Json rows) {
    edit_machine(sim_.root(), [&](json::Json& m) { m["udp_endpoints"] = std::move(rows); });
  }
  // A null value erases the member instead of storing a null, which is how a test takes its faults
  // away again.
  void set_member(const char* name, json::Json value) {
    edit_machine(sim_.root(), [&](json::Json& m) {
      if (value.is_null())
        m.erase(name);
      else
        m[name] = std::move(value);
    });
  }
  // Rewrites the whole service database with just the driver's state changed. The ASSERT macros
  // return from this helper only, so a failure in it marks the test as failed but does not stop
  // the caller.
  void set_driver_state(std::uint32_t state) {
    auto services = platform::sim::load_service_database(sim_.root());
    ASSERT_TRUE(services);
    for (auto& s : *services)
      if (s.name == platform::sim::kDriverServiceName) s.state = state;
    ASSERT_TRUE(platform::sim::write_service_database(sim_.root(), *services));
  }
  // The always-on filters the engine holds, in table order (none where a layer has none).
  std::vector<fwp::Filter> always_on_filters(fwp::FilteringSession& session) {
    std::vector<fwp::Filter> out;
    for (const auto& f : kAlwaysOn) {
      auto at = session.filters(f.layer);
      EXPECT_TRUE(at);
      if (at) out.insert(out.end(), at->begin(), at->end());
    }
    return out;
  }
  // The log grows through the whole test, so a caller notes its length first and passes that here
  // to see just what came later. Clamping to the current size keeps the start iterator valid when
  // nothing was added.
  std::vector<std::string> lines_from(std::size_t first) {
    auto lines = log_->lines();
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())),
            lines.end()};
  }
  // Nothing of the inspection is left, in the engine or the bookkeeping.
  void expect_off() {
    // Both sides are checked because they can drift apart: ids may be forgotten while the filters
    // stay in the engine, or the reverse.
    EXPECT_TRUE(engine_->always_on_filter_ids.empty());
    EXPECT_FALSE(engine_->explicit_bind_context);
    EXPECT_TRUE(always_on_filters(engine_->session()).empty());
    EXPECT_TRUE(engine_->session().provider_contexts()->empty());
  }
};

// One WMI row and the bytes it must turn into.
struct RowCase {
  const char* what;
  json::Json row;
  Bytes entry;  // empty: skipped
};

TEST_F(InspectionTest, EachBoundEndpointBecomesOneEntry) {
  // The IPv6 entry keeps its 16 address bytes, and the zone 12 appears nowhere in it. Port 5353 is
  // 0x14, 0xE9, and the byte after the 17 is 23 where v4_entry has 2.
  Bytes link_local{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  link_local.insert(link_local.end(), {0x14, 0xE9, 17, 23, 0, 0, 0, 0});
  const RowCase cases[] = {
      {"a link-local address with its zone",
       {{"local_address", "fe80::1%12"}, {"local_port", 5353}},
       link_local},
      {"loopback DNS",
       {{"local_address", "127.0.0.1"}, {"local_port", 53}},
       v4_entry({0x7F, 0, 0, 1}, 0x00, 0x35)},
      {"an IPv4-mapped address",
       {{"local_address", "::ffff:192.0.2.7"}, {"local_port", 500}, {"owning_process", 4}},
       v4_entry({192, 0, 2, 7}, 0x01, 0xF4)},
      {"the IPv4 wildcard", {{"local_address", "0.0.0.0"}, {"local_port", 53}}, {}},
      {"the IPv6 wildcard", {{"local_address", "::"}, {"local_port", 53}}, {}},
      {"the mapped wildcard", {{"local_address", "::ffff:0.0.0.0"}, {"local_port", 53}}, {}},
      {"port 0", {{"local_address", "127.0.0.1"}, {"local_port", 0}}, {}},
      {"no port", {{"local_address", "127.0.0.1"}}, {}},
      {"a port out of range", {{"local_address", "127.0.0.1"}, {"local_port", 65536}}, {}},
      {"no address", {{"local_port", 53}}, {}},
      {"an address that does not read", {{"local_address", "localhost"}, {"local_port", 53}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_endpoints(json::Json::array({c.row}));
    // A skipped row must not be counted either, so the expected snapshot is then the bare header
    // with a count of 0.
    Bytes expected = header(c.entry.empty() ? 0 : 1);
    expected.insert(expected.end(), c.entry.begin(), c.entry.end());
    EXPECT_EQ(snapshot_explicit_binds(wmi()), expected);
  }
  // Rows that are skipped, even malformed ones, leave no warning in the log.
  EXPECT_TRUE(warnings().empty());

  // In WMI's order, duplicates kept.
  set_endpoints(json::Json::array({cases[1].row, cases[3].row, cases[2].row, cases[1].row}));
  // Four rows go in and the wildcard at the second place drops out, so the count is 3, with the
  // loopback entry both first and last.
  Bytes expected = header(3);
  for (const auto* e : {&cases[1].entry, &cases[2].entry, &cases[1].entry})
    expected.insert(expected.end(), e->begin(), e->end());
  EXPECT_EQ(snapshot_explicit_binds(wmi()), expected);
}

struct WmiFailure {
  json::Json faults;
  const char* error;
};

// The endpoint set up here would give one entry if WMI worked, so an empty snapshot shows that the
// failure decided the result.
TEST_F(InspectionTest, AnUnreadableWmiGivesTheEmptySnapshotAndOneWarning) {
  set_endpoints(json::Json::array({{{"local_address", "127.0.0.1"}, {"local_port", 53}}}));
  // The failure is injected at three stages: connecting, running the query, and fetching the first
  // row. The last one is reported without a prefix that names the query.
  const WmiFailure cases[] = {
      {{{"connect_error", 0x80041003u}},
       R"(WMI connection to root\StandardCimv2 failed: WMI call failed (0x80041003))"},
      {{{"query_error", 0x80041001u}},
       "MSFT_NetUDPEndpoint query failed: Generic failure (0x80041001)"},
      {{{"row_error_at", 0}}, "Generic failure (0x80041001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    set_member("wmi_faults", c.faults);
    const auto from = log_->lines().size();
    // The function has no error result to check: a failure shows as a count of 0 plus the warning,
    // and the caller can carry on with that snapshot.
    EXPECT_EQ(snapshot_explicit_binds(wmi()), header(0));
    EXPECT_EQ(
        lines_from(from),
        (std::vector<std::string>{fmt::format(
            "WARN pivane_service::wfp::explicit_binds: Could not list already-bound sockets ({}) - "
            "apps that bound a source before Pivane started may not be recognised until they "
            "reconnect.",
            c.error)}));
  }
}

// Follows one full cycle on the same engine: enable, enable again, disable, disable again. The
// repeated calls must change nothing and log nothing.
TEST_F(InspectionTest, EnableInstallsTheFourFiltersOnceAndDisableRemovesThem) {
  set_endpoints(json::Json::array({{{"local_address", "127.0.0.1"}, {"local_port", 53}}}));
  ASSERT_TRUE(enable_inspection(*engine_, wmi()));
  EXPECT_EQ(log_->lines().back(), fmt::format("{}Traffic inspection enabled", kEngineInfo));

  const auto filters = always_on_filters(engine_->session());
  ASSERT_EQ(filters.size(), 4u);
  // Checked with ASSERT because the optional is dereferenced in the loop below.
  ASSERT_TRUE(engine_->explicit_bind_context);
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& f = filters[i];
    const auto& want = kAlwaysOn[i];
    SCOPED_TRACE(want.name);
    ids.push_back(f.filter_id);
    EXPECT_EQ(text::from_utf16_lossy(f.name), want.name);
    EXPECT_TRUE(f.description.empty());
    EXPECT_EQ(f.sublayer, want.sublayer);
    EXPECT_EQ(f.weight, kWeight);
    EXPECT_EQ(f.provider_key, steering::kProviderKey);
    EXPECT_EQ(f.action, fwp::ActionType::CalloutInspection);
    EXPECT_EQ(f.callout_key, want.callout);
    // With no conditions, a filter applies to whatever traffic reaches its layer.
    EXPECT_TRUE(f.conditions.empty());
    // The flag and the key are checked together: the snapshot filters have the flag and the
    // context's key, the other two have neither, and their key stays the zero Guid.
    EXPECT_EQ((f.flags & fwp::kFilterFlagHasProviderContext) != 0, want.with_snapshot);
    EXPECT_EQ(f.provider_context_key,
              want.with_snapshot ? *engine_->explicit_bind_context : Guid{});
  }
  // The bookkeeping must list the ids in the order of the table, since ids was collected in that
  // order.
  EXPECT_EQ(engine_->always_on_filter_ids, ids);
  auto contexts = engine_->session().provider_contexts();
  ASSERT_TRUE(contexts);
  // One context serves both resource-assignment filters, so the engine must hold exactly one.
  ASSERT_EQ(contexts->size(), 1u);
  const auto& context = contexts->front();
  EXPECT_EQ(context.key, *engine_->explicit_bind_context);
  EXPECT_EQ(text::from_utf16_lossy(context.name), "Pivane Explicit Bind Snapshot");
  EXPECT_EQ(
      text::from_utf16_lossy(context.description),
      "Snapshot of currently-bound TCP + UDP sockets seeded into the driver's explicit-bind table");
  EXPECT_EQ(context.provider_key, steering::kProviderKey);
  Bytes snapshot = header(1);
  const Bytes loopback = v4_entry({0x7F, 0, 0, 1}, 0, 53);
  snapshot.insert(snapshot.end(), loopback.begin(), loopback.end());
  EXPECT_EQ(context.data, snapshot);
  // Committed, so the driver side sees them.
  EXPECT_EQ(platform::sim::read_installed_objects(sim_.root())->provider_contexts.size(), 1u);

  // In place already: no snapshot is taken (a broken WMI would warn), nothing is logged.
  set_member("wmi_faults", {{"connect_error", 0x80041003u}});
  // Taken after the fault is set, so the empty range of lines proves that WMI was not asked: a
  // failed connection would have left its warning here.
  const auto from = log_->lines().size();
  ASSERT_TRUE(enable_inspection(*engine_, wmi()));
  EXPECT_TRUE(lines_from(from).empty());
  EXPECT_EQ(engine_->always_on_filter_ids, ids);

  disable_inspection(*engine_);
  EXPECT_EQ(log_->lines().back(), fmt::format("{}Traffic inspection disabled", kEngineInfo));
  expect_off();
  // With nothing left to remove, the second disable must not claim in the log that it disabled
  // something.
  const auto after = log_->lines().size();
  disable_inspection(*engine_);
  EXPECT_EQ(log_->lines().size(), after);
}

// A WMI that cannot be reached must not keep the inspection from being enabled. The context is
// still installed, with a count of 0, so the two filters that refer to it have something to point
// at.
TEST_F(InspectionTest, WithoutWmiTheSnapshotIsTheBareHeader) {
  set_member("wmi_faults", {{"connect_error", 0x80041003u}});
  ASSERT_TRUE(enable_inspection(*engine_, wmi()));
  EXPECT_EQ(engine_->always_on_filter_ids.size(), 4u);
  auto contexts = engine_->session().provider_contexts();
  ASSERT_TRUE(contexts);
  ASSERT_EQ(contexts->size(), 1u);
  EXPECT_EQ(contexts->front().data, header(0));
  EXPECT_EQ(log_->lines().back(), fmt::format("{}Traffic inspection enabled", kEngineInfo));
}

// One way for enable_inspection to fail, and what it leaves in the log.
struct EnableFailure {
  const char* what;
  json::Json faults;
  bool driver_stopped;
  const char* error;
  bool disabled_after;  // the rollback went through disable_inspection
};

TEST_F(InspectionTest, AFailedEnableLeavesNothingBehind) {
  // The cases fail at successive points. The first three end without the line about the inspection
  // being disabled. By the time an endpoint-closure filter is refused, the resource-assignment
  // part has been committed, so it must be undone by a real disable, which logs its line.
  const EnableFailure cases[] = {
      {"the callouts are not registered", nullptr, true,
       "Failed to add inspection filter 'Pivane - Resource Assignment' with provider context: "
       "0x80320001",
       false},
      {"the IPv6 resource-assignment filter is refused",
       {{"add_filter_errors", {{"Pivane - Resource Assignment (v6)", fwp::kInvalidWeight}}}},
       false,
       "Failed to add inspection filter 'Pivane - Resource Assignment (v6)' with provider context: "
       "0x80320025",
       false},
      {"the commit is refused",
       {{"commit_error", fwp::kSessionAborted}},
       false,
       "FwpmTransactionCommit0 failed: 0x80320010",
       false},
      {"the IPv6 endpoint-closure filter is refused",
       {{"add_filter_errors", {{"Pivane - Endpoint Closure (v6)", fwp::kInvalidWeight}}}},
       false,
       "Failed to add endpoint closure filter 'Pivane - Endpoint Closure (v6)' (rolled back): "
       "Failed to add filter "
       "'Pivane - Endpoint Closure (v6)': 0x80320025",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_member("filtering_faults", c.faults);
    // State 1 is a stopped driver and 4 a running one. It is set again in each pass, so the
    // stopped driver of the first case does not leak into the next.
    set_driver_state(c.driver_stopped ? 1 : 4);
    const auto from = log_->lines().size();
    auto r = enable_inspection(*engine_, wmi());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.error);
    // The same engine runs through the cases, so leftovers from one failure would also disturb the
    // next; this check pins them to the case that caused them.
    expect_off();
    EXPECT_TRUE(engine_->provider_added);  // the start-up's provider stays
    const auto lines = lines_from(from);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         fmt::format("{}Traffic inspection disabled", kEngineInfo)),
              c.disabled_after ? 1 : 0);
    // The session is not left in a transaction.
    ASSERT_EQ(engine_->session().begin_transaction(), 0u);
    ASSERT_EQ(engine_->session().abort_transaction(), 0u);
  }
  // With the faults gone, the same engine must enable normally, which shows that the failures left
  // no stale ids or context key that would make the call think the inspection is already in place.
  set_member("filtering_faults", nullptr);
  set_driver_state(4);
  ASSERT_TRUE(enable_inspection(*engine_, wmi()));
  EXPECT_EQ(always_on_filters(engine_->session()).size(), 4u);
}

// One outcome of the enable; the provider is expected to exist exactly when the enable succeeded.
struct ProviderCase {
  const char* what;
  json::Json faults;
  bool enabled;
};

TEST_F(InspectionTest, AProviderTheEnableAddedGoesWithItsRollback) {
  // A session whose start-up could not add the provider; the sublayers come from elsewhere.
  close_wfp_engine(*engine_);
  // This session owns the two sublayers the inspection filters are placed in, and also serves as
  // the observer. It is opened after the fixture's engine has been closed and outlives the engines
  // opened in the loop.
  auto other = platform_.filtering->open_engine(
      fwp::Session{.key = *random_guid(), .name = u"other", .flags = fwp::kSessionFlagDynamic},
      fwp::kRpcAuthnDefault);
  ASSERT_TRUE(other);
  for (const auto& key :
       {steering::kSublayerResourceAssignment, steering::kSublayerEndpointClosure})
    ASSERT_EQ(
        (*other)->add_sublayer(fwp::Sublayer{.key = key, .name = u"borrowed", .weight = 0xFFFF}),
        0u);

  const ProviderCase cases[] = {
      {"the resource-assignment filter is refused",
       {{"add_filter_errors", {{"Pivane - Resource Assignment", fwp::kInvalidWeight}}}},
       false},
      {"the commit is refused", {{"commit_error", fwp::kSessionAborted}}, false},
      {"nothing is refused", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_member("filtering_faults", c.faults);
    // A fresh engine for each case keeps the flag and the bookkeeping of one case out of the next.
    auto opened = open_wfp_engine(*platform_.filtering);
    ASSERT_TRUE(opened);
    auto& engine = **opened;
    EXPECT_EQ(enable_inspection(engine, wmi()).has_value(), c.enabled);
    // The flag and the engine must agree: after a rollback the provider is gone and the flag is
    // false, so a later close does not try to delete something that is not there.
    EXPECT_EQ(engine.provider_added, c.enabled);
    EXPECT_EQ((*other)->providers()->size(), c.enabled ? 1u : 0u);
    close_wfp_engine(engine);
    // In the successful case the provider disappears here, with the close, seen through the
    // session that stays open.
    EXPECT_TRUE((*other)->providers()->empty());
    EXPECT_TRUE(always_on_filters(**other).empty());
  }
}

TEST_F(InspectionTest, DisableWarnsAboutEveryDeleteThatFailsAndGoesOn) {
  ASSERT_TRUE(enable_inspection(*engine_, wmi()));
  // Copied before the disable, which empties the list and resets the key; the expected warnings
  // need both.
  const auto ids = engine_->always_on_filter_ids;
  const auto context = *engine_->explicit_bind_context;
  set_member("filtering_faults",
             {{"delete_filter_error", fwp::kInUse}, {"delete_context_error", fwp::kInUse}});
  const auto from = log_->lines().size();
  disable_inspection(*engine_);
  // The order is part of the expectation: the filters in the order they were recorded, then the
  // context they refer to, then the closing line, which is logged even though nothing could be
  // deleted.
  std::vector<std::string> expected;
  for (auto id : ids)
    expected.push_back(fmt::format(
        "WARN pivane_service::wfp::engine: Failed to delete always-on filter {}: 0x8032000a", id));
  expected.push_back(
      fmt::format("WARN pivane_service::wfp::provider_context: FwpmProviderContextDeleteByKey0 "
                  "failed for key {}: 0x8032000a",
                  to_text(context)));
  expected.push_back(fmt::format("{}Traffic inspection disabled", kEngineInfo));
  EXPECT_EQ(lines_from(from), expected);
  // Forgotten all the same: the end of the session takes them.
  EXPECT_TRUE(engine_->always_on_filter_ids.empty());
  EXPECT_FALSE(engine_->explicit_bind_context);
}

TEST_F(InspectionTest, CloseWithdrawsTheRulesThenTheInspection) {
  ASSERT_TRUE(install_filter_set(*engine_, compile(browser_via_tunnel())));
  ASSERT_TRUE(enable_inspection(*engine_, wmi()));
  // The engine's own session is of no use after the close, so a second one checks that no filters
  // or contexts remain.
  auto other = platform_.filtering->open_engine(fwp::Session{.key = *random_guid(), .name = u"x"},
                                                fwp::kRpcAuthnDefault);
  ASSERT_TRUE(other);
  const auto from = log_->lines().size();
  close_wfp_engine(*engine_);
  // The rules go before the inspection, and the line about steering having stopped comes last. The
  // 13 filters are those of the browser rules; the four of the inspection are not counted among
  // them.
  EXPECT_EQ(lines_from(from),
            (std::vector<std::string>{
                fmt::format("{}Rules withdrawn - 13 filters removed, traffic no longer steered",
                            kEngineInfo),
                fmt::format("{}Traffic inspection disabled", kEngineInfo),
                fmt::format("{}Traffic steering stopped", kEngineInfo),
            }));
  EXPECT_TRUE(engine_->always_on_filter_ids.empty());
  EXPECT_FALSE(engine_->explicit_bind_context);
  EXPECT_TRUE((*other)->filters(std::nullopt)->empty());
  EXPECT_TRUE((*other)->provider_contexts()->empty());
  // The WfpEngine object outlives its close, and a second close must find nothing to do or to log.
  const auto after = log_->lines().size();
  close_wfp_engine(*engine_);
  EXPECT_EQ(log_->lines().size(), after);
}

// The two flags as the close finds them, what must remain in the engine afterwards, and the
// warnings expected on the way.
struct CloseCase {
  bool provider_added;
  bool sublayers_added;
  std::size_t providers_left;
  std::size_t sublayers_left;
  std::vector<std::string> warnings;
};

TEST_F(InspectionTest, CloseDeletesOnlyWhatItsFlagsSayItAdded) {
  close_wfp_engine(*engine_);
  // A session that is not dynamic, so what the close leaves stays visible to the other one.
  auto other = platform_.filtering->open_engine(
      fwp::Session{.key = *random_guid(), .name = u"other"}, fwp::kRpcAuthnDefault);
  ASSERT_TRUE(other);
  const std::string in_use =
      "WARN pivane_service::wfp::engine: FwpmProviderDeleteByKey0 failed: 0x8032000a";
  // A false flag means that the object belongs to someone else and has to stay. With only the
  // sublayers flagged, the six sublayers go and the provider stays; with only the provider
  // flagged, both stay, since the refused delete ends as a warning.
  const CloseCase cases[] = {
      {true, true, 0, 0, {}},
      {false, true, 1, 0, {}},
      // The sublayers it leaves still name the provider, so the engine refuses its delete.
      {true, false, 1, 6, {in_use}},
      {false, false, 1, 6, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("provider {} sublayers {}", c.provider_added, c.sublayers_added));
    auto session = platform_.filtering->open_engine(
        fwp::Session{.key = *random_guid(), .name = u"kept"}, fwp::kRpcAuthnDefault);
    ASSERT_TRUE(session);
    WfpEngine engine(std::move(*session));
    ASSERT_TRUE(add_steering_provider(engine.session()));
    ASSERT_TRUE(add_steering_sublayers(engine.session()));
    // Both flags first tell the truth about the two adds above, so the enable runs on a consistent
    // engine. They are replaced by the case's values only afterwards, and so only the close acts
    // on them.
    engine.provider_added = engine.sublayers_added = true;
    auto enabled = enable_inspection(engine, wmi());
    ASSERT_TRUE(enabled) << enabled.error().chain();
    engine.provider_added = c.provider_added;
    engine.sublayers_added = c.sublayers_added;
    const auto from = log_->lines().size();
    // Whatever the flags held back is removed by hand at the end of the pass, sublayers before the
    // provider they name, or the adds of the next pass would meet objects that already exist.
    close_wfp_engine(engine);
    std::vector<std::string> warned;
    for (const auto& l : lines_from(from))
      if (l.starts_with("WARN")) warned.push_back(l);
    EXPECT_EQ(warned, c.warnings);
    EXPECT_EQ(log_->lines().back(), fmt::format("{}Traffic steering stopped", kEngineInfo));
    // The flags are cleared even where the provider's delete was refused.
    EXPECT_FALSE(engine.provider_added || engine.sublayers_added);
    EXPECT_TRUE(always_on_filters(**other).empty());  // the inspection goes whatever the flags
    EXPECT_EQ((*other)->providers()->size(), c.providers_left);
    EXPECT_EQ((*other)->sublayers()->size(), c.sublayers_left);
    // Clear the way for the next case.
    remove_steering_sublayers(**other);
    (void)(*other)->delete_provider(steering::kProviderKey);
  }
}

}  // namespace
}  // namespace pivane::service::wfp
