// The update and feedback workers against the local TLS server standing in for the download
// host and the website: each reply exactly as the page gets it, and the window messages in
// the order the UI thread sees them.
#include "app/host/update_workers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/feedback/tests/feedback_machine.hpp"
#include "app/updates/tests/signing_key.hpp"
#include "platform/sim/sim_threads.hpp"
#include "platform/sim/testing/pass_through_files.hpp"

namespace pivane::host {
namespace {

using platform::testing::TestRoute;
using ::testing::Each;
using ::testing::HasSubstr;

constexpr std::string_view kTemp = R"(C:\Users\alex\AppData\Local\Temp)";
constexpr std::string_view kUpdateChanged = "WM_APP+8";
constexpr std::string_view kInstallerStarted = "WM_APP+9";

// What reaches the UI thread, in order: replies and window messages.
class UiThread {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Until `count` events have arrived.
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class Message final : public core::WindowNotifier {
 public:
  Message(UiThread& ui, std::string_view name) : ui_(ui), name_(name) {}
  void notify() override { ui_.add(std::string(name_)); }

 private:
  UiThread& ui_;
  std::string_view name_;
};

// A steady clock whose sleep never ends, so that a thread that runs for the life of the
// process parks in it; it is never destroyed for the same reason.
class ParkedClock final : public platform::SteadyClock {
 public:
  time_point now() const override { return time_point(std::chrono::hours(1)); }
  void sleep_for(std::chrono::milliseconds) override {
    {
      std::lock_guard lock(mutex_);
      ++parked_;
      changed_.notify_all();
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  void wait_parked(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return parked_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int parked_ = 0;
};

ParkedClock& parked_clock() {
  static auto* clock = new ParkedClock;
  return *clock;
}

class TempFolderFiles final : public platform::sim::testing::PassThroughFiles {
 public:
  using PassThroughFiles::PassThroughFiles;
  Result<std::string> temporary_folder() override { return std::string(kTemp) + "\\"; }
};

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return updates::testing::SigningKey::to_hex(digest);
}

class Workers : public feedback::testing::FeedbackMachine {
 protected:
  Workers() {
    updates.trusted_keys = {key.hex};
    std::filesystem::create_directories(sim.c("Users/alex/AppData/Local/Temp"));
  }

  // The stable channel offers 1.4.0 with this installer.
  void offer_release() {
    const updates::ChannelEntry entry{.version = "1.4.0",
                                      .published = "2026-09-16T10:00:00Z",
                                      .installer = server.url("/pivane-setup-1.4.0.exe"),
                                      .sha256 = sha256_hex(installer)};
    const nlohmann::ordered_json manifest = {
        {"schema", 1},
        {"stable",
         {{"version", entry.version},
          {"published", entry.published},
          {"installer", entry.installer},
          {"sha256", entry.sha256},
          {"signature", key.sign(updates::signed_entry_text(core::Channel::Stable, entry))}}}};
    server.route("/update.json", TestRoute::text(200, manifest.dump()));
    server.route("/pivane-setup-1.4.0.exe", TestRoute::text(200, installer));
  }
  void offer_nothing() { server.route("/update.json", TestRoute::text(200, R"({"schema":1})")); }

  UpdateWorkers workers() {
    return {.threads = threads,
            .updates = updates,
            .download = {.https = https,
                         .files = temp_files,
                         .steady_clock = steady,
                         .shell = shell,
                         .state = downloads},
            .update_changed = std::make_shared<Message>(ui, kUpdateChanged),
            .installer_started = std::make_shared<Message>(ui, kInstallerStarted),
            .queue = [this](std::string text) { ui.add(threads.current_name() + " " + text); }};
  }
  // Runs one request on its own worker thread, until it has posted `events`.
  std::vector<std::string> run(std::uint64_t id, UpdateJob job, std::size_t events) {
    EXPECT_TRUE(start_update(workers(), id, job));
    ui.wait_for(events);
    return ui.events();
  }
  std::string status_json() {
    return updates::serialize_update_status(updates::cached_update_status(updates));
  }

  const updates::testing::SigningKey key;
  std::string installer = "MZ" + std::string(300'000, 'x');
  TempFolderFiles temp_files{files};
  platform::sim::SimThreads threads;
  UiThread ui;
};

TEST_F(Workers, ACheckAnswersWithTheStatusAndThenWakesTheWindow) {
  offer_release();
  const auto events = run(5, UpdateJob::Check, 2);
  const std::string status = status_json();
  EXPECT_THAT(status, HasSubstr(R"("offeredVersion":"1.4.0")"));
  EXPECT_EQ(events,
            (std::vector<std::string>{R"(pivane-update {"id":5,"ok":true,"result":)" + status + "}",
                                      std::string(kUpdateChanged)}));
}

TEST_F(Workers, AChannelChangeWakesTheWindowBeforeAndAfterItsCheck) {
  offer_nothing();
  const auto events = run(6, UpdateJob::ChannelChanged, 3);
  EXPECT_THAT(status_json(), HasSubstr(R"("available":false)"));
  EXPECT_EQ(events, (std::vector<std::string>{
                        std::string(kUpdateChanged),
                        R"(pivane-update {"id":6,"ok":true,"result":)" + status_json() + "}",
                        std::string(kUpdateChanged)}));
}

TEST_F(Workers, ADownloadWithNothingOfferedAnswersTheSentence) {
  offer_nothing();
  const auto events = run(7, UpdateJob::Download, 2);
  EXPECT_EQ(events,
            (std::vector<std::string>{
                R"(pivane-update {"id":7,"ok":false,"error":"No update is being offered."})",
                std::string(kUpdateChanged)}));
}

TEST_F(Workers, ADownloadReportsItsProgressThenTheInstallStartsAndClosesTheApp) {
  offer_release();
  std::vector<std::string> events = run(1, UpdateJob::Check, 2);
  const std::string downloaded = R"(pivane-update {"id":8,"ok":true,"result":null})";
  ASSERT_TRUE(start_update(workers(), 8, UpdateJob::Download));
  std::size_t answered = 2;
  for (;; ++answered) {
    ui.wait_for(answered + 1);
    if (ui.events()[answered].starts_with("pivane-update ")) break;
  }
  ui.wait_for(answered + 2);
  events = ui.events();
  ASSERT_EQ(events.size(), answered + 2);
  EXPECT_EQ(events[answered], downloaded);
  EXPECT_EQ(events.back(), kUpdateChanged);
  // Progress first (at least the start of the transfer), then the answer, then the state.
  const std::vector<std::string> progress(events.begin() + 2, events.begin() + answered);
  EXPECT_FALSE(progress.empty());
  EXPECT_THAT(progress, Each(std::string(kUpdateChanged)));
  EXPECT_THAT(updates::serialize_update_status(updates::update_view_for_page(updates)),
              HasSubstr(R"("phase":"ready")"));

  const std::size_t before = events.size();
  ASSERT_TRUE(start_update(workers(), 9, UpdateJob::Install));
  ui.wait_for(before + 2);
  events = ui.events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()),
            (std::vector<std::string>{R"(pivane-update {"id":9,"ok":true,"result":null})",
                                      std::string(kInstallerStarted)}));
}

TEST_F(Workers, AnInstallWithNothingDownloadedAnswersTheSentenceAndKeepsTheWindow) {
  offer_release();
  run(1, UpdateJob::Check, 2);
  const auto events = run(10, UpdateJob::Install, 4);
  EXPECT_EQ(
      std::vector<std::string>(events.begin() + 2, events.end()),
      (std::vector<std::string>{
          R"(pivane-update {"id":10,"ok":false,"error":"Download the update before installing it."})",
          std::string(kUpdateChanged)}));
}

TEST_F(Workers, FeedbackIsPostedAndAnsweredWithNoOtherMessage) {
  const feedback::FeedbackSubmission submission{.message = "Works well", .details = {}};
  struct Case {
    unsigned status;
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {201, "{}", R"(pivane-feedback {"id":11,"ok":true,"result":null})"},
      {422, R"({"error":"Please add a few more words.","reason":"too_short"})",
       R"(pivane-feedback {"id":11,"ok":false,"error":"Please add a few more words."})"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.route("/api/feedback/app", TestRoute::text(c.status, c.body));
    ASSERT_TRUE(start_feedback(threads, {.https = https, .website_host = server.host()}, 11,
                               submission, workers().queue));
    ui.wait_for(++seen);
    EXPECT_EQ(ui.events().back(), c.reply);
  }
  EXPECT_EQ(ui.events().size(), 2u);
  EXPECT_EQ(server.requests().back().target, "/api/feedback/app");
}

TEST_F(Workers, TheUpdateCheckThreadChecksAtOnceAndWakesTheWindow) {
  offer_release();
  updates::UpdateContext parked{.https = https,
                                .files = files,
                                .env = env,
                                .clock = clock,
                                .steady_clock = parked_clock(),
                                .versions = versions,
                                .program_path = std::string(feedback::testing::kProgram),
                                .endpoints = endpoints,
                                .trusted_keys = {key.hex},
                                .downloads = downloads};
  ASSERT_TRUE(start_update_check(threads, parked, std::make_shared<Message>(ui, kUpdateChanged)));
  // Once it sleeps until the next check it reaches nothing of this test any more.
  parked_clock().wait_parked(1);
  EXPECT_EQ(ui.events(), (std::vector<std::string>{std::string(kUpdateChanged)}));
  EXPECT_THAT(updates::serialize_update_status(updates::cached_update_status(parked)),
              HasSubstr(R"("offeredVersion":"1.4.0")"));
  EXPECT_EQ(server.requests().front().target, "/update.json");
}

}  // namespace
}  // namespace pivane::host
