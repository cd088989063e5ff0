// The COM interfaces of the WebView2 runtime that the web view adapter calls, declared from the
// runtime's public reference: each interface with its documented identifier, and every slot
// of its table up to the last method called here, in the documented order. The slots this
// program never calls are placeholders that only keep the later ones where the runtime has
// them. Also the small COM objects the runtime calls back: one per completion or event, each
// forwarding to a std::function.
#pragma once

#include <objidl.h>
#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32::wv2 {

// EventRegistrationToken: what an add_ call hands back for the matching remove_.
struct EventToken {
  // The runtime fills this through the `token` pointer and takes it back by value, so the struct
  // must stay a single 64-bit integer: another member would change how the remove_ calls pass it.
  std::int64_t value = 0;
};

// COREWEBVIEW2_COLOR.
struct Colour {
  // The byte order is part of the interface: alpha comes first, so opaque red is {255, 255, 0, 0}.
  // Nothing would report swapped members; the runtime would simply paint another colour.
  BYTE a, r, g, b;
};

// Enumerations, by the values the reference gives.
inline constexpr int kResourceContextAll = 0;    // COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
// Plain ints serve here because the methods below declare their enumeration parameters as int,
// which has the size of the runtime's own enumerations.
inline constexpr int kCapturePng = 0;            // COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG
// Zero is also what an initialised int holds before get_ProcessFailedKind writes to it, so a
// failed call can look like this kind unless its HRESULT is tested first.
inline constexpr int kBrowserProcessExited = 0;  // COREWEBVIEW2_PROCESS_FAILED_KIND_...
inline constexpr int kMemoryTargetNormal = 0;    // COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL
inline constexpr int kMemoryTargetLow = 1;

// Declared ahead because the handler signatures point to these types before their tables appear.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;

// ---- Handlers the runtime calls: Invoke is slot 3 of each.

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Callback::QueryInterface looks for a member of exactly this name, so a handler interface
  // without it cannot be used with Callback. Being static, it takes no slot in the table.
  static constexpr GUID kIid{
      0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  // Test `result` before touching `created`, which is of no use after a failure. The pointer is
  // lent for the length of the call; code that keeps the environment must take a reference of its
  // own.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* created) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  static constexpr GUID kIid{
      0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  // This arrives after CreateCoreWebView2Controller has returned, so whatever the function
  // captures must still exist by then. `created` is lent, as with the environment, and needs a
  // reference to outlive the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* created) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  static constexpr GUID kIid{
      0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
  // A navigation can be stopped through `args` until Invoke returns. There is no deferral for this
  // event, so the decision cannot be postponed to queued work.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  static constexpr GUID kIid{
      0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
  // Failed navigations end here too, so the arrival of the event does not mean that the page
  // loaded; `args` has to be asked.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  static constexpr GUID kIid{
      0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  static constexpr GUID kIid{
      0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
  // Registering this handler is not enough to receive requests: the event is raised for those that
  // match a filter set with AddWebResourceRequestedFilter.
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
  static constexpr GUID kIid{
      0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  static constexpr GUID kIid{
      0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  static constexpr GUID kIid{
      0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  // `id` names the script for a later removal. The removing method is the placeholder unused_28 in
  // ICoreWebView2, so the id has no use until that slot is declared properly.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

struct ICoreWebView2CapturePreviewCompletedHandler : IUnknown {
  static constexpr GUID kIid{
      0x697e05e9, 0x3d8f, 0x45fa, {0x96, 0xf4, 0x8f, 0xfe, 0x1e, 0xde, 0xda, 0xf5}};
  // From this call on, the stream given to CapturePreview holds the image, provided `result` is a
  // success. Reading the stream earlier can find it empty or half written.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result) = 0;
};

struct ICoreWebView2TrySuspendCompletedHandler : IUnknown {
  static constexpr GUID kIid{
      0x00f206a7, 0x9d17, 0x4605, {0x91, 0xf6, 0x4e, 0x8e, 0x4d, 0xe1, 0x92, 0xe3}};
  // The two values answer different questions: `result` says whether the attempt itself worked,
  // `suspended` whether the view is now asleep. Success with FALSE is possible, so both need
  // testing.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, BOOL suspended) = 0;
};

// ---- Objects of the runtime.

struct ICoreWebView2Deferral : IUnknown {
  static constexpr GUID kIid{
      0xc10e7f7b, 0xb585, 0x46f0, {0xa6, 0x23, 0x8b, 0xef, 0xbf, 0x3e, 0x4e, 0xe0}};
  // Ends the wait begun by GetDeferral. A request whose deferral is not completed stays pending in
  // the page, so paths that give up on an answer must reach this call as well.
  virtual HRESULT STDMETHODCALLTYPE Complete() = 0;
};

struct ICoreWebView2Settings : IUnknown {
  static constexpr GUID kIid{
      0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  // The number in a placeholder's name is its slot, counted from zero with IUnknown in 0 to 2.
  // Eight placeholders fill 3 to 10 here, which puts get_AreDevToolsEnabled at 11. Removing,
  // adding or reordering one would make later calls land on a different method without any compile
  // error.
  virtual HRESULT STDMETHODCALLTYPE unused_3() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_4() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_5() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_6() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_7() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_8() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_9() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_10() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* enabled) = 0;
  // BOOL is a four-byte integer, not a C++ bool, and the signature must keep it that way to match
  // the runtime's.
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  static constexpr GUID kIid{
      0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
  // The runtime allocates strings returned through an LPWSTR* and the caller must release them
  // with CoTaskMemFree. The same holds for the other string getters in these interfaces.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;
  // The real table continues after this slot. Stopping early works because the runtime builds
  // these objects and the program merely calls into them. Handler interfaces are the opposite
  // case: the runtime calls into tables built here, so those must be complete.
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
};

// Made whole by the environment; nothing of it is called afterwards.
struct ICoreWebView2WebResourceResponse : IUnknown {
  // With no methods of its own, the type still keeps a response pointer from being mixed up with
  // other COM pointers and inherits Release for dropping the reference.
  static constexpr GUID kIid{
      0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  static constexpr GUID kIid{
      0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  // Without a response set here, the request goes on to the network as usual. The response must be
  // in place before the handler returns or, when a deferral was taken, before Complete.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  // Must be called while the handler is still running. It lets the answer be prepared after Invoke
  // has returned, and the caller then owns both the deferral and the duty to complete it.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  static constexpr GUID kIid{
      0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
  // Gives the URI of the document that posted the message, which lets a receiver tell pages apart
  // before it acts on the content.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Fails when the page posted something other than a string, for example an object;
  // get_WebMessageAsJson covers those values too. For a posted string the JSON form includes the
  // quotes, while this one returns the bare text.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  static constexpr GUID kIid{
      0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  // Four placeholders cover slots 4 to 7, so that put_Cancel falls on 8 and get_NavigationId on 9.
  virtual HRESULT STDMETHODCALLTYPE unused_4() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_5() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_6() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_7() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
  // The same number comes back from the completed event's get_NavigationId, which is how a start
  // is matched with its end when a newer navigation has overtaken it. A redirect raises the
  // starting event again under the same id.
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  static constexpr GUID kIid{
      0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
  // The status explains a failure, so it is worth reading when get_IsSuccess gave FALSE.
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  static constexpr GUID kIid{
      0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_4() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_5() = 0;
  // Takes effect for the request in hand, so it has to be set each time the event is raised.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  static constexpr GUID kIid{
      0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

struct ICoreWebView2 : IUnknown {
  static constexpr GUID kIid{
      0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  // The view and its settings object share one state: a change made through the returned pointer
  // applies to the view, from its next navigation on.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_4() = 0;
  // Success means that the navigation was accepted, not that the page has loaded; the outcome
  // comes later through NavigationCompleted. Handlers and scripts that the first page needs must
  // therefore be registered before this call.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_6() = 0;
  // The view takes its own reference to the handler, so the caller may drop its ComPtr after
  // registering. The token is the sole key for removing the handler again and must be kept for
  // that.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_9() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_10() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_11() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_12() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_13() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_14() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_17() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_18() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_19() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_20() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_21() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_22() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_23() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_24() = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken token) = 0;
  // The script runs in documents created after it has been added, not in one already loaded.
  // Adding is asynchronous, so a navigation begun before the handler reports completion may miss
  // it.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_28() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_29() = 0;
  // Returns before the image exists. The bytes go into `stream`, which is to be read once the
  // handler has run.
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(
      int format, IStream* stream, ICoreWebView2CapturePreviewCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_31() = 0;
  // `json` must be valid JSON text, so a plain string needs its quotes: "\"ready\"" is accepted
  // where "ready" is refused.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_33() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) = 0;
  // Slots 36 to 43 are eight placeholders between remove_WebMessageReceived at 35 and
  // add_NewWindowRequested at 44.
  virtual HRESULT STDMETHODCALLTYPE unused_36() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_37() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_38() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_39() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_40() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_41() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_42() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_43() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_46() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_47() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_48() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_49() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_50() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_51() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_52() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_53() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_54() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken token) = 0;
  // `uri` is a pattern in which * stands for any run of characters and ? for one. `context`
  // narrows the match by kind of resource, and kResourceContextAll leaves it open.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
};

// Slots 58 to 67 finish ICoreWebView2 and ICoreWebView2_2; suspension came with _3.
struct ICoreWebView2_3 : ICoreWebView2 {
  // Hides the base's kIid, so the identifier follows the static type. A pointer of this type must
  // come from QueryInterface with this value, not from a cast: an older runtime refuses, and a
  // cast pointer would then call past the end of its table.
  static constexpr GUID kIid{
      0xa0d6df20, 0x3b92, 0x416d, {0xaa, 0x0c, 0x43, 0x7a, 0x9c, 0x72, 0x78, 0x57}};
  // Single inheritance appends these slots to the base table, which ends at 57 with
  // AddWebResourceRequestedFilter. Declaring another method in ICoreWebView2 means removing the
  // matching placeholder here, or everything from this line on shifts by one.
  virtual HRESULT STDMETHODCALLTYPE unused_58() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_59() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_60() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_61() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_62() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_63() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_64() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_65() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_66() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_67() = 0;
  // The controller must be hidden first, with put_IsVisible(FALSE); a visible view refuses to
  // suspend.
  virtual HRESULT STDMETHODCALLTYPE
  TrySuspend(ICoreWebView2TrySuspendCompletedHandler* handler) = 0;
  // Wakes a suspended view. Making the controller visible again does so as well.
  virtual HRESULT STDMETHODCALLTYPE Resume() = 0;
};

// Slots 70 to 118 finish ICoreWebView2_3 and hold ICoreWebView2_4 to _18.
struct ICoreWebView2_19 : ICoreWebView2_3 {
  // Much newer than ICoreWebView2_3, so a runtime may offer that one and still refuse this. Query
  // for each separately and treat the memory target as optional.
  static constexpr GUID kIid{
      0x6921f954, 0x79b0, 0x437f, {0xa9, 0x97, 0xc8, 0x58, 0x11, 0x89, 0x7c, 0x68}};
  virtual HRESULT STDMETHODCALLTYPE unused_70() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_71() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_72() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_73() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_74() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_75() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_76() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_77() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_78() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_79() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_80() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_81() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_82() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_83() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_84() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_85() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_86() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_87() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_88() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_89() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_90() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_91() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_92() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_93() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_94() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_95() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_96() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_97() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_98() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_99() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_100() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_101() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_102() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_103() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_104() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_105() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_106() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_107() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_108() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_109() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_110() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_111() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_112() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_113() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_114() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_115() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_116() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_117() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_118() = 0;
  // Resume is slot 69 and the 49 placeholders run from 70 to 118, so this getter is 119 and the
  // setter below 120.
  virtual HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(int* level) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(int level) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  static constexpr GUID kIid{
      0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  // Visibility belongs to the controller and not to the parent window, so hiding the parent does
  // not by itself tell the view to stop rendering.
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // The rectangle is in the parent's client coordinates and does not follow the parent's size, so
  // each resize needs a new call.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  // Seventeen placeholders, 7 to 23, bring Close to slot 24 and get_CoreWebView2 to 25.
  virtual HRESULT STDMETHODCALLTYPE unused_7() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_8() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_9() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_10() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_11() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_12() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_13() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_14() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_15() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_16() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_17() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_18() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_19() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_20() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_21() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_22() = 0;
  virtual HRESULT STDMETHODCALLTYPE unused_23() = 0;
  // Shuts the view down at once instead of waiting for the last reference to go. Calls on the view
  // fail afterwards, so remaining work with it belongs before this line of a teardown.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Returns an added reference, which the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  static constexpr GUID kIid{
      0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Colour* colour) = 0;
  // Alpha may be 0 for a transparent view or 255 for an opaque one; values in between are
  // rejected.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Colour colour) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  static constexpr GUID kIid{
      0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  // `parent` must be a live window. A success here means that creation has begun, and the
  // controller itself arrives through the handler.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // Builds a response to hand to put_Response. Its content is read from `stream` position onwards
  // as the page loads it, so a stream just written must be rewound first.
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
};

// The options object is optional and never passed, so only its name is needed.
struct ICoreWebView2EnvironmentOptions;

// The entry points of WebView2Loader.dll.
using CreateEnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using GetAvailableBrowserVersionStringFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder,
                                                                    LPWSTR* version);

// ---- The callback objects.

// A COM object for one handler interface whose Invoke forwards to a function. It answers
// QueryInterface for IUnknown and its interface only, and deletes itself with its last
// reference; the runtime may hold it past the call that handed it over.
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;

  // With one reference, the caller's.
  static ComPtr<Interface> make(Function function) {
    // The new object starts with a count of one and goes into the pointer without AddRef, so `out`
    // owns exactly that reference. A second AddRef here would leak the object.
    ComPtr<Interface> out;
    *out.put() = new (std::nothrow) Callback(std::move(function));
    // Empty when the allocation failed, since the nothrow form yields null instead of throwing;
    // callers have to test for it before registering the handler.
    return out;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Both identifiers lead to the same pointer, which keeps the COM rule that an object has one
    // identity as IUnknown.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Interface::kIid)) {
      *out = static_cast<Interface*>(this);
      // The pointer handed out carries its own reference, to be released by the caller.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    // The output was cleared above, as COM requires on failure, so a caller that ignores the
    // result finds null and not a stale pointer.
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because `references_` is gone once the object deletes itself, and the return
    // value is still needed.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // An empty function counts as success, so a callback may be made just to satisfy an interface.
    // Otherwise the function's HRESULT goes back to the runtime unchanged, and pointer arguments
    // are passed on without added references.
    return function_ ? function_(args...) : S_OK;
  }

 private:
  // Private together with the destructor, so that objects come from `make` on the heap. One on the
  // stack would be deleted by Release.
  explicit Callback(Function function) : function_(std::move(function)) {}
  ~Callback() = default;

  // Atomic, so references may be added and dropped on different threads. That covers the count
  // alone: calls to `function_` are not serialised here.
  std::atomic<ULONG> references_{1};
  // Lives as long as the object, along with everything it captured. Capturing an owning pointer to
  // the view that holds this handler forms a cycle, which lasts until the handler is removed or
  // the view closed.
  Function function_;
};

using EnvironmentCompleted = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                      HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     HRESULT, ICoreWebView2Controller*>;
using NavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompleted = Callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                     ICoreWebView2NavigationCompletedEventArgs*>;
using WebMessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                    ICoreWebView2WebMessageReceivedEventArgs*>;
using WebResourceRequested = Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                      ICoreWebView2WebResourceRequestedEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailed = Callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                               ICoreWebView2ProcessFailedEventArgs*>;
using ScriptAdded =
    Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using PreviewCaptured = Callback<ICoreWebView2CapturePreviewCompletedHandler, HRESULT>;
using Suspended = Callback<ICoreWebView2TrySuspendCompletedHandler, HRESULT, BOOL>;

}  // namespace pivane::platform::w32::wv2
