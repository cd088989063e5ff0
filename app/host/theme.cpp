#include "app/host/theme.hpp"

#include "app/core/settings.hpp"

namespace pivane::host {

bool theme_is_dark(platform::Files& files, const platform::Environment& env,
                   const platform::Registry& registry) {
  switch (core::load_settings(files, env).theme) {
    case core::ThemeWire::Dark:
      return true;
    case core::ThemeWire::Light:
      return false;
    case core::ThemeWire::System:
      break;
  }
  auto value = registry.get_value(kPersonalizeKey, "AppsUseLightTheme");
  return value && value->type == platform::RegType::Dword && value->number() == 0u;
}

}  // namespace pivane::host
