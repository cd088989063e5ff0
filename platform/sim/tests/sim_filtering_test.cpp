/*
 * Checks the simulated Windows filtering engine: its error codes, sessions, transactions and the
 * copy it keeps on disk. Sessions opened in one process share one engine; a transaction of one
 * session holds back the others' writes, while their reads see the state before it. The engine's
 * objects are mirrored to a JSON file named by pid in the root's wfp folder, and
 * read_installed_objects gathers the mirrors of live engines. Objects are added provider first,
 * then sublayer, then filter, since each names the one before. The tests about dead processes fork
 * a child and kill it.
 */
#include "platform/sim/sim_filtering.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/json_file.hpp"
#include "common/security_descriptor.hpp"
#include "common/steering_keys.hpp"
#include "common/text.hpp"
#include "platform/service_control.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::platform::sim {
namespace {

namespace fs = std::filesystem;
using namespace fwp;
using namespace std::chrono_literals;

constexpr Guid kOtherProvider = guid("11111111-2222-3333-4444-555555555555");
constexpr Guid kSecondSublayer = guid("22222222-2222-3333-4444-555555555555");
// No test gets an object stored under this key, so a lookup by it must fail.
constexpr Guid kMissing = guid("99999999-9999-9999-9999-999999999999");

// App ids carry the closing NUL, while blobs in conditions are built with or without it, hence the
// flag.
Bytes utf16le(std::u16string_view text, bool with_nul) {
  Bytes out = text::utf16le_bytes(text);
  if (with_nul) out.insert(out.end(), {0, 0});
  return out;
}

// Dynamic, so what a session adds goes away with it. wait_ms bounds how long a write waits for
// another session's transaction.
Session dynamic_session(std::uint32_t wait_ms = 0) {
  return {.key = {},
          .name = u"test",
          .description = {},
          .flags = kSessionFlagDynamic,
          .txn_wait_timeout_ms = wait_ms};
}

Provider provider(Guid key = steering::kProviderKey) { return {.key = key, .name = u"Pivane"}; }

// Names kProviderKey, so adding it before that provider answers kProviderNotFound. The default
// weight 0xFFFF is the highest that 16 bits hold.
Sublayer sublayer(Guid key = steering::kSublayerAuthConnect, std::uint16_t weight = 0xFFFF) {
  return {.key = key,
          .name = u"Pivane - Auth Connect Sublayer",
          .provider_key = steering::kProviderKey,
          .weight = weight};
}

// Carries no key, so several of these can be added without a duplicate; the engine gives them
// keys. A test that wants a clash sets the key itself.
Filter permit(std::uint64_t weight = 10, Guid layer = kLayerAleAuthConnectV4,
              Guid sub = steering::kSublayerAuthConnect) {
  return {.name = u"permit",
          .provider_key = steering::kProviderKey,
          .layer = layer,
          .sublayer = sub,
          .weight = weight,
          .action = ActionType::Permit};
}

class SimFiltering : public ::testing::Test {
 protected:
  // Answers null after recording a failure. error() is read just in that case, since gtest
  // evaluates the streamed part of a check on failure alone.
  std::unique_ptr<FilteringSession> open(const Session& s = dynamic_session()) {
    auto session = platform.open_engine(s, kRpcAuthnDefault);
    EXPECT_TRUE(session) << std::hex << session.error();
    return session ? std::move(*session) : nullptr;
  }
  // A session with the provider and the auth-connect sublayer in place.
  std::unique_ptr<FilteringSession> open_with_sublayer() {
    auto s = open();
    EXPECT_EQ(s->add_provider(provider()), 0u);
    EXPECT_EQ(s->add_sublayer(sublayer()), 0u);
    return s;
  }
  // Replaces the whole service database with this one driver. The ASSERT leaves just this helper,
  // so the calling test goes on after a failed write.
  void set_driver_state(std::uint32_t state) {
    Service driver;
    driver.name = std::string(kDriverServiceName);
    // Among the Windows service types, 1 is a kernel driver.
    driver.type = 1;
    driver.state = state;
    ASSERT_TRUE(write_service_database(sim.root(), {driver}));
  }
  // The file is named by process id, so the engine of a forked child writes beside this one and
  // not over it.
  fs::path mirror() const { return sim.path() / "wfp" / fmt::format("engine-{}.json", ::getpid()); }
  // Reads the mirrors of the live engines under this root, not the engine in memory, and has
  // waiting changes written first. A second process on the same root therefore adds its objects to
  // the result.
  InstalledObjects installed() {
    auto objects = read_installed_objects(sim.root());
    EXPECT_TRUE(objects) << objects.error().chain();
    return objects ? *objects : InstalledObjects{};
  }

  testing::TempRoot sim;
  // Takes its root from sim, so it must be declared after it; destruction runs the other way, the
  // engine before the root.
  SimFilteringPlatform platform{sim.root()};
};

TEST_F(SimFiltering, OpenChecksItsArguments) {
  Session kernel = dynamic_session();
  kernel.kernel_mode = true;
  EXPECT_EQ(platform.open_engine(kernel, kRpcAuthnDefault).error(), kInvalidParameter);
  // The engine knows no session flag 0x40, and an unknown flag gets a code of its own, apart from
  // that of a bad parameter.
  Session odd_flags = dynamic_session();
  odd_flags.flags = 0x40;
  EXPECT_EQ(platform.open_engine(odd_flags, kRpcAuthnDefault).error(), kInvalidFlags);
  EXPECT_EQ(platform.open_engine(dynamic_session(), 16).error(), kInvalidParameter);
  EXPECT_TRUE(platform.open_engine(dynamic_session(), 10));
}

TEST_F(SimFiltering, AClosedSessionAnswersInvalidHandleToEveryCall) {
  auto s = open_with_sublayer();
  ASSERT_EQ(s->close(), 0u);
  // A second close is an ordinary error answer, and the session object can still be called
  // afterwards.
  EXPECT_EQ(s->close(), kInvalidHandle);
  EXPECT_EQ(s->begin_transaction(), kInvalidHandle);
  EXPECT_EQ(s->commit_transaction(), kInvalidHandle);
  EXPECT_EQ(s->abort_transaction(), kInvalidHandle);
  EXPECT_EQ(s->add_provider(provider()), kInvalidHandle);
  // The close has already removed this dynamic session's provider, yet the answer is not
  // kProviderNotFound: the handle is checked before the object is looked up.
  EXPECT_EQ(s->delete_provider(steering::kProviderKey), kInvalidHandle);
  EXPECT_EQ(s->add_sublayer(sublayer()), kInvalidHandle);
  EXPECT_EQ(s->delete_sublayer(steering::kSublayerAuthConnect), kInvalidHandle);
  EXPECT_EQ(s->add_provider_context({.name = u"c"}).error(), kInvalidHandle);
  EXPECT_EQ(s->delete_provider_context(kMissing), kInvalidHandle);
  EXPECT_EQ(s->add_filter(permit()).error(), kInvalidHandle);
  EXPECT_EQ(s->delete_filter(1), kInvalidHandle);
  EXPECT_EQ(s->providers().error(), kInvalidHandle);
  EXPECT_EQ(s->sublayers().error(), kInvalidHandle);
  EXPECT_EQ(s->provider_contexts().error(), kInvalidHandle);
  EXPECT_EQ(s->filters(std::nullopt).error(), kInvalidHandle);
}

TEST_F(SimFiltering, SessionsOfOneProcessShareTheEngine) {
  auto first = open();
  auto second = open();
  ASSERT_EQ(first->add_provider(provider()), 0u);
  // The clash is seen across sessions: second finds the key that first added.
  EXPECT_EQ(second->add_provider(provider()), kAlreadyExists);
  ASSERT_EQ(second->providers()->size(), 1u);
  EXPECT_EQ(second->providers()->front().name, u"Pivane");
}

TEST_F(SimFiltering, ADynamicSessionsObjectsGoWhenItClosesOrIsDestroyed) {
  Session lasting = dynamic_session();
  // Not dynamic, and open to the end of the test: it keeps the engine alive, so what remains after
  // the other sessions go can be looked at.
  lasting.flags = 0;
  auto keeper = open(lasting);
  ASSERT_EQ(keeper->add_provider(provider(kOtherProvider)), 0u);
  {
    auto s = open_with_sublayer();
    ASSERT_TRUE(s->add_filter(permit()));
    EXPECT_EQ(keeper->filters(std::nullopt)->size(), 1u);
    // The destructor runs on an already closed session at the end of the block and must not remove
    // anything a second time.
    ASSERT_EQ(s->close(), 0u);
  }
  EXPECT_TRUE(keeper->filters(std::nullopt)->empty());
  EXPECT_TRUE(keeper->sublayers()->empty());
  ASSERT_EQ(keeper->providers()->size(), 1u);
  EXPECT_EQ(keeper->providers()->front().key, kOtherProvider);
  {
    auto dropped = open_with_sublayer();  // destroyed without a close
  }
  // The keeper's provider is the one that remains. s and dropped both took theirs with them; had
  // the first stayed, the second add_provider would have clashed.
  EXPECT_EQ(keeper->providers()->size(), 1u);
  EXPECT_TRUE(keeper->sublayers()->empty());
}

TEST_F(SimFiltering, TransactionCallsOutOfTurnAreRefused) {
  auto s = open();
  EXPECT_EQ(s->commit_transaction(), kNoTxnInProgress);
  EXPECT_EQ(s->abort_transaction(), kNoTxnInProgress);
  ASSERT_EQ(s->begin_transaction(), 0u);
  // A refused begin does not spoil the transaction that is open: its commit still succeeds.
  EXPECT_EQ(s->begin_transaction(), kTxnInProgress);
  EXPECT_EQ(s->commit_transaction(), 0u);
  EXPECT_EQ(s->commit_transaction(), kNoTxnInProgress);
}

TEST_F(SimFiltering, AbortRestoresTheEngineExactly) {
  auto s = open_with_sublayer();
  ProviderContext context{
      .name = u"ctx", .provider_key = steering::kProviderKey, .data = {1, 2, 3}};
  context.key = guid("33333333-2222-3333-4444-555555555555");
  ASSERT_TRUE(s->add_provider_context(context));
  ASSERT_TRUE(s->add_filter(permit(5)));
  // Copies taken before the transaction, so the comparison after the abort covers whole objects
  // and not just their number.
  const auto filters = s->filters(std::nullopt).value();
  const auto contexts = s->provider_contexts().value();
  const auto sublayers = s->sublayers().value();
  const auto providers = s->providers().value();
  const auto mirrored = installed();

  ASSERT_EQ(s->begin_transaction(), 0u);
  ASSERT_EQ(s->delete_filter(filters[0].filter_id), 0u);
  ASSERT_EQ(s->delete_provider_context(context.key), 0u);
  ASSERT_EQ(s->add_sublayer(sublayer(kSecondSublayer, 7)), 0u);
  ASSERT_TRUE(s->add_filter(permit(9, kLayerAleAuthConnectV4, kSecondSublayer)));
  // One filter deleted and one added leaves 1: the session reads its own uncommitted changes.
  EXPECT_EQ(s->filters(std::nullopt)->size(), 1u);
  EXPECT_EQ(installed(), mirrored);  // nothing reaches the mirror before the commit
  ASSERT_EQ(s->abort_transaction(), 0u);

  EXPECT_EQ(s->filters(std::nullopt).value(), filters);
  EXPECT_EQ(s->provider_contexts().value(), contexts);
  EXPECT_EQ(s->sublayers().value(), sublayers);
  EXPECT_EQ(s->providers().value(), providers);
  EXPECT_EQ(installed(), mirrored);
}

// The abort puts back what the transaction noted: a key moved from one filter to another
// belongs to the first again, and the ids run on from where they stood.
TEST_F(SimFiltering, AbortPutsBackKeysAndIdsTheTransactionMoved) {
  auto s = open_with_sublayer();
  // A key of its own lets the second filter take it over once the first is deleted.
  Filter keyed = permit(5);
  keyed.key = guid("44444444-2222-3333-4444-555555555555");
  const auto first = s->add_filter(keyed);
  ASSERT_TRUE(first);
  const auto before = s->filters(std::nullopt).value();

  ASSERT_EQ(s->begin_transaction(), 0u);
  ASSERT_EQ(s->delete_filter(*first), 0u);
  Filter moved = permit(6);
  moved.key = keyed.key;
  const auto second = s->add_filter(moved);
  ASSERT_TRUE(second);
  ASSERT_TRUE(s->add_filter(permit(7)));
  ASSERT_EQ(s->abort_transaction(), 0u);

  EXPECT_EQ(s->filters(std::nullopt).value(), before);
  // The restored first filter holds the key again, so adding it anew must clash.
  EXPECT_EQ(s->add_filter(keyed).error(), kAlreadyExists);
  // If first had id 1, the transaction handed out 2 and 3; after the abort the next filter gets 2
  // again.
  EXPECT_EQ(s->add_filter(permit(8)).value(), *second);  // the ids the abort took back
  EXPECT_EQ(s->delete_filter(*first), 0u);
  EXPECT_EQ(s->delete_filter(*first), kFilterNotFound);
}

// A dynamic session that ends during another's transaction takes its objects with it for
// good: the abort does not bring them back, and the others read the state before meanwhile.
TEST_F(SimFiltering, ObjectsOfASessionClosedDuringAnotherTransactionStayGone) {
  // holder owns the transaction, reader looks on from outside, and leaving closes halfway through.
  auto holder = open_with_sublayer();
  auto reader = open();
  auto leaving = open();
  const auto kept = holder->add_filter(permit(1));
  const auto gone = leaving->add_filter(permit(2));
  ASSERT_TRUE(kept && gone);

  ASSERT_EQ(holder->begin_transaction(), 0u);
  // A session may delete what another one added. The abort would normally undo this delete, but
  // the filter's owner is gone by then.
  ASSERT_EQ(holder->delete_filter(*gone), 0u);
  ASSERT_EQ(holder->delete_filter(*kept), 0u);
  EXPECT_EQ(reader->filters(std::nullopt)->size(), 2u);
  // The close does not wait for holder's transaction, and reader's view of the state before it
  // drops from 2 filters to 1 at once.
  ASSERT_EQ(leaving->close(), 0u);
  EXPECT_EQ(reader->filters(std::nullopt)->size(), 1u);
  // The abort has two deletes to undo and must skip the one whose owner has closed, so 1 filter
  // comes back.
  ASSERT_EQ(holder->abort_transaction(), 0u);

  const auto left = reader->filters(std::nullopt).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filter_id, *kept);
  EXPECT_EQ(installed().filters.size(), 1u);
}

TEST_F(SimFiltering, ACommitReachesTheMirrorAndChangesOutsideATransactionAtOnce) {
  auto s = open_with_sublayer();
  EXPECT_EQ(installed().sublayers.size(), 1u);
  ASSERT_EQ(s->begin_transaction(), 0u);
  auto id = s->add_filter(permit());
  ASSERT_TRUE(id);
  // The filter already exists for s, but readers of the mirror must not see it before the commit.
  EXPECT_TRUE(installed().filters.empty());
  ASSERT_EQ(s->commit_transaction(), 0u);
  ASSERT_EQ(installed().filters.size(), 1u);
  ASSERT_EQ(s->delete_filter(*id), 0u);
  EXPECT_TRUE(installed().filters.empty());
}

TEST_F(SimFiltering, AnotherSessionsWritesWaitForTheTransactionThenTimeOut) {
  auto holder = open_with_sublayer();
  // Waits up to 50 ms, so the two refused writes below take at least 100 ms together.
  auto other = open(dynamic_session(50));
  ASSERT_EQ(holder->begin_transaction(), 0u);
  ASSERT_TRUE(holder->add_filter(permit()));
  // Reads of the other session see the engine as it was before the transaction.
  EXPECT_TRUE(other->filters(std::nullopt)->empty());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other->add_provider(provider(kOtherProvider)), kTimeout);
  EXPECT_EQ(other->begin_transaction(), kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // A writer that waits gets its turn when the transaction ends.
  auto patient = open(dynamic_session(5000));
  // Starts at a failure code, so a write that did not run cannot pass for one that worked.
  std::uint32_t answer = 1;
  std::thread writer([&] { answer = patient->add_provider(provider(kOtherProvider)); });
  // Gives the writer time to start waiting. A late start would not fail the test, as the write
  // also succeeds after the commit.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(holder->commit_transaction(), 0u);
  // The join must come before answer is read, since the thread writes it without a lock.
  writer.join();
  EXPECT_EQ(answer, 0u);
  // The commit makes the filter visible to other, whose earlier read saw none.
  EXPECT_EQ(other->filters(std::nullopt)->size(), 1u);
}

TEST_F(SimFiltering, ClosingTheTransactionsSessionAbortsIt) {
  auto keeper = open();
  auto s = open_with_sublayer();
  ASSERT_EQ(s->begin_transaction(), 0u);
  ASSERT_EQ(s->add_provider(provider(kOtherProvider)), 0u);
  // Two things happen here: the abort drops the provider added in the transaction, and the end of
  // a dynamic session takes the provider and sublayer from before it. Either one missing would
  // leave keeper a provider to see.
  ASSERT_EQ(s->close(), 0u);
  EXPECT_TRUE(keeper->providers()->empty());
  EXPECT_EQ(keeper->add_provider(provider()), 0u);  // no transaction left to wait for
}

// Brings add_filter, which answers an id or a code, into the plain form of the other calls, with 0
// for success.
std::uint32_t code_of(const Answer<std::uint64_t>& answer) { return answer ? 0 : answer.error(); }

// expected is the code of the failing call itself; the commit that follows answers kTxnAborted
// whatever that code was.
struct SpoilingCall {
  const char* what;
  std::function<std::uint32_t(FilteringSession&)> call;
  std::uint32_t expected;
};

TEST_F(SimFiltering, ATransactionWithAFailedCallCannotCommitUntilAborted) {
  testing::edit_machine(sim.root(), [](json::Json& m) {
    // The refusal goes by the filter's name, so the filters named permit in the same session still
    // get in.
    m["filtering_faults"] = {{"add_filter_errors", {{"refused", kInvalidWeight}}}};
  });
  const SpoilingCall cases[] = {
      {"a delete of an unknown filter", [](FilteringSession& s) { return s.delete_filter(12345); },
       kFilterNotFound},
      {"a filter at an unknown layer",
       [](FilteringSession& s) { return code_of(s.add_filter(permit(10, kMissing))); },
       kLayerNotFound},
      {"a provider without a name",
       [](FilteringSession& s) { return s.add_provider({.key = kOtherProvider}); },
       kNullDisplayName},
      {"a filter the machine refuses by name",
       [](FilteringSession& s) {
         Filter f = permit();
         f.name = u"refused";
         return code_of(s.add_filter(f));
       },
       kInvalidWeight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opened afresh for each case. The session of the case before was dynamic and was destroyed at
    // the end of its round, so its provider does not clash with this one.
    auto s = open_with_sublayer();
    const auto before = s->filters(std::nullopt).value();
    ASSERT_EQ(s->begin_transaction(), 0u);
    // A good change comes before the bad one, so the abort has something to undo.
    ASSERT_TRUE(s->add_filter(permit(7)));
    EXPECT_EQ(c.call(*s), c.expected);
    EXPECT_EQ(s->commit_transaction(), kTxnAborted);
    // Still open: neither a second commit nor a new begin gets through before the abort.
    EXPECT_EQ(s->commit_transaction(), kTxnAborted);
    EXPECT_EQ(s->begin_transaction(), kTxnInProgress);
    ASSERT_EQ(s->abort_transaction(), 0u);
    EXPECT_EQ(s->filters(std::nullopt).value(), before);
    // The next transaction starts clean.
    ASSERT_EQ(s->begin_transaction(), 0u);
    ASSERT_TRUE(s->add_filter(permit(8)));
    EXPECT_EQ(s->commit_transaction(), 0u);
    // before is empty here, so the mirror must hold exactly one filter, permit(8); permit(7) went
    // with the abort.
    EXPECT_EQ(installed().filters.size(), before.size() + 1);
  }
}

TEST_F(SimFiltering, AFailedCallOutsideATransactionSpoilsNothing) {
  auto s = open_with_sublayer();
  EXPECT_EQ(s->delete_filter(12345), kFilterNotFound);
  ASSERT_EQ(s->begin_transaction(), 0u);
  ASSERT_TRUE(s->add_filter(permit()));
  // The same delete would spoil the transaction if it were made inside it; made before the begin,
  // it leaves no mark.
  EXPECT_EQ(s->commit_transaction(), 0u);
}

TEST_F(SimFiltering, MachineFaultsFailTheirCalls) {
  auto s = open_with_sublayer();
  ProviderContext context{
      .key = guid("33333333-2222-3333-4444-555555555555"), .name = u"ctx", .data = {1}};
  ASSERT_TRUE(s->add_provider_context(context));
  auto id = s->add_filter(permit());
  ASSERT_TRUE(id);
  // The errors are set after the objects are added, so there is something to delete. The session
  // is already open and must see the edit without being reopened.
  testing::edit_machine(sim.root(), [](json::Json& m) {
    m["filtering_faults"] = {{"commit_error", kSessionAborted},
                             {"delete_filter_error", kInUse},
                             {"delete_context_error", kInvalidParameter}};
  });
  // No other object refers to this filter, so kInUse can come from the machine's setting alone.
  EXPECT_EQ(s->delete_filter(*id), kInUse);
  EXPECT_EQ(s->delete_provider_context(context.key), kInvalidParameter);
  ASSERT_EQ(s->begin_transaction(), 0u);
  ASSERT_TRUE(s->add_filter(permit(3)));
  EXPECT_EQ(s->commit_transaction(), kSessionAborted);
  EXPECT_EQ(s->begin_transaction(), kTxnInProgress);  // a failed commit leaves it open
  ASSERT_EQ(s->abort_transaction(), 0u);
  // permit(3) went with the abort, and the filter whose delete was refused is still there.
  EXPECT_EQ(installed().filters.size(), 1u);

  testing::edit_machine(sim.root(), [](json::Json& m) { m.erase("filtering_faults"); });
  // With the setting gone both deletes work, so the refused ones had removed nothing.
  EXPECT_EQ(s->delete_filter(*id), 0u);
  EXPECT_EQ(s->delete_provider_context(context.key), 0u);
}

TEST_F(SimFiltering, FiltersGetIncreasingIdsAndTheirWeight) {
  auto s = open_with_sublayer();
  auto a = s->add_filter(permit(3000000000000000ull));
  auto b = s->add_filter(permit(1));
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  auto filters = s->filters(kLayerAleAuthConnectV4).value();
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].filter_id, *a);
  // A 64-bit weight is used as it stands, even one far above the range of 32 bits.
  EXPECT_EQ(filters[0].effective_weight, 3000000000000000ull);
  EXPECT_FALSE(filters[0].key.is_zero());  // the engine gave the filter a key
  // A known layer without filters answers an empty list; an unknown layer is an error.
  EXPECT_TRUE(s->filters(kLayerAleAuthConnectV6)->empty());
  EXPECT_EQ(s->filters(kMissing).error(), kLayerNotFound);
}

TEST_F(SimFiltering, ProviderContextsGetAnIdAndKeepTheirData) {
  auto s = open_with_sublayer();
  ProviderContext c{
      .name = u"ctx", .provider_key = steering::kProviderKey, .data = {0x31, 0x4E, 0x56, 0x50}};
  c.key = guid("33333333-2222-3333-4444-555555555555");
  auto id = s->add_provider_context(c);
  ASSERT_TRUE(id);
  EXPECT_NE(*id, 0u);
  EXPECT_EQ(s->add_provider_context(c).error(), kAlreadyExists);
  auto stored = s->provider_contexts().value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].context_id, *id);
  EXPECT_EQ(stored[0].data, c.data);
  ProviderContext other_type = c;
  // A fresh key rules out kAlreadyExists, so the refusal is about the type.
  other_type.key = kMissing;
  other_type.type = 1;
  EXPECT_EQ(s->add_provider_context(other_type).error(), kInvalidParameter);
  ProviderContext orphan = c;
  orphan.key = kMissing;
  orphan.provider_key = kOtherProvider;
  EXPECT_EQ(s->add_provider_context(orphan).error(), kProviderNotFound);
}

// change turns a valid filter into the case to test; an expected code of 0 means the filter must
// be accepted.
struct FilterCase {
  const char* what;
  std::function<void(Filter&)> change;
  std::uint32_t expected;
};

TEST_F(SimFiltering, AddFilterAnswersThePlatformsErrors) {
  auto s = open_with_sublayer();
  const Guid context_key = guid("33333333-2222-3333-4444-555555555555");
  ASSERT_TRUE(s->add_provider_context({.key = context_key, .name = u"ctx", .data = {1}}));
  Filter existing = permit();
  existing.key = guid("44444444-2222-3333-4444-555555555555");
  ASSERT_TRUE(s->add_filter(existing));
  const auto blob = [](std::u16string_view t) { return ByteBlob{utf16le(t, false)}; };
  const auto cond = [](Guid field, MatchType m, ConditionValue v) {
    return FilterCondition{field, m, std::move(v)};
  };
  // SYSTEM is the owner and has the one access entry. Self-relative form keeps the parts in one
  // block of bytes, with offsets in place of pointers, so it can be carried as a condition's
  // value.
  const auto sd = to_self_relative(security::parse_sddl("O:SYD:(A;;CCRC;;;SY)").value()).value();
  const std::vector<FilterCase> cases = {
      {"empty name", [](Filter& f) { f.name.clear(); }, kNullDisplayName},
      {"duplicate key", [&](Filter& f) { f.key = existing.key; }, kAlreadyExists},
      {"unknown layer", [](Filter& f) { f.layer = kMissing; }, kLayerNotFound},
      {"missing sublayer", [](Filter& f) { f.sublayer = kMissing; }, kSublayerNotFound},
      {"missing provider", [](Filter& f) { f.provider_key = kOtherProvider; }, kProviderNotFound},
      {"unknown action", [](Filter& f) { f.action = static_cast<ActionType>(0x1003); },
       kInvalidActionType},
      {"callout not registered",
       [](Filter& f) {
         // The key is that of a known callout, but no driver service has been written for this
         // root, so the callout counts as not registered.
         f.action = ActionType::CalloutTerminating;
         f.callout_key = steering::kCalloutAuthConnectV4;
       },
       kCalloutNotFound},
      {"unknown callout",
       [](Filter& f) {
         f.action = ActionType::CalloutInspection;
         f.callout_key = kMissing;
       },
       kCalloutNotFound},
      {"context flag without the context",
       [](Filter& f) {
         f.flags = kFilterFlagHasProviderContext;
         f.provider_context_key = kMissing;
       },
       kProviderContextNotFound},
      {"range match without a range",
       [&](Filter& f) {
         // A Range match needs a RangeValue. A single blob is the right type for the field, so the
         // answer concerns the match and not the type.
         f.conditions = {cond(kConditionAleAppId, MatchType::Range, blob(u"\\x"))};
       },
       kMatchTypeMismatch},
      {"a range with the equal match",
       [&](Filter& f) {
         f.conditions = {
             cond(kConditionAleAppId, MatchType::Equal, RangeValue{blob(u"a"), blob(u"b")})};
       },
       kMatchTypeMismatch},
      {"range bounds of another type",
       [&](Filter& f) {
         // Low and high fit each other and are in order, but they are numbers where an app id
         // takes a blob.
         f.conditions = {cond(kConditionAleAppId, MatchType::Range,
                              RangeValue{std::uint32_t{1}, std::uint32_t{2}})};
       },
       kTypeMismatch},
      {"range low above high",
       [&](Filter& f) {
         f.conditions = {cond(kConditionIpRemoteAddress, MatchType::Range,
                              RangeValue{std::uint32_t{9}, std::uint32_t{2}})};
       },
       kInvalidRange},
      {"V6 mask on a V4 layer",
       [&](Filter& f) {
         f.conditions = {cond(kConditionIpRemoteAddress, MatchType::Equal, V6AddrAndMask{{}, 8})};
       },
       kTypeMismatch},
      {"V4 mask on a V6 layer",
       [&](Filter& f) {
         f.layer = kLayerAleAuthConnectV6;
         f.conditions = {cond(kConditionIpRemoteAddress, MatchType::Equal,
                              V4AddrAndMask{0x0A000000, 0xFF000000})};
       },
       kTypeMismatch},
      {"V4 mask with holes",
       [&](Filter& f) {
         // 0xFF00FF00 has 8 ones, 8 zeros, 8 ones and 8 zeros; the ones of a net mask must stand
         // together at the top, as in 0xFF000000.
         f.conditions = {cond(kConditionIpRemoteAddress, MatchType::Equal,
                              V4AddrAndMask{0x0A000000, 0xFF00FF00})};
       },
       kInvalidNetMask},
      {"app id as a number",
       [&](Filter& f) {
         f.conditions = {cond(kConditionAleAppId, MatchType::Equal, std::uint32_t{1})};
       },
       kTypeMismatch},
      {"protocol with a prefix match",
       [&](Filter& f) {
         f.conditions = {cond(kConditionIpProtocol, MatchType::Prefix, std::uint8_t{6})};
       },
       kMatchTypeMismatch},
      {"flags as one byte",
       [&](Filter& f) {
         f.conditions = {cond(kConditionFlags, MatchType::FlagsAllSet, std::uint8_t{1})};
       },
       kTypeMismatch},
      {"app id at the transport layer",
       [&](Filter& f) {
         // The same kind of condition is accepted at the connect layer: which fields exist depends
         // on the layer.
         f.layer = kLayerOutboundTransportV4;
         f.conditions = {cond(kConditionAleAppId, MatchType::Equal, blob(u"x"))};
       },
       kConditionNotFound},
      {"unknown field",
       [&](Filter& f) { f.conditions = {cond(kMissing, MatchType::Equal, std::uint8_t{1})}; },
       kConditionNotFound},
      {"broken descriptor",
       [&](Filter& f) {
         // Three bytes cannot hold even the fixed header of a self-relative descriptor, which is
         // 20 bytes long.
         f.conditions = {
             cond(kConditionAleUserId, MatchType::Equal, SecurityDescriptorValue{{1, 0, 0}})};
       },
       kInvalidParameter},
      {"accepted: every kind of condition",
       [&](Filter& f) {
         // Shows which limits still pass: a range from 1 to 1 is valid, so low may equal high but
         // not exceed it, and kConditionFlags takes 32 bits where one byte was refused above.
         f.flags = kFilterFlagHasProviderContext;
         f.provider_context_key = context_key;
         f.conditions = {
             cond(kConditionAleAppId, MatchType::Range,
                  RangeValue{blob(u"\\a\\"), blob(u"\\a\\\xFFFF")}),
             cond(kConditionAleUserId, MatchType::Equal, SecurityDescriptorValue{sd}),
             cond(kConditionAlePackageId, MatchType::Equal,
                  SidValue{security::sid_to_bytes("S-1-15-2-1").value()}),
             cond(kConditionIpRemoteAddress, MatchType::Equal,
                  V4AddrAndMask{0x0A000000, 0xFF000000}),
             cond(kConditionIpLocalAddress, MatchType::Range,
                  RangeValue{std::uint32_t{1}, std::uint32_t{1}}),
             cond(kConditionIpDestinationAddressType, MatchType::NotEqual, std::uint8_t{2}),
             cond(kConditionIpProtocol, MatchType::Equal, std::uint8_t{6}),
             cond(kConditionFlags, MatchType::FlagsAllSet, std::uint32_t{0x40}),
         };
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh filter for each case, or one change would carry over into the next.
    Filter f = permit();
    c.change(f);
    auto r = s->add_filter(f);
    if (c.expected == 0) {
      EXPECT_TRUE(r) << std::hex << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected) << std::hex << r.error();
    }
  }
}

TEST_F(SimFiltering, CalloutsCountWhileTheDriverServiceRuns) {
  auto s = open_with_sublayer();
  Filter f = permit();
  f.action = ActionType::CalloutTerminating;
  f.callout_key = steering::kCalloutAuthConnectV4;
  // The same filter is refused and then accepted with nothing but the driver's state rewritten in
  // between, so the state must be looked up again for the add.
  set_driver_state(kServiceStopped);
  EXPECT_EQ(s->add_filter(f).error(), kCalloutNotFound);
  set_driver_state(kServiceRunning);
  EXPECT_TRUE(s->add_filter(f));
  f.callout_key = steering::kCalloutAuthConnectV6;
  // The V6 callout is registered while the driver runs but does not fit the filter's V4 layer,
  // which is a different error from a callout that is not found.
  EXPECT_EQ(s->add_filter(f).error(), kIncompatibleLayer);
  f.layer = kLayerAleAuthConnectV6;
  EXPECT_TRUE(s->add_filter(f));
}

TEST_F(SimFiltering, DeletesAnswerNotFoundAndInUse) {
  auto s = open_with_sublayer();
  const Guid context_key = guid("33333333-2222-3333-4444-555555555555");
  ASSERT_TRUE(s->add_provider_context({.key = context_key, .name = u"ctx", .data = {1}}));
  Filter f = permit();
  f.flags = kFilterFlagHasProviderContext;
  f.provider_context_key = context_key;
  auto id = s->add_filter(f);
  ASSERT_TRUE(id);
  // One filter was added to this engine, so an id 100 higher is unused.
  EXPECT_EQ(s->delete_filter(*id + 100), kFilterNotFound);
  EXPECT_EQ(s->delete_provider_context(kMissing), kProviderContextNotFound);
  EXPECT_EQ(s->delete_sublayer(kMissing), kSublayerNotFound);
  EXPECT_EQ(s->delete_provider(kMissing), kProviderNotFound);
  // The filter names the context, the sublayer and the provider, so it holds all three in place.
  EXPECT_EQ(s->delete_provider_context(context_key), kInUse);
  EXPECT_EQ(s->delete_sublayer(steering::kSublayerAuthConnect), kInUse);
  EXPECT_EQ(s->delete_provider(steering::kProviderKey), kInUse);
  // From here the order matters: an object can go once nothing names it, so the filter goes first
  // and the provider last.
  ASSERT_EQ(s->delete_filter(*id), 0u);
  EXPECT_EQ(s->delete_provider_context(context_key), 0u);
  EXPECT_EQ(s->delete_provider(steering::kProviderKey), kInUse);  // the sublayer names it
  EXPECT_EQ(s->delete_sublayer(steering::kSublayerAuthConnect), 0u);
  EXPECT_EQ(s->delete_provider(steering::kProviderKey), 0u);
  EXPECT_EQ(s->delete_provider(steering::kProviderKey), kProviderNotFound);
}

TEST_F(SimFiltering, OtherObjectsAnswerTheirErrors) {
  auto s = open();
  EXPECT_EQ(s->add_provider({.key = kOtherProvider}), kNullDisplayName);
  EXPECT_EQ(s->add_sublayer(sublayer()), kProviderNotFound);
  Sublayer nameless = sublayer();
  nameless.name.clear();
  // The provider is missing at this point as well, so the answer shows that the name is checked
  // first.
  EXPECT_EQ(s->add_sublayer(nameless), kNullDisplayName);
  ASSERT_EQ(s->add_provider(provider()), 0u);
  ASSERT_EQ(s->add_sublayer(sublayer()), 0u);
  EXPECT_EQ(s->add_sublayer(sublayer()), kAlreadyExists);
  EXPECT_EQ(s->add_provider_context({.name = u""}).error(), kNullDisplayName);
}

TEST_F(SimFiltering, TheMirrorReadsBackInEvaluationOrderAndGoesWithTheLastSession) {
  auto s = open_with_sublayer();
  ASSERT_EQ(s->add_sublayer(sublayer(kSecondSublayer, 5)), 0u);
  // The unpaired 0xD800 cannot be written as UTF-8 text, so the mirror holds this name under the
  // utf16 member looked for below.
  ProviderContext c{
      .name = u"ctx \xD800 odd", .provider_key = steering::kProviderKey, .data = {0xDE, 0xAD}};
  c.key = guid("33333333-2222-3333-4444-555555555555");
  ASSERT_TRUE(s->add_provider_context(c));
  // The four filters are added in exact reverse of the expected order, so the order of adding
  // cannot pass for the evaluation order.
  Filter ranged = permit(1, kLayerAleAuthConnectV6, kSecondSublayer);
  ranged.conditions = {{kConditionIpRemoteAddress, MatchType::Range,
                        RangeValue{ByteArray16{}, ByteArray16{{0xFF, 0xFF}}}},
                       {kConditionIpLocalAddress, MatchType::Equal, V6AddrAndMask{{0xFD}, 8}}};
  ASSERT_TRUE(s->add_filter(ranged));
  ASSERT_TRUE(s->add_filter(permit(1, kLayerAleAuthConnectV4, kSecondSublayer)));
  ASSERT_TRUE(s->add_filter(permit(2, kLayerAleAuthConnectV4, kSecondSublayer)));
  ASSERT_TRUE(s->add_filter(permit(1, kLayerAleAuthConnectV4, steering::kSublayerAuthConnect)));

  auto objects = installed();
  ASSERT_EQ(objects.filters.size(), 4u);
  // V4 before V6; the sublayer of weight 0xFFFF before the one of 5; weight 2 before 1.
  EXPECT_EQ(objects.filters[0].sublayer, steering::kSublayerAuthConnect);
  EXPECT_EQ(objects.filters[1].weight, 2u);
  EXPECT_EQ(objects.filters[2].weight, 1u);
  EXPECT_EQ(objects.filters[3].layer, kLayerAleAuthConnectV6);
  EXPECT_EQ(objects.filters[3].conditions, ranged.conditions);
  EXPECT_EQ(objects.provider_contexts, s->provider_contexts().value());
  EXPECT_EQ(objects.sublayers, s->sublayers().value());
  EXPECT_EQ(objects.providers, s->providers().value());

  // A readable document: GUIDs as text, names and types by name, blobs in hexadecimal.
  std::ifstream in(mirror());
  std::stringstream text;
  text << in.rdbuf();
  // The line break with two spaces checks the indentation, and fd00:: is the short form of an IPv6
  // address whose first byte is 0xFD and whose rest is zero.
  for (const char* expected :
       {"\"F406F15A-23BA-4C27-A941-3F81569BE0E3\"", "\"name\": \"Pivane\"",
        "\"layer_name\": \"ALE_AUTH_CONNECT_V6\"", "\"field\": \"IP_REMOTE_ADDRESS\"",
        "\"match\": \"RANGE\"", "\"type\": \"BYTE_ARRAY16\"", "\"address\": \"fd00::\"",
        "\"data\": \"dead\"", "\"utf16\"", "\"action\": \"PERMIT\"", "\n  "})
    EXPECT_NE(text.str().find(expected), std::string::npos) << expected;

  // s is the last session, so its close removes the file; reading the root then gives an empty set
  // and not an error.
  ASSERT_EQ(s->close(), 0u);
  EXPECT_FALSE(fs::exists(mirror()));
  EXPECT_EQ(installed(), InstalledObjects{});
}

// The mirror is written from each object's kept text: it must stay byte for byte what the
// document of the same objects prints, through adds, deletes and aborts.
TEST_F(SimFiltering, TheMirrorIsThePrettyDocumentOfWhatTheEngineHolds) {
  const auto mirrored_text = [&] {
    installed();  // writes what waits to be mirrored
    std::ifstream in(mirror(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const auto expect_document = [&](const char* when) {
    const std::string text = mirrored_text();
    auto doc = json::parse(text);
    // ASSERT leaves this lambda alone; the test goes on with its next step.
    ASSERT_TRUE(doc) << when;
    auto objects = installed_objects_from_json(*doc);  // in the file's order
    ASSERT_TRUE(objects) << when << ": " << objects.error().chain();
    // The parsed objects are printed anew by the general printer. Equal text means that the kept
    // pieces have the same layout, escapes and order as a document printed in one go.
    auto expected = json::to_pretty(installed_objects_to_json(*objects, ::getpid()));
    ASSERT_TRUE(expected) << when;
    EXPECT_EQ(text, *expected) << when;
  };
  auto s = open();
  // Together the strings hold what a printer must escape or encode: a quote, a backslash, control
  // characters, letters outside ASCII and an unpaired surrogate.
  ASSERT_EQ(s->add_provider({.key = steering::kProviderKey,
                             .name = u"Piv\"ane\\ \u00e9\u4e2d",
                             .description = u"tab\there\nline \x01",
                             .provider_data = {0x01, 0xAB},
                             .service_name = u"svc \xDC00"}),
            0u);
  ASSERT_EQ(s->add_sublayer(sublayer()), 0u);
  // Has no provider, so the printed form of an absent reference is compared too, along with the
  // lowest weight, 0.
  Sublayer plain = sublayer(kSecondSublayer, 0);
  plain.provider_key.reset();
  ASSERT_EQ(s->add_sublayer(plain), 0u);
  ASSERT_TRUE(s->add_provider_context(
      {.name = u"ctx \xD800", .provider_key = steering::kProviderKey, .data = {0xDE, 0xAD}}));
  expect_document("objects without filters");

  const auto sd = to_self_relative(security::parse_sddl("O:SYD:(A;;CCRC;;;SY)").value()).value();
  Filter every = permit(7);
  every.description = u"all \u00fc kinds";
  every.conditions = {
      {kConditionAleAppId, MatchType::Prefix, ByteBlob{utf16le(u"\\device\\x", true)}},
      {kConditionAleAppId, MatchType::Range, RangeValue{ByteBlob{{0x01}}, ByteBlob{{0x02}}}},
      {kConditionAleUserId, MatchType::Equal, SecurityDescriptorValue{sd}},
      {kConditionAlePackageId, MatchType::Equal,
       SidValue{security::sid_to_bytes("S-1-15-2-1").value()}},
      {kConditionIpRemoteAddress, MatchType::Equal, V4AddrAndMask{0x0A000000, 0xFF000000}},
      {kConditionIpRemoteAddress, MatchType::GreaterOrEqual, std::uint32_t{0xC0A80001}},
      {kConditionIpProtocol, MatchType::Range, RangeValue{std::uint8_t{6}, std::uint8_t{17}}},
      {kConditionFlags, MatchType::FlagsNoneSet, std::uint32_t{0x40}},
  };
  // The weight is 2^64 - 1, which neither a signed 64-bit integer nor a double holds exactly, so
  // printer and parser must keep it as an unsigned integer.
  Filter v6 = permit(~std::uint64_t{0}, kLayerAleAuthConnectV6, kSecondSublayer);
  v6.conditions = {{kConditionIpLocalAddress, MatchType::Equal, V6AddrAndMask{{0xFD}, 8}},
                   {kConditionIpRemoteAddress, MatchType::Less, ByteArray16{{0x20, 0x01}}}};
  ASSERT_TRUE(s->add_filter(every));
  auto second = s->add_filter(v6);
  ASSERT_TRUE(second);
  ASSERT_TRUE(s->add_filter(permit(3)));
  expect_document("every kind of condition");

  ASSERT_EQ(s->begin_transaction(), 0u);
  ASSERT_EQ(s->delete_filter(*second), 0u);
  // v6 has no key of its own, so the same filter can be added again without a clash.
  ASSERT_TRUE(s->add_filter(v6));
  ASSERT_EQ(s->commit_transaction(), 0u);
  expect_document("a committed transaction");
  const std::string committed = mirrored_text();

  ASSERT_EQ(s->begin_transaction(), 0u);
  ASSERT_TRUE(s->add_filter(permit(9)));
  // Id 1 belongs to the first filter added, the one with the long list of conditions. The abort
  // must bring its text back unchanged and in the same place.
  ASSERT_EQ(s->delete_filter(1), 0u);
  ASSERT_EQ(s->abort_transaction(), 0u);
  EXPECT_EQ(mirrored_text(), committed);
}

TEST_F(SimFiltering, AChangeWhoseMirrorCannotBeWrittenIsUndone) {
  // An ordinary file stands where the mirror's folder has to be, so the mirror cannot be created
  // there, whatever rights the test runs with.
  std::ofstream(sim.path() / "wfp") << "not a folder";
  auto s = open();
  // Any code but 0 will do; what counts is that the failed write reaches the caller and the
  // provider is taken out again.
  EXPECT_NE(s->add_provider(provider()), 0u);
  EXPECT_TRUE(s->providers()->empty());
  ASSERT_EQ(s->begin_transaction(), 0u);
  ASSERT_EQ(s->add_provider(provider()), 0u);  // a transaction writes nothing until its commit
  EXPECT_NE(s->commit_transaction(), 0u);
  ASSERT_EQ(s->abort_transaction(), 0u);  // the failed commit left the transaction open
  EXPECT_TRUE(s->providers()->empty());
}

// A child process with an engine of its own, killed once `work` has run in it and
// `while_alive` in this process; `work` answers whether it went well. Answers its pid.
pid_t in_killed_child(
    const std::function<bool()>& work, const std::function<void()>& while_alive = [] {}) {
  // The child sends one byte through the pipe when its work is over, and the parent's read of it
  // is what orders the two processes.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  // The child must not return into the test runner, where it would go on running tests of its own.
  // It pauses with its engine open until it is killed.
  if (child == 0) {
    ::close(ready[0]);
    const char answer = work() ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  // Waits for the child's byte. The parent has closed its own write end, so a child that died
  // early gives 0 bytes here instead of an endless wait.
  EXPECT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  if (answer == 'y') while_alive();
  ::kill(child, SIGKILL);
  // SIGKILL runs no destructors, so the child's files stay behind. Waiting for it makes sure that
  // the process has ended and its locks are released before the caller looks at them.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(answer, 'y');
  return child;
}

// The child installs one filter through an engine of its own, whose session lives until the
// process is killed.
bool install_one_filter(const SimRoot& root) {
  SimFilteringPlatform own(root);
  auto s = own.open_engine(dynamic_session(), kRpcAuthnDefault);
  const bool ok = s && (*s)->add_provider(provider()) == 0 && (*s)->add_sublayer(sublayer()) == 0 &&
                  (*s)->add_filter(permit(77));
  // Giving up ownership keeps the session open. Its destructor would close it at the return and
  // take the dynamic objects away before the parent looked.
  if (s) s->release();
  return ok;
}

TEST_F(SimFiltering, AKilledProcessesMirrorIsIgnored) {
  std::unique_ptr<FilteringSession> mine;
  const pid_t child = in_killed_child([&] { return install_one_filter(sim.root()); },
                                      [&] {
                                        // Opened after the fork, so the child has no copy of this
                                        // session, and kept in mine, so it outlives this callback.
                                        mine = open_with_sublayer();
                                        ASSERT_TRUE(mine->add_filter(permit(5)));
                                        // Both processes' filters while the child lives: each
                                        // process has its own engine.
                                        EXPECT_EQ(installed().filters.size(), 2u);
                                      });
  const fs::path left = sim.path() / "wfp" / fmt::format("engine-{}.json", child);
  EXPECT_TRUE(fs::exists(left));  // the dead process could not remove it
  auto objects = installed();
  // This process opened its engine while the child still lived, so the child's file was not swept
  // then. The reader itself has to pass over it.
  ASSERT_EQ(objects.filters.size(), 1u);
  EXPECT_EQ(objects.filters[0].weight, 5u);
}

TEST_F(SimFiltering, WhatAProcessThatIsGoneLeftGoesAtTheNextEngineOpen) {
  const pid_t child = in_killed_child([&] { return install_one_filter(sim.root()); });
  const fs::path left = sim.path() / "wfp" / fmt::format("engine-{}.json", child);
  const fs::path lock = sim.path() / "wfp" / fmt::format("engine-{}.lock", child);
  ASSERT_TRUE(fs::exists(left));  // the killed process could not remove them
  EXPECT_TRUE(fs::exists(lock));
  // Reading already leaves the dead engine out; its files are removed when an engine is opened.
  EXPECT_TRUE(installed().filters.empty());

  auto s = open_with_sublayer();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(fs::exists(mirror()));
}

// A pid that lives again belongs to another process: a mirror whose lock nobody holds is
// ignored and swept whatever has its pid now.
TEST_F(SimFiltering, AMirrorWhoseEngineIsGoneIsIgnoredThoughItsPidLives) {
  {
    // Supplies a genuine mirror as the leftover. Closing s at the end of the block removes the
    // original, so it is copied to another name first.
    auto s = open_with_sublayer();
    ASSERT_TRUE(s->add_filter(permit(5)));
    // Has the waiting change written, or the copy could lack the filter.
    installed();
    fs::copy_file(mirror(), sim.path() / "wfp" / "saved.json");
  }
  // The parent process is running, so a check of the pid alone would take the leftover for a live
  // engine's mirror.
  const pid_t reused = ::getppid();  // alive, and no engine of this root
  const fs::path left = sim.path() / "wfp" / fmt::format("engine-{}.json", reused);
  const fs::path lock = sim.path() / "wfp" / fmt::format("engine-{}.lock", reused);
  fs::rename(sim.path() / "wfp" / "saved.json", left);
  std::ofstream(lock) << "";
  EXPECT_TRUE(installed().filters.empty());
  auto s = open();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(lock));
}

// Many changes outside a transaction share their mirror writes, yet another process reads
// every change made before it asked.
TEST_F(SimFiltering, ChangesOutsideATransactionShareTheirMirrorWrites) {
  constexpr int kFilters = 1000;
  std::vector<std::uint64_t> ids;
  {
    auto s = open_with_sublayer();
    ASSERT_EQ(s->begin_transaction(), 0u);
    for (int i = 0; i < kFilters; ++i) ids.push_back(s->add_filter(permit(i)).value());
    ASSERT_EQ(s->commit_transaction(), 0u);

    // Non-blocking, so count_writes can drain the queue and stop when nothing is left to read.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Watches for files renamed into the folder, so a mirror that is written under another name
    // and then moved into place counts once.
    ASSERT_GE(::inotify_add_watch(watch, (sim.path() / "wfp").c_str(), IN_MOVED_TO), 0);
    // Read after each delete: the kernel merges an event with the same one still unread.
    int writes = 0;
    const auto count_writes = [&] {
      // The kernel fills this buffer with records of varying length, so it needs their alignment.
      // A record is its fixed part plus len bytes of name, and the inner loop steps by that sum.
      alignas(inotify_event) char events[64 * 1024];
      for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (char* at = events; at < events + n;
             at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
          ++writes;
    };
    for (auto id : ids) {
      ASSERT_EQ(s->delete_filter(id), 0u);
      count_writes();
    }
    EXPECT_TRUE(installed().filters.empty());
    count_writes();
    ::close(watch);
    // A write for each of the 1000 deletes would give 1000; the test passes below 100.
    EXPECT_LT(writes, kFilters / 10) << writes << " mirrors written";
  }

  // Another process deletes them one by one and reports at once.
  in_killed_child(
      [&] {
        SimFilteringPlatform own(sim.root());
        auto s = own.open_engine(dynamic_session(), kRpcAuthnDefault);
        if (!s || (*s)->add_provider(provider()) != 0 || (*s)->add_sublayer(sublayer()) != 0)
          return false;
        std::vector<std::uint64_t> mine;
        for (int i = 0; i < 50; ++i) {
          auto id = (*s)->add_filter(permit(i));
          if (!id) return false;
          mine.push_back(*id);
        }
        // Stops before the last of the 50, so 49 deletes leave 1 filter for the parent to find.
        // With i + 1 on the left an empty list causes no unsigned wrap.
        for (std::size_t i = 0; i + 1 < mine.size(); ++i)
          if ((*s)->delete_filter(mine[i]) != 0) return false;
        s->release();  // the parent reads the engine while this process lives
        return true;
      },
      [&] { EXPECT_EQ(installed().filters.size(), 1u); });
}

TEST_F(SimFiltering, AppIdIsTheDevicePathInUtf16WithItsNul) {
  fs::create_directories(sim.c("Program Files/App"));
  std::ofstream(sim.c("Program Files/App/App.exe")) << "x";
  // The name is given in another case than the file has; the id takes the spelling found on disk.
  auto id = platform.app_id_from_file_name(u"c:\\PROGRAM FILES\\app\\app.exe");
  ASSERT_TRUE(id) << std::hex << id.error();
  EXPECT_EQ(*id, utf16le(u"\\Device\\HarddiskVolume3\\Program Files\\App\\App.exe", true));

  EXPECT_EQ(platform.app_id_from_file_name(u"C:\\Program Files\\App\\missing.exe").error(),
            kFileNotFound);
  // 0x80070003 stands for a missing folder, while a missing file in an existing folder gives
  // kFileNotFound. 0x8007007B wraps Win32 code 123, for a name that cannot be mapped: a share or a
  // relative path.
  EXPECT_EQ(platform.app_id_from_file_name(u"C:\\Nowhere\\app.exe").error(), 0x80070003u);
  EXPECT_EQ(platform.app_id_from_file_name(u"\\\\server\\share\\app.exe").error(), 0x8007007Bu);
  EXPECT_EQ(platform.app_id_from_file_name(u"app.exe").error(), 0x8007007Bu);
}

// The lookup walks the links once: the answers are those of a full walk, and an edit of the
// machine's volumes is seen at the next lookup.
TEST_F(SimFiltering, AppIdFollowsLinksInsideTheRootOnlyAndSeesTheMachineChange) {
  fs::create_directories(sim.c("Program Files/App"));
  std::ofstream(sim.c("Program Files/App/App.exe")) << "x";
  fs::create_directory_symlink(sim.c("Program Files/App"), sim.c("Link"));
  // Leads out of the root; a path through it is refused as an invalid name and not reported as
  // missing.
  fs::create_directory_symlink(fs::temp_directory_path(), sim.c("Out"));
  const auto app = utf16le(u"\\Device\\HarddiskVolume3\\Program Files\\App\\App.exe", true);
  struct Case {
    std::u16string path;
    // Empty when the lookup must fail; error then holds the expected code.
    std::optional<Bytes> id;
    std::uint32_t error = 0;
  };
  // The link and the .. are both resolved, so the first two rows end at the same id. App.exe used
  // as a folder gives path not found, where a missing last name gives file not found.
  const std::vector<Case> cases = {
      {u"C:\\Link\\app.exe", app},
      {u"C:\\Program Files\\App\\..\\App\\App.exe", app},
      {u"C:\\Out\\x.exe", std::nullopt, 0x8007007Bu},
      {u"C:\\Program Files\\App\\App.exe\\x.exe", std::nullopt, 0x80070003u},
      {u"C:\\Link\\missing.exe", std::nullopt, kFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::from_utf16_lossy(c.path));
    auto id = platform.app_id_from_file_name(c.path);
    if (c.id) {
      ASSERT_TRUE(id) << std::hex << id.error();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), c.error);
    }
  }

  // The same platform object has already answered with HarddiskVolume3; a volume name kept from
  // those lookups would fail the last check.
  testing::edit_machine(sim.root(), [](json::Json& m) {
    m["volumes"] = {{"C", R"(\Device\HarddiskVolume7)"}};
  });
  EXPECT_EQ(platform.app_id_from_file_name(u"C:\\Link\\App.exe").value(),
            utf16le(u"\\Device\\HarddiskVolume7\\Program Files\\App\\App.exe", true));
}

}  // namespace
}  // namespace pivane::platform::sim
