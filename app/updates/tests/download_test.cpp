#include "app/updates/download.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app/updates/tests/download_state_access.hpp"
#include "app/updates/tests/signing_key.hpp"
#include "app/updates/update_actions.hpp"
#include "app/updates/versions.hpp"
#include "common/json.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/curl/curl_https.hpp"
#include "platform/sim/sim_file_facts.hpp"
#include "platform/sim/sim_files.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/testing/pass_through_files.hpp"
#include "platform/sim/testing/temp_root.hpp"
#include "platform/testing/tls_test_server.hpp"

namespace pivane::updates {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using platform::testing::TestRoute;

constexpr std::string_view kVersion = "2.0.0";
constexpr std::string_view kTemp = R"(C:\Users\alex\AppData\Local\Temp)";
constexpr std::string_view kInstaller =
    R"(C:\Users\alex\AppData\Local\Temp\pivane-setup-2.0.0.exe)";
constexpr std::string_view kDownloadPrefix = "Could not download the update: ";

std::string sha256_of(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return hex.data();
}

// A Windows program image of `size` bytes that no two runs share.
std::string installer_blob(std::size_t size) {
  std::string blob(size, '\0');
  std::mt19937_64 random(std::random_device{}());
  for (auto& c : blob) c = static_cast<char>(random());
  blob[0] = 'M';
  blob[1] = 'Z';
  return blob;
}

// Moves on by a fixed step each time it is read, so chunks arrive "50 ms" apart whatever the
// real pace; `peek` reads without moving.
class TickingClock final : public platform::SteadyClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_ += std::chrono::milliseconds(50);
  }
  time_point peek() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }

 private:
  mutable std::mutex mutex_;
  mutable time_point now_ = time_point(std::chrono::hours(1));
};

// Polls `done` until it holds, for at most a generous bound.
template <class Done>
bool download_condition_holds(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A request running on its own thread against a reply that stalls; it is let go (its reply
// resumed) and joined at the latest when this goes, so that no failed check leaves it.
struct StalledRequest {
  platform::testing::TlsTestServer& server;
  std::thread thread;
  void resume_and_join() {
    server.resume_stalls();
    if (thread.joinable()) thread.join();
  }
  ~StalledRequest() { resume_and_join(); }
};

// The sim's files with the temporary folder a test chooses.
class TempFolderFiles final : public sim::testing::PassThroughFiles {
 public:
  using PassThroughFiles::PassThroughFiles;
  Result<std::string> temporary_folder() override { return folder; }
  std::string folder = std::string(kTemp) + "\\";
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  DownloadContext context() {
    return DownloadContext{.https = https,
                           .files = files,
                           .steady_clock = clock,
                           .shell = shell,
                           .state = state,
                           .limits = limits};
  }
  InstallerSource source(std::string_view path = "/setup.exe") {
    return {.version = std::string(kVersion), .url = server.url(path), .sha256 = sha256_of(blob)};
  }
  fs::path host_path(std::string_view windows) { return sim.root().map(windows).value(); }
  std::string saved(std::string_view windows) {
    std::ifstream in(host_path(windows), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The feed offers `version` with the installer at /setup.exe hashing to `installer`.
  void serve_release(const std::string& version, std::string_view installer) {
    const ChannelEntry entry{.version = version,
                             .published = "2026-09-16T10:00:00Z",
                             .installer = server.url("/setup.exe"),
                             .sha256 = sha256_of(installer)};
    json::Json stable = {{"version", entry.version},
                         {"published", entry.published},
                         {"installer", entry.installer},
                         {"sha256", entry.sha256},
                         {"signature", key.sign(signed_entry_text(Channel::Stable, entry))}};
    server.route("/update.json",
                 TestRoute::text(200, json::Json{{"schema", 1}, {"stable", stable}}.dump()));
  }
  UpdateContext updates() {
    return UpdateContext{.https = https,
                         .files = files,
                         .env = env,
                         .clock = wall,
                         .steady_clock = clock,
                         .versions = versions,
                         .program_path = std::string(R"(C:\Program Files\Pivane\pivane.exe)"),
                         .endpoints = {.download_host = server.host(),
                                       .website_host = "pivane.app",
                                       .extra_ca_file = server.ca_file().string()},
                         .trusted_keys = {key.hex},
                         .downloads = state};
  }
  std::vector<sim::RunAsLaunch> launches() { return sim::runas_launches(sim.root()); }

  sim::testing::TempRoot sim{sim::testing::sample_fixture()};
  platform::testing::TlsTestServer server;
  platform::curl::CurlHttpsClient https{{.extra_ca_file = server.ca_file().string()}};
  sim::SimFiles sim_files{sim.root()};
  TempFolderFiles files{sim_files};
  TickingClock clock;
  sim::SimShell shell{sim.root()};
  DownloadState state{clock};
  DownloadLimits limits;
  std::string blob = installer_blob(2 * 1024 * 1024 + 123);
  const testing::SigningKey key;
  rules::testing::MapEnvironment env;
  rules::testing::FixedClock wall;
  sim::SimVersionResources versions{sim.root()};
};

TEST_F(DownloadTest, DownloadsVerifiesHoldsAndInstallsTheInstaller) {
  server.route("/setup.exe", TestRoute{.body = blob});
  std::vector<platform::SteadyClock::time_point> notified;
  std::vector<UpdateProgress> seen;
  auto ctx = context();
  ASSERT_TRUE(download_installer(ctx, source(), [&] {
    notified.push_back(clock.peek());
    seen.push_back(state.snapshot(std::string(kVersion)));
  }));

  // Woken once at the start, then no more often than every 200 ms of the clock.
  ASSERT_GE(notified.size(), 3u);
  for (std::size_t i = 2; i < notified.size(); ++i)
    EXPECT_GE(notified[i] - notified[i - 1], std::chrono::milliseconds(200));
  EXPECT_EQ(seen.front(),
            (UpdateProgress{.phase = UpdatePhase::Downloading, .progress = "0.0 MB downloaded"}));
  EXPECT_EQ(seen.back().percent.has_value(), true);
  EXPECT_TRUE(seen.back().progress->ends_with(" of 2.0 MB")) << *seen.back().progress;

  EXPECT_EQ(state.snapshot(std::string(kVersion)).phase, UpdatePhase::Ready);
  std::ifstream saved(host_path(kInstaller), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), blob);
  // Held until it starts: nobody changes or removes the verified file.
  EXPECT_EQ(sim_files.remove(kInstaller).error().os_code(), win32::kSharingViolation);
  EXPECT_EQ(sim_files.write(kInstaller, "MZ evil").error().os_code(), win32::kSharingViolation);

  // Asked again once ready: nothing is fetched and nobody is woken.
  const auto before = notified.size();
  ASSERT_TRUE(download_installer(ctx, source(), [&] { notified.push_back(clock.peek()); }));
  EXPECT_EQ(notified.size(), before);
  EXPECT_EQ(server.requests().size(), 1u);

  ASSERT_TRUE(install_update(ctx, std::string(kVersion)));
  EXPECT_EQ(launches(), (std::vector<sim::RunAsLaunch>{{.file = std::string(kInstaller),
                                                        .parameters = "/SILENT /AUTOUPDATE=1",
                                                        .show = platform::kShowNormal,
                                                        .answer = "consent"}}));
  EXPECT_EQ(state.snapshot(std::string(kVersion)).phase, UpdatePhase::Ready);
}

TEST_F(DownloadTest, WithoutContentLengthTheProgressIsTheAmountDownloaded) {
  server.route("/setup.exe", TestRoute{.body = blob, .chunked = true});
  std::vector<UpdateProgress> seen;
  ASSERT_TRUE(download_installer(context(), source(),
                                 [&] { seen.push_back(state.snapshot(std::string(kVersion))); }));
  ASSERT_GE(seen.size(), 2u);
  for (const auto& progress : seen) {
    EXPECT_FALSE(progress.percent);
    EXPECT_TRUE(progress.progress->ends_with(" MB downloaded")) << *progress.progress;
  }
  EXPECT_NE(seen.back().progress, seen.front().progress);
  EXPECT_EQ(state.snapshot(std::string(kVersion)).phase, UpdatePhase::Ready);
}

TEST(DownloadLimits, ATrickleBelowOneKibibyteASecondForAMinuteFails) {
  const DownloadLimits limits;
  EXPECT_EQ(limits.idle.min_bytes_per_second, 1024u);
  EXPECT_EQ(limits.idle.period, std::chrono::seconds(60));
  EXPECT_EQ(limits.max_bytes, std::uint64_t{512} << 20);
}

TEST_F(DownloadTest, EachFailureIsToldAndKeptInTheState) {
  const struct {
    const char* name;
    TestRoute route;
    std::string temp_folder;
    std::string text_start;
    std::optional<std::string> text_end;  // none: the whole text is `text_start`
    bool file_left;
    std::optional<std::uint64_t> head_size{};  // what the installer's HEAD announced
  } cases[] = {
      {"tampered",
       TestRoute{.body = installer_blob(300'000)},
       "",
       std::string(kIntegrityFailed),
       {},
       false},
      {"not found",
       TestRoute::text(404, "not found"),
       "",
       "Could not download the update: the server answered with HTTP status 404",
       {},
       false},
      {"cut mid-way", TestRoute{.body = blob, .cut_after = 1024 * 1024}, "",
       std::string(kDownloadPrefix), "", true},
      // An endless body (here one past the bound) ends at the bound.
      {"longer than the bound",
       TestRoute{.body = installer_blob(3 << 20), .chunked = true},
       "",
       "Could not download the update: the server sent more than 2097152 bytes",
       {},
       true},
      {"announced longer than the bound",
       TestRoute{.body = installer_blob(3 << 20)},
       "",
       "Could not download the update: the server sent more than 2097152 bytes",
       {},
       true},
      // The HEAD's size holds whatever the GET announces.
      {"longer than the HEAD announced",
       TestRoute{.body = blob},
       "",
       "Could not download the update: the server sent more than 1048576 bytes",
       {},
       true,
       1 << 20},
      {"longer than the HEAD announced, the GET announcing nothing",
       TestRoute{.body = blob, .chunked = true},
       "",
       "Could not download the update: the server sent more than 1048576 bytes",
       {},
       true,
       1 << 20},
      // 20 bytes a second, under the floor of 1 KiB/s for the period.
      {"a trickle",
       TestRoute{.body = blob, .piece_bytes = 20, .pause = std::chrono::milliseconds(1000)}, "",
       std::string(kDownloadPrefix), "", true},
      {"unwritable temporary folder", TestRoute{.body = blob}, R"(C:\Nowhere\)",
       R"(Could not save the update: C:\Nowhere\pivane-setup-2.0.0.exe: )", "(os error 3)", false},
  };
  limits.max_bytes = 2 << 20;
  limits.idle.period = std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(host_path(kInstaller));
    server.route("/setup.exe", c.route);
    files.folder = c.temp_folder.empty() ? std::string(kTemp) + "\\" : c.temp_folder;
    InstallerSource from = source();
    from.announced_size = c.head_size;
    auto r = download_installer(context(), from, [] {});
    ASSERT_FALSE(r);
    const std::string text = r.error().message();
    if (!c.text_end) {
      EXPECT_EQ(text, c.text_start);
    } else {
      EXPECT_GT(text.size(), c.text_start.size()) << text;
      EXPECT_TRUE(text.starts_with(c.text_start)) << text;
      EXPECT_TRUE(text.ends_with(*c.text_end)) << text;
    }
    EXPECT_EQ(state.snapshot(std::string(kVersion)),
              (UpdateProgress{.phase = UpdatePhase::Failed, .error = text}));
    EXPECT_EQ(fs::exists(host_path(kInstaller)), c.file_left);
    if (c.file_left) {
      EXPECT_LT(fs::file_size(host_path(kInstaller)), blob.size());
    }
    EXPECT_EQ(install_update(context(), std::string(kVersion)).error().message(), kNotDownloaded);
  }
  EXPECT_TRUE(launches().empty());
}

TEST_F(DownloadTest, ASecondRequestWhileDownloadingSucceedsAtOnceAndInstallMustWait) {
  server.route("/setup.exe", TestRoute{.body = blob});
  auto ctx = context();
  int inner_notified = 0;
  std::optional<Result<>> second, install;
  // The first wake-up comes once the state reads Downloading, before any byte is fetched.
  ASSERT_TRUE(download_installer(ctx, source(), [&] {
    if (second) return;
    second = download_installer(ctx, source(), [&] { ++inner_notified; });
    install = install_update(ctx, std::string(kVersion));
  }));
  ASSERT_TRUE(second && install);
  EXPECT_TRUE(*second);
  EXPECT_EQ(inner_notified, 0);
  EXPECT_EQ(install->error().message(), kNotDownloaded);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(state.snapshot(std::string(kVersion)).phase, UpdatePhase::Ready);
}

// The page's download takes the installer from a fresh verified fetch of the feed, and the
// install starts what that download verified.
TEST_F(DownloadTest, TheOfferedReleaseIsFetchedAnewDownloadedAndInstalled) {
  server.route("/setup.exe", TestRoute{.body = blob});
  UpdateContext updates = this->updates();

  serve_release("1.4.0", blob);
  EXPECT_EQ(install_offered_update(updates, context()).error().message(), kNothingOffered);
  ASSERT_TRUE(run_update_check(updates).available);
  ASSERT_TRUE(download_update(updates, context(), [] {}));
  EXPECT_EQ(state.snapshot(std::string("1.4.0")).phase, UpdatePhase::Ready);
  ASSERT_TRUE(install_offered_update(updates, context()));
  const auto started = launches();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].parameters, kInstallerParameters);

  // The feed now offers the app's own version: refused, and the verified download stays.
  serve_release(std::string(kAppVersion), blob);
  auto same = download_update(updates, context(), [] {});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), kAlreadyInstalled);
  EXPECT_EQ(state.snapshot(std::string("1.4.0")).phase, UpdatePhase::Ready);
}

// A state that cannot record a transfer says so, rather than "succeeding" without a download.
TEST_F(DownloadTest, ABrokenStateFailsTheRequest) {
  server.route("/setup.exe", TestRoute{.body = blob});
  DownloadStateAccess::break_state(state);
  int woken = 0;
  auto r = download_installer(context(), source(), [&] { ++woken; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kStateUnavailable);
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(server.requests().empty()) << "nothing is downloaded";
}

TEST_F(DownloadTest, InstallNeedsAnOfferAndAVerifiedDownload) {
  EXPECT_EQ(install_update(context(), std::nullopt).error().message(), kNoOffer);
  EXPECT_EQ(install_update(context(), std::string(kVersion)).error().message(), kNotDownloaded);
  EXPECT_TRUE(launches().empty());
}

TEST_F(DownloadTest, DeclinedOrRefusedElevationIsToldAndTheInstallerStaysReady) {
  server.route("/setup.exe", TestRoute{.body = blob});
  ASSERT_TRUE(download_installer(context(), source(), [] {}));
  for (auto answer : {sim::ElevationAnswer::Cancel, sim::ElevationAnswer::Refuse}) {
    ASSERT_TRUE(sim::set_elevation(sim.root(), {.answer = answer, .error = 1260}));
    EXPECT_EQ(install_update(context(), std::string(kVersion)).error().message(),
              kInstallerNotStarted);
  }
  ASSERT_EQ(launches().size(), 2u);
  EXPECT_EQ(launches()[0].answer, "cancel");
  EXPECT_EQ(launches()[1].answer, "refuse");
  EXPECT_EQ(state.snapshot(std::string(kVersion)).phase, UpdatePhase::Ready);
  EXPECT_EQ(sim_files.remove(kInstaller).error().os_code(), win32::kSharingViolation);
}

// A slow line that keeps moving outlasts any fixed deadline, so the download has none: only
// a stall ends it.
TEST_F(DownloadTest, ASlowSteadyTransferOutlastsAnyDeadlineAndCompletes) {
  blob = installer_blob(256 * 1024);
  const TestRoute slow{
      .body = blob, .piece_bytes = 16 * 1024, .pause = std::chrono::milliseconds(100)};
  server.route("/setup.exe", slow);
  // The same server outlasts a deadline of one second.
  platform::HttpsRequest timed{.url = server.url("/setup.exe"),
                               .limits = {.total_deadline = std::chrono::milliseconds(1000)}};
  auto deadline_hit = https.perform(timed);
  ASSERT_FALSE(deadline_hit);
  EXPECT_EQ(deadline_hit.error().kind, platform::HttpsErrorKind::Timeout);

  limits.idle = {.min_bytes_per_second = 1, .period = std::chrono::seconds(1)};
  ASSERT_TRUE(download_installer(context(), source(), [] {}));
  EXPECT_EQ(state.snapshot(std::string(kVersion)).phase, UpdatePhase::Ready);
}

TEST_F(DownloadTest, AStalledTransferFailsOnTheIdleLimit) {
  limits.idle = {.min_bytes_per_second = 1, .period = std::chrono::seconds(1)};
  server.route("/setup.exe", TestRoute{.body = blob, .stall_after = 64 * 1024});
  auto stalled = download_installer(context(), source(), [] {});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message().starts_with(kDownloadPrefix)) << stalled.error().message();
  EXPECT_EQ(state.snapshot(std::string(kVersion)).phase, UpdatePhase::Failed);
}

// The check's HEAD told the user the installer's size; the download takes no more than that,
// whatever the GET announces.
TEST_F(DownloadTest, TheSizeTheCheckAnnouncedBoundsTheDownload) {
  UpdateContext updates = this->updates();
  serve_release("1.4.0", blob);
  server.route("/setup.exe", TestRoute{.body = blob.substr(0, 1000)});
  ASSERT_EQ(run_update_check(updates).size, "0.0 MB");
  const struct {
    const char* name;
    TestRoute route;
  } cases[] = {
      {"announced larger", TestRoute{.body = blob}},
      {"announced by no length", TestRoute{.body = blob, .chunked = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/setup.exe", c.route);
    auto r = download_update(updates, context(), [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Could not download the update: the server sent more than 1000 bytes");
    EXPECT_EQ(state.snapshot(std::string("1.4.0")).phase, UpdatePhase::Failed);
  }
  // A new check of a larger installer lets the same download through.
  server.route("/setup.exe", TestRoute{.body = blob});
  ASSERT_EQ(run_update_check(updates).size, "2.0 MB");
  ASSERT_TRUE(download_update(updates, context(), [] {}));
  EXPECT_EQ(state.snapshot(std::string("1.4.0")).phase, UpdatePhase::Ready);
}

// A request that finds the transfer of its version stalled (nothing taken in for
// kStalledAfter) revokes it, its file closed and removed, and starts afresh; one while bytes
// still come in leaves it alone. The stalled transfer, when it wakes, writes nothing more
// and ends in success, as the newer one answers for the version.
TEST_F(DownloadTest, ARequestReplacesATransferThatHasStalled) {
  const struct {
    const char* name;
    std::string version;
    std::string temp_folder;  // of the second request
    std::optional<std::string> second_error;
  } cases[] = {
      {"replaced by one that completes", "2.0.1", "", {}},
      {"replaced by one that cannot save", "2.0.2", R"(C:\Nowhere\)",
       R"(Could not save the update: C:\Nowhere\pivane-setup-2.0.2.exe: )"},
  };
  auto ctx = context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(kTemp) + "\\pivane-setup-" + c.version + ".exe";
    const std::string route = "/" + c.version + ".exe";
    InstallerSource from = source(route);
    from.version = c.version;
    files.folder = std::string(kTemp) + "\\";
    server.route(route, TestRoute{.body = blob, .stall_after = 64 * 1024});
    const auto asked = server.requests().size();

    std::optional<Result<>> first;
    StalledRequest stalled{server,
                           std::thread([&] { first = download_installer(ctx, from, [] {}); })};
    ASSERT_TRUE(download_condition_holds([&] {
      return server.stalled_replies() == 1 &&
             DownloadStateAccess::received(state) == std::uint64_t{64 * 1024};
    }));
    // Bytes came in a moment ago: the request leaves the transfer alone.
    ASSERT_TRUE(download_installer(ctx, from, [] {}));
    EXPECT_EQ(server.requests().size(), asked + 1);
    EXPECT_EQ(DownloadStateAccess::received(state), std::uint64_t{64 * 1024});

    clock.sleep_for(kStalledAfter);
    server.route(route, TestRoute{.body = blob});
    files.folder = c.temp_folder.empty() ? std::string(kTemp) + "\\" : c.temp_folder;
    auto second = download_installer(ctx, from, [] {});
    EXPECT_EQ(server.requests().size(), asked + 2);
    const UpdateProgress after = state.snapshot(c.version);
    if (!c.second_error) {
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(after.phase, UpdatePhase::Ready);
      EXPECT_TRUE(saved(path) == blob) << "the newer transfer's file";
    } else {
      ASSERT_FALSE(second);
      EXPECT_TRUE(second.error().message().starts_with(*c.second_error))
          << second.error().message();
      EXPECT_EQ(after,
                (UpdateProgress{.phase = UpdatePhase::Failed, .error = second.error().message()}));
      // The stalled transfer's partial file is gone.
      EXPECT_FALSE(fs::exists(host_path(path)));
    }

    // The stalled transfer wakes with the rest of its body and takes none of it.
    stalled.resume_and_join();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first) << first->error().message();
    EXPECT_EQ(state.snapshot(c.version), after);
    if (!c.second_error)
      EXPECT_TRUE(saved(path) == blob) << "the newer transfer's file";
    else
      EXPECT_FALSE(fs::exists(host_path(path)));
  }
}

}  // namespace
}  // namespace pivane::updates
