// The rule-target workers on the sample PC: the running-app list polled as the add-app
// dialog polls it while the machine changes, the icons of its rows, and the installed
// packaged apps, each answered from its own named thread.
#include "app/host/workers.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "app/command/page_envelopes.hpp"
#include "common/json.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_services.hpp"
#include "platform/sim/testing/edit_machine.hpp"
#include "platform/sim/testing/temp_root.hpp"

namespace pivane::host {
namespace {

namespace sim = platform::sim;
using json::Json;

// The same constant names the app's own program in services() and the process the fixture adds, so
// the listing meets itself on the simulated machine. The two uses must stay equal, or the test
// that the app is never offered would check a stranger's path.
constexpr std::string_view kProgram = "C:\\Program Files\\Pivane\\pivane.exe";

// Counts the shell's image requests, so a test sees which keys reached it.
class CountingShellImages final : public platform::ShellImages {
 public:
  // Keeps a reference, so the wrapped images must outlive this object; the fixture declares its
  // platform first for that.
  explicit CountingShellImages(platform::ShellImages& inner) : inner_(inner) {}
  std::expected<platform::Bitmap, std::uint32_t> item_image(std::string_view name,
                                                            std::uint32_t size,
                                                            std::uint32_t flags) override {
    // The lock covers the inner call as well as the list, so requests from several threads are
    // served one at a time. The name is noted before the call, so a request that fails is counted
    // too.
    std::lock_guard lock(mutex_);
    names.emplace_back(name);
    return inner_.item_image(name, size, flags);
  }
  // Returns a copy made under the lock, so a test can keep it and compare it with a later count.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex_);
    return names;
  }

 private:
  platform::ShellImages& inner_;
  std::mutex mutex_;
  std::vector<std::string> names;
};

// The page outbox: each reply with the name of the thread that queued it.
class Outbox {
 public:
  // The returned function holds this outbox and the threads by reference, so both must outlive it.
  // The thread name is read when the function runs, not when it is made, and so names the thread
  // that delivers the reply.
  PageQueue queue(platform::Threads& threads) {
    return [this, &threads](std::string text) {
      std::lock_guard lock(mutex_);
      replies_.emplace_back(threads.current_name(), std::move(text));
      changed_.notify_all();
    };
  }
  // Hands out replies in the order they were queued, each one once. A reply that came before the
  // wait satisfies the condition at once. After 30 seconds without one it throws, which fails the
  // test instead of hanging it.
  std::pair<std::string, Json> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30),
                           [&] { return taken_ < replies_.size(); }))
      throw std::runtime_error("no reply from the worker");
    // Replies are not removed; taken_ is the index of the next unread one, so after two calls it
    // is 2 and the third reply is read. The references point into a vector that a worker may grow,
    // so the result is built while the lock is still held.
    auto& [thread, text] = replies_[taken_++];
    return {thread, Json::parse(text)};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> replies_;
  std::size_t taken_ = 0;
};

struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes the whole picture rather than its header alone, so damaged pixel data gives nullopt just
// as a wrong prefix does.
std::optional<Png> decode_png_data_url(const std::string& url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) return std::nullopt;
  const std::string encoded = url.substr(prefix.size());
  // Base64 by hand keeps the test independent of the code under test.
  std::vector<std::uint8_t> bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : encoded) {
    // Maps a character to its six-bit value. Anything outside the alphabet, the '=' padding
    // included, becomes -1 and ends the decoding; the fewer than eight bits then left over are
    // dropped.
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) break;
    // Only the low `bits` bits are still pending; older ones shift out of the top or are cut by
    // the cast below. For "iVBO", i is 34 and V is 21: the buffer is 2197 with 12 bits, and
    // shifting right by 4 gives 137 (0x89), the first byte of a PNG. Four bits stay; B adds six,
    // and the next byte is 0x50, the letter P.
    buffer = buffer << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // libpng's simplified reader needs a zeroed structure with its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The format must be chosen after the header is read and before the buffer is sized, since
  // PNG_IMAGE_SIZE depends on it: a 48 x 48 picture in RGBA takes 9216 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  return Png{image.width, image.height};
}

// Builds a group without a name or rules. Id 0, which the fixture gives to the group for all other
// apps, is the one that cannot be deleted.
rules::RuleGroup group(std::uint32_t id, rules::GroupMatchType target) {
  return {.id = id,
          .name = std::nullopt,
          .is_deletable = id != 0,
          .group_match_type = std::move(target),
          .rules = {}};
}

// The parameter is the Windows build number written into the simulated machine, so each test runs
// once per build.
class RuleTargetWorkers : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  // The members below are built before this body runs: the platform is already open when the
  // machine is edited, and `folders` was handed `env` before its values are filled in.
  RuleTargetWorkers() {
    sim::testing::edit_machine(sim.root(), [&](Json& m) {
      m["windows_version"]["build"] = GetParam();
      // The app itself and its web view run in the session; neither may be offered.
      m["processes"].push_back(
          {{"pid", 4209900},
           {"parent_pid", 4204312},
           {"session_id", 1},
           {"image_path", kProgram},
           {"created", "2026-12-15T08:10:00Z"},
           {"windows",
            Json::array({{{"hwnd", 920001}, {"class", "PivaneMain"}, {"title", "Pivane"}}})}});
      // It is tied to the app only by its parent_pid. Its path differs from kProgram, so comparing
      // paths with the app's own would not keep it out of the list.
      m["processes"].push_back(
          {{"pid", 4209910},
           {"parent_pid", 4209900},
           {"session_id", 1},
           {"image_path",
            "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\msedgewebview2.exe"},
           {"created", "2026-12-15T08:10:01Z"}});
      for (const auto& [name, value] : m["environment"].items())
        env.values[name] = value.get<std::string>();
    });
  }

  // The icons in these facts draw on the counting wrapper, so every image a worker requests
  // through them shows up in shell.taken().
  RuleTargetServices services() {
    return {*platform.threads,
            core::ListingPorts{*platform.processes, *platform.windows, *platform.services, env,
                               std::string(kProgram)},
            core::RuleTargetFacts{packages, exe_facts, folders, icons}};
  }

  // One poll of the dialog: the rows by key.
  std::map<std::string, Json> poll(const RuleTargetServices& with, bool start_over) {
    // Each poll takes a new id, starting at 1, so the reply can be matched to its request.
    // `remembered` and `packaged_apps` point to the same objects on every poll; that is how a
    // later poll knows what an earlier one listed.
    RunningAppsRequest request{.id = ++id,
                               .start_over = start_over,
                               .groups = groups,
                               .remembered = remembered,
                               .packaged_apps = packaged_apps};
    EXPECT_TRUE(start_running_apps(with, std::move(request), outbox.queue(*platform.threads)));
    auto [thread, reply] = outbox.next();
    EXPECT_EQ(thread, "pivane-running-apps");
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["ok"], true);
    std::map<std::string, Json> rows;
    for (const auto& row : reply["result"]) rows[row["key"].get<std::string>()] = row;
    // The map silently merges rows with equal keys, so a size smaller than the reply's reveals a
    // duplicate.
    EXPECT_EQ(rows.size(), reply["result"].size()) << "keys are unique";
    return rows;
  }

  // The order of these members matters: each is built from ones above it and destroyed before
  // them. A member named like a namespace does not hide it before `::`, where only namespaces,
  // types and templates are looked up.
  sim::testing::TempRoot sim{sim::testing::sample_fixture()};
  rules::testing::MapEnvironment env;
  platform::Platform platform = sim::open_platform(sim.root()).value();
  CountingShellImages shell{*platform.shell_images};
  core::ExeFacts exe_facts{*platform.versions, *platform.signatures};
  core::PackagedApps packages{*platform.packages, *platform.os_version, *platform.files};
  core::WindowsFolders folders{env, *platform.files};
  core::AppIcons icons{shell, *platform.packages};
  std::shared_ptr<core::RememberedRunningApps> remembered =
      std::make_shared<core::RememberedRunningApps>();
  std::shared_ptr<core::PackagedAppCache> packaged_apps =
      std::make_shared<core::PackagedAppCache>();
  // Groups 1 to 3 cover one target of each kind, a program, a service and a packaged app, whose
  // rows must come back as "Already added". Group 0 names no target and makes no row unavailable.
  std::vector<rules::RuleGroup> groups{
      group(0, rules::AllOtherApps{}),
      group(
          1,
          rules::AppPath{"C:\\Users\\alex\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe"}),
      group(2, rules::Service{"Dnscache", "DNS Client"}),
      group(3,
            rules::PackagedApp{"Microsoft.WindowsCalculator_8wekyb3d8bbwe", "Windows Calculator"})};
  // The queues made from it point at this object, so each test takes the reply of every worker it
  // starts before it ends.
  Outbox outbox;
  std::uint64_t id = 0;
};

struct RowCase {
  std::string key;
  std::string section;
  bool available;
  std::string detail;
  std::string target;
};

// Checks only the rows named in the cases; others in the list are ignored. A missing row ends this
// helper at once, leaving later cases unchecked, while the calling test goes on.
void expect_rows(const std::map<std::string, Json>& rows, const std::vector<RowCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto row = rows.find(c.key);
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->second["section"], c.section);
    EXPECT_EQ(row->second["available"], c.available);
    EXPECT_EQ(row->second["detail"], c.detail);
    EXPECT_EQ(row->second["target"], c.target);
  }
}

// A worker's failure is written as the dispatcher writes its own: id, ok, error.
TEST(WorkerReplies, AFailureHasTheKeyOrderOfEveryOtherReply) {
  // The largest 64-bit id would lose digits if it passed through a double or a signed integer; the
  // other texts need escaping or hold characters outside ASCII.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {7, "No update is being offered."},
      {0, "a \"quoted\" name and a back\\slash"},
      {18446744073709551615u, "caf\u00e9 \u65e5\u672c"},
  };
  for (const auto& [id, error] : cases)
    EXPECT_EQ(worker_failure_reply(id, error), command::build_error_reply_text(id, error)) << error;
  // The comparison above would still pass if both writers changed together, so this one pins the
  // exact text.
  EXPECT_EQ(worker_failure_reply(3, "x"), R"({"id":3,"ok":false,"error":"x"})");
}

TEST_P(RuleTargetWorkers, ThreePollsFollowTheMachineAndAStartOverForgetsWhatClosed) {
  // True for build 22631, false for 26100. It decides only the Terminal row: its key names the
  // package on both builds, but the older one targets the program's path. Calculator is a
  // packaged-app target on both.
  const bool before_24h2 = GetParam() < 26100;
  auto with = services();
  auto rows = poll(with, true);
  expect_rows(
      rows,
      {
          {"program:c:\\windows\\explorer.exe", "open", true, "explorer.exe", "appPath"},
          {"program:c:\\program files (x86)\\steam\\steam.exe", "open", true, "steam.exe",
           "appPath"},
          {"program:c:\\program files\\mapper\\mapper.exe", "open", true, "mapper.exe", "appPath"},
          {"program:c:\\program files\\tally\\tally.exe", "background", true, "tally.exe",
           "appPath"},
          {"program:c:\\program files\\contoso vpn\\vpnclient.exe", "background", true,
           "vpnclient.exe", "appPath"},
          {"program:c:\\program files\\git\\mingw64\\bin\\git.exe", "background", true, "git.exe",
           "appPath"},
          {"program:c:\\windows\\system32\\applicationframehost.exe", "partOfWindows", true,
           "ApplicationFrameHost.exe", "appPath"},
          {"program:c:\\users\\alex\\appdata\\local\\programs\\microsoft vs code\\code.exe", "open",
           false, "Already added", "appPath"},
          {"package:microsoft.windowscalculator_8wekyb3d8bbwe", "open", false, "Already added",
           "packagedApp"},
          {"package:microsoft.windowsterminal_8wekyb3d8bbwe", "open", true,
           before_24h2 ? "WindowsTerminal.exe" : "Microsoft Store app",
           before_24h2 ? "appPath" : "packagedApp"},
          {"service:bfe", "partOfWindows", true, "BFE", "service"},
          {"service:dnscache", "partOfWindows", false, "Already added", "service"},
          {"service:wuauserv", "partOfWindows", false,
           "Shares its app with other services, so it can't be chosen", "service"},
          {"service:contososync", "services", true, "also covers ContosoSyncUpdater", "service"},
          {"service:contosovpn", "services", true, "ContosoVpn", "service"},
      });
  EXPECT_EQ(rows["program:c:\\program files (x86)\\steam\\steam.exe"]["name"], "Steam");
  EXPECT_EQ(rows["program:c:\\program files\\git\\mingw64\\bin\\git.exe"]["name"], "Git");
  // The app, its web view, the service hosts and what cannot be opened are never offered.
  for (const auto& [key, row] : rows) {
    // Lower-case needles are enough, because keys are lower-cased even where the path behind them
    // is not.
    EXPECT_EQ(key.find("pivane"), std::string::npos) << key;
    EXPECT_EQ(key.find("msedgewebview2"), std::string::npos) << key;
    EXPECT_EQ(key.find("svchost"), std::string::npos) << key;
    EXPECT_EQ(key.find("csrss"), std::string::npos) << key;
  }
  // contains() is used because operator[] would add an empty row for a missing key.
  EXPECT_FALSE(rows.contains("service:fax")) << "stopped";

  // A versioned folder is offered above the version, naming the helper that runs from it.
  const auto& chatter =
      rows["program:c:\\users\\alex\\appdata\\local\\chatter\\app-1.0.9001\\chatter.exe"]["folder"];
  EXPECT_EQ(chatter,
            Json::parse(R"({"path":"C:\\Users\\alex\\AppData\\Local\\Chatter","name":"Chatter",
      "refusal":null,"preselected":false,"whenFolder":"Also covers Chatter_helper, which is running.",
      "whenApp":"Chatter moves when it updates, so you may need to add it again."})"));
  EXPECT_EQ(rows["program:c:\\windows\\explorer.exe"]["folder"]["refusal"],
            "Holds Windows' services");
  EXPECT_TRUE(rows["service:bfe"]["folder"].is_null());

  // Steam exits, git opens a window, and a service host with a new service appears.
  sim::testing::edit_machine(sim.root(), [](Json& m) {
    // erase() returns the iterator after the removed process, so the loop steps forward only when
    // it keeps one.
    auto& processes = m["processes"];
    for (auto p = processes.begin(); p != processes.end();)
      p = (*p)["pid"] == 4207044 ? processes.erase(p) : p + 1;
    for (auto& p : processes)
      if (p["pid"] == 4207612)
        p["windows"] = Json::array({{{"hwnd", 920100}, {"class", "mintty"}, {"title", "git log"}}});
    // This host names WSearch before the service database knows it; the record with the same pid
    // is added below, ahead of the third poll.
    processes.push_back({{"pid", 4209700},
                         {"parent_pid", 4200712},
                         {"session_id", 0},
                         {"image_path", "C:\\Windows\\System32\\svchost.exe"},
                         {"created", "2026-12-15T08:20:00Z"},
                         {"hosted_services", Json::array({"WSearch"})}});
  });
  rows = poll(with, false);
  // This reference ends with the next assignment to `rows`, so Steam is looked up afresh after the
  // later polls.
  const auto& steam = rows["program:c:\\program files (x86)\\steam\\steam.exe"];
  EXPECT_EQ(steam["closed"], true);
  EXPECT_EQ(steam["available"], true);
  EXPECT_EQ(steam["detail"], "No longer running");
  EXPECT_EQ(rows["program:c:\\program files\\git\\mingw64\\bin\\git.exe"]["section"], "background")
      << "an app keeps the section it was first listed in";

  // The whole database is loaded, extended and written back, so the services already there stay.
  // The pid ties the new record to the host process added above.
  auto database = sim::load_service_database(sim.root()).value();
  sim::Service search;
  search.name = "WSearch";
  search.display_name = u"Windows Search";
  search.type = 0x20;
  search.state = 4;
  search.pid = 4209700;
  search.binary_path_name = "C:\\Windows\\system32\\svchost.exe -k LocalSystemNetworkRestricted";
  search.service_sid_type = 1;
  database.push_back(search);
  ASSERT_TRUE(sim::write_service_database(sim.root(), database));
  rows = poll(with, false);
  expect_rows(rows, {{"service:wsearch", "partOfWindows", true, "WSearch", "service"}});
  // Steam was already gone at the previous poll; its closed row stays for as long as no poll
  // starts over.
  EXPECT_EQ(rows["program:c:\\program files (x86)\\steam\\steam.exe"]["closed"], true);

  rows = poll(with, true);
  EXPECT_FALSE(rows.contains("program:c:\\program files (x86)\\steam\\steam.exe"));
  // With the earlier listing forgotten, git is sorted by its present state, and its new window
  // puts it under "open".
  EXPECT_EQ(rows["program:c:\\program files\\git\\mingw64\\bin\\git.exe"]["section"], "open");
}

TEST_P(RuleTargetWorkers, RowsComeInSectionOrderWithServicesLastInTheirSection) {
  auto with = services();
  // The worker is started directly because poll() puts the rows in a map, which would lose their
  // order.
  RunningAppsRequest request{.id = 7,
                             .start_over = true,
                             .groups = groups,
                             .remembered = remembered,
                             .packaged_apps = packaged_apps};
  ASSERT_TRUE(start_running_apps(with, std::move(request), outbox.queue(*platform.threads)));
  auto [thread, reply] = outbox.next();
  const std::vector<std::string> order{"open", "background", "services", "partOfWindows"};
  std::size_t last_section = 0;
  bool service_seen = false;
  for (const auto& row : reply["result"]) {
    // A section that is not in the list gives index 4, which the next check refuses.
    auto section = static_cast<std::size_t>(
        std::ranges::find(order, row["section"].get<std::string>()) - order.begin());
    ASSERT_LT(section, order.size());
    ASSERT_GE(section, last_section) << row.dump();
    // The mark is cleared at each new section: a program may follow a service across a section
    // border, but not inside one. A "services" row (2) after a "partOfWindows" row (3) already
    // fails the check above.
    if (section != last_section) service_seen = false;
    last_section = section;
    if (row["target"] == "service")
      service_seen = true;
    else
      EXPECT_FALSE(service_seen) << row.dump();
  }
}

TEST_P(RuleTargetWorkers, IconsAreMadeOnceAndOnlyForKeysOfLocalProgramsAndListedPackages) {
  auto with = services();
  auto rows = poll(with, true);
  std::vector<std::string> keys;
  for (const auto& [key, row] : rows)
    if (!row["iconKey"].is_null()) keys.push_back(row["iconKey"].get<std::string>());
  // Keeps the checks below from passing on an empty or nearly empty list.
  ASSERT_GE(keys.size(), 10u);
  const std::string unc = "program:\\\\fileserver\\share\\tool.exe";
  const std::string unlisted = "package:Contoso.Unlisted_abcdefghijk";
  auto asked = keys;
  // With 12 keys, 15 are asked for: the repeated one shares a member with its first mention, so
  // the reply has 14 members, and the shell is asked 12 times.
  asked.push_back(keys.front());
  asked.push_back(unc);
  asked.push_back(unlisted);

  ASSERT_TRUE(start_app_icons(with, 1, asked, outbox.queue(*platform.threads)));
  auto [thread, reply] = outbox.next();
  EXPECT_EQ(thread, "pivane-app-icons");
  const auto& icons_of = reply["result"];
  EXPECT_EQ(icons_of.size(), keys.size() + 2) << "one member per distinct key";
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(icons_of[key].is_string());
    auto png = decode_png_data_url(icons_of[key].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_GE(png->width, 48u);
    EXPECT_GE(png->height, 48u);
  }
  EXPECT_TRUE(icons_of[unc].is_null());
  EXPECT_TRUE(icons_of[unlisted].is_null());
  const auto taken = shell.taken();
  // The count runs from the fixture's start, so equality also shows that the poll itself requested
  // no image, and that the repeated key and the two refused ones never reached the shell.
  EXPECT_EQ(taken.size(), keys.size());
  for (const auto& name : taken) EXPECT_FALSE(name.starts_with("\\\\")) << name;

  // The page asks again: every answer comes from the cache.
  ASSERT_TRUE(start_app_icons(with, 2, asked, outbox.queue(*platform.threads)));
  auto [again_thread, again] = outbox.next();
  // The null answers must repeat as well, with no further request to the shell.
  EXPECT_EQ(again["result"], icons_of);
  EXPECT_EQ(shell.taken().size(), taken.size());
}

TEST_P(RuleTargetWorkers, InstalledPackagedAppsSayWhichNeed24H2) {
  auto with = services();
  ASSERT_TRUE(
      start_store_apps(with, 9, std::nullopt, packaged_apps, outbox.queue(*platform.threads)));
  auto [thread, reply] = outbox.next();
  EXPECT_EQ(thread, "pivane-store-apps");
  std::map<std::string, Json> by_family;
  for (const auto& app : reply["result"]) by_family[app["familyName"].get<std::string>()] = app;
  EXPECT_FALSE(by_family.contains("Microsoft.VCLibs.140.00_8wekyb3d8bbwe")) << "a framework";
  ASSERT_TRUE(by_family.contains("Microsoft.WindowsTerminal_8wekyb3d8bbwe"));
  const auto& terminal = by_family["Microsoft.WindowsTerminal_8wekyb3d8bbwe"];
  // The same package is listed on both builds; the older one marks it as not targetable and gives
  // the reason instead of leaving it out.
  if (GetParam() < 26100) {
    EXPECT_EQ(terminal["targetable"], false);
    EXPECT_EQ(terminal["caveat"], "Needs Windows 11 24H2 or later");
  } else {
    EXPECT_EQ(terminal["targetable"], true);
    EXPECT_TRUE(terminal["caveat"].is_null());
  }
  EXPECT_EQ(by_family["Microsoft.WindowsCalculator_8wekyb3d8bbwe"]["targetable"], true);
  // Each test gets a new fixture and so a new cache, which only the worker above was given here;
  // the equal counts therefore come from this one listing.
  EXPECT_EQ(packaged_apps->copy().size(), reply["result"].size())
      << "the listing fills the shared cache";
}

// The two builds lie on either side of the 26100 limit the tests compare with. The name function
// yields suffixes such as Build22631, since gtest accepts only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(Builds, RuleTargetWorkers, ::testing::Values(22631u, 26100u),
                         [](const auto& info) { return "Build" + std::to_string(info.param); });

}  // namespace
}  // namespace pivane::host
