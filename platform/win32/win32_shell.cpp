#include "platform/win32/win32_shell.hpp"

#include <fmt/format.h>
#include <shellapi.h>

#include <algorithm>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

class Win32ShellProcess final : public ShellProcess {
 public:
  explicit Win32ShellProcess(UniqueHandle process) : process_(std::move(process)) {}

  Result<bool> wait(std::chrono::milliseconds timeout) override {
    // INFINITE itself is left out: a wait always ends.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
    switch (WaitForSingleObject(process_.get(), static_cast<DWORD>(ms))) {
      case WAIT_OBJECT_0:
        return true;
      case WAIT_TIMEOUT:
        return false;
      default:
        return fail(last_error("waiting for the started program"));
    }
  }

  Result<std::uint32_t> exit_code() override {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code))
      return fail(last_error("reading the started program's exit code"));
    return code;
  }

 private:
  UniqueHandle process_;
};

// Runs the verb; the shell's error when it started nothing.
Result<HANDLE> execute(const wchar_t* verb, const std::wstring& file,
                       const std::wstring& parameters, int show, ULONG extra_mask) {
  ComApartment apartment;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Errors come back to the caller rather than as the shell's message boxes.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | extra_mask;
  info.lpVerb = verb;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = show;
  if (!ShellExecuteExW(&info)) {
    if (const DWORD code = GetLastError(); code != ERROR_SUCCESS) return fail(Error::os(code));
    // Older handlers report only through the instance value.
    return fail(Error(fmt::format("the shell could not start it (code {})",
                                  reinterpret_cast<std::intptr_t>(info.hInstApp))));
  }
  return info.hProcess;
}

}  // namespace

Result<> Win32Shell::open(std::string_view target) {
  auto started = execute(L"open", wide(target), {}, SW_SHOWNORMAL, 0);
  if (!started) return fail(std::move(started.error()));
  return {};
}

Result<std::unique_ptr<ShellProcess>> Win32Shell::run_as(std::string_view file,
                                                         std::string_view parameters,
                                                         std::uint32_t show) {
  auto started = execute(L"runas", wide(file), wide(parameters), static_cast<int>(show),
                         SEE_MASK_NOCLOSEPROCESS);
  if (!started) return fail(std::move(started.error()));
  // A program handed to a running instance, say, leaves no process of its own.
  if (!*started) return std::unique_ptr<ShellProcess>();
  return std::unique_ptr<ShellProcess>(std::make_unique<Win32ShellProcess>(UniqueHandle(*started)));
}

}  // namespace pivane::platform::w32
