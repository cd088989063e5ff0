/*
 * Drives the Windows Filtering Platform management calls behind the port's session interface.
 * Opening an engine yields a session object that owns the handle, and its methods use that handle
 * until it is closed. Records going in are first built as engine structures whose pointers lead
 * into a local arena, then passed to the matching call. Lists coming out go through one shared
 * paging helper that copies each entry into a port record before the engine's memory is released.
 * Errors travel as values, with engine codes normalised by result_code.
 */
#include "platform/win32/win32_filtering.hpp"

#include "platform/win32/win32_filtering_convert.hpp"

namespace pivane::platform::w32 {
namespace {

using namespace fwp;
using fwpm::result_code;

// Entries asked for per enumeration call.
constexpr UINT32 kPageSize = 256;

// Memory the engine handed out, given back with FwpmFreeMemory0.
template <class T>
class EngineMemory {
 public:
  EngineMemory() = default;
  EngineMemory(const EngineMemory&) = delete;
  EngineMemory& operator=(const EngineMemory&) = delete;
  // FwpmFreeMemory0 takes the address of the pointer, hence the cast of &p_. A holder that was
  // never filled is skipped.
  ~EngineMemory() {
    if (p_) FwpmFreeMemory0(reinterpret_cast<void**>(&p_));
  }
  // Meant as the out-parameter of one call on an empty holder. A second fill would overwrite p_
  // without freeing the first block.
  T** put() { return &p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Every entry of one enumeration, a page at a time, through `convert`, which may pass an
// entry over (an empty optional). The enumeration handle is destroyed on every path.
template <class Out, class Entry, class Create, class Next, class Destroy, class Convert>
Answer<std::vector<Out>> enumerate(HANDLE engine, Create create, Next next, Destroy destroy,
                                   Convert convert) {
  HANDLE handle = nullptr;
  // A failed create leaves no handle to destroy, so this return comes before the destroyer exists.
  if (DWORD r = create(engine, &handle)) return std::unexpected(result_code(r));
  struct Destroyer {
    HANDLE engine;
    HANDLE handle;
    Destroy destroy;
    ~Destroyer() { (void)destroy(engine, handle); }
  } destroyer{engine, handle, destroy};

  std::vector<Out> out;
  for (;;) {
    // Declared inside the loop so that each page is freed before the next is requested. The
    // converted items must therefore own their data and not point into the page.
    EngineMemory<Entry*> page;
    UINT32 returned = 0;
    // A failure part way drops the entries gathered so far: the caller gets the error, not a
    // partial list.
    if (DWORD r = next(engine, handle, kPageSize, page.put(), &returned))
      return std::unexpected(result_code(r));
    for (UINT32 i = 0; i < returned; ++i)
      if (page.get()[i])
        if (auto item = convert(*page.get()[i])) out.push_back(std::move(*item));
    // A short page marks the end. With 600 entries the calls return 256, 256 and 88; with exactly
    // 512 a third call returns 0 and ends the loop.
    if (returned < kPageSize) break;
  }
  return out;
}

// Owns one engine handle and is not copyable, so the handle has a single closer. Every operation
// tests the handle first and answers kInvalidHandle after close().
class Win32FilteringSession final : public FilteringSession {
 public:
  explicit Win32FilteringSession(HANDLE engine) : engine_(engine) {}
  Win32FilteringSession(const Win32FilteringSession&) = delete;
  Win32FilteringSession& operator=(const Win32FilteringSession&) = delete;
  ~Win32FilteringSession() override { (void)close(); }

  std::uint32_t close() override {
    // The member is cleared before the result is known, so the destructor does not close the
    // handle again even if this call fails. A second close() answers kInvalidHandle.
    if (!engine_) return kInvalidHandle;
    // The engine deletes a dynamic session's objects and aborts its transaction itself.
    const DWORD r = FwpmEngineClose0(std::exchange(engine_, nullptr));
    return result_code(r);
  }

  std::uint32_t begin_transaction() override {
    if (!engine_) return kInvalidHandle;
    // Flags of 0 ask for a read/write transaction.
    return result_code(FwpmTransactionBegin0(engine_, 0));
  }
  std::uint32_t commit_transaction() override {
    if (!engine_) return kInvalidHandle;
    return result_code(FwpmTransactionCommit0(engine_));
  }
  std::uint32_t abort_transaction() override {
    if (!engine_) return kInvalidHandle;
    return result_code(FwpmTransactionAbort0(engine_));
  }

  std::uint32_t add_provider(const Provider& provider) override {
    if (!engine_) return kInvalidHandle;
    // The structure built next holds pointers into this arena, so the arena has to stay in scope
    // until the add call has returned. The other add methods follow the same pattern.
    fwpm::Arena arena;
    auto p = fwpm::to_fwpm(provider, arena);
    if (!p) return p.error();
    // The null last argument leaves the new object with the default security descriptor.
    return result_code(FwpmProviderAdd0(engine_, &*p, nullptr));
  }
  std::uint32_t delete_provider(const Guid& key) override {
    if (!engine_) return kInvalidHandle;
    const GUID k = fwpm::to_win(key);
    return result_code(FwpmProviderDeleteByKey0(engine_, &k));
  }

  std::uint32_t add_sublayer(const Sublayer& sublayer) override {
    if (!engine_) return kInvalidHandle;
    fwpm::Arena arena;
    auto l = fwpm::to_fwpm(sublayer, arena);
    if (!l) return l.error();
    return result_code(
        FwpmSubLayerAdd0(engine_, reinterpret_cast<const FWPM_SUBLAYER0*>(&*l), nullptr));
  }
  std::uint32_t delete_sublayer(const Guid& key) override {
    if (!engine_) return kInvalidHandle;
    const GUID k = fwpm::to_win(key);
    return result_code(FwpmSubLayerDeleteByKey0(engine_, &k));
  }

  Answer<std::uint64_t> add_provider_context(const ProviderContext& context) override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    fwpm::Arena arena;
    auto c = fwpm::to_fwpm(context, arena);
    if (!c) return std::unexpected(c.error());
    // Receives the run-time id the engine assigns; it is returned only when the add succeeds.
    UINT64 id = 0;
    if (DWORD r = FwpmProviderContextAdd0(engine_, &*c, nullptr, &id))
      return std::unexpected(result_code(r));
    return id;
  }
  std::uint32_t delete_provider_context(const Guid& key) override {
    if (!engine_) return kInvalidHandle;
    const GUID k = fwpm::to_win(key);
    return result_code(FwpmProviderContextDeleteByKey0(engine_, &k));
  }

  Answer<std::uint64_t> add_filter(const Filter& filter) override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    fwpm::Arena arena;
    auto f = fwpm::to_fwpm(filter, arena);
    if (!f) return std::unexpected(f.error());
    UINT64 id = 0;
    if (DWORD r = FwpmFilterAdd0(engine_, &*f, nullptr, &id))
      return std::unexpected(result_code(r));
    return id;
  }
  std::uint32_t delete_filter(std::uint64_t filter_id) override {
    if (!engine_) return kInvalidHandle;
    // Filters are removed by the run-time id that add_filter returned, whereas the other objects
    // here are removed by their GUID.
    return result_code(FwpmFilterDeleteById0(engine_, filter_id));
  }

  Answer<std::vector<Provider>> providers() override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    return enumerate<Provider, FWPM_PROVIDER0>(
        engine_,
        [](HANDLE engine, HANDLE* handle) {
          return FwpmProviderCreateEnumHandle0(engine, nullptr, handle);
        },
        FwpmProviderEnum0, FwpmProviderDestroyEnumHandle0,
        [](const FWPM_PROVIDER0& p) { return std::optional(fwpm::from_fwpm(p)); });
  }

  Answer<std::vector<Sublayer>> sublayers() override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    return enumerate<Sublayer, FWPM_SUBLAYER0>(
        engine_,
        [](HANDLE engine, HANDLE* handle) {
          return FwpmSubLayerCreateEnumHandle0(engine, nullptr, handle);
        },
        FwpmSubLayerEnum0, FwpmSubLayerDestroyEnumHandle0,
        [](const FWPM_SUBLAYER0& l) {
          // Read through Sublayer0 so that all 32 bits of the flags are seen, whatever width the
          // header in use declares.
          return std::optional(fwpm::from_fwpm(reinterpret_cast<const fwpm::Sublayer0&>(l)));
        });
  }

  Answer<std::vector<ProviderContext>> provider_contexts() override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    return enumerate<ProviderContext, FWPM_PROVIDER_CONTEXT0>(
        engine_,
        [](HANDLE engine, HANDLE* handle) {
          return FwpmProviderContextCreateEnumHandle0(engine, nullptr, handle);
        },
        FwpmProviderContextEnum0, FwpmProviderContextDestroyEnumHandle0,
        [](const FWPM_PROVIDER_CONTEXT0& c) { return std::optional(fwpm::from_fwpm(c)); });
  }

  Answer<std::vector<Filter>> filters(std::optional<Guid> layer) override {
    if (!engine_) return std::unexpected(kInvalidHandle);
    // No template lists every layer; one with the layer and no conditions lists that layer's
    // filters whatever their conditions and action.
    FWPM_FILTER_ENUM_TEMPLATE0 by_layer{};
    if (layer) {
      by_layer.layerKey = fwpm::to_win(*layer);
      by_layer.enumType = FWP_FILTER_ENUM_OVERLAPPING;
      by_layer.actionMask = 0xFFFFFFFFu;
    }
    // The lambda below keeps this pointer to a local. That holds because enumerate runs to its end
    // before this method returns.
    const FWPM_FILTER_ENUM_TEMPLATE0* chosen = layer ? &by_layer : nullptr;
    return enumerate<Filter, FWPM_FILTER0>(
        engine_,
        [chosen](HANDLE engine, HANDLE* handle) {
          return FwpmFilterCreateEnumHandle0(engine, chosen, handle);
        },
        FwpmFilterEnum0, FwpmFilterDestroyEnumHandle0,
        [](const FWPM_FILTER0& f) -> std::optional<Filter> {
          auto filter = fwpm::from_fwpm(f);
          // Either error of from_fwpm, an unsupported condition value or a condition count without
          // an array, becomes a skipped entry, so one such filter does not fail the whole listing.
          if (!filter) return std::nullopt;
          return std::move(*filter);
        });
  }

 private:
  HANDLE engine_;  // null once closed
};

}  // namespace

Answer<std::unique_ptr<FilteringSession>> Win32FilteringPlatform::open_engine(
    const Session& session, std::uint32_t authn_service) {
  fwpm::Arena arena;
  auto s = fwpm::to_fwpm(session, arena);
  if (!s) return std::unexpected(s.error());
  HANDLE engine = nullptr;
  // The null server name selects the local engine, and the null identity uses the caller's own
  // credentials.
  if (DWORD r = FwpmEngineOpen0(nullptr, authn_service, nullptr, &*s, &engine))
    return std::unexpected(result_code(r));
  // From here the session object owns the handle and closes it when destroyed.
  return std::unique_ptr<FilteringSession>(std::make_unique<Win32FilteringSession>(engine));
}

Answer<Bytes> Win32FilteringPlatform::app_id_from_file_name(std::u16string_view path) {
  // The call takes a NUL-terminated text: one with a NUL inside names another file.
  if (path.find(u'\0') != std::u16string_view::npos) return std::unexpected(kInvalidParameter);
  // Copies unit for unit, as wchar_t is 16 bits on Windows, and supplies the terminator that a
  // view need not have.
  const std::wstring file(path.begin(), path.end());
  EngineMemory<FWP_BYTE_BLOB> blob;
  if (DWORD r = FwpmGetAppIdFromFileName0(file.c_str(), blob.put()))
    return std::unexpected(result_code(r));
  // A successful call with no data gives empty bytes, not an error.
  if (!blob.get() || !blob.get()->data) return Bytes{};
  // The bytes are copied out because the engine's blob is freed when this function returns.
  return Bytes(blob.get()->data, blob.get()->data + blob.get()->size);
}

}  // namespace pivane::platform::w32
