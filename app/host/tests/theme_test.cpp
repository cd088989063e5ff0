#include "app/host/theme.hpp"

#include <gtest/gtest.h>

#include "app/core/settings.hpp"
#include "common/rules/tests/store_fixture.hpp"
#include "platform/sim/sim_registry.hpp"

namespace pivane::host {
namespace {

class Theme : public rules::testing::RulesStoreTest {
 protected:
  platform::sim::SimRegistry registry{sim.root().registry_file()};
};

TEST_F(Theme, TheSettingOrForSystemTheUsersAppsValue) {
  struct Case {
    core::ThemeWire theme;
    std::optional<platform::RegValue> apps_use_light;
    bool dark;
  };
  const Case cases[] = {
      {core::ThemeWire::Dark, platform::RegValue::dword(1), true},
      {core::ThemeWire::Light, platform::RegValue::dword(0), false},
      {core::ThemeWire::System, platform::RegValue::dword(0), true},
      {core::ThemeWire::System, platform::RegValue::dword(1), false},
      {core::ThemeWire::System, std::nullopt, false},
      {core::ThemeWire::System, platform::RegValue::sz("0"), false},  // not a 32-bit number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.theme));
    ASSERT_TRUE(core::save_settings(files, env, clock, {.theme = c.theme}));
    if (c.apps_use_light) {
      ASSERT_TRUE(registry.set_value(kPersonalizeKey, "AppsUseLightTheme", *c.apps_use_light));
    } else {
      (void)registry.delete_value(kPersonalizeKey, "AppsUseLightTheme");
    }
    EXPECT_EQ(theme_is_dark(files, env, registry), c.dark);
  }
}

}  // namespace
}  // namespace pivane::host
