#include "app/core/feedback_badge.hpp"

#include "common/log.hpp"

namespace pivane::core {
namespace {

constexpr std::string_view kTarget = "pivane::core::feedback::badge";

// Whole seconds since 1970-01-01 UTC; 0 while the clock reads an earlier time.
std::uint64_t unix_seconds(const platform::Clock& clock) {
  const FileTime now = clock.now();
  return now < kUnixEpochAs100ns ? 0 : (now - kUnixEpochAs100ns) / 10'000'000;
}

void save_logged(const StateFiles& where, const AppState& state) {
  if (auto saved = save_app_state(where, state); !saved)
    log::warn(kTarget, "Couldn't save the feedback badge's state: {}", saved.error().chain());
}

}  // namespace

bool feedback_badge_visible(const StateFiles& where) {
  AppState state = load_app_state(where);
  const std::uint64_t now = unix_seconds(where.clock);
  BadgeState& badge = state.feedback_badge;
  if (badge.opened) return false;
  if (badge.first_shown)
    return (now > *badge.first_shown ? now - *badge.first_shown : 0) < kBadgeShowSeconds;
  badge.first_shown = now;
  save_logged(where, state);
  return true;
}

void mark_feedback_badge_opened(const StateFiles& where) {
  AppState state = load_app_state(where);
  if (state.feedback_badge.opened) return;
  state.feedback_badge.opened = true;
  save_logged(where, state);
}

}  // namespace pivane::core
