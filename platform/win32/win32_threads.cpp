#include "platform/win32/win32_threads.hpp"

#include <windows.h>
// after windows.h
#include <dbghelp.h>
#include <objbase.h>

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// The description calls came with Windows 10 1607; resolved at run time so that an older
// system still starts the program and its threads merely go unnamed.
template <class Fn>
Fn kernel_function(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, name)))
                : nullptr;
}

// DbgHelp is single-threaded: every call into it holds this lock.
std::mutex& dbghelp_lock() {
  static std::mutex lock;
  return lock;
}

bool symbols_ready() {
  static const bool ready = [] {
    SymSetOptions(SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS |
                  SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
    // Symbols are looked for beside the program only: a symbol server named in the
    // environment could keep a crash report waiting on the network.
    std::wstring path = program_file().value_or(std::wstring());
    path.resize(std::min(path.size(), path.find_last_of(L"\\/")));
    return SymInitializeW(GetCurrentProcess(), path.empty() ? nullptr : path.c_str(), TRUE) !=
           FALSE;
  }();
  return ready;
}

std::string module_name(HMODULE module) {
  std::array<wchar_t, MAX_PATH> path{};
  const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  std::wstring_view text(path.data(), n);
  if (auto slash = text.find_last_of(L"\\/"); slash != std::wstring_view::npos)
    text.remove_prefix(slash + 1);
  return text.empty() ? std::string("?") : narrow(text);
}

std::string describe_frame(void* frame, bool have_symbols) {
  const auto address = reinterpret_cast<DWORD64>(frame);
  if (address == 0) return "? [0x0]";
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      static_cast<LPCWSTR>(frame), &module);
  const std::string where = module ? module_name(module) : std::string("?");
  if (have_symbols) {
    // SYMBOL_INFOW ends in a one-character name; the buffer behind it holds the rest.
    alignas(SYMBOL_INFOW) std::array<std::byte, sizeof(SYMBOL_INFOW) + 512 * sizeof(wchar_t)>
        buffer{};
    auto* symbol = reinterpret_cast<SYMBOL_INFOW*>(buffer.data());
    symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
    symbol->MaxNameLen = 512;
    DWORD64 displacement = 0;
    if (SymFromAddrW(GetCurrentProcess(), address, &displacement, symbol))
      return fmt::format("{}!{}+{:#x} [{:#x}]", where,
                         narrow(std::wstring_view(symbol->Name, symbol->NameLen)), displacement,
                         address);
  }
  if (module)
    return fmt::format("{}+{:#x} [{:#x}]", where, address - reinterpret_cast<DWORD64>(module),
                       address);
  return fmt::format("? [{:#x}]", address);
}

}  // namespace

void Win32Threads::name_current(std::string_view name) {
  static const auto set = kernel_function<SetDescriptionFn>("SetThreadDescription");
  if (set) (void)set(GetCurrentThread(), wide(name).c_str());
}

std::string Win32Threads::current_name() const {
  static const auto get = kernel_function<GetDescriptionFn>("GetThreadDescription");
  if (!get) return {};
  PWSTR text = nullptr;
  if (FAILED(get(GetCurrentThread(), &text)) || !text) return {};
  std::string name = narrow(text);
  LocalFree(text);
  return name;
}

std::uint32_t Win32Threads::enter_apartment(Apartment apartment) {
  const DWORD model = apartment == Apartment::SingleThreaded
                          ? COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE
                          : COINIT_MULTITHREADED;
  return static_cast<std::uint32_t>(CoInitializeEx(nullptr, model));
}

void Win32Threads::leave_apartment() { CoUninitialize(); }

std::string Win32Threads::capture_backtrace() const {
  // Below 63 frames: the limit older systems put on one capture.
  std::array<void*, 62> frames{};
  const USHORT count =
      CaptureStackBackTrace(0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  std::lock_guard lock(dbghelp_lock());
  const bool have_symbols = symbols_ready();
  // Libraries loaded since the last capture are named too.
  if (have_symbols) (void)SymRefreshModuleList(GetCurrentProcess());
  std::string out;
  for (USHORT i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("{}: {}", i, describe_frame(frames[i], have_symbols));
  }
  return out;
}

}  // namespace pivane::platform::w32
