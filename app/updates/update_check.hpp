// The update check: what the download host offers on the user's channel, compared with the
// app's own version, kept as one status that the page shows and the download and install
// act on. Everything the check reaches is handed in by its owner in one UpdateContext; no
// state of the check lives outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/window_notifier.hpp"
#include "app/updates/download_state.hpp"
#include "app/updates/manifest.hpp"
#include "app/updates/texts.hpp"
#include "common/endpoints.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/https.hpp"
#include "platform/version_resources.hpp"

namespace pivane::updates {

enum class UpdateDirection { Upgrade, Rollback };
std::string_view update_direction_name(UpdateDirection direction);  // "upgrade", "rollback"

// What the HEAD of the offered installer announced, for its download to take no more.
struct AnnouncedInstaller {
  std::string url;
  std::uint64_t bytes = 0;
  bool operator==(const AnnouncedInstaller&) const = default;
};

// The record of the page's "update" channel.
struct UpdateStatus {
  Channel channel = Channel::Stable;
  std::string current_version;
  bool available = false;
  std::optional<std::string> offered_version;
  std::optional<UpdateDirection> direction;
  std::optional<std::string> published;  // "16 September 2026"
  std::optional<std::string> summary;
  std::vector<std::string> changes;
  std::optional<std::string> size;              // "5.1 MB"
  std::optional<AnnouncedInstaller> announced;  // behind `size`; not sent to the page
  UpdateProgress download;
  bool restarts_service = true;
  std::string installed_summary;
  std::optional<std::string> error;
  bool operator==(const UpdateStatus&) const = default;
};

// A verified release of the channel checked, with the entry's unsigned extras.
struct UpdateOffer {
  std::string version;
  std::string published;  // as written in the manifest
  std::string installer;
  std::string sha256;  // lower case
  Channel channel = Channel::Stable;
  std::optional<ReleaseNotes> notes;
  std::optional<ComponentVersions> components;
  bool operator==(const UpdateOffer&) const = default;
};

// The latest status behind its own lock, held only to copy in or out.
class UpdateStatusCache {
 public:
  std::optional<UpdateStatus> get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void store(const UpdateStatus& status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<UpdateStatus> status_;
};

// The installed versions, read from the files once and then kept.
class InstalledVersionsOnce {
 public:
  template <class Compute>
  const InstalledVersions& get(Compute&& compute) {
    std::call_once(once_, [&] { versions_ = compute(); });
    return versions_;
  }

 private:
  std::once_flag once_;
  InstalledVersions versions_;
};

// The keys this build trusts, in their order.
std::vector<std::string> build_trusted_keys();

// What the check reaches and keeps; one per app, shared by every thread that checks.
struct UpdateContext {
  platform::HttpsClient& https;
  platform::Files& files;
  const platform::Environment& env;
  const platform::Clock& clock;
  platform::SteadyClock& steady_clock;
  platform::VersionResources& versions;
  // The Windows path of the running program file.
  std::optional<std::string> program_path;
  endpoints::Endpoints endpoints;
  // Ed25519 public keys as 64 hexadecimal characters, tried in order.
  std::vector<std::string> trusted_keys = build_trusted_keys();
  DownloadState& downloads;
  UpdateStatusCache status_cache{};
  InstalledVersionsOnce installed{};
};

inline constexpr std::chrono::seconds kUpdateCheckPeriod{21600};
inline constexpr std::string_view kServiceProgramName = "pivane-service.exe";
inline constexpr std::string_view kDriverFileName = "pivane.sys";

// The limits of every request to the download host: connect 15 s, the whole request with
// its body 60 s, five redirects.
platform::HttpsLimits download_host_limits();

// `name` in the folder of the program file; none without a program path or folder.
std::optional<std::string> path_beside_app(const std::optional<std::string>& program_path,
                                           std::string_view name);

// The app's, the service program's and the driver's versions, worked out at first use.
const InstalledVersions& component_versions(UpdateContext& context);

// Nothing offered, nothing failed, for `channel`.
UpdateStatus new_update_status(UpdateContext& context, Channel channel);

// The stored status when it belongs to the channel now in the settings, else a fresh one.
UpdateStatus cached_update_status(UpdateContext& context);
void store_update_status(UpdateContext& context, const UpdateStatus& status);

std::optional<std::string> offered_update_version(UpdateContext& context);

// The cached status with the download progress of its offered version.
UpdateStatus update_view_for_page(UpdateContext& context);

// Compact JSON, keys in the record's order.
std::string serialize_update_status(const UpdateStatus& status);

// The verified offer of `channel`, none when the feed offers nothing for it, or the text
// the user is shown.
using FetchedOffer = std::expected<std::optional<UpdateOffer>, std::string>;
[[nodiscard]] FetchedOffer fetch_update_manifest(UpdateContext& context, Channel channel);

// One check; every fault ends up in the returned status.
UpdateStatus run_update_check(UpdateContext& context);

// Checks at once and then every kUpdateCheckPeriod, notifying after each check. Runs for
// the life of the process; `stop`, asked after each notification, is for tests.
void run_update_check_loop(UpdateContext& context, core::WindowNotifier& notifier,
                           const std::function<bool()>& stop = {});

}  // namespace pivane::updates
