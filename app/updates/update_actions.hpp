// The page's two update actions on the offered release: download it, taking the installer's
// address and digest from a fresh verified fetch of the feed (never from the cached status),
// and install what was downloaded.
#pragma once

#include "app/updates/download.hpp"
#include "app/updates/update_check.hpp"
#include "common/error.hpp"

namespace pivane::updates {

inline constexpr std::string_view kNothingOffered = "No update is being offered.";
inline constexpr std::string_view kAlreadyInstalled = "This version is already installed.";

// A failure before the transfer is recorded against the version the cached status offers,
// unless a download of that version is under way or done.
[[nodiscard]] Result<> download_update(UpdateContext& updates, const DownloadContext& download,
                                       const DownloadNotifier& notify);
[[nodiscard]] Result<> install_offered_update(UpdateContext& updates,
                                              const DownloadContext& download);

}  // namespace pivane::updates
