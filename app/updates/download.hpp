// Downloading the offered installer into the folder for temporary files, checking it against
// the signed SHA-256 digest, holding the verified file open read-only so nobody can change it
// while it waits, and starting it elevated when the user asks to install.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/download_state.hpp"
#include "common/error.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/https.hpp"
#include "platform/shell.hpp"

namespace pivane::updates {

// Where an offer's installer is and what it must hash to, from a verified manifest entry.
struct InstallerSource {
  std::string version;  // exactly as the manifest spells it
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal characters
  // The size the installer's HEAD announced, when it did: no more is taken.
  std::optional<std::uint64_t> announced_size;
};

inline constexpr std::string_view kInstallerParameters = "/SILENT /AUTOUPDATE=1";
inline constexpr std::string_view kIntegrityFailed =
    "The downloaded update failed its integrity check and was discarded.";
inline constexpr std::string_view kNotDownloaded = "Download the update before installing it.";
inline constexpr std::string_view kNoOffer = "No update is being offered.";
inline constexpr std::string_view kInstallerNotStarted =
    "The update could not be started (elevation was declined or failed).";

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  // A transfer that stalls or trickles (under 1 KiB/s for a minute) fails, so the version is
  // free for the next request; one that is merely slow runs as long as it takes, since an
  // installer of some size on a slow line needs longer than any fixed deadline would allow.
  platform::HttpsLimits::Idle idle{.min_bytes_per_second = 1024,
                                   .period = std::chrono::seconds(60)};
  // The most bytes taken: the least of the sizes the HEAD and the reply announce, and this
  // bound, far above any installer's size, so an endless body cannot fill the disk.
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
  // The UI thread is woken at most this often while bytes arrive.
  std::chrono::milliseconds notify_interval{200};
};

struct DownloadContext {
  platform::HttpsClient& https;
  platform::Files& files;
  platform::SteadyClock& steady_clock;
  platform::Shell& shell;
  DownloadState& state;
  DownloadLimits limits;
};

// Called without arguments when the page should be brought up to date.
using DownloadNotifier = std::function<void()>;

// The SHA-256 of the rest of `file` as 64 lower-case hexadecimal characters.
[[nodiscard]] Result<std::string> installer_sha256(platform::ReadOnlyFile& file);

// Downloads and verifies the installer of `source`; blocks for the length of the transfer.
// A download of that version already running or verified makes this succeed at once,
// unless the running one has stalled: this one then takes its place. A transfer so
// replaced ends in success too, as the one that replaced it answers for the version. The
// error is a sentence for the user, also kept in the state as Failed.
[[nodiscard]] Result<> download_installer(const DownloadContext& context,
                                          const InstallerSource& source,
                                          const DownloadNotifier& notify);

// Starts the verified installer of `offered_version` elevated. The error is a sentence for
// the user.
[[nodiscard]] Result<> install_update(const DownloadContext& context,
                                      const std::optional<std::string>& offered_version);

}  // namespace pivane::updates
