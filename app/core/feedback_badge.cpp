#include "app/core/feedback_badge.hpp"

#include <utility>

#include "common/log.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kFeedbackBadgeTarget = "pivane::core::feedback::badge";

// Whole seconds since 1970-01-01 UTC; 0 while the clock reads an earlier time.
std::uint64_t unix_seconds(const platform::Clock& clock) {
  const FileTime now = clock.now();
  return now < kUnixEpochAs100ns ? 0 : (now - kUnixEpochAs100ns) / 10'000'000;
}

void logged(const Result<>& saved) {
  if (!saved)
    log::warn(kFeedbackBadgeTarget, "Couldn't save the feedback badge's state: {}",
              saved.error().chain());
}

}  // namespace

// Both go through the one locked load-change-save of app-state.json, so a badge change and
// another writer's change never overwrite each other.
bool feedback_badge_visible(const StateFiles& where) {
  const std::uint64_t now = unix_seconds(where.clock);
  bool visible = true;
  logged(update_app_state(where, [&](AppState& state) {
    BadgeState& badge = state.feedback_badge;
    if (badge.opened) {
      visible = false;
      return false;
    }
    if (badge.first_shown) {
      visible = (now > *badge.first_shown ? now - *badge.first_shown : 0) < kBadgeShowSeconds;
      return false;
    }
    badge.first_shown = now;
    return true;
  }));
  return visible;
}

void mark_feedback_badge_opened(const StateFiles& where) {
  logged(update_app_state(
      where, [](AppState& state) { return !std::exchange(state.feedback_badge.opened, true); }));
}

}  // namespace pivane::core
