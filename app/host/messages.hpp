// The main window's private messages: how the tray, a second instance, the subscriptions, the
// workers and the page reach the UI thread. Each is posted with both parameters 0.
#pragma once

#include <cstdint>

#include "platform/user_interface.hpp"

namespace pivane::host {

using platform::kWmApp;

// Show the window (the tray's Open; a second instance handing over).
inline constexpr std::uint32_t kShowWindowMessage = kWmApp + 1;
// Leave the app: stop the service, then destroy the window.
inline constexpr std::uint32_t kExitAppMessage = kWmApp + 2;
// Push every channel.
inline constexpr std::uint32_t kRefreshAllMessage = kWmApp + 3;
// Push rules and activity.
inline constexpr std::uint32_t kRefreshRulesMessage = kWmApp + 4;
// Post the replies waiting in the page outbox.
inline constexpr std::uint32_t kPageOutboxMessage = kWmApp + 5;
// Finish the enable requests whose outcomes wait.
inline constexpr std::uint32_t kEnableFinishedMessage = kWmApp + 6;
// Push the update state.
inline constexpr std::uint32_t kUpdateChangedMessage = kWmApp + 8;
// The web view has events waiting: the message loop runs its handlers.
inline constexpr std::uint32_t kWebViewWakeMessage = kWmApp + 7;
// An installer started: destroy the window at once, leaving the service running.
inline constexpr std::uint32_t kInstallerStartedMessage = kWmApp + 9;
// The service bootstrap failed: show the window if it is hidden.
inline constexpr std::uint32_t kBootstrapFailedMessage = kWmApp + 10;
// The notification-area icon's callback, sent to the tray's own window.
inline constexpr std::uint32_t kTrayCallbackMessage = kWmApp + 1;

}  // namespace pivane::host
