/*
 * Drives the user32 wrapper against the real system, with message-only windows wherever a window
 * is needed. A window test registers a class whose procedure writes into a Recorded, creates a
 * window of that class, and then compares what the wrapper returned with what the procedure saw.
 * Message queues, quit requests and window ownership belong to a thread, so a few calls are made
 * from a second thread to show the difference. The later tests leave windows aside and check
 * monitors, menus and process-level calls, in places by asking Windows directly for the same fact.
 */
#include "platform/win32/win32_user_interface.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/tests/test_windows.hpp"

namespace pivane::platform::w32 {
namespace {

using test_support::Recorded;
using test_support::unique_class;

// Message-only windows need no desktop, so the queue tests hold wherever user32 runs.
const WindowHandle kMessageOnly = reinterpret_cast<std::uintptr_t>(HWND_MESSAGE);

class Win32UserInterfaceTest : public ::testing::Test {
 protected:
  // The recorder keeps filling after this returns, so it has to outlive the windows of the class.
  std::string register_recording(Recorded& into) {
    return test_support::register_recording(ui, into);
  }

  // Returns 0 when creation fails. The expectation here is not fatal, because a fatal one cannot
  // be used in a function that returns a value, so callers assert on the handle before using it.
  WindowHandle message_window(const std::string& class_name) {
    auto window = ui.create_window({.class_name = class_name, .title = "t", .owner = kMessageOnly});
    EXPECT_TRUE(window) << window.error().chain();
    return window.value_or(0);
  }

  Win32UserInterface ui;
};

TEST_F(Win32UserInterfaceTest, ClassesAreRegisteredOnceAndNeededForWindows) {
  Recorded seen;
  const std::string name = register_recording(seen);
  // Windows compares class names without regard to case.
  std::string upper = name;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again =
      ui.register_class({.name = upper, .procedure = [](const WindowMessage&) { return 0; }});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), kErrorClassAlreadyExists);

  auto missing =
      ui.create_window({.class_name = unique_class("PivaneNoSuchClass"), .owner = kMessageOnly});
  ASSERT_FALSE(missing);
  // Windows answers 1407; Wine names the class as not existing (1411).
  EXPECT_TRUE(missing.error().os_code() == kErrorCannotFindWindowClass ||
              missing.error().os_code() == ERROR_CLASS_DOES_NOT_EXIST)
      << missing.error().chain();
}

TEST_F(Win32UserInterfaceTest, CreationMessagesReachTheProcedure) {
  Recorded seen;
  // Windows sends both creation messages before the create call returns, so the procedure must
  // already be reachable at that point and learns the handle before the caller does.
  const WindowHandle window = message_window(register_recording(seen));
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(seen.saw(WM_NCCREATE));
  EXPECT_TRUE(seen.saw(WM_CREATE));
  for (const auto& m : seen.messages) EXPECT_EQ(m.window, window);
  EXPECT_TRUE(ui.destroy_window(window));
}

TEST_F(Win32UserInterfaceTest, PostsFromAnotherThreadArriveThroughTheLoop) {
  Recorded seen;
  const WindowHandle window = message_window(register_recording(seen));
  ASSERT_NE(window, 0u);
  // Drops the creation messages, so that messages[0] below is the first post.
  seen.messages.clear();

  std::thread poster([&] {
    // The wparam values need 33 bits and the lparam values are -1, -2 and -3. Cut to 32 bits, the
    // wparams would arrive as 0, 1 and 2 and the comparison below would fail.
    for (std::uint32_t i = 0; i < 3; ++i)
      EXPECT_TRUE(ui.post_message(window, kWmApp + i, 0x1'0000'0000ull + i, -1 - std::int64_t{i}));
    ui.post_quit_message(7);  // another thread's quit does not end this loop
    EXPECT_TRUE(ui.post_message(window, kWmClose, 0, 0));
  });

  std::vector<WindowMessage> got;
  // The loop ends when get_message returns nothing, which is how it reports the quit message. The
  // close request is posted last, so three posts and one close make the four entries in got, and
  // the quit is not among them.
  while (auto m = ui.get_message()) {
    got.push_back(*m);
    ui.translate_message(*m);
    ui.dispatch_message(*m);
    if (m->message == kWmClose) ui.post_quit_message(3);
  }
  // Joined before the first fatal assertion, since leaving the test with a joinable thread would
  // terminate the program.
  poster.join();

  ASSERT_EQ(got.size(), 4u);
  for (std::uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(got[i],
              (WindowMessage{window, kWmApp + i, 0x1'0000'0000ull + i, -1 - std::int64_t{i}}));
  EXPECT_EQ(got[3].message, kWmClose);
  // The procedure saw the posts, and the default handling of WM_CLOSE destroyed the window.
  ASSERT_GE(seen.messages.size(), 4u);
  EXPECT_EQ(seen.messages[0], got[0]);
  EXPECT_TRUE(seen.saw(WM_DESTROY));
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(window)));
}

TEST_F(Win32UserInterfaceTest, PeekReturnsTheQuitMessageWithItsCode) {
  // Tests in one program run share this thread's queue, so a message left behind by an earlier one
  // would show up here.
  EXPECT_FALSE(ui.peek_message());
  ui.post_quit_message(42);
  // Unlike get_message, peek_message hands the quit message over. It also removes it, as the empty
  // peek at the end shows.
  auto m = ui.peek_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, kWmQuit);
  EXPECT_EQ(m->wparam, 42u);
  EXPECT_FALSE(ui.peek_message());
}

TEST_F(Win32UserInterfaceTest, OnlyTheOwningThreadDestroysAWindow) {
  Recorded seen;
  const WindowHandle window = message_window(register_recording(seen));
  ASSERT_NE(window, 0u);

  Result<> from_other = fail("not run");
  // The join in the same statement orders the write to from_other before the checks that read it.
  std::thread([&] { from_other = ui.destroy_window(window); }).join();
  ASSERT_FALSE(from_other);
  EXPECT_EQ(from_other.error().os_code(), win32::kAccessDenied);
  EXPECT_FALSE(seen.saw(WM_DESTROY));

  ASSERT_TRUE(ui.destroy_window(window));
  EXPECT_TRUE(seen.saw(WM_DESTROY));

  // A gone window answers as Windows does for any handle that names none.
  struct Case {
    const char* what;
    // Optional like os_code() itself, so an error without a Windows code compares unequal instead
    // of passing for some number.
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {"post", ui.post_message(window, kWmApp, 0, 0).error().os_code()},
      {"window rect", ui.window_rect(window).error().os_code()},
      {"client rect", ui.client_rect(window).error().os_code()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, kErrorInvalidWindowHandle) << c.what;
  // Dispatching and asking for visibility have no error to return, so a gone window gives 0 and
  // false.
  EXPECT_EQ(ui.dispatch_message({window, kWmApp, 0, 0}), 0);
  EXPECT_FALSE(ui.is_visible(window));
  EXPECT_FALSE(ui.destroy_window(window));
}

TEST_F(Win32UserInterfaceTest, MonitorsHaveAPrimaryWithAWorkAreaAndDpi) {
  auto primary = ui.monitor_from_point({0, 0}, kMonitorDefaultToPrimary);
  ASSERT_TRUE(primary);
  auto info = ui.monitor_info(*primary);
  ASSERT_TRUE(info) << info.error().chain();
  EXPECT_TRUE(info->primary);
  // Windows places the top left corner of the primary monitor at the origin of the virtual screen.
  EXPECT_EQ(info->monitor.left, 0);
  EXPECT_EQ(info->monitor.top, 0);
  EXPECT_GT(info->monitor.right, 0);
  EXPECT_GE(info->work.left, info->monitor.left);
  EXPECT_LE(info->work.right, info->monitor.right);

  // Far outside any real desktop, so the flag alone decides the answer: none, the primary monitor,
  // or the nearest one.
  const Point away{-100000, -100000};
  EXPECT_EQ(ui.monitor_from_point(away, kMonitorDefaultToNull), std::nullopt);
  EXPECT_EQ(ui.monitor_from_point(away, kMonitorDefaultToPrimary), primary);
  EXPECT_EQ(ui.monitor_from_rect({-100000, -100000, -99000, -99000}, kMonitorDefaultToNull),
            std::nullopt);
  EXPECT_EQ(ui.monitor_from_rect({1, 1, 50, 50}, kMonitorDefaultToNull), primary);
  EXPECT_TRUE(ui.monitor_from_rect({-100000, 0, -99000, 50}, kMonitorDefaultToNearest));

  auto dpi = ui.monitor_dpi(*primary);
  ASSERT_TRUE(dpi) << std::hex << dpi.error();
  // 96 DPI is 100 percent scaling.
  EXPECT_GE(*dpi, 96u);
}

TEST_F(Win32UserInterfaceTest, MenusAreBuiltAndDestroyedOnce) {
  auto menu = ui.create_popup_menu();
  ASSERT_TRUE(menu);
  EXPECT_TRUE(ui.append_menu(*menu, kMfString, 1, "Open Pivane"));
  EXPECT_TRUE(ui.append_menu(*menu, kMfSeparator, 0, "ignored"));
  EXPECT_TRUE(ui.append_menu(*menu, kMfString, 2, "Exit"));
  HMENU hmenu = reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(*menu));
  ASSERT_EQ(GetMenuItemCount(hmenu), 3);
  wchar_t text[32]{};
  // Looks the item up by its identifier 2, whereas GetMenuItemID below takes a zero-based
  // position, where 1 is the separator.
  GetMenuStringW(hmenu, 2, text, 32, MF_BYCOMMAND);
  EXPECT_STREQ(text, L"Exit");
  EXPECT_EQ(GetMenuItemID(hmenu, 1), 0u);  // the separator

  ASSERT_TRUE(ui.destroy_menu(*menu));
  // A menu that is gone closes at once without a choice.
  EXPECT_EQ(ui.track_popup_menu(*menu, kTpmRightButton | kTpmReturnCmd, {0, 0}, 0), 0u);
  auto twice = ui.destroy_menu(*menu);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().os_code(), kErrorInvalidMenuHandle);
  auto append = ui.append_menu(*menu, kMfString, 3, "late");
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().os_code(), kErrorInvalidMenuHandle);
}

TEST_F(Win32UserInterfaceTest, ProgramResourcesAndProcessCalls) {
  auto module = ui.module_handle();
  ASSERT_TRUE(module);
  EXPECT_EQ(*module, reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)));
  auto cursor = ui.arrow_cursor();
  ASSERT_TRUE(cursor);
  EXPECT_NE(*cursor, 0u);
  EXPECT_GT(ui.small_icon_size(), 0u);
  EXPECT_TRUE(ui.cursor_position());
  EXPECT_TRUE(ui.trim_working_set());

  // The test program carries no resources at all, so the icon is missing.
  auto icon = ui.load_icon(1, 16);
  ASSERT_FALSE(icon);
  // An error without a Windows code becomes 0, which matches none of the accepted codes and so
  // fails the check.
  const auto code = icon.error().os_code().value_or(0);
  EXPECT_TRUE(code == ERROR_RESOURCE_DATA_NOT_FOUND || code == ERROR_RESOURCE_TYPE_NOT_FOUND ||
              code == kErrorResourceNameNotFound)
      << icon.error().chain();
}

}  // namespace
}  // namespace pivane::platform::w32
