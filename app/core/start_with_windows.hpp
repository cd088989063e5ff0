// Starting the app hidden at sign-in: one value in the current user's Run key, kept in step
// with the start_with_windows setting. Task Manager turns such an entry off by writing a mark
// under Explorer's StartupApproved key; the app takes that mark as the user's answer, turns
// the setting off, and clears the mark whenever it writes or removes its own entry. Everything
// here runs on the UI thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app.hpp"
#include "app/core/app_state.hpp"
#include "app/core/settings.hpp"
#include "app/core/view_records.hpp"
#include "common/error.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/registry.hpp"

namespace pivane::core {

inline constexpr std::string_view kStartWithWindowsLogTarget = "pivane::core::start_with_windows";

inline constexpr std::string_view kRunKey =
    R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr std::string_view kStartupApprovedKey =
    R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
// The value name under both keys.
inline constexpr std::string_view kStartupValueName = "Pivane";
// Only the mark's first bytes are read; an odd first byte means turned off.
inline constexpr std::size_t kStartupMarkBytes = 12;
// A REG_SZ's length travels as a signed 32-bit count: the UTF-16 code units of the
// command with its terminating NUL may not exceed it.
inline constexpr std::size_t kMaxSignInCommandUnits = 2147483647;

struct StartupPorts {
  platform::Registry& registry;
  platform::Files& files;
  const platform::Environment& environment;
  const platform::Clock& clock;
  std::optional<std::string> program_path;  // the running app, a Windows path

  StateFiles state_files() const { return {files, environment, clock}; }
};
StartupPorts startup_ports(const AppPorts& ports);

// `"<program path>" --startup`; "sign-in command too long" when its UTF-16 form with the
// terminating NUL holds more than `max_units` code units.
[[nodiscard]] Result<std::string> sign_in_command(std::string_view program_path,
                                                  std::size_t max_units = kMaxSignInCommandUnits);

// Writes the Run value with the current program path (on) or deletes it (off), then clears
// Task Manager's mark. Each error is one context text over the registry's error.
[[nodiscard]] Result<> set_start_with_windows(const StartupPorts& ports, bool on);

// The start-up's sync, before the window exists: a mark that turns the entry off turns the
// setting off; otherwise the registry is brought in line with the setting. Every failure is
// logged as a warning and the start-up goes on.
void sync_start_with_windows(const StartupPorts& ports);

// Saves the choice in the settings and then writes or removes the entry; a failed save
// leaves the registry untouched.
[[nodiscard]] Result<> apply_start_with_windows(const StartupPorts& ports, bool on);

// Marks the offer as answered (nothing is written when it is already); a failed save is
// logged.
void persist_start_with_windows_answer(const StartupPorts& ports);

// Deletes the value "Pivane" under a full key text; a value or key that is not there is
// success. Other failures are the registry's own error.
[[nodiscard]] Result<> delete_startup_value(platform::Registry& registry, std::string_view key);

// The offer shows once the app is ready and onboarded, until it is answered, and never while
// the setting is on.
OfferView build_offer_view(AppMode mode, const AppState& state, const AppSettings& settings);
// The same from the two files as they are now.
OfferView build_offer_view(AppMode mode, const StartupPorts& ports);

}  // namespace pivane::core
