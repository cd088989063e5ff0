// Wine makes no window without a display, so this runs on Windows (or under Wine with an X
// server, xvfb-run, but for the cloaking query, which Wine does not implement).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/win32/win32_base.hpp"
#include "platform/win32/win32_window_queries.hpp"

namespace pivane::platform::w32 {
namespace {

// 23 characters, or 24 with the terminator; the capacity cases below depend on this length.
constexpr wchar_t kClass[] = L"PivaneWindowQueriesTest";
constexpr wchar_t kTitle[] = L"Pivane window queries";

// The enumeration holds WindowHandle values, so the HWND is converted before it is searched for.
bool contains(const std::vector<WindowHandle>& windows, HWND window) {
  return std::ranges::find(windows, handle_of(window)) != windows.end();
}

// A hidden tool window with an owned, shown popup and a child; all of them are gone again at
// the end of each test.
class Win32WindowQueriesTest : public ::testing::Test {
 protected:
  // The order matters: the class comes before any window, and top_ before the two windows that
  // name it. A failed step stops SetUp, and the handles not yet reached stay null for TearDown.
  void SetUp() override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    ASSERT_NE(RegisterClassExW(&wc), 0) << GetLastError();
    top_ = CreateWindowExW(WS_EX_TOOLWINDOW, kClass, kTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                           nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(top_, nullptr) << GetLastError();
    // For a WS_POPUP window the parent argument sets the owner, so this one remains a top-level
    // window. The same argument with WS_CHILD, below, makes top_ a real parent.
    owned_ = CreateWindowExW(0, kClass, L"", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, top_, nullptr,
                             wc.hInstance, nullptr);
    ASSERT_NE(owned_, nullptr) << GetLastError();
    child_ = CreateWindowExW(0, kClass, L"child", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, top_,
                             nullptr, wc.hInstance, nullptr);
    ASSERT_NE(child_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // Destroying an owner destroys its owned windows too, so owned_ goes first while its handle is
    // still valid. The class can be unregistered only once no window of it is left, and the next
    // test registers the same name again.
    if (owned_) DestroyWindow(owned_);
    if (top_) DestroyWindow(top_);  // takes its child along
    UnregisterClassW(kClass, GetModuleHandleW(nullptr));
  }

  Win32WindowQueries windows_;
  HWND top_ = nullptr;
  HWND owned_ = nullptr;
  HWND child_ = nullptr;
};

TEST_F(Win32WindowQueriesTest, TheEnumerationHoldsTopLevelAndOwnedWindowsButNoChildren) {
  const WindowEnumeration all = windows_.top_level_windows();
  EXPECT_EQ(all.error, std::nullopt);
  EXPECT_TRUE(contains(all.windows, top_));
  EXPECT_TRUE(contains(all.windows, owned_));
  EXPECT_FALSE(contains(all.windows, child_));
  // Equality with a one-element vector also shows that the owned popup is not reported as a child.
  EXPECT_EQ(windows_.child_windows(handle_of(top_)), std::vector{handle_of(child_)});
  EXPECT_TRUE(windows_.child_windows(handle_of(owned_)).empty());
}

TEST_F(Win32WindowQueriesTest, EachWindowAnswersItsOwnFacts) {
  const WindowHandle top = handle_of(top_), owned = handle_of(owned_);
  // top_ was created without WS_VISIBLE. The popup counts as visible all the same, because a
  // hidden owner, unlike a hidden parent, does not affect that answer.
  EXPECT_FALSE(windows_.is_visible(top));
  EXPECT_TRUE(windows_.is_visible(owned));
  EXPECT_EQ(windows_.owner(top), std::nullopt);
  EXPECT_EQ(windows_.owner(owned), top);
  EXPECT_EQ(windows_.title_length(top), static_cast<std::int32_t>(std::wstring(kTitle).size()));
  EXPECT_EQ(windows_.title_length(owned), 0);
  // Only the one bit is compared, since the system may set further extended style bits of its own.
  EXPECT_EQ(windows_.extended_style(top) & kWsExToolWindow, kWsExToolWindow);
  EXPECT_EQ(windows_.extended_style(owned) & kWsExToolWindow, 0u);
  EXPECT_EQ(windows_.process_of(top), GetCurrentProcessId());
  EXPECT_EQ(windows_.process_of(handle_of(child_)), GetCurrentProcessId());
  // Only the shell cloaks windows; ours are not.
  EXPECT_EQ(windows_.cloaked(owned), 0u);
}

TEST_F(Win32WindowQueriesTest, TheClassNameIsCutToTheCapacity) {
  const WindowHandle top = handle_of(top_);
  // The capacity counts the terminator: 5 leaves room for the four characters "Piva", and 1 for
  // none. A capacity of 0 must also give an empty name.
  struct Case {
    std::uint32_t capacity;
    std::u16string name;
  };
  const Case cases[] = {
      {256, u"PivaneWindowQueriesTest"},
      {24, u"PivaneWindowQueriesTest"},  // the name and its terminator, just
      {5, u"Piva"},
      {1, u""},
      {0, u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_.class_name(top, c.capacity), c.name) << "capacity " << c.capacity;
}

TEST_F(Win32WindowQueriesTest, AGoneWindowAnswersAsNoWindow) {
  const WindowHandle owned = handle_of(owned_);
  ASSERT_TRUE(DestroyWindow(owned_));
  // Cleared so that TearDown does not destroy the same handle a second time.
  owned_ = nullptr;
  EXPECT_FALSE(windows_.is_visible(owned));
  EXPECT_EQ(windows_.owner(owned), std::nullopt);
  EXPECT_EQ(windows_.title_length(owned), 0);
  EXPECT_EQ(windows_.extended_style(owned), 0u);
  EXPECT_EQ(windows_.class_name(owned, 256), u"");
  EXPECT_EQ(windows_.process_of(owned), 0u);
  EXPECT_TRUE(windows_.child_windows(owned).empty());
  // An empty optional, not 0: 0 is the answer for an existing window that is not cloaked.
  EXPECT_FALSE(windows_.cloaked(owned).has_value());
}

}  // namespace
}  // namespace pivane::platform::w32
