#include "app/updates/download_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/updates/tests/download_state_access.hpp"
#include "platform/sim/testing/manual_steady_clock.hpp"

namespace pivane::updates {
namespace {

// Counts the handles still open, so a test sees when the last holder lets go.
struct CountedFile : HeldFile {
  // The count rises with construction and falls with destruction, so 0 means the last shared owner
  // of the installer is gone.
  explicit CountedFile(int& open) : open_(open) { ++open_; }
  ~CountedFile() override { --open_; }
  int& open_;
};

// One call opens one counted file. Copies of the returned pointer share it, so `open` counts files
// and not owners.
SharedInstaller installer(int& open, std::string path = "C:\\Temp\\pivane-setup-1.4.0.exe") {
  return std::make_shared<const DownloadedInstaller>(
      DownloadedInstaller{std::move(path), std::make_unique<CountedFile>(open)});
}

const std::optional<std::string> kRunningVersion = "1.4.0";

TEST(DownloadState, AFreshStateReadsIdle) {
  platform::sim::testing::ManualSteadyClock clock;
  DownloadState state{clock};
  EXPECT_EQ(state.snapshot(kRunningVersion), UpdateProgress{});
  EXPECT_EQ(state.snapshot(std::nullopt), UpdateProgress{});
  // A state that is merely empty gives the advice to download, not the "unavailable" error kept
  // for a broken one.
  const auto install = state.ready_installer("1.4.0");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), "Download the update before installing it.");
}

TEST(DownloadState, ProgressOfEachPhase) {
  struct Case {
    std::string_view name;
    DownloadPhase phase;
    UpdateProgress progress;
  };
  int open = 0;
  // Megabytes are 1048576 bytes and both figures are cut, not rounded: 5347738 is the smallest
  // count that reads 5.1, and 1048576 * 100 / 5347738 is 19.6, shown as 19. 300 of 100 is held at
  // 100 percent, and a total of 0 also reads 100 instead of dividing by zero. For the huge pair
  // the product with 100 saturates at UINT64_MAX, and dividing by the same number leaves 1; the
  // size in tenths saturates likewise, giving 17592186044415 tenths.
  const std::vector<Case> cases{
      {"just started",
       Downloading{},
       {.phase = UpdatePhase::Downloading, .progress = "0.0 MB downloaded"}},
      {"no total",
       Downloading{.received = 5347738},
       {.phase = UpdatePhase::Downloading, .progress = "5.1 MB downloaded"}},
      {"with a total",
       Downloading{.received = 1048576, .total = 5347738},
       {.phase = UpdatePhase::Downloading, .percent = 19, .progress = "1.0 MB of 5.1 MB"}},
      {"all of it",
       Downloading{.received = 5347738, .total = 5347738},
       {.phase = UpdatePhase::Downloading, .percent = 100, .progress = "5.1 MB of 5.1 MB"}},
      {"more than announced",
       Downloading{.received = 300, .total = 100},
       {.phase = UpdatePhase::Downloading, .percent = 100, .progress = "0.0 MB of 0.0 MB"}},
      {"a total of 0",
       Downloading{.received = 10, .total = 0},
       {.phase = UpdatePhase::Downloading, .percent = 100, .progress = "0.0 MB of 0.0 MB"}},
      {"huge counts saturate",
       Downloading{.received = UINT64_MAX, .total = UINT64_MAX},
       {.phase = UpdatePhase::Downloading,
        .percent = 1,
        .progress = "1759218604441.5 MB of 1759218604441.5 MB"}},
      {"ready", Ready{installer(open)}, {.phase = UpdatePhase::Ready}},
      {"failed",
       Failed{"Could not download the update: reset"},
       {.phase = UpdatePhase::Failed, .error = "Could not download the update: reset"}},
  };
  for (const auto& c : cases) {
    // A new state for each case: one left Downloading or Ready for 1.4.0 would hand out no id to
    // the next.
    platform::sim::testing::ManualSteadyClock clock;
    DownloadState state{clock};
    const auto transfer = state.begin("1.4.0");
    // Two layers are tested: the first operand says the state did not refuse, the second that an
    // id was given. Hence the double dereference below.
    ASSERT_TRUE(transfer && *transfer) << c.name;
    EXPECT_TRUE(state.set(**transfer, c.phase)) << c.name;
    EXPECT_EQ(state.snapshot(kRunningVersion), c.progress) << c.name;
    // Asked for no version or another one, it reads idle.
    EXPECT_EQ(state.snapshot(std::nullopt), UpdateProgress{}) << c.name;
    // The phase just set belongs to 1.4.0 alone, so even a failure is not shown for another
    // version.
    EXPECT_EQ(state.snapshot("1.4.1"), UpdateProgress{}) << c.name;
  }
}

TEST(DownloadState, PhaseNames) {
  EXPECT_EQ(update_phase_name(UpdatePhase::Idle), "idle");
  EXPECT_EQ(update_phase_name(UpdatePhase::Downloading), "downloading");
  EXPECT_EQ(update_phase_name(UpdatePhase::Ready), "ready");
  EXPECT_EQ(update_phase_name(UpdatePhase::Failed), "failed");
}

// Walks one version through running, ready and failed, asking for a new start in each; only the
// failed one yields a new id.
TEST(DownloadState, AStartWhileRunningOrDoneChangesNothing) {
  platform::sim::testing::ManualSteadyClock clock;
  DownloadState state{clock};
  const auto first = state.begin("1.4.0");
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(state.set(**first, Downloading{.received = 7}));
  // Running: the second request leaves the transfer alone.
  const auto again = state.begin("1.4.0");
  // Success without an id: the request was understood and there was nothing to start.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(state.snapshot(kRunningVersion).progress, "0.0 MB downloaded");
  int open = 0;
  ASSERT_TRUE(state.set(**first, Ready{installer(open)}));
  const auto when_ready = state.begin("1.4.0");
  ASSERT_TRUE(when_ready);
  EXPECT_FALSE(*when_ready);
  EXPECT_EQ(state.snapshot(kRunningVersion).phase, UpdatePhase::Ready);
  // A failed transfer is started afresh.
  ASSERT_TRUE(state.set(**first, Failed{"x"}));
  // The owner may still move from Ready to Failed, and replacing the phase drops the installer it
  // held, which closes the file.
  EXPECT_EQ(open, 0);
  const auto retry = state.begin("1.4.0");
  ASSERT_TRUE(retry && *retry);
  // A retry of the same version gets its own id, so late reports from the first attempt can be
  // told apart.
  EXPECT_NE(**retry, **first);
  EXPECT_EQ(state.snapshot(kRunningVersion).phase, UpdatePhase::Downloading);
}

// The guard against a second start looks at the version, so a finished 1.4.0 does not hold back
// 1.5.0, and no stall is needed.
TEST(DownloadState, AnotherVersionReplacesTheWholeState) {
  platform::sim::testing::ManualSteadyClock clock;
  DownloadState state{clock};
  int open = 0;
  const auto old = state.begin("1.4.0");
  ASSERT_TRUE(old && *old);
  ASSERT_TRUE(state.set(**old, Ready{installer(open)}));
  const auto newer = state.begin("1.5.0");
  ASSERT_TRUE(newer && *newer);
  // The replaced installer's handle is closed; its file stays.
  EXPECT_EQ(open, 0);
  EXPECT_EQ(state.snapshot(kRunningVersion), UpdateProgress{});
  EXPECT_EQ(state.snapshot("1.5.0").phase, UpdatePhase::Downloading);
}

TEST(DownloadState, ALeftBehindTransferCannotTouchTheNewOne) {
  struct Case {
    std::string_view name;
    std::string_view newer_version;
  };
  // The same-version case is the one that proves ids are compared: a check of versions alone would
  // let the old transfer through.
  for (const Case& c : {Case{"same version", "1.4.0"}, Case{"another version", "1.5.0"}}) {
    platform::sim::testing::ManualSteadyClock clock;
    DownloadState state{clock};
    int open = 0;
    // The first transfer fails, a second starts; the first then reports late.
    const auto stale = state.begin("1.4.0");
    ASSERT_TRUE(stale && *stale);
    // Without this failure begin would find 1.4.0 running and not stalled, and give the second
    // request no id.
    ASSERT_TRUE(state.set(**stale, Failed{"Could not download the update: reset"}));
    const auto current = state.begin(c.newer_version);
    ASSERT_TRUE(current && *current);
    // Leaves a recognisable mark, 1048576 of 2097152 or 50 percent, which must survive the three
    // late reports below.
    ASSERT_TRUE(state.set(**current, Downloading{.received = 1048576, .total = 2097152}));

    // A late Ready matters most, as accepting it would offer an installer the current transfer did
    // not deliver. The refused phase is destroyed with its installer, so the count returns to 0.
    EXPECT_FALSE(state.set(**stale, Ready{installer(open)})) << c.name;
    EXPECT_EQ(open, 0) << c.name << ": the dropped installer is released";
    EXPECT_FALSE(state.set(**stale, Failed{"late"})) << c.name;
    EXPECT_FALSE(state.set(**stale, Downloading{.received = 9})) << c.name;
    EXPECT_EQ(
        state.snapshot(std::string(c.newer_version)),
        (UpdateProgress{
            .phase = UpdatePhase::Downloading, .percent = 50, .progress = "1.0 MB of 2.0 MB"}))
        << c.name;
    // The current transfer is still downloading, so the rejected installer must not be reachable
    // this way either.
    EXPECT_FALSE(state.ready_installer(c.newer_version)) << c.name;
  }
}

TEST(DownloadState, AFailedRequestIsRecordedUnlessATransferIsUnderWay) {
  platform::sim::testing::ManualSteadyClock clock;
  DownloadState state{clock};
  ASSERT_TRUE(state.fail_request("1.4.0", "No update is being offered."));
  EXPECT_EQ(state.snapshot(kRunningVersion),
            (UpdateProgress{.phase = UpdatePhase::Failed, .error = "No update is being offered."}));
  // The recorded failure belongs to no transfer: one handed out before cannot overwrite it.
  const auto running = state.begin("1.4.0");
  ASSERT_TRUE(running && *running);
  // Another version's failure replaces the running 1.4.0 entirely, which is why that transfer's
  // next report is refused.
  ASSERT_TRUE(state.fail_request("1.5.0", "This version is already installed."));
  EXPECT_FALSE(state.set(**running, Downloading{.received = 1}));
  EXPECT_EQ(state.snapshot("1.5.0").error, "This version is already installed.");
  // A running transfer of the version is left alone.
  const auto again = state.begin("1.5.0");
  ASSERT_TRUE(again && *again);
  // Returns success although nothing is recorded, so the phase has to be read to see that the
  // download went on.
  ASSERT_TRUE(state.fail_request("1.5.0", "Could not reach the update server: down"));
  EXPECT_EQ(state.snapshot("1.5.0").phase, UpdatePhase::Downloading);
  // The transfer also keeps its ownership: its id is still accepted after the ignored failure.
  EXPECT_TRUE(state.set(**again, Downloading{.received = 2}));
}

TEST(DownloadState, AnInstallKeepsItsInstallerOpenAfterAReplacement) {
  platform::sim::testing::ManualSteadyClock clock;
  DownloadState state{clock};
  int open = 0;
  const auto transfer = state.begin("1.4.0");
  ASSERT_TRUE(transfer && *transfer);
  ASSERT_TRUE(state.set(**transfer, Ready{installer(open)}));
  // A second owner next to the state, as an install in progress would be. It is not const because
  // the test lets go of it later.
  auto held = state.ready_installer("1.4.0");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->path, "C:\\Temp\\pivane-setup-1.4.0.exe");
  EXPECT_FALSE(state.ready_installer("1.5.0"));
  ASSERT_TRUE(state.begin("1.5.0"));
  // The state gave up its share when 1.5.0 replaced 1.4.0; the file stays open through `held`
  // alone and closes on the reset.
  EXPECT_EQ(open, 1);
  held->reset();
  EXPECT_EQ(open, 0);
}

TEST(DownloadState, ABrokenStateRefusesRequestsAndReadsIdle) {
  platform::sim::testing::ManualSteadyClock clock;
  DownloadState state{clock};
  const auto transfer = state.begin("1.4.0");
  ASSERT_TRUE(transfer && *transfer);
  // Gives the state something to show, so that the idle reading after the break comes from the
  // break and not from an empty state.
  ASSERT_TRUE(state.set(**transfer, Downloading{.received = 3}));
  DownloadStateAccess::break_state(state);

  EXPECT_EQ(state.snapshot(kRunningVersion), UpdateProgress{});
  const auto start = state.begin("1.5.0");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "The update state is unavailable.");
  const auto recorded = state.fail_request("1.5.0", "No update is being offered.");
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message(), "The update state is unavailable.");
  int open = 0;
  // Even the owning transfer is turned away, and the installer it brought is released instead of
  // being kept in a broken state.
  EXPECT_FALSE(state.set(**transfer, Ready{installer(open)}));
  EXPECT_EQ(open, 0);
  const auto install = state.ready_installer("1.4.0");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), "The update state is unavailable.");
}

// Counts its releases; a use records its order among the holds'.
class CountedHold final : public TransferHold {
 public:
  // Several holds write to one log, which shows the order of releases across them; `released`
  // shows whether a single hold was released twice.
  explicit CountedHold(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  int released = 0;

 private:
  // Called by the base class with the hold's mutex locked. That mutex is not recursive, so calling
  // use or revoke from here would deadlock.
  void release() override {
    ++released;
    log_.push_back(name_);
  }
  std::vector<std::string>& log_;
  std::string name_;
};

// With a limit of 15 seconds: the transfer begins at 0 and takes in bytes at 14. At 28 it has been
// quiet for 14 seconds and stays, though it began 28 seconds ago. At 29 the quiet time is exactly
// 15, which already counts as stalled, and the second transfer replaces it. At 44 the third
// replaces the second.
TEST(DownloadState, OnlyATransferThatTookInNothingForAWhileIsReplaced) {
  platform::sim::testing::ManualSteadyClock clock;
  DownloadState state{clock};
  std::vector<std::string> released;
  auto first = std::make_shared<CountedHold>(released, "first");
  const auto running = state.begin("1.4.0", first);
  ASSERT_TRUE(running && *running);
  clock.advance(kStalledAfter - std::chrono::seconds(1));
  ASSERT_TRUE(state.set(**running, Downloading{.received = 7}));
  // Each chunk counts as progress: the stall is measured from the last.
  clock.advance(kStalledAfter - std::chrono::seconds(1));
  auto early = std::make_shared<CountedHold>(released, "early");
  const auto too_early = state.begin("1.4.0", early);
  ASSERT_TRUE(too_early);
  // A refused request leaves the running transfer's hold working, as the use below shows, and does
  // not release the hold it brought along.
  EXPECT_FALSE(*too_early);
  EXPECT_TRUE(first->use([] {}));

  clock.advance(std::chrono::seconds(1));
  auto second = std::make_shared<CountedHold>(released, "second");
  const auto replacing = state.begin("1.4.0", second);
  ASSERT_TRUE(replacing && *replacing);
  EXPECT_NE(**replacing, **running);
  // Revoked before the new transfer starts: its later uses and phases do nothing.
  EXPECT_EQ(first->released, 1);
  // The body fails the test if it runs, so both the false result and the skipped work are checked.
  EXPECT_FALSE(first->use([] { ADD_FAILURE() << "a revoked hold ran a use"; }));
  // Ownership moved along with the hold: the old id is refused, and the new transfer still reads
  // as having received nothing.
  EXPECT_FALSE(state.set(**running, Downloading{.received = 9}));
  EXPECT_EQ(state.snapshot(kRunningVersion).progress, "0.0 MB downloaded");

  // A third one releases the second; the first, released already, is not released again.
  clock.advance(kStalledAfter);
  auto third = std::make_shared<CountedHold>(released, "third");
  ASSERT_TRUE(state.begin("1.4.0", third));
  // The second hold had taken the first's place, so a release passed back along that chain a
  // second time would show here as another "first".
  EXPECT_EQ(released, (std::vector<std::string>{"first", "second"}));
  // The refused request's hold never became part of the state, so no later replacement revokes it.
  EXPECT_EQ(early->released, 0);

  // Verified or failed is not stalled, however long ago.
  int open = 0;
  const auto done = state.begin("1.5.0");
  ASSERT_TRUE(done && *done);
  ASSERT_TRUE(state.set(**done, Ready{installer(open)}));
  clock.advance(kStalledAfter * 10);
  // 150 seconds have passed since the installer was set. The stall rule applies to a running
  // download only, so the verified installer is kept and no id is given.
  const auto when_ready = state.begin("1.5.0");
  ASSERT_TRUE(when_ready);
  EXPECT_FALSE(*when_ready);
  EXPECT_EQ(state.snapshot(std::string("1.5.0")).phase, UpdatePhase::Ready);
}

}  // namespace
}  // namespace pivane::updates
