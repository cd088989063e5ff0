// The app's side of settings.json: the theme, what closing the window does, whether system
// rules are hidden, the update channel, and the two parts the service reads as well (the
// activity limits and start with Windows), all keys side by side in one object. There is no
// cached copy: every caller loads the file, changes its own fields and saves the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "platform/clock.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace pivane::core {

enum class ThemeWire { Light, Dark, System };
enum class CloseBehavior { MinimizeToTray, StopServiceAndExit };
enum class Channel { Beta, Stable };

std::string_view theme_name(ThemeWire theme);  // "light", "dark", "system"
std::string_view close_behavior_name(CloseBehavior behavior);
std::string_view channel_name(Channel channel);
std::optional<ThemeWire> parse_theme(std::string_view text);
std::optional<CloseBehavior> parse_close_behavior(std::string_view text);
std::optional<Channel> parse_channel(std::string_view text);

struct AppSettings {
  std::uint64_t activity_retention_secs = settings::kDefaultActivityLimits.retention_secs;
  std::uint64_t activity_max_records = settings::kDefaultActivityLimits.max_records;
  bool start_with_windows = false;
  ThemeWire theme = ThemeWire::System;
  CloseBehavior close_behavior = CloseBehavior::MinimizeToTray;
  bool hide_system_rules = false;
  Channel update_channel = Channel::Stable;
  // Fills what would be tail padding: libc++ 16's std::expected keeps its has-value flag
  // there, and copying the settings into a Result could overwrite it. Always zero.
  std::uint32_t tail_fill = 0;
  bool operator==(const AppSettings&) const = default;
};
static_assert(sizeof(AppSettings) == offsetof(AppSettings, tail_fill) + sizeof(std::uint32_t),
              "AppSettings keeps no tail padding");

// Both limits clamped to their ranges (60 to 86400 s, 100 to 200000 records).
settings::ActivityLimits clamp_activity_settings(std::uint64_t retention_secs,
                                                 std::uint64_t max_records);

// The strict parse of the whole object; limits are returned as written.
[[nodiscard]] Result<AppSettings> parse_app_settings(std::string_view text);
// The file form: pretty JSON, two-space indent, keys in their fixed order, limits clamped.
std::string settings_text(const AppSettings& settings);

// Never fails: a missing, unreadable or malformed file gives the defaults (a malformed one
// is logged once for each content it has, not on every read). The limits are always clamped.
AppSettings load_settings(platform::Files& files, const platform::Environment& env);

// Writes the whole record, limits clamped, through a temporary file and a rename, so a crash
// or a full disk never leaves a half-written file. A present file that does not read is
// kept beside it first (settings.json.bad-<time>), so what the user had is never lost.
[[nodiscard]] Result<> save_settings(platform::Files& files, const platform::Environment& env,
                                     const platform::Clock& clock, const AppSettings& settings);

}  // namespace pivane::core
