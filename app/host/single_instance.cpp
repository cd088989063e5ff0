/*
 * Decides at launch whether this process goes on or ends, judging by whether the named mutex
 * already existed.
 */
#include "app/host/single_instance.hpp"

#include "app/host/messages.hpp"
#include "common/log.hpp"

namespace pivane::host {

namespace {
constexpr std::string_view kInstanceTarget = "pivane::host::single_instance";
}

SingleInstance claim_single_instance(platform::NamedObjects& named_objects,
                                     platform::UserInterface& ui, std::string_view main_class,
                                     bool startup) {
  auto mutex = named_objects.create_mutex(kMutexName, true);
  if (!mutex) {
    log::warn(kInstanceTarget, "single-instance mutex unavailable, launching anyway: {}",
              mutex.error().chain());
    return {};
  }
  if ((*mutex)->already_existed()) {
    // Our handle goes first, so that this ending start does not keep the name alive.
    mutex->reset();
    if (!startup) {
      // The first instance may have no window yet; then nothing is posted and this start still
      // ends.
      if (auto first = ui.find_window(main_class, std::nullopt))
        (void)ui.post_message(*first, kShowWindowMessage, 0, 0);
    }
    return {.first = false};
  }
  return {.guard = std::move(*mutex)};
}

}  // namespace pivane::host
