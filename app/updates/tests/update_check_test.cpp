/*
 * Runs update checks against a local TLS server and compares the returned status, the stored state
 * and the requests sent. A test sets the channel and the routes, runs the check through an
 * UpdateContext, then reads back what was returned and cached. Feed entries are signed with keys
 * made for the run, and the contexts trust just one of them. File versions and the steady clock
 * are simulated, so installed components and six-hour waits need no real machine or time. Smaller
 * tests cover the path helper and the status JSON.
 */
#include "app/updates/update_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/updates/tests/signing_key.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/curl/curl_https.hpp"
#include "platform/sim/sim_file_facts.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/manual_steady_clock.hpp"
#include "platform/testing/tls_test_server.hpp"

namespace pivane::updates {

// Failures show the status as the page would get it.
void PrintTo(const UpdateStatus& status, std::ostream* out) {
  *out << serialize_update_status(status);
}

namespace {

using OrderedJson = nlohmann::ordered_json;
using platform::testing::TestRoute;
using platform::testing::TlsTestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kProgram = R"(C:\Program Files\Pivane\pivane.exe)";
constexpr std::string_view kWebsite = "pivane.example";

// A function-local static makes the key on first use and keeps it for the whole run, so the
// entries signed with it and the contexts that trust its hex agree.
const testing::SigningKey& release_key() {
  static const testing::SigningKey key;
  return key;
}
// Signs correctly but is not among the trusted keys of the contexts built here, so its entries
// must fail verification.
const testing::SigningKey& stranger_key() {
  static const testing::SigningKey key;
  return key;
}

// A release entry as the feed writes it; `key` signs its lines for `channel`.
struct Release {
  std::string version = "1.4.0";
  std::string published = "2026-09-16T10:00:00Z";
  // offer() fills in the server's URL when this is empty; tests that call serve() directly have to
  // set it themselves before signing.
  std::string installer;
  OrderedJson notes = {{"summary", "Faster start"}, {"changes", {"one", "two"}}};
  OrderedJson components = nullptr;

  // signed_entry_text builds the text to sign from the channel and an entry holding these four
  // values. The same values go into the JSON, and that has to stay so: one changed in a single
  // place would break verification.
  OrderedJson signed_json(Channel channel, const testing::SigningKey& key = release_key()) const {
    const ChannelEntry entry{.version = version,
                             .published = published,
                             .installer = installer,
                             .sha256 = std::string(64, 'a')};
    OrderedJson e = {{"version", version},
                     {"published", published},
                     {"installer", installer},
                     {"sha256", entry.sha256},
                     {"signature", key.sign(signed_entry_text(channel, entry))}};
    // A null member is left out of the entry altogether. Notes and components are not in the entry
    // that was signed, so a test can change them without touching the signature.
    if (!notes.is_null()) e["notes"] = notes;
    if (!components.is_null()) e["components"] = components;
    return e;
  }
};

// Everything sits in the same folder as the program, as installed.
void install_file(const platform::sim::testing::TempRoot& sim, std::string_view name,
                  std::string_view file_version) {
  // The file is set up twice: on disk below the temporary root, and in the machine description
  // under its full Windows path, where its version is given. Both have to name the same folder.
  const auto file = sim.c("Program Files/Pivane") / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "program\n";
  platform::sim::testing::edit_machine(sim.root(), [&](json::Json& m) {
    m["files"].push_back({{"path", std::string(R"(C:\Program Files\Pivane\)") + std::string(name)},
                          {"file_version", file_version}});
  });
}

// Requests that go to the real client, with a hook after each one.
class HookedHttps final : public platform::HttpsClient {
 public:
  // Keeps a reference, so the real client has to outlive this one.
  explicit HookedHttps(platform::HttpsClient& real) : real_(real) {}
  platform::HttpsResult perform(const platform::HttpsRequest& request) override {
    auto result = real_.perform(request);
    // The hook runs once the answer is in but before the caller gets it, so a test can change
    // state between a request and the use of its result.
    if (after) after(request);
    return result;
  }
  std::function<void(const platform::HttpsRequest&)> after;

 private:
  platform::HttpsClient& real_;
};

// Fixture with one server, one set of endpoints and one context. Its members build on one another
// in the order they are declared: endpoints takes the server's host and CA file, curl takes the CA
// file from endpoints, and context_on uses the client, clock, endpoints and downloads, so context
// has to come last. Moving it up would hand it members that are not yet constructed.
class UpdateCheck : public rules::testing::RulesStoreTest {
 protected:
  std::string installer_url() const { return server.url("/pivane-setup-1.4.0.exe"); }

  void serve(const OrderedJson& manifest) {
    // Setting the route again replaces the earlier answer, which lets one test serve several feeds
    // in turn.
    server.route("/update.json", TestRoute::text(200, manifest.dump()));
  }
  void offer(Release release, Channel channel = Channel::Stable) {
    // The URL has to be in place before signed_json runs, because it goes into the entry being
    // signed.
    if (release.installer.empty()) release.installer = installer_url();
    serve({{"schema", 1}, {core::channel_name(channel), release.signed_json(channel)}});
  }
  void installer_of_size(std::size_t bytes) {
    // The length of this body is what a HEAD reports, and so what the check takes as the
    // installer's size.
    server.route("/pivane-setup-1.4.0.exe", TestRoute::text(200, std::string(bytes, 'x')));
  }
  void use_channel(Channel channel) {
    // Loading first keeps the other settings as they were; only the channel changes.
    core::AppSettings settings = core::load_settings(files, env);
    settings.update_channel = channel;
    ASSERT_TRUE(core::save_settings(files, env, clock, settings));
  }
  std::vector<std::string> methods_and_targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  TlsTestServer server;
  endpoints::Endpoints endpoints{.download_host = server.host(),
                                 .website_host = std::string(kWebsite),
                                 .extra_ca_file = server.ca_file().string()};
  platform::curl::CurlHttpsClient curl{
      platform::curl::CurlHttpsOptions{.extra_ca_file = endpoints.extra_ca_file}};
  HookedHttps https{curl};
  // Time moves here without real waiting, which the loop test relies on for its six-hour steps.
  platform::sim::testing::ManualSteadyClock steady;
  platform::sim::SimVersionResources versions{sim.root()};
  DownloadState downloads{steady};
  UpdateContext context = context_on(files, versions);

  // A context of the program installed in the machine behind `machine_files`.
  UpdateContext context_on(platform::Files& machine_files,
                           platform::VersionResources& machine_versions) {
    // Contexts made here share the fixture's client, clocks, key and download state. Only the
    // files and the version resources differ, which is how a test gets a second machine.
    return UpdateContext{.https = https,
                         .files = machine_files,
                         .env = env,
                         .clock = clock,
                         .steady_clock = steady,
                         .versions = machine_versions,
                         .program_path = std::string(kProgram),
                         .endpoints = endpoints,
                         .trusted_keys = {release_key().hex},
                         .downloads = downloads};
  }
};

// 5,347,738 bytes is the first size shown as 5.1 MB, while announced keeps the exact count. The
// entry names no components and the test installs none, so the summary says unknown and a service
// restart is expected.
TEST_F(UpdateCheck, ANewerReleaseIsOfferedWithItsSizeFromAHeadAndItsDate) {
  offer(Release{});
  installer_of_size(5'347'738);
  const UpdateStatus status = run_update_check(context);
  EXPECT_EQ(status, (UpdateStatus{
                        .channel = Channel::Stable,
                        .current_version = "1.3.0",
                        .available = true,
                        .offered_version = "1.4.0",
                        .direction = UpdateDirection::Upgrade,
                        .published = "16 September 2026",
                        .summary = "Faster start",
                        .changes = {"one", "two"},
                        .size = "5.1 MB",
                        .announced = AnnouncedInstaller{.url = installer_url(), .bytes = 5'347'738},
                        .restarts_service = true,
                        .installed_summary = "1.3.0 (service unknown, driver unknown)"}));
  // The order matters: the size can be asked for only after the feed has been read, as the
  // installer's URL comes from there.
  EXPECT_EQ(methods_and_targets(),
            (std::vector<std::string>{"GET /update.json", "HEAD /pivane-setup-1.4.0.exe"}));
  // Both calls read the stored result, which must agree with what the check returned.
  EXPECT_EQ(offered_update_version(context), "1.4.0");
  EXPECT_EQ(cached_update_status(context), status);
}

// The fetch result has two layers: an outer error text when the fetch fails, and an inner value
// that is empty when there is nothing to offer. The published value is still the feed's timestamp
// at this stage; only the status turns it into a readable date.
TEST_F(UpdateCheck, TheOfferCarriesTheVerifiedInstallerAndTheEntrysExtras) {
  Release release;
  release.components = {{"service", "1.2.0"}, {"driver", "1.1.0"}};
  offer(release);
  const auto fetched = fetch_update_manifest(context, Channel::Stable);
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_TRUE(fetched->has_value());
  EXPECT_EQ(
      **fetched,
      (UpdateOffer{.version = "1.4.0",
                   .published = "2026-09-16T10:00:00Z",
                   .installer = installer_url(),
                   .sha256 = std::string(64, 'a'),
                   .channel = Channel::Stable,
                   .notes = ReleaseNotes{.summary = "Faster start", .changes = {"one", "two"}},
                   .components = ComponentVersions{"1.2.0", "1.1.0"}}));
}

// A version on either side of the installed 1.3.0 is offered. 1.3.0-beta.1 ranks below 1.3.0 and
// so is a rollback, 1.3.0+2 ranks above it, and v1.4 is accepted while the status keeps the feed's
// spelling. A published value without a time, such as 2026-09-16, loses the date but not the
// offer.
TEST_F(UpdateCheck, OffersByVersionTheirDirectionAndDate) {
  struct Case {
    std::string version;
    std::string published;
    std::optional<UpdateDirection> direction;
    std::optional<std::string> date;
  };
  const std::vector<Case> cases = {
      {"1.3.0", "2026-09-16T10:00:00Z", std::nullopt, std::nullopt},
      {"1.2.9", "2026-09-16T10:00:00Z", UpdateDirection::Rollback, "16 September 2026"},
      {"1.3.0-beta.1", "2025-03-05T23:30:00-05:00", UpdateDirection::Rollback, "5 March 2025"},
      {"1.3.0+2", "2026-09-16", UpdateDirection::Upgrade, std::nullopt},
      {"v1.4", "2026-09-16T10:00:00Z", UpdateDirection::Upgrade, "16 September 2026"},
  };
  // An empty installer still has a known size, so it shows as 0.0 MB and not as a missing size.
  installer_of_size(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    offer(Release{.version = c.version, .published = c.published});
    const UpdateStatus status = run_update_check(context);
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_EQ(status.available, c.direction.has_value());
    EXPECT_EQ(status.direction, c.direction);
    EXPECT_EQ(status.published, c.date);
    if (c.direction) {
      EXPECT_EQ(status.offered_version, c.version);
      EXPECT_EQ(status.size, "0.0 MB");
    } else {
      // Comparing with a fresh status shows that nothing from the feed entry, such as its notes or
      // date, gets into the result when the versions match.
      EXPECT_EQ(status, new_update_status(context, Channel::Stable));
    }
  }
}

// An equal version ends the check after the feed, before any HEAD is sent.
TEST_F(UpdateCheck, TheSameVersionOffersNothingAndAsksNoSize) {
  offer(Release{.version = "1.3.0"});
  const UpdateStatus status = run_update_check(context);
  EXPECT_EQ(status, new_update_status(context, Channel::Stable));
  EXPECT_EQ(methods_and_targets(), std::vector<std::string>{"GET /update.json"});
  EXPECT_EQ(offered_update_version(context), std::nullopt);
}

// A failed HEAD leaves size and announced empty but neither withdraws the offer nor sets an error.
// The two go together, since announced pairs the URL with a byte count.
TEST_F(UpdateCheck, ASizeThatCannotBeHadLeavesOnlyTheSizeOut) {
  offer(Release{});
  // No route for the installer: its HEAD is answered 404.
  const UpdateStatus status = run_update_check(context);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.offered_version, "1.4.0");
  EXPECT_EQ(status.size, std::nullopt);
  EXPECT_EQ(status.announced, std::nullopt);
  EXPECT_EQ(status.error, std::nullopt);
}

// A feed without the wanted channel is a normal answer, unlike the faults in the next test: the
// status stays fresh and carries no error.
TEST_F(UpdateCheck, NoEntryForTheChannelOffersNothingWithoutError) {
  offer(Release{}, Channel::Beta);
  EXPECT_EQ(run_update_check(context), new_update_status(context, Channel::Stable));
}

// Each row breaks the feed in one way and names the error it must give. Failed transfers and bad
// HTTP statuses are reported as a server that could not be reached, a successful answer with an
// unusable body as a malformed feed, and signature and schema faults have messages of their own.
TEST_F(UpdateCheck, EveryFaultOfTheFeedBecomesTheStatusErrorWithoutAnOffer) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void(const std::string&)> expect;
  };
  // The text is captured by value because the returned check runs long after this call has ended.
  auto is = [](std::string text) {
    return [text](const std::string& error) { EXPECT_EQ(error, text); };
  };
  auto starts = [](std::string text) {
    return [text](const std::string& error) { EXPECT_THAT(error, StartsWith(text)); };
  };
  const std::vector<Case> cases = {
      {"bad signature",
       [&] {
         // Without a schema member the feed still gets as far as the signature check, so that is
         // the error reported.
         Release r{.installer = installer_url()};
         serve({{"stable", r.signed_json(Channel::Stable, stranger_key())}});
       },
       is("update entry failed signature verification")},
      {"signed for the other channel",
       [&] {
         // The right key signs, but for beta, and the entry sits under stable. The channel goes
         // into the signed text, so moving an entry between channels breaks its signature.
         Release r{.installer = installer_url()};
         serve({{"stable", r.signed_json(Channel::Beta)}});
       },
       is("update entry failed signature verification")},
      {"unknown schema",
       [&] {
         // The signature is good here; the schema number alone stops the check, and the message
         // points to the website host from the endpoints.
         Release r{.installer = installer_url()};
         serve({{"schema", 2}, {"stable", r.signed_json(Channel::Stable)}});
       },
       is("This update needs a newer version of Pivane - update from pivane.example.")},
      {"not found", [&] { server.route("/update.json", TestRoute::text(404, "gone")); },
       is("Could not reach the update server: HTTP status 404")},
      {"malformed", [&] { server.route("/update.json", TestRoute::text(200, R"({"stable": 5)")); },
       starts("The update feed was malformed: Failed to read JSON: ")},
      {"oversized",
       [&] {
         // The eight characters around the run of x put the body just past kMaxManifestBytes. It
         // is valid JSON, so nothing but its size can get it refused.
         server.route(
             "/update.json",
             TestRoute::text(200, "{\"x\":\"" + std::string(kMaxManifestBytes, 'x') + "\"}"));
       },
       is("The update feed was malformed: the response body is larger than 1048576 bytes")},
      {"oversized without a length",
       [&] {
         // A chunked answer carries no Content-Length, so the excess shows only as the body
         // arrives, and the limit has to hold there too.
         server.route("/update.json",
                      TestRoute{.body = "{\"x\":\"" + std::string(kMaxManifestBytes, 'x') + "\"}",
                                .chunked = true});
       },
       is("The update feed was malformed: the response body is larger than 1048576 bytes")},
      // The head said the feed is there: what breaks off after it is the feed's fault.
      {"cut off after its head",
       [&] {
         server.route("/update.json", TestRoute{.body = std::string(100, ' '), .cut_after = 0});
       },
       starts("The update feed was malformed: ")},
      {"cut off in its body",
       [&] {
         server.route("/update.json", TestRoute{.body = std::string(100, ' '), .cut_after = 10});
       },
       starts("The update feed was malformed: ")},
      {"a refusal cut off in its body",
       [&] {
         // The status decides this one: a 503 is reported as such although its body breaks off
         // after 10 of 100 bytes.
         server.route("/update.json",
                      TestRoute{.status = 503, .body = std::string(100, ' '), .cut_after = 10});
       },
       is("Could not reach the update server: HTTP status 503")},
      {"redirect to http",
       [&] {
         // The redirect keeps the host and path, so the change to http alone is what gets it
         // refused.
         server.route("/update.json",
                      TestRoute::redirect(302, "http://" + server.host() + "/update.json"));
       },
       starts("Could not reach the update server: refused a redirect to http://")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fault follows a good check: it replaces the earlier offer.
    offer(Release{});
    ASSERT_TRUE(run_update_check(context).available);
    c.arrange();
    const UpdateStatus status = run_update_check(context);
    ASSERT_TRUE(status.error);
    c.expect(*status.error);
    // The expected status is a fresh one plus the error, so a version, note or size left over from
    // the good check would fail the comparison, in the returned status and in the cached one.
    UpdateStatus expected = new_update_status(context, Channel::Stable);
    expected.error = status.error;
    EXPECT_EQ(status, expected);
    EXPECT_EQ(cached_update_status(context), expected);
    EXPECT_EQ(offered_update_version(context), std::nullopt);
  }
}

TEST_F(UpdateCheck, AServerThatCannotBeReachedIsSaidSo) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails. Only the start of the message is compared, as its ending depends on how the connection
  // failed.
  context.endpoints.download_host = "127.0.0.1:1";
  const UpdateStatus status = run_update_check(context);
  ASSERT_TRUE(status.error);
  EXPECT_THAT(*status.error, StartsWith("Could not reach the update server: "));
  EXPECT_FALSE(status.available);
}

// A result counts only if the settings still name the channel the check began with. The second
// check starts on stable, and the hook switches to beta as soon as the feed has arrived. The
// stable result is then dropped, and the caller gets the beta status stored earlier.
TEST_F(UpdateCheck, AChannelSwitchedDuringTheCheckDropsItsResult) {
  // A beta check stores its own status first.
  use_channel(Channel::Beta);
  offer(Release{.version = "1.4.0-beta.1"}, Channel::Beta);
  const UpdateStatus beta = run_update_check(context);
  ASSERT_TRUE(beta.available);

  use_channel(Channel::Stable);
  offer(Release{});
  https.after = [&](const platform::HttpsRequest& request) {
    // The GET is the feed request; the HEAD for the size comes later and needs no second switch.
    if (request.method == platform::HttpMethod::Get) use_channel(Channel::Beta);
  };
  EXPECT_EQ(run_update_check(context), beta);

  // The stable result was never stored: back on stable there is only a fresh status.
  https.after = nullptr;
  use_channel(Channel::Stable);
  EXPECT_EQ(cached_update_status(context), new_update_status(context, Channel::Stable));
}

// Reading under another channel neither returns the stored status nor erases it: beta shows a
// fresh status, and the stable one is back, without a new check, once the settings return to
// stable.
TEST_F(UpdateCheck, TheCachedStatusBelongsToTheChannelInTheSettings) {
  offer(Release{});
  const UpdateStatus stable = run_update_check(context);
  use_channel(Channel::Beta);
  EXPECT_EQ(cached_update_status(context), new_update_status(context, Channel::Beta));
  use_channel(Channel::Stable);
  EXPECT_EQ(cached_update_status(context), stable);
}

// A download's progress is kept in DownloadState, not in the stored status. update_view_for_page
// brings the two together for the offered version, so the view says Downloading while the cached
// status still says Idle.
TEST_F(UpdateCheck, ThePageViewCarriesTheDownloadOfTheOfferedVersion) {
  offer(Release{});
  ASSERT_TRUE(run_update_check(context).available);
  const auto transfer = downloads.begin("1.4.0");
  ASSERT_TRUE(transfer && *transfer);
  EXPECT_EQ(update_view_for_page(context).download, downloads.snapshot("1.4.0"));
  EXPECT_EQ(update_view_for_page(context).download.phase, UpdatePhase::Downloading);
  EXPECT_EQ(cached_update_status(context).download.phase, UpdatePhase::Idle);
}

// The folder comes from the program path. With no path, or with a bare pivane.exe that has no
// folder part, there is nothing to put the name beside, so the result is nullopt.
TEST(PathBesideApp, IsTheNameInTheProgramsFolder) {
  EXPECT_EQ(path_beside_app(std::string(kProgram), "pivane.sys"),
            R"(C:\Program Files\Pivane\pivane.sys)");
  EXPECT_EQ(path_beside_app(std::nullopt, "pivane.sys"), std::nullopt);
  EXPECT_EQ(path_beside_app(std::string("pivane.exe"), "pivane.sys"), std::nullopt);
}

// The same fixture under its own suite name, so these tests are reported and filtered apart.
class InstalledComponents : public UpdateCheck {};

TEST_F(InstalledComponents, DecideTheSummaryAndWhetherTheServiceRestarts) {
  struct Case {
    std::string name;
    bool service_installed;
    OrderedJson components;
    std::string summary;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"both match",
       true,
       {{"service", "1.2.0"}, {"driver", "1.1.0"}},
       "1.3.0 (service 1.2.0, driver 1.1.0)",
       false},
      {"the driver differs",
       true,
       {{"service", "1.2.0"}, {"driver", "1.1.1"}},
       "1.3.0 (service 1.2.0, driver 1.1.0)",
       true},
      {"no components", true, nullptr, "1.3.0 (service 1.2.0, driver 1.1.0)", true},
      {"service missing",
       false,
       {{"service", "1.2.0"}, {"driver", "1.1.0"}},
       "1.3.0 (service unknown, driver 1.1.0)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A context of its own: the installed versions are read once per context.
    platform::sim::testing::TempRoot machine;
    install_file(machine, "pivane.sys", "1.1.0.7");
    if (c.service_installed) install_file(machine, "pivane-service.exe", "1.2.0.0");
    platform::sim::SimVersionResources fresh_versions{machine.root()};
    platform::sim::SimFiles fresh_files{machine.root()};
    UpdateContext own = context_on(fresh_files, fresh_versions);
    offer(Release{.components = c.components});
    const UpdateStatus status = run_update_check(own);
    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.installed_summary, c.summary);
    EXPECT_EQ(status.restarts_service, c.restarts);
    // The summary describes the machine, so it is the same for a channel that was not checked.
    EXPECT_EQ(new_update_status(own, Channel::Beta).installed_summary, c.summary);
  }
}

// The first call reads both versions and the context keeps them. The driver installed after it
// therefore stays unknown here, and code that has to see new files needs a new context.
TEST_F(InstalledComponents, AreReadOncePerContext) {
  install_file(sim, "pivane-service.exe", "1.2.0.0");
  EXPECT_EQ(component_versions(context).service, "1.2.0");
  install_file(sim, "pivane.sys", "1.1.0.0");
  EXPECT_EQ(component_versions(context).driver, std::nullopt);
  EXPECT_EQ(component_versions(context).app, "1.3.0");
}

// Whole strings are compared, so the order of the keys is fixed too. Empty optionals are written
// as null and an empty list as [], while announced has no key in the output at all.
// restartsService is true unless it is set otherwise.
TEST(UpdateStatusJson, AFreshAndAFullStatus) {
  const UpdateStatus fresh{.channel = Channel::Beta,
                           .current_version = "1.3.0",
                           .installed_summary = "1.3.0 (service 1.2.0, driver unknown)"};
  // The last piece uses the js delimiter because its text holds a closing bracket followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(serialize_update_status(fresh),
            R"({"channel":"beta","currentVersion":"1.3.0","available":false,)"
            R"("offeredVersion":null,"direction":null,"published":null,"summary":null,)"
            R"("changes":[],"size":null,"download":{"phase":"idle","percent":null,)"
            R"("progress":null,"error":null},"restartsService":true,)"
            R"js("installedSummary":"1.3.0 (service 1.2.0, driver unknown)","error":null})js");
  // The values need not fit together: a rollback with a running download and an error is there to
  // fill the printed fields, and the quotes in the summary show the escaping.
  const UpdateStatus full{.channel = Channel::Stable,
                          .current_version = "1.3.0",
                          .available = true,
                          .offered_version = "1.2.9",
                          .direction = UpdateDirection::Rollback,
                          .published = "5 March 2025",
                          .summary = "Fixes \"quotes\"",
                          .changes = {"one", "two"},
                          .size = "5.1 MB",
                          .download = UpdateProgress{.phase = UpdatePhase::Downloading,
                                                     .percent = 42,
                                                     .progress = "2.1 MB of 5.1 MB"},
                          .restarts_service = false,
                          .installed_summary = "1.3.0 (service 1.2.0, driver 1.1.0)",
                          .error = "late"};
  EXPECT_EQ(serialize_update_status(full),
            R"({"channel":"stable","currentVersion":"1.3.0","available":true,)"
            R"("offeredVersion":"1.2.9","direction":"rollback","published":"5 March 2025",)"
            R"("summary":"Fixes \"quotes\"","changes":["one","two"],"size":"5.1 MB",)"
            R"("download":{"phase":"downloading","percent":42,"progress":"2.1 MB of 5.1 MB",)"
            R"("error":null},"restartsService":false,)"
            R"js("installedSummary":"1.3.0 (service 1.2.0, driver 1.1.0)","error":"late"})js");
}

class RecordingNotifier final : public core::WindowNotifier {
 public:
  // Whatever the callback captures by reference has to outlive the notifier.
  explicit RecordingNotifier(std::function<void()> on_notify) : on_notify_(std::move(on_notify)) {}
  void notify() override { on_notify_(); }

 private:
  std::function<void()> on_notify_;
};

// The manual clock jumps forward when the loop sleeps, so checks at 0, 21600 and 43200 seconds run
// without waiting.
TEST_F(UpdateCheck, TheLoopChecksAtOnceThenEverySixHoursAndNotifiesAfterEachCheck) {
  offer(Release{});
  installer_of_size(1'048'575);
  const auto start = steady.now();
  struct Seen {
    std::chrono::seconds at;
    std::size_t requests;
    std::optional<std::string> offered;
  };
  std::vector<Seen> seen;
  // Runs inside notify(), so it sees the state a window would see. The status must already be
  // stored by then, or the first pass would find no cached size.
  RecordingNotifier notifier([&] {
    seen.push_back({std::chrono::duration_cast<std::chrono::seconds>(steady.now() - start),
                    server.requests().size(), cached_update_status(context).size});
  });
  // The stop condition turns true with the third notification and is seen before another sleep,
  // which leaves two sleeps between three checks.
  run_update_check_loop(context, notifier, [&] { return seen.size() == 3; });
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].at, std::chrono::seconds(21600) * static_cast<int>(i));
    // One GET and one HEAD for each check make the running totals 2, 4 and 6.
    EXPECT_EQ(seen[i].requests, 2 * (i + 1));
    // 1,048,575 bytes is one short of a full megabyte and the tenth is cut, so the text is 0.9 MB
    // and not 1.0 MB.
    EXPECT_EQ(seen[i].offered, "0.9 MB");
  }
  EXPECT_EQ(steady.sleeps(), 2);
}

}  // namespace
}  // namespace pivane::updates
