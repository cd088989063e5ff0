// The app's own window messages: how the tray, the subscriptions, the workers, the page and
// a second instance reach the UI thread.
#pragma once

#include <cstdint>

#include "platform/user_interface.hpp"

namespace pivane::host {

inline constexpr std::uint32_t kMsgShowWindow = platform::kWmApp + 1;
inline constexpr std::uint32_t kMsgExitApp = platform::kWmApp + 2;
inline constexpr std::uint32_t kMsgRefreshAll = platform::kWmApp + 3;
inline constexpr std::uint32_t kMsgRefreshRules = platform::kWmApp + 4;
inline constexpr std::uint32_t kMsgPageOutbox = platform::kWmApp + 5;
inline constexpr std::uint32_t kMsgEnableDone = platform::kWmApp + 6;
inline constexpr std::uint32_t kMsgPushUpdate = platform::kWmApp + 8;
inline constexpr std::uint32_t kMsgDestroyNow = platform::kWmApp + 9;
inline constexpr std::uint32_t kMsgShowIfHidden = platform::kWmApp + 10;
// The notification-area icon's callback to the tray window.
inline constexpr std::uint32_t kMsgTrayCallback = platform::kWmApp + 1;

}  // namespace pivane::host
