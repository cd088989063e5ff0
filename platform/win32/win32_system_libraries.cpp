/*
 * Loads nsi.dll at run time and wraps one of its exports in an object callable through the port's
 * interface. The loader opens the library, looks up the function and hands both to that object, so
 * the code stays mapped for as long as the object can be called. A failure at either step comes
 * back as an error naming what was being loaded or found.
 */
#include "platform/win32/win32_system_libraries.hpp"

#include <fmt/format.h>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

struct ModuleCloser {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleCloser>;

Result<UniqueModule> load_system_library(const wchar_t* name) {
  UniqueModule module(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) return fail(last_error(fmt::format("loading {}", narrow(name))));
  return module;
}

// The cast is unchecked, so Fn must match the export's real signature and calling convention. The
// pointer is valid only while the module stays loaded.
template <class Fn>
Result<Fn> find_function(HMODULE module, const char* library, const char* name) {
  auto* address = GetProcAddress(module, name);
  if (!address) return fail(last_error(fmt::format("finding {}!{}", library, name)));
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
}

// The network store's call as nsi.dll exports it: the module id and the key and parameter
// blocks by address and length; the answer is a Windows error code.
using NsiSetAllParametersFn = ULONG(WINAPI*)(ULONG store, ULONG action, const void* module_id,
                                             ULONG object_index, const void* key, ULONG key_size,
                                             const void* parameters, ULONG parameters_size);

class Win32NsiSetAllParameters final : public NsiSetAllParameters {
 public:
  Win32NsiSetAllParameters(UniqueModule module, NsiSetAllParametersFn fn)
      : module_(std::move(module)), fn_(fn) {}

  // The length of module_id is not passed on, so the caller must supply a complete id. Empty
  // parameters go as a null pointer with size 0.
  std::uint32_t call(std::uint32_t store, std::uint32_t action,
                     std::span<const std::uint8_t> module_id, std::uint32_t object_index,
                     std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> parameters) override {
    return fn_(store, action, module_id.data(), object_index, key.data(),
               static_cast<ULONG>(key.size()), parameters.empty() ? nullptr : parameters.data(),
               static_cast<ULONG>(parameters.size()));
  }

 private:
  UniqueModule module_;  // keeps fn_ mapped
  NsiSetAllParametersFn fn_;
};

}  // namespace

Result<std::unique_ptr<NsiSetAllParameters>> Win32SystemLibraries::load_nsi_set_all_parameters() {
  auto module = load_system_library(L"nsi.dll");
  if (!module) return fail(std::move(module.error()));
  // If the look-up fails, the local module handle unloads the library on return.
  auto fn = find_function<NsiSetAllParametersFn>(module->get(), "nsi.dll", "NsiSetAllParameters");
  if (!fn) return fail(std::move(fn.error()));
  return std::make_unique<Win32NsiSetAllParameters>(std::move(*module), *fn);
}

}  // namespace pivane::platform::w32
