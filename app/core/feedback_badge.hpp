// The "New" badge of the feedback page: shown for two weeks from the first time the page
// asks about it, gone for good once the form is opened. Its state lives in app-state.json.
#pragma once

#include <cstdint>

#include "app/core/app_state.hpp"

namespace pivane::core {

inline constexpr std::uint64_t kBadgeShowSeconds = 1209600;  // 14 days

// Whether the badge shows; the first call stamps the time it was first shown. Neither call
// fails towards its caller: a failed save is logged and the next call starts again from what
// the file holds.
bool feedback_badge_visible(const StateFiles& where);
void mark_feedback_badge_opened(const StateFiles& where);

}  // namespace pivane::core
