/*
 * Wraps the Windows service control manager from both sides, and turns account and container names
 * into SID bytes. On the controlling side, an opened manager hands out service objects that each
 * own their handle, and variable-sized queries share one growing-buffer helper. On the service's
 * own side, `run` blocks in the system dispatcher while the service's main runs on another thread,
 * reached through the global `current_run`. That main registers its handler and reports states
 * through a status handle. The dispatcher, its status handles and the trampoline share one
 * mutex-guarded `Reported`, which shows whether "stopped" was ever reported.
 */
#include "platform/win32/win32_service_control.hpp"

#include <sddl.h>
#include <userenv.h>
#include <winsvc.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/win32/win32_base.hpp"

namespace pivane::platform::w32 {
namespace {

// Errors are the bare Windows codes, as the callers add what they were doing.

std::u16string u16(const wchar_t* text) {
  // A null pointer becomes an empty text. The cast relies on `wchar_t` being 16 bits on Windows,
  // and the text is copied, so it outlives the buffer it came from.
  if (!text) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// A list of names as the manager takes it: each ends in a null, and one more ends the list.
std::wstring multi_string(const std::vector<std::string>& names) {
  // {"A", "B"} becomes `A 0 B 0 0`. No names gives a lone null, which the manager reads as "no
  // dependencies", unlike a null pointer.
  std::wstring out;
  for (const auto& n : names) {
    out += wide(n);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// Reads up to the first empty text, stepping over each name and its null. A null list counts as
// empty.
std::vector<std::u16string> split_multi_string(const wchar_t* list) {
  std::vector<std::u16string> out;
  if (!list) return out;
  while (*list) {
    out.push_back(u16(list));
    list += std::wcslen(list) + 1;
  }
  return out;
}

// The calls that fill a caller's buffer say how much they need first.
template <class Call>
Result<std::vector<std::uint8_t>> sized_query(Call&& call) {
  // `call` gets the buffer, its size and a place for the size needed, and must set the last error
  // when it returns false. The structures filled in may point into this buffer, so callers keep it
  // alive until they have copied what they want. It is returned at its full size, not cut to the
  // data.
  std::vector<std::uint8_t> buffer(1024);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD needed = 0;
    if (call(buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) return buffer;
    const DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) return fail(Error::os(code));
    // Takes the larger of the stated need and twice the old size: 3000 needed after 1024 gives
    // 3000, while 1500 needed gives 2048. The slack helps if the data grows between tries, and the
    // loop gives up after four.
    buffer.resize(std::max<std::size_t>(needed, buffer.size() * 2));
  }
  return fail(Error::os(ERROR_INSUFFICIENT_BUFFER));
}

// For calls that answer with the older, shorter structure. It carries no process id, so 0 here
// means "not told", not "not running".
ServiceStatusReport report_of(const SERVICE_STATUS& s) {
  return {.service_type = s.dwServiceType,
          .current_state = s.dwCurrentState,
          .controls_accepted = s.dwControlsAccepted,
          .win32_exit_code = s.dwWin32ExitCode,
          .service_specific_exit_code = s.dwServiceSpecificExitCode,
          .checkpoint = s.dwCheckPoint,
          .wait_hint_ms = s.dwWaitHint,
          .process_id = 0};
}

// One open service. What its methods may do was settled by the access rights asked for at opening;
// a call that needs a right not asked for fails with the manager's code.
class Win32Service final : public ScService {
 public:
  explicit Win32Service(UniqueScHandle handle) : handle_(std::move(handle)) {}

  Result<ServiceConfigInfo> query_config() override {
    auto buffer = sized_query([&](std::uint8_t* data, DWORD size, DWORD* needed) {
      return QueryServiceConfigW(handle_.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data),
                                 size, needed);
    });
    if (!buffer) return fail(std::move(buffer.error()));
    const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer->data());
    // The text pointers in `c` lead into `buffer`, so every text is copied before the buffer goes
    // away on return.
    return ServiceConfigInfo{.service_type = c->dwServiceType,
                             .start_type = c->dwStartType,
                             .error_control = c->dwErrorControl,
                             .binary_path_name = u16(c->lpBinaryPathName),
                             .dependencies = split_multi_string(c->lpDependencies),
                             .account = u16(c->lpServiceStartName),
                             .display_name = u16(c->lpDisplayName)};
  }

  Result<std::uint32_t> query_sid_type() override {
    auto buffer = query_config2(SERVICE_CONFIG_SERVICE_SID_INFO);
    if (!buffer) return fail(std::move(buffer.error()));
    return reinterpret_cast<const SERVICE_SID_INFO*>(buffer->data())->dwServiceSidType;
  }

  Result<ServiceStatusReport> query_status() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    // This structure has a fixed size and no pointers, so a single call is enough. Unlike
    // `report_of`, it knows the process id.
    if (!QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                              sizeof s, &needed))
      return fail(last_error());
    return ServiceStatusReport{.service_type = s.dwServiceType,
                               .current_state = s.dwCurrentState,
                               .controls_accepted = s.dwControlsAccepted,
                               .win32_exit_code = s.dwWin32ExitCode,
                               .service_specific_exit_code = s.dwServiceSpecificExitCode,
                               .checkpoint = s.dwCheckPoint,
                               .wait_hint_ms = s.dwWaitHint,
                               .process_id = s.dwProcessId};
  }

  Result<> change_config(std::optional<std::uint32_t> start_type,
                         std::optional<std::vector<std::string>> dependencies,
                         std::optional<std::string> binary_path_name) override {
    // An absent argument must reach the manager as "leave as it is": `SERVICE_NO_CHANGE` for
    // numbers and a null pointer for texts. An empty dependency list is different, as it passes a
    // non-null empty list and clears the old one. Both strings are named locals so their pointers
    // stay valid through the call.
    const std::wstring deps = dependencies ? multi_string(*dependencies) : std::wstring();
    const std::wstring path = binary_path_name ? wide(*binary_path_name) : std::wstring();
    if (!ChangeServiceConfigW(handle_.get(), SERVICE_NO_CHANGE,
                              start_type.value_or(SERVICE_NO_CHANGE), SERVICE_NO_CHANGE,
                              binary_path_name ? path.c_str() : nullptr, nullptr, nullptr,
                              dependencies ? deps.c_str() : nullptr, nullptr, nullptr, nullptr))
      return fail(last_error());
    return {};
  }

  Result<> set_description(std::string_view description) override {
    // The structure wants a writable pointer, hence the non-const copy. An empty description
    // removes the current one.
    std::wstring text = wide(description);
    SERVICE_DESCRIPTIONW info{.lpDescription = text.data()};
    if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_DESCRIPTION, &info))
      return fail(last_error());
    return {};
  }

  Result<FailureActions> query_failure_actions() override {
    auto buffer = query_config2(SERVICE_CONFIG_FAILURE_ACTIONS);
    if (!buffer) return fail(std::move(buffer.error()));
    const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer->data());
    FailureActions out{.reset_period_secs = info->dwResetPeriod, .actions = {}};
    // The action array lies inside `buffer` and its pointer may be null, so it is checked along
    // with the count.
    for (DWORD i = 0; info->lpsaActions && i < info->cActions; ++i)
      out.actions.push_back({.kind = static_cast<std::uint32_t>(info->lpsaActions[i].Type),
                             .delay_ms = info->lpsaActions[i].Delay});
    return out;
  }

  Result<> set_failure_actions(const FailureActions& actions) override {
    std::vector<SC_ACTION> list;
    // The kinds are passed on unchecked, leaving it to the manager to refuse unknown ones. A
    // restart action also needs the handle to have been opened with `SERVICE_START`.
    for (const auto& a : actions.actions)
      list.push_back({static_cast<SC_ACTION_TYPE>(a.kind), a.delay_ms});
    // A null action list would leave the old one in place; an empty one clears it.
    SC_ACTION none{SC_ACTION_NONE, 0};
    // The null message and command leave those two settings unchanged. With a count of 0 and a
    // non-null array, the manager deletes the actions and the reset period too.
    SERVICE_FAILURE_ACTIONSW info{.dwResetPeriod = actions.reset_period_secs,
                                  .lpRebootMsg = nullptr,
                                  .lpCommand = nullptr,
                                  .cActions = static_cast<DWORD>(list.size()),
                                  .lpsaActions = list.empty() ? &none : list.data()};
    if (!ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info))
      return fail(last_error());
    return {};
  }

  Result<std::string> query_security() override {
    // Only the access list is asked for, so owner and group do not appear in the resulting text.
    auto buffer = sized_query([&](std::uint8_t* data, DWORD size, DWORD* needed) {
      return QueryServiceObjectSecurity(handle_.get(), DACL_SECURITY_INFORMATION, data, size,
                                        needed);
    });
    if (!buffer) return fail(std::move(buffer.error()));
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            buffer->data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
      return fail(last_error());
    std::string out = narrow(text);
    // The conversion allocates the text with `LocalAlloc`, so it is released here once `narrow`
    // has made its own string.
    LocalFree(text);
    return out;
  }

  Result<> set_security(std::string_view dacl_sddl) override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            wide(dacl_sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      return fail(last_error());
    // Replaces the access list alone; the owner and group stay as they were.
    const BOOL set = SetServiceObjectSecurity(handle_.get(), DACL_SECURITY_INFORMATION, descriptor);
    // Read before `LocalFree`, which may overwrite the last error. The value means something only
    // if `set` is false.
    const DWORD code = GetLastError();
    LocalFree(descriptor);
    if (!set) return fail(Error::os(code));
    return {};
  }

  Result<> start() override {
    // Success means the start was accepted, not that the service is running. Callers that need it
    // running have to follow `query_status`.
    if (!StartServiceW(handle_.get(), 0, nullptr)) return fail(last_error());
    return {};
  }

  Result<ServiceStatusReport> control(std::uint32_t code) override {
    SERVICE_STATUS s{};
    if (!ControlService(handle_.get(), code, &s)) return fail(last_error());
    // The status is the one current when the control was answered, so after a stop request it may
    // still say "stop pending".
    return report_of(s);
  }

  Result<> delete_service() override {
    // This marks the service for deletion. The entry goes away once the service has stopped and
    // all open handles to it are closed, including the one held here.
    if (!DeleteService(handle_.get())) return fail(last_error());
    return {};
  }

 private:
  // `level` decides which structure fills the buffer, so the caller must cast to the type that
  // belongs to it.
  Result<std::vector<std::uint8_t>> query_config2(DWORD level) {
    return sized_query([&](std::uint8_t* data, DWORD size, DWORD* needed) {
      return QueryServiceConfig2W(handle_.get(), level, data, size, needed);
    });
  }

  UniqueScHandle handle_;
};

// An open connection to the service database. The services it hands out own their handles and keep
// no reference back to it.
class Win32Manager final : public ScManager {
 public:
  explicit Win32Manager(UniqueScHandle handle) : handle_(std::move(handle)) {}

  Result<std::vector<ServiceStatusEntry>> enumerate(std::uint32_t type_filter) override {
    std::vector<ServiceStatusEntry> out;
    std::vector<std::uint8_t> buffer(64 * 1024);
    DWORD resume = 0;
    // The manager hands the list out in pieces when it does not fit; the resume handle says
    // where the next piece starts.
    for (;;) {
      DWORD needed = 0;
      DWORD returned = 0;
      const BOOL done = EnumServicesStatusExW(
          handle_.get(), SC_ENUM_PROCESS_INFO, type_filter, SERVICE_STATE_ALL, buffer.data(),
          static_cast<DWORD>(buffer.size()), &needed, &returned, &resume, nullptr);
      // The last error is read only after a failure, as a successful call need not reset it.
      // `ERROR_MORE_DATA` is no failure here: the entries that did fit are valid.
      const DWORD code = done ? ERROR_SUCCESS : GetLastError();
      if (!done && code != ERROR_MORE_DATA) return fail(Error::os(code));
      const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
      // Runs for partial pieces as well as the last one. The names point into `buffer`, which the
      // next call overwrites, so they are copied now.
      for (DWORD i = 0; i < returned; ++i)
        out.push_back({.name = u16(entries[i].lpServiceName),
                       .display_name = u16(entries[i].lpDisplayName),
                       .service_type = entries[i].ServiceStatusProcess.dwServiceType,
                       .current_state = entries[i].ServiceStatusProcess.dwCurrentState,
                       .process_id = entries[i].ServiceStatusProcess.dwProcessId});
      if (done) return out;
      // Grows only if not even one entry fitted, since repeating the call with the same room would
      // never get further. Otherwise the same buffer takes the next piece.
      if (returned == 0) buffer.resize(std::max<std::size_t>(needed, buffer.size() * 2));
    }
  }

  Result<std::unique_ptr<ScService>> open_service(std::string_view name,
                                                  std::uint32_t access) override {
    // `access` decides which methods of the returned service will work, for example
    // `SERVICE_QUERY_STATUS` for `query_status`.
    UniqueScHandle h(OpenServiceW(handle_.get(), wide(name).c_str(), access));
    if (!h) return fail(last_error());
    return std::unique_ptr<ScService>(std::make_unique<Win32Service>(std::move(h)));
  }

  Result<std::unique_ptr<ScService>> create_service(const NewService& n,
                                                    std::uint32_t access) override {
    const std::wstring deps = multi_string(n.dependencies);
    // The null arguments mean no load-order group, no tag, and the LocalSystem account without a
    // password. The temporary wide strings live until the whole call expression ends, so their
    // pointers are valid throughout.
    UniqueScHandle h(CreateServiceW(handle_.get(), wide(n.name).c_str(),
                                    wide(n.display_name).c_str(), access, n.service_type,
                                    n.start_type, n.error_control, wide(n.binary_path_name).c_str(),
                                    nullptr, nullptr, deps.c_str(), nullptr, nullptr));
    if (!h) return fail(last_error());
    return std::unique_ptr<ScService>(std::make_unique<Win32Service>(std::move(h)));
  }

 private:
  UniqueScHandle handle_;
};

// Reports the service's state to the manager and notes it in the shared `Reported`. The system's
// status handle needs no closing, so there is no destructor.
class Win32StatusHandle final : public StatusHandle {
 public:
  Win32StatusHandle(SERVICE_STATUS_HANDLE handle,
                    std::shared_ptr<Win32ServiceDispatcher::Reported> reported)
      : handle_(handle), reported_(std::move(reported)) {}

  Result<> set_status(const ServiceStatusReport& r) override {
    SERVICE_STATUS s{.dwServiceType = r.service_type,
                     .dwCurrentState = r.current_state,
                     .dwControlsAccepted = r.controls_accepted,
                     .dwWin32ExitCode = r.win32_exit_code,
                     .dwServiceSpecificExitCode = r.service_specific_exit_code,
                     .dwCheckPoint = r.checkpoint,
                     .dwWaitHint = r.wait_hint_ms};
    // Held across the system call so that the recorded state follows the same order as the reports
    // the manager receives. The state is recorded only on success, so a "stopped" that failed to
    // get through is not taken as reported.
    std::lock_guard lock(reported_->mutex);
    if (!SetServiceStatus(handle_, &s)) return fail(last_error());
    reported_->handle = handle_;
    reported_->state = r.current_state;
    return {};
  }

 private:
  SERVICE_STATUS_HANDLE handle_;
  std::shared_ptr<Win32ServiceDispatcher::Reported> reported_;
};

// `context` is the slot given at registration, so that slot must still exist whenever a control
// arrives. The event type and event data are dropped, and the handler sees only the control code.
DWORD WINAPI handler_trampoline(DWORD control, DWORD, void*, void* context) {
  return static_cast<Win32ServiceDispatcher::HandlerSlot*>(context)->handler(control);
}

// Used when the main never registered a handler of its own. Interrogation has to be answered with
// `NO_ERROR`, and other controls are declared as not handled.
DWORD WINAPI ignore_controls(DWORD control, DWORD, void*, void*) {
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// The manager calls the service's main through a plain function; this is what it reaches.
struct RunState {
  std::function<void()> main;
  std::wstring name;
  std::shared_ptr<Win32ServiceDispatcher::Reported> reported;
  // Borrowed from the `UniqueHandle` in `run`, which closes it.
  HANDLE done = nullptr;
  // Set by the service's thread and read by `run`, to tell whether there is a main to wait for.
  std::atomic<bool> started{false};
};
// A service main gets no context pointer, so its state is found through this global. It points to
// a local of `run` and is null while no run is active.
std::atomic<RunState*> current_run{nullptr};

void WINAPI service_main_trampoline(DWORD, LPWSTR*) {
  RunState* run = current_run.load();
  if (!run) return;
  // Set before the main can report anything, so `run` cannot see the dispatcher return after a
  // "stopped" and still think that no main ran.
  run->started = true;
  run->main();
  // The dispatcher returns only once the service reported "stopped"; a main that left
  // without saying so would keep the process waiting for good.
  {
    std::lock_guard lock(run->reported->mutex);
    if (run->reported->state != SERVICE_STOPPED) {
      SERVICE_STATUS_HANDLE h = run->reported->handle;
      // Without a handle no status can be sent, so a main that registered nothing gets a minimal
      // handler just for this one report.
      if (!h) h = RegisterServiceCtrlHandlerExW(run->name.c_str(), ignore_controls, nullptr);
      if (h) {
        // The error exit code makes the manager record a failed service rather than an orderly
        // stop.
        SERVICE_STATUS s{.dwServiceType = SERVICE_WIN32_OWN_PROCESS,
                         .dwCurrentState = SERVICE_STOPPED,
                         .dwWin32ExitCode = ERROR_PROCESS_ABORTED};
        SetServiceStatus(h, &s);
        run->reported->state = SERVICE_STOPPED;
      }
    }
  }
  // Must stay the last use of `run`: once the event is set, the waiting thread may return and
  // destroy the state. The lock above is released before this for the same reason.
  SetEvent(run->done);
}

}  // namespace

Result<std::unique_ptr<ScManager>> Win32ServiceControl::open_manager(std::uint32_t access) {
  UniqueScHandle h(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access));
  if (!h) return fail(last_error());
  return std::unique_ptr<ScManager>(std::make_unique<Win32Manager>(std::move(h)));
}

Result<> Win32ServiceDispatcher::run(std::string_view name, std::function<void()> service_main) {
  // Manual reset, so the signal stays set if the main finishes before the wait below begins.
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return fail(last_error());
  RunState state{.main = std::move(service_main),
                 .name = wide(name),
                 .reported = reported_,
                 .done = done.get()};
  RunState* expected = nullptr;
  // Claims the single slot only if it is free. A second run at the same time fails here without
  // disturbing the first.
  if (!current_run.compare_exchange_strong(expected, &state))
    return fail(Error::os(ERROR_SERVICE_ALREADY_RUNNING));
  // The empty entry marks the end of the table. The call blocks this thread and starts the
  // service's main on another one.
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), service_main_trampoline}, {nullptr, nullptr}};
  const BOOL ran = StartServiceCtrlDispatcherW(table);
  // Saved before the wait, which could change it. If the process was not started by the manager,
  // the call fails at once, `started` stays false and no wait takes place.
  const DWORD code = GetLastError();
  // The dispatcher returns once "stopped" was reported, which the main does before its
  // last clean-up; the run ends with the main.
  if (state.started) WaitForSingleObject(done.get(), INFINITE);
  // Cleared only after the main is done, because `state` dies with this function and the pointer
  // must not outlive it.
  current_run = nullptr;
  if (!ran) return fail(Error::os(code));
  return {};
}

Result<std::unique_ptr<StatusHandle>> Win32ServiceDispatcher::register_handler(
    std::string_view name, std::function<std::uint32_t(std::uint32_t)> handler) {
  HandlerSlot* slot = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The slot is stored before registering, as a control may arrive as soon as the handler is
    // known. Each slot has its own allocation, so its address holds when the vector grows.
    handlers_.push_back(std::make_unique<HandlerSlot>(HandlerSlot{std::move(handler)}));
    slot = handlers_.back().get();
  }
  SERVICE_STATUS_HANDLE h =
      RegisterServiceCtrlHandlerExW(wide(name).c_str(), handler_trampoline, slot);
  if (!h) return fail(last_error());
  {
    std::lock_guard lock(reported_->mutex);
    // Recorded at once, so the trampoline can still report "stopped" for a main that registers but
    // never sets a status.
    reported_->handle = h;
  }
  return std::unique_ptr<StatusHandle>(std::make_unique<Win32StatusHandle>(h, reported_));
}

namespace {

// Copies a valid SID at its true length, which is 8 bytes plus 4 for each sub-authority: S-1-5-18
// has one and takes 12.
std::vector<std::uint8_t> sid_bytes(PSID sid) {
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return std::vector<std::uint8_t>(bytes, bytes + GetLengthSid(sid));
}

}  // namespace

Result<std::vector<std::uint8_t>> Win32Accounts::lookup_account_name(std::string_view account) {
  const std::wstring name = wide(account);
  // This is room for the largest possible SID, so a retry is normally down to the domain name. The
  // domain is not returned, but the call needs space for it to succeed.
  std::vector<std::uint8_t> sid(SECURITY_MAX_SID_SIZE);
  std::wstring domain(64, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    // Both sizes go in as the room available and come back as the room needed, so they are set
    // afresh on each try.
    DWORD sid_size = static_cast<DWORD>(sid.size());
    DWORD domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(),
                           &domain_size, &use))
      return sid_bytes(sid.data());
    const DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) return fail(Error::os(code));
    sid.resize(std::max<std::size_t>(sid_size, sid.size()));
    // At least doubled, so the three tries offer 64, then 128 or more, then 256 or more units.
    domain.resize(std::max<std::size_t>(domain_size, domain.size() * 2));
  }
  return fail(Error::os(ERROR_INSUFFICIENT_BUFFER));
}

Result<std::vector<std::uint8_t>> Win32Accounts::derive_app_container_sid(std::string_view name) {
  PSID sid = nullptr;
  const HRESULT hr = DeriveAppContainerSidFromAppContainerName(wide(name).c_str(), &sid);
  // An HRESULT, kept whole rather than narrowed to a Win32 code.
  if (FAILED(hr)) return fail(Error::os(static_cast<std::uint32_t>(hr)));
  // The SID is copied into a vector because the system's allocation has to be given back with
  // `FreeSid`, which leaves the caller nothing to release.
  std::vector<std::uint8_t> out = sid_bytes(sid);
  FreeSid(sid);
  return out;
}

}  // namespace pivane::platform::w32
