// Breaks a download state the way a writer that fails half-way leaves it.
#pragma once

#include <mutex>

#include "app/updates/download_state.hpp"

namespace pivane::updates {

class DownloadStateAccess {
 public:
  static void break_state(DownloadState& state) {
    std::lock_guard lock(state.mutex_);
    state.broken_ = true;
  }
};

}  // namespace pivane::updates
