// Breaks a download state the way a writer that fails half-way leaves it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>

#include "app/updates/download_state.hpp"

namespace pivane::updates {

class DownloadStateAccess {
 public:
  static void break_state(DownloadState& state) {
    std::lock_guard lock(state.mutex_);
    state.broken_ = true;
  }
  // What the running transfer has taken in; none unless Downloading.
  static std::optional<std::uint64_t> received(const DownloadState& state) {
    std::lock_guard lock(state.mutex_);
    if (!state.current_) return std::nullopt;
    const auto* downloading = std::get_if<Downloading>(&state.current_->phase);
    if (!downloading) return std::nullopt;
    return downloading->received;
  }
};

}  // namespace pivane::updates
