// The one theme rule of the window and the web view: the settings theme, and for "system"
// the current user's "AppsUseLightTheme" value (a 32-bit 0 means dark; missing means light).
#pragma once

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/registry.hpp"

namespace pivane::host {

inline constexpr std::string_view kPersonalizeKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

bool theme_is_dark(platform::Files& files, const platform::Environment& env,
                   const platform::Registry& registry);

}  // namespace pivane::host
