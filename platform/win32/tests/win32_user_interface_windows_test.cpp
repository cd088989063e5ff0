// Needs a desktop: top-level windows, the window manager and DPI awareness contexts, which
// Wine without a display refuses.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/win32/tests/test_windows.hpp"
#include "platform/win32/win32_user_interface.hpp"

namespace pivane::platform::w32 {
namespace {

using test_support::Recorded;
using test_support::unique_class;

// GoogleTest allows one fixture class per suite name in a program. This name is also used by the
// message-only window tests, so the two files belong in separate test programs.
class Win32UserInterfaceTest : public ::testing::Test {
 protected:
  std::string register_recording(Recorded& into) {
    return test_support::register_recording(ui, into);
  }

  Win32UserInterface ui;
};

TEST_F(Win32UserInterfaceTest, TopLevelWindowsAreFoundPlacedAndShown) {
  Recorded seen;
  const std::string name = register_recording(seen);
  // The style does not include the visible flag, so the window starts hidden. Finding it by class
  // and title works all the same.
  auto made = ui.create_window({.class_name = name,
                                .title = "Pivane test window",
                                .style = kWsOverlappedWindow,
                                .x = 10,
                                .y = 20,
                                .width = 300,
                                .height = 200});
  ASSERT_TRUE(made) << made.error().chain();
  const WindowHandle window = *made;

  // Without a title any window of the class matches; with one, the title has to match as well.
  EXPECT_EQ(ui.find_window(name, std::nullopt), window);
  EXPECT_EQ(ui.find_window(name, "Pivane test window"), window);
  EXPECT_EQ(ui.find_window(name, "another title"), std::nullopt);
  EXPECT_EQ(ui.find_window(unique_class("PivaneNoSuchClass"), std::nullopt), std::nullopt);

  auto outer = ui.window_rect(window);
  ASSERT_TRUE(outer);
  // A Rect holds edges, not a size: 10 + 300 gives 310 and 20 + 200 gives 220.
  EXPECT_EQ(*outer, (Rect{10, 20, 310, 220}));

  // Forgets the messages from creation, so a WM_SIZE seen below comes from the resize.
  seen.messages.clear();
  // The target is given as edges too, which makes the window 400 wide and 300 high. The client
  // area is measured from its own origin and cannot exceed that outer size, hence the limits
  // below.
  ASSERT_TRUE(ui.set_window_pos(window, {50, 60, 450, 360}, kSwpNoZOrder | kSwpNoActivate));
  EXPECT_EQ(ui.window_rect(window).value(), (Rect{50, 60, 450, 360}));
  EXPECT_TRUE(seen.saw(kWmSize));
  auto client = ui.client_rect(window);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->left, 0);
  EXPECT_EQ(client->top, 0);
  EXPECT_GT(client->right, 0);
  EXPECT_LE(client->right, 400);
  EXPECT_LE(client->bottom, 300);

  // Moving alone keeps the size, so no WM_SIZE.
  seen.messages.clear();
  // With kSwpNoSize the zero right and bottom edges are ignored. The old size of 400 by 300 is
  // kept, so the new edges are 70 + 400 = 470 and 80 + 300 = 380.
  ASSERT_TRUE(
      ui.set_window_pos(window, {70, 80, 0, 0}, kSwpNoSize | kSwpNoZOrder | kSwpNoActivate));
  EXPECT_EQ(ui.window_rect(window).value(), (Rect{70, 80, 470, 380}));
  EXPECT_FALSE(seen.saw(kWmSize));

  EXPECT_FALSE(ui.is_visible(window));
  // show_window returns whether the window was visible before the call, not whether the call
  // worked: false for the first show, true for the hide.
  EXPECT_FALSE(ui.show_window(window, kSwShow));
  EXPECT_TRUE(ui.is_visible(window));
  EXPECT_TRUE(ui.show_window(window, kSwHide));
  EXPECT_FALSE(ui.is_visible(window));

  ASSERT_TRUE(ui.destroy_window(window));
  EXPECT_EQ(ui.find_window(name, std::nullopt), std::nullopt);
}

// Wine finds these too; Windows keeps them out of FindWindow.
TEST_F(Win32UserInterfaceTest, MessageOnlyWindowsAreNotFound) {
  Recorded seen;
  const std::string name = register_recording(seen);
  auto made = ui.create_window(
      {.class_name = name, .owner = reinterpret_cast<std::uintptr_t>(HWND_MESSAGE)});
  ASSERT_TRUE(made) << made.error().chain();
  // The window is known to exist by now, so an empty answer means that the search passes over it.
  EXPECT_EQ(ui.find_window(name, std::nullopt), std::nullopt);
  EXPECT_TRUE(ui.destroy_window(*made));
}

TEST_F(Win32UserInterfaceTest, WindowManagerAttributesNeedALiveWindow) {
  Recorded seen;
  auto made = ui.create_window({.class_name = register_recording(seen),
                                .title = "Pivane attribute window",
                                .style = kWsOverlappedWindow,
                                .width = 200,
                                .height = 100});
  ASSERT_TRUE(made) << made.error().chain();
  // The result is a status number in which 0 means success. For the destroyed window below only a
  // nonzero status is required, not a particular code.
  EXPECT_EQ(ui.set_window_attribute(*made, kDwmUseImmersiveDarkMode, 1), 0u);
  EXPECT_EQ(ui.set_window_attribute(*made, kDwmUseImmersiveDarkMode, 0), 0u);
  ASSERT_TRUE(ui.destroy_window(*made));
  EXPECT_NE(ui.set_window_attribute(*made, kDwmUseImmersiveDarkMode, 1), 0u);
}

TEST_F(Win32UserInterfaceTest, DpiAwarenessIsSetOnce) {
  // Awareness is a setting of the whole process. This call succeeds only if nothing has set it
  // earlier, so the test cannot be repeated within one process, and no other test in the program
  // may set it first.
  auto first = ui.make_per_monitor_dpi_aware();
  ASSERT_TRUE(first) << first.error().chain();
  auto again = ui.make_per_monitor_dpi_aware();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), win32::kAccessDenied);
}

}  // namespace
}  // namespace pivane::platform::w32
