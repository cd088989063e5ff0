/*
 * Tests the browser runtime wrapper where its loader is absent, and the COM callback objects
 * without any runtime. A callback wraps a lambda behind a handler interface, and the tests play
 * the runtime's part by invoking it, querying its interfaces and counting references. State shared
 * with the lambda shows what reached it and when it was destroyed.
 */
#include "platform/win32/win32_webview.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/win32/win32_webview_com.hpp"

namespace pivane::platform::w32 {
namespace {

// The test program has no loader beside it, which is how a machine without the
// redistributable looks to the app.
TEST(Win32WebViewRuntimeTest, WithoutTheLoaderThereIsNoRuntime) {
  Win32WebViewRuntime runtime;
  // A missing loader is an ordinary empty answer here, while creating an environment reports an
  // error that names the DLL.
  EXPECT_EQ(runtime.version(), std::nullopt);
  auto environment = runtime.create_environment("C:\\Users\\Public\\PivaneTestProfile");
  ASSERT_FALSE(environment);
  EXPECT_EQ(environment.error().os_code(), win32::kModNotFound) << environment.error().chain();
  EXPECT_NE(environment.error().chain().find("WebView2Loader.dll"), std::string::npos)
      << environment.error().chain();
}

TEST(Win32WebViewCallbackTest, AnswersForItsInterfaceAndForwardsInvoke) {
  // Starts with values other than those passed to Invoke, so a call that never reached the lambda
  // would be noticed.
  auto seen = std::make_shared<std::pair<HRESULT, BOOL>>(S_OK, FALSE);
  auto callback = wv2::Suspended::make([seen](HRESULT hr, BOOL suspended) {
    *seen = {hr, suspended};
    return E_ABORT;  // what the runtime is told back
  });
  ASSERT_TRUE(callback);

  EXPECT_EQ(callback->Invoke(E_FAIL, TRUE), E_ABORT);
  EXPECT_EQ(seen->first, E_FAIL);
  EXPECT_EQ(seen->second, TRUE);

  struct Case {
    const char* what;
    GUID iid;
    HRESULT expected;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"its handler interface", wv2::ICoreWebView2TrySuspendCompletedHandler::kIid, S_OK},
      {"another handler interface", wv2::ICoreWebView2CapturePreviewCompletedHandler::kIid,
       E_NOINTERFACE},
      {"a runtime object", wv2::ICoreWebView2::kIid, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    // Starts as a non-null value, so a null afterwards proves that a refused query cleared it, as
    // COM requires.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(callback->QueryInterface(c.iid, &out), c.expected) << c.what;
    if (c.expected == S_OK) {
      EXPECT_EQ(out, static_cast<void*>(callback.get())) << c.what;
      // The reference QueryInterface added.
      EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 1u) << c.what;
    } else {
      EXPECT_EQ(out, nullptr) << c.what;
    }
  }
  EXPECT_EQ(callback->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(Win32WebViewCallbackTest, LivesUntilItsLastReference) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto callback = wv2::PreviewCaptured::make([token](HRESULT) { return S_OK; });
  // From here the lambda's copy is the only owner, so watch expires exactly when the lambda is
  // destroyed.
  token.reset();
  ASSERT_TRUE(callback);

  // As the runtime does when it keeps a handler past the call.
  EXPECT_EQ(callback->AddRef(), 2u);
  // Saved before the reset, which leaves callback empty.
  IUnknown* held = callback.get();
  callback.reset();
  EXPECT_FALSE(watch.expired());
  // The count went from 1 to 2 with AddRef and back to 1 with the reset. This release brings it to
  // 0 and destroys the object with its lambda, so held must not be used afterwards.
  EXPECT_EQ(held->Release(), 0u);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace pivane::platform::w32
