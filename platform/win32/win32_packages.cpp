/*
 * Lists the calling user's installed packages through the Windows Runtime's raw COM interfaces,
 * declared here by hand. A query joins the runtime, activates the system's package manager, asks
 * it for an iterable and walks that into owned wrapper objects. The wrappers read nothing up
 * front: each property call goes back to the system, first making sure the current thread has
 * joined the runtime, since it may not be the thread that made the list. Failures travel as the
 * unsigned bits of an HRESULT, and a call that succeeds but hands back a null object is in most
 * places turned into one too.
 */
#include "platform/win32/win32_packages.hpp"

#include <asyncinfo.h>
#include <inspectable.h>
#include <roapi.h>
#include <windows.h>
#include <winstring.h>

#include <thread>
#include <utility>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// The error side holds an HRESULT's bits, whether it came from the system or from one of the
// constants below.
template <class T>
using Answer = std::expected<T, std::uint32_t>;

// The interfaces of Windows.ApplicationModel and Windows.Management.Deployment this adapter
// calls, in their published vtable order after IInspectable's six slots. Methods we never
// call keep their slots with loose parameter types.
struct AbiPackageId : IInspectable {
  // Calls go by position, not by name. IInspectable fills slots 0 to 5, so get_Name is slot 6 and
  // get_FamilyName, seven lines further down, is slot 13. Removing or moving a line that looks
  // unused would send the later calls to a different function with the wrong arguments.
  virtual HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Version(void* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Architecture(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ResourceId(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Publisher(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PublisherId(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_FullName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_FamilyName(HSTRING* value) = 0;
};

// Windows.ApplicationModel.IPackage, the default interface of a Package.
struct AbiPackage : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(AbiPackageId** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_InstalledLocation(IInspectable** value) = 0;
  // The runtime's boolean is one byte wide. A BOOL here would have just one of its four bytes
  // written.
  virtual HRESULT STDMETHODCALLTYPE get_IsFramework(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Dependencies(IInspectable** value) = 0;
};

// Published runtime interfaces do not grow; later additions come as separate interfaces on the
// same object. This one is therefore reached by QueryInterface from the default interface, and a
// system without it answers with a failed query rather than a bad call.
struct AbiPackage2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PublisherDisplayName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Description(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Logo(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsResourcePackage(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBundle(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsDevelopmentMode(boolean* value) = 0;
};

// The parameterised collections and the asynchronous operation, for the one element type
// each is used with here.
template <class T>
struct AbiIterator : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Current(T** value) = 0;
  // Tells whether the iterator stands on an element. A fresh iterator over a non-empty collection
  // already stands on the first, so this is asked before any MoveNext.
  virtual HRESULT STDMETHODCALLTYPE get_HasCurrent(boolean* value) = 0;
  // Steps forward and reports in the same call whether there is an element at the new position.
  virtual HRESULT STDMETHODCALLTYPE MoveNext(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 capacity, T** items, UINT32* actual) = 0;
};

template <class T>
struct AbiIterable : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE First(AbiIterator<T>** value) = 0;
};

template <class T>
struct AbiVectorView : IInspectable {
  // Valid for indexes below get_Size. The element comes back with a reference that the caller must
  // release.
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE IndexOf(T* item, UINT32* index, boolean* found) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, T** items,
                                            UINT32* actual) = 0;
};

template <class T>
struct AbiAsyncOperation : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IUnknown** handler) = 0;
  // Gives the result only once the operation has completed. The status is not on this interface
  // but on IAsyncInfo, which the same object also implements, so the waiting code queries for
  // that.
  virtual HRESULT STDMETHODCALLTYPE GetResults(T** results) = 0;
};

struct AbiPackage3 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Status(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_InstalledDate(void* value) = 0;
  // Slot 8. The two getters above it are not called and serve to keep it there.
  virtual HRESULT STDMETHODCALLTYPE
  GetAppListEntriesAsync(AbiAsyncOperation<AbiVectorView<IInspectable>>** operation) = 0;
};

struct AbiPackage4 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_SignatureKind(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsOptional(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE VerifyContentIntegrityAsync(IInspectable** operation) = 0;
};

// Windows.ApplicationModel.Core.IAppListEntry2.
struct AbiAppListEntry2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_AppUserModelId(HSTRING* value) = 0;
};

// Windows.Storage.IStorageItem, for the path of a package's folder.
struct AbiStorageItem : IInspectable {
  // The path getter is the last of these seven, slot 12, so the six before it have to stay
  // although none is called.
  virtual HRESULT STDMETHODCALLTYPE RenameAsyncOverloadDefaultOptions(HSTRING name,
                                                                      IInspectable** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE RenameAsync(HSTRING name, INT32 option, IInspectable** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAsyncOverloadDefaultOptions(IInspectable** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteAsync(INT32 option, IInspectable** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBasicPropertiesAsync(IInspectable** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Path(HSTRING* value) = 0;
};

// Windows.Management.Deployment.IPackageManager.
struct AbiPackageManager : IInspectable {
  // Two methods of this interface are called, and they are the ones with named parameters for the
  // user id: FindPackagesByUserSecurityId in slot 12 and
  // FindPackagesByUserSecurityIdPackageFamilyName in slot 20. Everything declared before the
  // second one holds its position, so a new method may be added at the end but not in between.
  virtual HRESULT STDMETHODCALLTYPE AddPackageAsync(IInspectable*, IInspectable*, INT32,
                                                    IInspectable**) = 0;
  virtual HRESULT STDMETHODCALLTYPE UpdatePackageAsync(IInspectable*, IInspectable*, INT32,
                                                       IInspectable**) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemovePackageAsync(HSTRING, IInspectable**) = 0;
  virtual HRESULT STDMETHODCALLTYPE StagePackageAsync(IInspectable*, IInspectable*,
                                                      IInspectable**) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterPackageAsync(IInspectable*, IInspectable*, INT32,
                                                         IInspectable**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindPackages(AbiIterable<AbiPackage>** packages) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  FindPackagesByUserSecurityId(HSTRING user_sid, AbiIterable<AbiPackage>** packages) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindPackagesByNamePublisher(HSTRING, HSTRING,
                                                                AbiIterable<AbiPackage>**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindPackagesByUserSecurityIdNamePublisher(
      HSTRING, HSTRING, HSTRING, AbiIterable<AbiPackage>**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindUsers(HSTRING, IInspectable**) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPackageState(HSTRING, INT32) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindPackageByPackageFullName(HSTRING, AbiPackage**) = 0;
  virtual HRESULT STDMETHODCALLTYPE CleanupPackageForUserAsync(HSTRING, HSTRING,
                                                               IInspectable**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindPackagesByPackageFamilyName(HSTRING,
                                                                    AbiIterable<AbiPackage>**) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindPackagesByUserSecurityIdPackageFamilyName(
      HSTRING user_sid, HSTRING family_name, AbiIterable<AbiPackage>** packages) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindPackageByUserSecurityIdPackageFullName(HSTRING, HSTRING,
                                                                               AbiPackage**) = 0;
};

// Each id belongs to the struct of the matching name. Nothing checks the pairing at compile time:
// an id passed with another struct would still compile, and the calls would then run through the
// wrong table.
constexpr GUID kIidPackageManager{
    0x9a7d4b65, 0x5e8f, 0x4fc7, {0xa2, 0xe5, 0x7f, 0x69, 0x25, 0xcb, 0x8b, 0x53}};
constexpr GUID kIidPackage2{
    0xa6612fb6, 0x7688, 0x4ace, {0x95, 0xfb, 0x35, 0x95, 0x38, 0xe7, 0xaa, 0x01}};
constexpr GUID kIidPackage3{
    0x5f738b61, 0xf86a, 0x4917, {0x93, 0xd1, 0xf1, 0xee, 0x9d, 0x3b, 0x35, 0xd9}};
constexpr GUID kIidPackage4{
    0x65aed1ae, 0xb95b, 0x450c, {0x88, 0x2b, 0x62, 0x55, 0x18, 0x7f, 0x39, 0x7e}};
constexpr GUID kIidAppListEntry2{
    0xd0a618ad, 0xbf35, 0x42ac, {0xac, 0x06, 0x86, 0xee, 0xeb, 0x41, 0xd0, 0x4b}};
constexpr GUID kIidStorageItem{
    0x4207a996, 0xca2f, 0x42f7, {0xbd, 0xe8, 0x8b, 0x10, 0x45, 0x7a, 0x7f, 0x30}};
constexpr GUID kIidAsyncInfo{
    0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Used when a call reports success but leaves its out pointer null.
constexpr std::uint32_t kPointerMissing = 0x80004003;  // E_POINTER
constexpr std::uint32_t kTimedOut = 0x800705B4;        // the Win32 timeout as an HRESULT
// Built like the timeout above: 0x8007 marks a Win32 error and the low 16 bits, 0x04C7, are its
// code.
constexpr std::uint32_t kCancelled = 0x800704C7;

// The cast keeps the bits: the HRESULT -2147467261 becomes 0x80004003, the same form as the
// constants above, so callers can compare the two directly.
std::unexpected<std::uint32_t> failed(HRESULT hr) {
  return std::unexpected(static_cast<std::uint32_t>(hr));
}

// An owned HSTRING.
class Hstring {
 public:
  Hstring() = default;
  // A null handle has two meanings afterwards. It is the runtime's normal form of an empty string,
  // and it is also what a failed creation leaves. A caller that must tell them apart checks
  // whether the text it passed was empty.
  explicit Hstring(std::u16string_view text) {
    if (FAILED(WindowsCreateString(reinterpret_cast<const wchar_t*>(text.data()),
                                   static_cast<UINT32>(text.size()), &h_)))
      h_ = nullptr;
  }
  // Copying is ruled out because two owners of one handle would both delete it.
  Hstring(const Hstring&) = delete;
  Hstring& operator=(const Hstring&) = delete;
  // Deleting a null handle is allowed and does nothing, so no check is needed for an empty or
  // failed string.
  ~Hstring() { WindowsDeleteString(h_); }
  HSTRING get() const { return h_; }
  // For use as an out parameter. The old string is deleted and the member nulled first, since the
  // callee overwrites the handle without looking at it; if the callee then fails, the destructor
  // meets null and not a deleted handle.
  HSTRING* put() {
    WindowsDeleteString(std::exchange(h_, nullptr));
    return &h_;
  }
  // Copies by length, so embedded null characters survive. For a null handle the system gives an
  // empty buffer and length 0, which makes an empty string.
  std::u16string text() const {
    UINT32 length = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(h_, &length);
    return std::u16string(reinterpret_cast<const char16_t*>(raw), length);
  }

 private:
  HSTRING h_ = nullptr;
};

// The Windows Runtime needs the calling thread in an apartment; the multithreaded one is
// joined once per thread and never left, since the objects handed out live on past any one
// call. A thread some other code put in a single-threaded apartment is used as it is.
Answer<void> join_runtime() {
  // The initializer runs on a thread's first call here and its result is kept for that thread. A
  // failure is therefore kept as well: later calls on the same thread return the same error
  // without trying again.
  thread_local HRESULT joined = RoInitialize(RO_INIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE is a failure code, but it means the thread is already in an apartment of
  // the other kind, which is enough to make calls. S_FALSE, for a thread that had already joined,
  // counts as success in FAILED.
  if (FAILED(joined) && joined != RPC_E_CHANGED_MODE) return failed(joined);
  return {};
}

// Asks an object for another of its interfaces. The caller names the type and the id separately,
// and they must describe the same interface. An object without it gives an error, usually
// E_NOINTERFACE, not an empty pointer with success.
template <class T, class From>
Answer<ComPtr<T>> query(From* object, const GUID& iid) {
  ComPtr<T> out;
  if (HRESULT hr = object->QueryInterface(iid, out.put_void()); FAILED(hr)) return failed(hr);
  return out;
}

// A text property through its getter.
template <class Getter>
Answer<std::u16string> read_text(Getter&& get) {
  // Owns the string the getter returns, so it is freed on every path; the caller gets an
  // independent copy.
  Hstring value;
  if (HRESULT hr = get(value.put()); FAILED(hr)) return failed(hr);
  return value.text();
}

// Holds the entry under its base interface and queries for the one with the id on demand, so a
// system without that interface fails in this call and not while the list is being built.
class Win32AppListEntry final : public AppListEntry {
 public:
  explicit Win32AppListEntry(ComPtr<IInspectable> entry) : entry_(std::move(entry)) {}
  Answer<std::u16string> app_user_model_id() override {
    if (auto j = join_runtime(); !j) return std::unexpected(j.error());
    auto entry2 = query<AbiAppListEntry2>(entry_.get(), kIidAppListEntry2);
    if (!entry2) return std::unexpected(entry2.error());
    return read_text([&](HSTRING* v) { return (*entry2)->get_AppUserModelId(v); });
  }

 private:
  ComPtr<IInspectable> entry_;
};

// One package, held by its default interface. Properties on later interfaces are queried for on
// each call, and the helpers package2 and package_id join the runtime themselves, which is why
// methods that start with one of them have no join of their own.
class Win32Package final : public Package {
 public:
  Win32Package(ComPtr<AbiPackage> package, std::chrono::milliseconds async_timeout)
      : package_(std::move(package)), async_timeout_(async_timeout) {}

  Answer<bool> is_framework() override {
    if (auto j = join_runtime(); !j) return std::unexpected(j.error());
    // Compared with zero at the end instead of cast, so any nonzero byte reads as true.
    boolean value = 0;
    if (HRESULT hr = package_->get_IsFramework(&value); FAILED(hr)) return failed(hr);
    return value != 0;
  }
  Answer<bool> is_resource_package() override {
    auto p2 = package2();
    if (!p2) return std::unexpected(p2.error());
    boolean value = 0;
    if (HRESULT hr = (*p2)->get_IsResourcePackage(&value); FAILED(hr)) return failed(hr);
    return value != 0;
  }
  Answer<std::u16string> id_family_name() override {
    auto id = package_id();
    if (!id) return std::unexpected(id.error());
    return read_text([&](HSTRING* v) { return (*id)->get_FamilyName(v); });
  }
  Answer<std::u16string> id_name() override {
    auto id = package_id();
    if (!id) return std::unexpected(id.error());
    return read_text([&](HSTRING* v) { return (*id)->get_Name(v); });
  }
  Answer<std::u16string> display_name() override {
    auto p2 = package2();
    if (!p2) return std::unexpected(p2.error());
    return read_text([&](HSTRING* v) { return (*p2)->get_DisplayName(v); });
  }
  Answer<std::u16string> publisher_display_name() override {
    auto p2 = package2();
    if (!p2) return std::unexpected(p2.error());
    return read_text([&](HSTRING* v) { return (*p2)->get_PublisherDisplayName(v); });
  }
  Answer<std::u16string> installed_path() override {
    if (auto j = join_runtime(); !j) return std::unexpected(j.error());
    ComPtr<IInspectable> folder;
    // The folder arrives as a plain IInspectable. Its path is a property of the storage item
    // interface, so a second query is needed before it can be read.
    if (HRESULT hr = package_->get_InstalledLocation(folder.put()); FAILED(hr)) return failed(hr);
    if (!folder) return std::unexpected(kPointerMissing);
    auto item = query<AbiStorageItem>(folder.get(), kIidStorageItem);
    if (!item) return std::unexpected(item.error());
    return read_text([&](HSTRING* v) { return (*item)->get_Path(v); });
  }
  Answer<std::uint32_t> signature_kind() override {
    if (auto j = join_runtime(); !j) return std::unexpected(j.error());
    auto p4 = query<AbiPackage4>(package_.get(), kIidPackage4);
    if (!p4) return std::unexpected(p4.error());
    INT32 kind = 0;
    if (HRESULT hr = (*p4)->get_SignatureKind(&kind); FAILED(hr)) return failed(hr);
    // The system's enumeration value is passed on as its number, without mapping or range check.
    return static_cast<std::uint32_t>(kind);
  }
  // Starts the system's asynchronous lookup and blocks the calling thread until it ends or the
  // timeout passes. The order is fixed: start, wait, then fetch the result. The list is all or
  // nothing, since an error on one entry drops those already gathered, while a package without
  // entries gives an empty vector and no error.
  Answer<std::vector<std::unique_ptr<AppListEntry>>> app_list_entries() override {
    if (auto j = join_runtime(); !j) return std::unexpected(j.error());
    auto p3 = query<AbiPackage3>(package_.get(), kIidPackage3);
    if (!p3) return std::unexpected(p3.error());
    ComPtr<AbiAsyncOperation<AbiVectorView<IInspectable>>> operation;
    if (HRESULT hr = (*p3)->GetAppListEntriesAsync(operation.put()); FAILED(hr)) return failed(hr);
    if (!operation) return std::unexpected(kPointerMissing);
    // Results may be asked for only after this succeeds. On a timeout or a failure the operation
    // is released when the method returns.
    if (auto waited = wait(operation.get()); !waited) return std::unexpected(waited.error());
    ComPtr<AbiVectorView<IInspectable>> entries;
    if (HRESULT hr = operation->GetResults(entries.put()); FAILED(hr)) return failed(hr);
    if (!entries) return std::unexpected(kPointerMissing);
    UINT32 size = 0;
    if (HRESULT hr = entries->get_Size(&size); FAILED(hr)) return failed(hr);
    std::vector<std::unique_ptr<AppListEntry>> out;
    for (UINT32 i = 0; i < size; ++i) {
      ComPtr<IInspectable> entry;
      if (HRESULT hr = entries->GetAt(i, entry.put()); FAILED(hr)) return failed(hr);
      // Each entry keeps its own reference, so it stays usable after the view and the operation
      // are gone.
      out.push_back(std::make_unique<Win32AppListEntry>(std::move(entry)));
    }
    return out;
  }

 private:
  Answer<ComPtr<AbiPackage2>> package2() {
    if (auto j = join_runtime(); !j) return std::unexpected(j.error());
    return query<AbiPackage2>(package_.get(), kIidPackage2);
  }
  Answer<ComPtr<AbiPackageId>> package_id() {
    if (auto j = join_runtime(); !j) return std::unexpected(j.error());
    ComPtr<AbiPackageId> id;
    if (HRESULT hr = package_->get_Id(id.put()); FAILED(hr)) return failed(hr);
    if (!id) return std::unexpected(kPointerMissing);
    return id;
  }
  // Waits for an operation to leave the started state, looking at its status now and then:
  // a completion handler would need the delegate's generated interface id, and this read
  // is short.
  Answer<void> wait(IInspectable* operation) {
    auto info = query<IAsyncInfo>(operation, kIidAsyncInfo);
    if (!info) return std::unexpected(info.error());
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + async_timeout_;
    for (;;) {
      AsyncStatus status = AsyncStatus::Started;
      if (HRESULT hr = (*info)->get_Status(&status); FAILED(hr)) return failed(hr);
      // The status is checked before the deadline, so an operation that is already complete
      // succeeds even with a timeout of zero.
      if (status == AsyncStatus::Completed) return {};
      if (status == AsyncStatus::Canceled) return std::unexpected(kCancelled);
      if (status == AsyncStatus::Error) {
        // Stays in place if reading the code fails, as the result of that call is not looked at.
        HRESULT code = E_FAIL;
        (*info)->get_ErrorCode(&code);
        return failed(code);
      }
      // Checked once per round, so the wait can overrun by a sleep. With a timeout of 5 ms and
      // sleeps of exactly 2 ms, the looks at 0, 2 and 4 ms go on and the one at 6 ms gives up.
      // Cancel only requests the stop; nothing here waits for it to take effect.
      if (std::chrono::steady_clock::now() > deadline) {
        (*info)->Cancel();
        return std::unexpected(kTimedOut);
      }
      // Sets the pause between looks, so a longer value delays noticing completion by up to that
      // much. The scheduler may also make the actual sleep longer.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  ComPtr<AbiPackage> package_;
  std::chrono::milliseconds async_timeout_;
};

// Creates a new package manager for each query, which ties it to no earlier thread or call.
// Joining comes first because activation fails on a thread without an apartment.
Answer<ComPtr<AbiPackageManager>> activate_manager() {
  if (auto j = join_runtime(); !j) return std::unexpected(j.error());
  constexpr std::u16string_view kClass = u"Windows.Management.Deployment.PackageManager";
  Hstring name(kClass);
  // The class name is not empty, so a null handle here can only mean that creating the string
  // failed.
  if (!name.get()) return std::unexpected(0x8007000Eu);  // out of memory
  ComPtr<IInspectable> instance;
  if (HRESULT hr = RoActivateInstance(name.get(), instance.put()); FAILED(hr)) return failed(hr);
  // Activation returns the base interface, so the manager's own one still has to be queried for.
  return query<AbiPackageManager>(instance.get(), kIidPackageManager);
}

// Copies the whole sequence into owned wrappers before returning, each with its own copy of the
// timeout, so the packages do not depend on the manager object that found them. It does not join
// the runtime itself: callers get here on a thread where activate_manager has just done so.
Answer<std::vector<std::unique_ptr<Package>>> collect(AbiIterable<AbiPackage>* packages,
                                                      std::chrono::milliseconds async_timeout) {
  if (!packages) return std::unexpected(kPointerMissing);
  ComPtr<AbiIterator<AbiPackage>> it;
  if (HRESULT hr = packages->First(it.put()); FAILED(hr)) return failed(hr);
  std::vector<std::unique_ptr<Package>> out;
  boolean has = 0;
  // For an empty sequence this is false, the loop is skipped and the answer is an empty list, not
  // an error.
  if (HRESULT hr = it->get_HasCurrent(&has); FAILED(hr)) return failed(hr);
  while (has) {
    ComPtr<AbiPackage> package;
    if (HRESULT hr = it->get_Current(package.put()); FAILED(hr)) return failed(hr);
    // A null element is left out and the walk goes on, unlike a failed call, which discards the
    // whole list.
    if (package) out.push_back(std::make_unique<Win32Package>(std::move(package), async_timeout));
    // Writes the loop's condition. With two packages it gives true after the first and false after
    // the second, so get_Current is not called past the end.
    if (HRESULT hr = it->MoveNext(&has); FAILED(hr)) return failed(hr);
  }
  return out;
}

}  // namespace

Answer<std::vector<std::unique_ptr<Package>>> Win32PackageManager::packages_for_user() {
  auto manager = activate_manager();
  if (!manager) return std::unexpected(manager.error());
  // The empty user id stands for the calling user.
  ComPtr<AbiIterable<AbiPackage>> packages;
  // A null HSTRING is the runtime's empty string, so no string object has to be created for it.
  if (HRESULT hr = (*manager)->FindPackagesByUserSecurityId(nullptr, packages.put()); FAILED(hr))
    return failed(hr);
  return collect(packages.get(), async_timeout_);
}

Answer<std::vector<std::unique_ptr<Package>>> Win32PackageManager::packages_for_user_in_family(
    std::u16string_view family_name) {
  auto manager = activate_manager();
  if (!manager) return std::unexpected(manager.error());
  Hstring family(family_name);
  // An empty name gives a null handle by right and is passed on as an empty string. Only a null
  // handle from a non-empty name is a failed creation, reported as out of memory.
  if (!family_name.empty() && !family.get()) return std::unexpected(0x8007000Eu);
  ComPtr<AbiIterable<AbiPackage>> packages;
  // The filtering by family is done by the system, for the calling user again, as the first
  // argument is the empty user id.
  if (HRESULT hr = (*manager)->FindPackagesByUserSecurityIdPackageFamilyName(nullptr, family.get(),
                                                                             packages.put());
      FAILED(hr))
    return failed(hr);
  return collect(packages.get(), async_timeout_);
}

}  // namespace pivane::platform::w32
