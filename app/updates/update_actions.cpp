/*
 * Starts the download or the install of the offered update. A download fetches and verifies the
 * manifest again and hands the installer's address and digest to the transfer; the cached status
 * adds only the announced size and the version a failure is recorded against. An install names the
 * version from the cached status.
 */
#include "app/updates/update_actions.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/settings.hpp"
#include "app/updates/versions.hpp"

namespace pivane::updates {

Result<> download_update(UpdateContext& updates, const DownloadContext& download,
                         const DownloadNotifier& notify) {
  const Channel channel = core::load_settings(updates.files, updates.env).update_channel;
  // Records the failure and returns the same text. With no version on offer there is nothing to
  // record against; if recording fails, that error is returned instead.
  const auto refused = [&](std::string text) -> Result<> {
    if (auto offered = offered_update_version(updates))
      if (auto recorded = download.state.fail_request(*offered, text); !recorded)
        return fail(std::move(recorded.error()));
    return fail(std::move(text));
  };
  auto fetched = fetch_update_manifest(updates, channel);
  if (!fetched) return refused(std::move(fetched.error()));
  if (!*fetched) return refused(std::string(kNothingOffered));
  const UpdateOffer& offer = **fetched;
  if (compare_with_own_version(offer.version) == VersionOrder::Same)
    return refused(std::string(kAlreadyInstalled));
  // The size the check's HEAD announced holds for the same version at the same address.
  std::optional<std::uint64_t> announced;
  const UpdateStatus checked = cached_update_status(updates);
  if (checked.offered_version == offer.version && checked.announced &&
      checked.announced->url == offer.installer)
    announced = checked.announced->bytes;
  return download_installer(download,
                            {.version = offer.version,
                             .url = offer.installer,
                             .sha256 = offer.sha256,
                             .announced_size = announced},
                            notify);
}

Result<> install_offered_update(UpdateContext& updates, const DownloadContext& download) {
  // The version may be none here; that case is passed on to install_update.
  return install_update(download, offered_update_version(updates));
}

}  // namespace pivane::updates
