// Processes as Windows lets a program look at them: the process snapshot, a process's session,
// open one by id, then read its image name, its times, its token's groups and its package; and
// what the calling process does to itself: its mitigation policies and its heap. Codes are Windows
// error codes; texts are UTF-16 as Windows keeps them (they may be invalid).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace pivane::platform {

inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorProcessNotFound = 87;  // OpenProcess on an unknown id
inline constexpr std::uint32_t kAppModelErrorNoPackage = 15700;
// ProcessSignaturePolicy, and its flag that lets only images signed by Microsoft load.
inline constexpr std::uint32_t kProcessSignaturePolicy = 8;
inline constexpr std::uint32_t kSignatureMicrosoftSignedOnly = 0x1;

struct PackageFamilyAnswer {
  std::uint32_t code = 0;    // 0, 122 (buffer too small), 15700 (no package)
  std::uint32_t length = 0;  // UTF-16 units with the terminator (the length needed after 122)
  std::u16string name;       // without the terminator, on success
};

// One row of a Toolhelp process snapshot (PROCESSENTRY32W).
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;  // as recorded when the process started; the pid may be reused
  std::u16string exe_file;       // the image's file name
};

// GetProcessTimes, each a FILETIME in 100-ns units (creation and exit since 1601-01-01 UTC).
struct ProcessTimes {
  std::uint64_t creation = 0;
  std::uint64_t exit = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// An open process handle; closed when destroyed.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // QueryFullProcessImageNameW into `capacity` UTF-16 units (the terminator included).
  virtual std::expected<std::u16string, std::uint32_t> query_full_image_name(
      std::uint32_t flags, std::uint32_t capacity) = 0;
  // GetProcessTimes.
  virtual std::expected<ProcessTimes, std::uint32_t> times() = 0;
  // OpenProcessToken with `access`, then GetTokenInformation(TokenGroups): each group's SID
  // bytes, in token order.
  virtual std::expected<std::vector<std::vector<std::uint8_t>>, std::uint32_t> token_group_sids(
      std::uint32_t access) = 0;
  // GetPackageFamilyName into `capacity` UTF-16 units.
  virtual PackageFamilyAnswer get_package_family_name(std::uint32_t capacity) = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS) walked with Process32FirstW/NextW: the rows
  // in snapshot order (the walk ends at the first failing call); the error code when the
  // snapshot cannot be taken.
  virtual std::expected<std::vector<ProcessEntry>, std::uint32_t> snapshot() = 0;
  // ProcessIdToSessionId.
  virtual std::expected<std::uint32_t, std::uint32_t> session_of(std::uint32_t pid) = 0;
  // GetCurrentProcessId.
  virtual std::uint32_t own_pid() = 0;
  // OpenProcess without handle inheritance.
  virtual std::expected<std::unique_ptr<ProcessHandle>, std::uint32_t> open_process(
      std::uint32_t pid, std::uint32_t access) = 0;
  // SetProcessMitigationPolicy for the calling process: the policy and its flag word. A
  // policy once set cannot be taken back. Answers 0 or the Windows error code.
  virtual std::uint32_t set_own_mitigation_policy(std::uint32_t policy, std::uint32_t flags) = 0;
  // Hands the memory that freed blocks of the calling process's heap still hold back to the
  // system.
  virtual void trim_own_heap() = 0;
};

}  // namespace pivane::platform
