/*
 * Runs slow listing jobs on detached threads, each of which builds a JSON reply and hands it to a
 * queue function. A start function moves the request into a closure, start_worker runs it guarded
 * on a new thread, and the matching thread main gathers its data inside a COM apartment, leaves
 * it, then queues the reply under the request's id. The services are captured by reference and
 * must outlive the threads; the other inputs are moved in or shared.
 */
#include "app/host/workers.hpp"

#include <system_error>
#include <thread>

#include "app/core/packaged_apps.hpp"
#include "app/host/panic_log.hpp"
#include "common/json_write.hpp"

namespace pivane::host {
namespace {

// COM for the thread, left again only when it was entered.
class ApartmentScope {
 public:
  // A result above 1 counts as not entered: the work still goes on, but no leave is made for it,
  // so enters and leaves stay paired.
  ApartmentScope(platform::Threads& threads, platform::Apartment apartment)
      : threads_(threads), entered_(threads.enter_apartment(apartment) <= 1) {}
  ~ApartmentScope() { leave(); }
  void leave() {
    if (entered_) threads_.leave_apartment();
    // Cleared so that the destructor does not leave a second time after an explicit leave.
    entered_ = false;
  }
  // A copy would leave the apartment twice for one enter.
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  platform::Threads& threads_;
  bool entered_;
};

}  // namespace

// The result is appended as it stands, so it must already be one complete JSON value: id 7 with
// "[]" gives {"id":7,"ok":true,"result":[]}.
std::string worker_reply(std::uint64_t id, std::string_view result_json) {
  namespace w = json::write;
  std::string out = "{";
  w::key(out, "id", true);
  w::number(out, id);
  w::key(out, "ok");
  w::boolean(out, true);
  w::key(out, "result");
  out += result_json;
  out += '}';
  return out;
}

std::string worker_failure_reply(std::uint64_t id, std::string_view error) {
  namespace w = json::write;
  std::string out = "{";
  w::key(out, "id", true);
  w::number(out, id);
  w::key(out, "ok");
  w::boolean(out, false);
  w::key(out, "error");
  // The error is plain text, so unlike a result it goes through the JSON text writer.
  w::text(out, error);
  out += '}';
  return out;
}

Result<> start_worker(platform::Threads& threads, std::string name, std::string failure,
                      std::function<void()> body) {
  // std::thread reports a failed start by throwing std::system_error, which becomes the returned
  // error here. Once detached, the thread cannot be joined, so its closure owns the name and the
  // body.
  try {
    std::thread([&threads, name = std::move(name), body = std::move(body)] {
      threads.name_current(name);
      (void)run_guarded(body);
    }).detach();
  } catch (const std::system_error&) {
    return fail(std::move(failure));
  }
  return {};
}

void spawned_or_panic(const Result<>& started) {
  if (!started) panic(started.error().message());
}

void running_apps_thread_main(const RuleTargetServices& services, RunningAppsRequest request,
                              const PageQueue& queue) {
  // Without groups the page still gets an answer, an empty list.
  std::string result = "[]";
  if (request.groups) {
    ApartmentScope apartment(services.threads, platform::Apartment::MultiThreaded);
    // Both shared pointers are dereferenced without a test, so a request that carries groups must
    // carry them too.
    auto rows =
        core::list_running_apps(services.ports, services.facts, *request.remembered,
                                *request.packaged_apps, *request.groups, request.start_over);
    // Left before the reply is built and queued; if the listing throws, the destructor leaves
    // instead.
    apartment.leave();
    result.clear();
    json::write::list(result, rows, core::append_running_app_row);
  }
  queue(worker_reply(request.id, result));
}

void app_icons_thread_main(const RuleTargetServices& services, std::uint64_t id,
                           std::vector<std::string> keys, const PageQueue& queue) {
  ApartmentScope apartment(services.threads, platform::Apartment::SingleThreaded);
  auto icons = services.facts.icons.load_app_icons(keys);
  apartment.leave();
  std::string result;
  core::append_icon_map(result, icons);
  queue(worker_reply(id, result));
}

void store_apps_thread_main(const RuleTargetServices& services, std::uint64_t id,
                            std::optional<std::string> seeded_family,
                            std::shared_ptr<core::PackagedAppCache> packaged_apps,
                            const PageQueue& queue) {
  ApartmentScope apartment(services.threads, platform::Apartment::MultiThreaded);
  auto& packages = services.facts.packages;
  const bool windows_24h2 = packages.is_windows_24h2_or_later();
  std::optional<std::string_view> seeded;
  // A view into the by-value parameter, which outlives its use in the call below.
  if (seeded_family) seeded = *seeded_family;
  auto listed = packages.build_packaged_app_list(*packaged_apps, seeded);
  // The page draws these apps' icons next.
  for (const auto& package : listed) services.facts.icons.allow_family(package.family_name);
  auto choices = core::mark_unchoosable_packaged_apps(listed, windows_24h2);
  apartment.leave();
  std::string result;
  json::write::list(result, choices, core::append_packaged_app_choice);
  queue(worker_reply(id, result));
}

Result<> start_running_apps(const RuleTargetServices& services, RunningAppsRequest request,
                            PageQueue queue) {
  // The closure is mutable so that it can move its request out, which makes it good for one run.
  // Since std::function requires a copyable closure, a move-only member added to the request would
  // not compile.
  return start_worker(
      services.threads, "pivane-running-apps", "failed to spawn running app listing thread",
      [&services, request = std::move(request), queue = std::move(queue)]() mutable {
        running_apps_thread_main(services, std::move(request), queue);
      });
}

Result<> start_app_icons(const RuleTargetServices& services, std::uint64_t id,
                         std::vector<std::string> keys, PageQueue queue) {
  return start_worker(services.threads, "pivane-app-icons", "failed to spawn app icon thread",
                      [&services, id, keys = std::move(keys), queue = std::move(queue)]() mutable {
                        app_icons_thread_main(services, id, std::move(keys), queue);
                      });
}

Result<> start_store_apps(const RuleTargetServices& services, std::uint64_t id,
                          std::optional<std::string> seeded_family,
                          std::shared_ptr<core::PackagedAppCache> packaged_apps, PageQueue queue) {
  // The captured shared pointer keeps the cache alive even if the caller drops its own.
  return start_worker(
      services.threads, "pivane-store-apps", "failed to spawn packaged app listing thread",
      [&services, id, seeded = std::move(seeded_family), cache = std::move(packaged_apps),
       queue = std::move(queue)]() mutable {
        store_apps_thread_main(services, id, std::move(seeded), std::move(cache), queue);
      });
}

}  // namespace pivane::host
