// The page's slow requests about rule targets, each run on a named worker thread of its own
// that answers through the page outbox: the running-app list, its icons and the installed
// packaged apps. Workers never touch the window, the web view or the app controller; what
// they share with it comes as references counted handles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/running_apps/this_pc.hpp"
#include "common/error.hpp"
#include "platform/threads.hpp"

namespace pivane::host {

// Hands a finished reply text to the UI thread (the page outbox).
using PageQueue = std::function<void(std::string)>;
// Takes a text back once it is posted, to be written over: its capacity is kept, and a text
// of 100 MB written into fresh memory spends most of its time faulting the pages in.
using TextReturn = std::function<void(std::string)>;
// The same with the return the text goes to once posted.
using ReturningPageQueue = std::function<void(std::string, TextReturn)>;

// {"id":…,"ok":true,"result":…}: members in byte order, as every worker reply is written.
std::string worker_reply(std::uint64_t id, std::string_view result_json);
// {"error":…,"id":…,"ok":false}: the failure form, members in byte order likewise.
std::string worker_failure_reply(std::uint64_t id, std::string_view error);

// Starts a detached thread that names itself, then runs `body`; the error is `failure` when
// the system cannot make the thread. An exception that leaves the body is a panic of that
// thread: it is recorded and ends the thread alone.
[[nodiscard]] Result<> start_worker(platform::Threads& threads, std::string name,
                                    std::string failure, std::function<void()> body);

// A thread the UI thread could not start is a panic: what it was for would never happen.
void spawned_or_panic(const Result<>& started);

// The per-process objects and ports the rule-target workers read; they live as long as the
// program.
struct RuleTargetServices {
  platform::Threads& threads;
  core::ListingPorts ports;
  core::RuleTargetFacts facts;
};

struct RunningAppsRequest {
  std::uint64_t id = 0;
  bool start_over = false;
  // A copy made under the rules lock; none without an app controller.
  std::optional<std::vector<rules::RuleGroup>> groups;
  std::shared_ptr<core::RememberedRunningApps> remembered;
  std::shared_ptr<core::PackagedAppCache> packaged_apps;
};

void running_apps_thread_main(const RuleTargetServices& services, RunningAppsRequest request,
                              const PageQueue& queue);
void app_icons_thread_main(const RuleTargetServices& services, std::uint64_t id,
                           std::vector<std::string> keys, const PageQueue& queue);
void store_apps_thread_main(const RuleTargetServices& services, std::uint64_t id,
                            std::optional<std::string> seeded_family,
                            std::shared_ptr<core::PackagedAppCache> packaged_apps,
                            const PageQueue& queue);

// The same bodies, each started on its thread ("pivane-running-apps", "pivane-app-icons",
// "pivane-store-apps").
[[nodiscard]] Result<> start_running_apps(const RuleTargetServices& services,
                                          RunningAppsRequest request, PageQueue queue);
[[nodiscard]] Result<> start_app_icons(const RuleTargetServices& services, std::uint64_t id,
                                       std::vector<std::string> keys, PageQueue queue);
[[nodiscard]] Result<> start_store_apps(const RuleTargetServices& services, std::uint64_t id,
                                        std::optional<std::string> seeded_family,
                                        std::shared_ptr<core::PackagedAppCache> packaged_apps,
                                        PageQueue queue);

}  // namespace pivane::host
