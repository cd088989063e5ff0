/*
 * Answers questions about processes by calling Win32 and copying the results into plain vectors,
 * strings and numbers, so no system buffer outlives a call. A caller usually finds a pid in the
 * snapshot, opens it with the access it needs, and puts further questions to the returned handle
 * object, which keeps the process handle. Failures travel back as Win32 error codes, taken
 * straight after the failing call. Mitigation policies and heap trimming act on the calling
 * process alone and need no handle.
 */
#include "platform/win32/win32_processes.hpp"

#include <malloc.h>
#include <tlhelp32.h>

#include <algorithm>

#include "platform/win32/win32_base.hpp"

// kernel32 exports it from Windows 8 on; mingw's headers lack the declaration.
extern "C" __declspec(dllimport) LONG WINAPI
    GetPackageFamilyName(HANDLE process, UINT32* length, PWSTR name);

namespace pivane::platform::w32 {
namespace {

// On Windows wchar_t and char16_t are both 16 bits wide, so the units are copied unconverted and
// even an unpaired surrogate survives. The count must leave out the terminator.
std::u16string units_of(const wchar_t* text, std::size_t count) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), count);
}

std::uint64_t u64_of(const FILETIME& t) { return from_filetime(t); }

// Owns one process handle. What its methods may ask was settled by the access given to
// open_process; a query beyond it fails with the system's error.
class Win32ProcessHandle final : public ProcessHandle {
 public:
  explicit Win32ProcessHandle(UniqueHandle process) : process_(std::move(process)) {}

  std::expected<std::u16string, std::uint32_t> query_full_image_name(
      std::uint32_t flags, std::uint32_t capacity) override {
    // With capacity 0 the buffer still gets one unit, while size tells the system 0, so the call
    // fails by its own rules instead of writing.
    std::wstring buffer(std::max<std::uint32_t>(capacity, 1), L'\0');
    DWORD size = capacity;
    if (!QueryFullProcessImageNameW(process_.get(), flags, buffer.data(), &size))
      return std::unexpected(GetLastError());
    // On success size has become the number of units written without the terminator, so the
    // padding behind the path is dropped.
    return units_of(buffer.data(), std::min<std::size_t>(size, buffer.size()));
  }

  // Creation and exit are points in time, kernel and user are amounts of time spent. Windows
  // leaves the exit time undefined while the process still runs.
  std::expected<ProcessTimes, std::uint32_t> times() override {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!GetProcessTimes(process_.get(), &creation, &exit, &kernel, &user))
      return std::unexpected(GetLastError());
    return ProcessTimes{.creation = u64_of(creation),
                        .exit = u64_of(exit),
                        .kernel = u64_of(kernel),
                        .user = u64_of(user)};
  }

  // The access must include TOKEN_QUERY, or reading the groups fails even though the token opened.
  std::expected<std::vector<std::vector<std::uint8_t>>, std::uint32_t> token_group_sids(
      std::uint32_t access) override {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process_.get(), access, &raw)) return std::unexpected(GetLastError());
    UniqueHandle token(raw);
    // The groups may change between the two calls, so the size is asked again until it fits.
    std::vector<std::uint8_t> buffer;
    for (;;) {
      DWORD needed = 0;
      // The first round passes size 0 just to learn the size. If it asks for 400 bytes and the
      // groups then grow to 440, the second round fails too and the third has 440.
      if (GetTokenInformation(token.get(), TokenGroups, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed))
        break;
      const DWORD error = GetLastError();
      // Going on only when the system wants more than the buffer holds makes each round larger, so
      // the loop cannot spin on the same size.
      if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size())
        return std::unexpected(error);
      // A heap allocation is aligned for the pointers TOKEN_GROUPS holds.
      buffer.assign(needed, 0);
    }
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    std::vector<std::vector<std::uint8_t>> sids;
    sids.reserve(groups->GroupCount);
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      const PSID sid = groups->Groups[i].Sid;
      const auto* bytes = static_cast<const std::uint8_t*>(sid);
      // The SIDs point into the buffer, which goes away on return, so their bytes are copied.
      // S-1-5-32-544, with two sub-authorities, takes 8 + 2 * 4 = 16 bytes. Group attributes are
      // left out, so disabled groups are listed as well.
      sids.emplace_back(bytes, bytes + GetLengthSid(sid));
    }
    return sids;
  }

  // The code and length are passed on even on failure, so a caller can ask with capacity 0, read
  // the needed length and ask again.
  PackageFamilyAnswer get_package_family_name(std::uint32_t capacity) override {
    std::wstring buffer(capacity, L'\0');
    UINT32 length = capacity;
    const LONG code =
        GetPackageFamilyName(process_.get(), &length, capacity ? buffer.data() : nullptr);
    PackageFamilyAnswer answer{.code = static_cast<std::uint32_t>(code), .length = length};
    // The length counts the terminator: 20 means a name of 19 units.
    if (code == ERROR_SUCCESS && length > 0)
      answer.name = units_of(buffer.data(), std::min<std::size_t>(length - 1, buffer.size()));
    return answer;
  }

 private:
  UniqueHandle process_;
};

}  // namespace

std::expected<std::vector<ProcessEntry>, std::uint32_t> Win32Processes::snapshot() {
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return std::unexpected(GetLastError());
  std::vector<ProcessEntry> rows;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap.get(), &entry); more;
       more = Process32NextW(snap.get(), &entry)) {
    // Looks for the terminator within the fixed array, so the length can never run past its end.
    const std::size_t length =
        std::find(std::begin(entry.szExeFile), std::end(entry.szExeFile), L'\0') -
        std::begin(entry.szExeFile);
    rows.push_back({.pid = entry.th32ProcessID,
                    .parent_pid = entry.th32ParentProcessID,
                    .exe_file = units_of(entry.szExeFile, length)});
  }
  return rows;
}

std::expected<std::uint32_t, std::uint32_t> Win32Processes::session_of(std::uint32_t pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) return std::unexpected(GetLastError());
  return session;
}

std::uint32_t Win32Processes::own_pid() { return GetCurrentProcessId(); }

std::expected<std::unique_ptr<ProcessHandle>, std::uint32_t> Win32Processes::open_process(
    std::uint32_t pid, std::uint32_t access) {
  // FALSE keeps child processes from inheriting the handle.
  UniqueHandle process(OpenProcess(access, FALSE, pid));
  if (!process) return std::unexpected(GetLastError());
  return std::make_unique<Win32ProcessHandle>(std::move(process));
}

std::uint32_t Win32Processes::set_own_mitigation_policy(std::uint32_t policy, std::uint32_t flags) {
  const auto which = static_cast<PROCESS_MITIGATION_POLICY>(policy);
  BOOL done;
  // The system checks the size it is given against the policy: DEP's structure takes 8 bytes with
  // padding, the flag word 4.
  if (which == ProcessDEPPolicy) {
    PROCESS_MITIGATION_DEP_POLICY dep{};
    dep.Flags = flags;
    done = SetProcessMitigationPolicy(which, &dep, sizeof dep);
  } else {
    DWORD word = flags;
    done = SetProcessMitigationPolicy(which, &word, sizeof word);
  }
  return done ? 0 : GetLastError();
}

// Neither call moves live blocks, so pointers stay valid. Both results are dropped.
void Win32Processes::trim_own_heap() {
  (void)_heapmin();
  (void)HeapCompact(GetProcessHeap(), 0);
}

}  // namespace pivane::platform::w32
